/*
 * Exports the edition from the collected product information as a 32-bit number, through the
 * boundary guard.
 */
#include "pelbase/product.h"

#include "base/boundary.h"
#include "base/product_information.h"

PB_API uint32_t basProductInfo(void) PB_NOEXCEPT {
  return qmo::boundary::guard_value("basProductInfo", 0xFFFFFFFFu, [] {
    return static_cast<uint32_t>(qmo::product::collect_product_information().edition);
  });
}
