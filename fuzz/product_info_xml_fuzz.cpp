// The framework's product-info.xml reader: any bytes give a version of four numbers or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/product.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string v =
      qmo::product::read_product_info_version(std::string_view(reinterpret_cast<const char*>(data), size));
  int dots = 0;
  for (char16_t c : v) {
    if (c == u'.') ++dots;
    else if (c < u'0' || c > u'9') std::abort();
  }
  if (!v.empty() && dots != 3) std::abort();
  return 0;
}
