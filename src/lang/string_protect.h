// strCrypt/strDecrypt: wide texts protected by the data-protection service
// (sys/security/data_protection.h) and carried as Base64 text. The exported functions are declared
// in pelbase/protect.h.
#pragma once
#include <cstddef>
#include <string_view>

namespace qmo::lang {

// The description every protected text carries and that unprotection checks.
inline constexpr std::u16string_view kProtectDescription = u"QmoE";

// The largest protected blob accepted, in bytes.
inline constexpr size_t kMaxProtectedBlob = 4096;

}  // namespace qmo::lang
