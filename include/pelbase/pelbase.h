/* The whole pelBase interface. */
#ifndef PELBASE_PELBASE_H
#define PELBASE_PELBASE_H

#include "pelbase/pelbase_types.h"
#include "pelbase/lifecycle.h"
#include "pelbase/lang.h"
#include "pelbase/format.h"
#include "pelbase/notify.h"
#include "pelbase/product.h"
#include "pelbase/password.h"
#include "pelbase/protect.h"
#include "pelbase/system.h"
#include "pelbase/submit.h"
#include "pelbase/reset.h"
#include "pelbase/imex.h"
#include "pelbase/net.h"
#include "pelbase/crash.h"
#include "pelbase/support.h"

#endif
