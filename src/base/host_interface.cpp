// The host's interface: product identity and expansion. The container reader's part is in
// src/submit/container_host.cpp.
#include "pelbase/internal/host_interface.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "base/boundary.h"
#include "base/host_text.h"
#include "base/product.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo {

// Allocates size+1 bytes so that even an empty text gets a terminated "" buffer; the host releases
// it with free, or through pbhFreeText.
char* host_text_or_null(std::string_view text) noexcept {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) {
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  return copy;
}

// Turns an allocation failure into std::bad_alloc, so that inside a guarded body it ends up as a
// reported failure instead of a null result.
char* host_text(std::string_view text) {
  char* copy = host_text_or_null(text);
  if (!copy) throw std::bad_alloc();
  return copy;
}

}  // namespace qmo

namespace {

char* heap_text(const std::u16string& text) { return qmo::host_text(qmo::sys::utf16_to_utf8(text)); }

// guard_reporting with the failure's message handed out as a text of this interface.
template <typename Body>
int32_t guarded(const char* function, char** failure, Body&& body) noexcept {
  // Cleared first, so after the call *failure is null unless the guard reported a message.
  if (failure) *failure = nullptr;
  return qmo::boundary::guard_reporting(
      function,
      [failure](const char* message) noexcept {
        // The callback is noexcept, so it uses the copy that does not throw; if memory runs out,
        // the host simply gets a null failure text.
        if (failure && message) *failure = qmo::host_text_or_null(message);
      },
      std::forward<Body>(body));
}

constexpr auto kInvalidParameter = static_cast<int32_t>(qmo::sys::win::kInvalidParameter);

}  // namespace

// Frees texts made by host_text or host_text_or_null; a null pointer is accepted, as free allows.
PB_API void pbhFreeText(char* text) noexcept { std::free(text); }

PB_API int32_t pbhGetProductBrand(int32_t* brand, char** failure) noexcept {
  return guarded("pbhGetProductBrand", failure, [&] {
    if (!brand) return kInvalidParameter;
    *brand = qmo::product::own_identity().brand;
    return 0;
  });
}

// Each selector maps to one product text, which is converted to UTF-8 and copied into a malloc'd
// buffer the host must free.
PB_API int32_t pbhGetProductText(uint32_t which, char** text, char** failure) noexcept {
  return guarded("pbhGetProductText", failure, [&] {
    if (!text) return kInvalidParameter;
    *text = nullptr;
    namespace product = qmo::product;
    std::u16string value;
    switch (which) {
      case PBH_PRODUCT_BRAND_WORD: value = product::own_identity().brand_word; break;
      case PBH_PRODUCT_COMPANY_NAME: value = product::own_identity().company_name; break;
      case PBH_PRODUCT_ID: value = product::own_identity().product_id; break;
      case PBH_PRODUCT_REGISTRY_SUBKEY: value = product::registry_subkey(product::own_identity().product_id); break;
      case PBH_PRODUCT_SETTINGS_FILE: value = product::settings_file_name(); break;
      case PBH_PRODUCT_PERSISTENT_DATA_FOLDER: value = product::persistent_data_folder(); break;
      case PBH_PRODUCT_INSTALL_GUID: value = product::persistent_install_guid().guid; break;
      // An unknown selector returns invalid parameter and leaves *text null.
      default: return kInvalidParameter;
    }
    *text = heap_text(value);
    return 0;
  });
}

PB_API int32_t pbhExpandText(const char* text, uint32_t flags, char** expanded, char** failure) noexcept {
  return guarded("pbhExpandText", failure, [&] {
    if (!expanded) return kInvalidParameter;
    *expanded = nullptr;
    // Any flag bit other than the environment-only bit is refused; for example, the
    // environment-only bit plus one other bit gives invalid parameter.
    if (!text || (flags & ~PBH_EXPAND_ENVIRONMENT_ONLY) != 0) return kInvalidParameter;
    // The input is read as NUL-terminated UTF-8.
    const std::u16string source = qmo::sys::utf8_to_utf16(text);
    *expanded = heap_text((flags & PBH_EXPAND_ENVIRONMENT_ONLY) ? qmo::product::expand_environment(source)
                                                                 : qmo::product::expand_placeholders(source));
    return 0;
  });
}
