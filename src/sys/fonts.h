// Installed fonts, through fontconfig.
#pragma once
#include <cstdint>
#include <string>

namespace qmo::sys {

// Whether a font of the family `face` (compared without regard to case) that covers the Windows
// character set `charset` is installed: 1 yes, 0 no, -1 when the font configuration cannot be
// loaded. DEFAULT_CHARSET (1) accepts any font of the family; a character set without a known
// language (SYMBOL, OEM) accepts a font of the family that declares no language at all or any.
int font_supports_charset(const std::string& face, uint8_t charset) noexcept;

}  // namespace qmo::sys
