/* Common definitions of the pelBase interface. Usable from C11 and C++.
 *
 * Texts are UTF-16 (char16_t); buffer capacities count UTF-16 code units including the terminator.
 * Results are 32-bit Windows-style codes with 0 for success unless a function says otherwise. */
#ifndef PELBASE_PELBASE_TYPES_H
#define PELBASE_PELBASE_TYPES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
#define PB_EXTERN_C extern "C"
#define PB_NOEXCEPT noexcept
#else
#define PB_EXTERN_C
#define PB_NOEXCEPT
#endif

#define PB_API PB_EXTERN_C __attribute__((visibility("default")))

#endif
