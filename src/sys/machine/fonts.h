// Installed fonts, through fontconfig.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

// Whether a font of the family `face` (compared without regard to case) that covers the Windows
// character set `charset` is installed: 1 yes, 0 no, -1 when the font configuration cannot be
// loaded. A font reports the real character sets it covers: SYMBOL (2) is a font that declares
// itself a symbol font; DEFAULT_CHARSET (1), OEM (255) and numbers that name no character set are
// reported by no font here and answer 0.
int font_supports_charset(const std::string& face, uint8_t charset) noexcept;

}  // namespace qmo::sys
