/*
 * Converts bytes to padded Base64 text and back. The encoder and both decoders share the alphabet
 * through kAlphabet and sextet. The lenient decoder turns sextet's -1 into zero bits; the strict
 * one refuses the whole text on it.
 */
#include "sys/text/base64.h"

namespace qmo::sys {

namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for a character outside the alphabet.
int sextet(char16_t c) noexcept {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

}  // namespace

std::u16string base64_encode(std::span<const uint8_t> bytes) {
  std::u16string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest != 0) {
    // One or two bytes remain, and they fill the top of the 24 bits: one byte 0x4D gives v =
    // 0x4D0000, sextets 19 and 16, so "TQ==".
    const uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : u'=');
    out.push_back(u'=');
  }
  return out;
}

std::vector<uint8_t> base64_decode_lenient(std::u16string_view text) {
  std::vector<uint8_t> out;
  // Empty text, or text whose length is not a multiple of 4, gives an empty vector rather than an
  // error.
  if (text.empty() || text.size() % 4 != 0) return out;
  out.reserve(text.size() / 4 * 3);
  // Stored texts of that kind were never validated; a defined result beats refusing them.
  const auto bits = [](char16_t c) { return static_cast<uint32_t>(sextet(c) < 0 ? 0 : sextet(c)); };
  for (size_t i = 0; i < text.size(); i += 4) {
    const uint32_t v = (bits(text[i]) << 18) | (bits(text[i + 1]) << 12) | (bits(text[i + 2]) << 6) | bits(text[i + 3]);
    out.push_back(static_cast<uint8_t>(v >> 16));
    const bool last = i + 4 == text.size();
    // Only the last group is cut short by "="; an earlier "=" counts as zero bits and still yields
    // three bytes.
    if (last && text[i + 2] == u'=') break;
    out.push_back(static_cast<uint8_t>(v >> 8));
    if (last && text[i + 3] == u'=') break;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode_strict(std::u16string_view text) {
  size_t padding = 0;
  // Only two "=" are dropped, so a third stays in text and is refused by the length test or by
  // sextet.
  while (!text.empty() && text.back() == u'=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  // Empty text passes and gives an empty vector; a remainder of 1 character cannot hold a whole
  // byte.
  if ((text.size() + padding) % 4 != 0 || text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int held = 0;
  for (char16_t c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Bits shifted out of the top of acc are never read again. "TQ" gives 19, then 19<<6|16 = 1232
    // with held 12, and 1232>>4 = 0x4D.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(acc >> held));
    }
  }
  return out;
}

}  // namespace qmo::sys
