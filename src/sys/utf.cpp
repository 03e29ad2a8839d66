/*
 * Converts between UTF-8 and UTF-16 and never fails. utf8_to_utf16 copies ASCII bytes directly and
 * hands every other lead byte to decode_utf8, which returns either a scalar value or U+FFFD.
 * utf16_to_utf8 pairs surrogates itself and writes one to four bytes per value.
 */
#include "sys/utf.h"

namespace qmo::sys {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i past it. Overlong forms, surrogates and values
// above U+10FFFF are invalid and consume only their first byte, so decoding always makes progress.
char32_t decode_utf8(std::string_view text, size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // The lead byte fixes how many continuation bytes follow and the smallest value that length may
  // encode. For example, C0 80 decodes to 0, which is below min 0x80, so it becomes U+FFFD.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    // A missing or non-continuation byte is not consumed, so it starts the next decode: E2 82 41
    // gives U+FFFD, then 'A'.
    if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
      i = j;  // consume the valid prefix as one bad sequence
      return kReplacement;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
  }
  // A complete sequence is consumed whole even when its value is then rejected, so ED A0 80 yields
  // a single U+FFFD.
  i = j;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}
}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // No sequence yields more units than it has bytes, so the output never outgrows this
  // reservation.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Fast path for runs of ASCII.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = decode_utf8(text, i);
    // U+1F600 minus 0x10000 is 0xF600, which gives D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    // A high surrogate is combined only when a low one follows. A lone surrogate of either kind
    // becomes U+FFFD and takes the three-byte branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

size_t u16_length(const char16_t* text) noexcept {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace qmo::sys
