/* Product information of the installation. */
#ifndef PELBASE_PRODUCT_H
#define PELBASE_PRODUCT_H

#include "pelbase/pelbase_types.h"

/* The edition of the installed product (1 and above; 0 can come from the installer framework), or
 * 0xFFFFFFFF when it cannot be read (no installation registered, its setup state missing). Needs no
 * initialisation of the library. */
PB_API uint32_t basProductInfo(void) PB_NOEXCEPT;

#endif
