/*
 * Converts text to and from a marked Base64 form. strEncode turns the text into little-endian
 * UTF-16 bytes, Base64-encodes them and prefixes "b?"; strDecode checks the prefix, decodes the
 * body and rebuilds the text. Both exports use *capacity in both directions. On entry it holds the
 * output's size in units. On return it holds the size needed including the terminator, or 0 after
 * an invalid argument, so a caller can retry after kInsufficientBuffer.
 */
#include "lang/string_encode.h"

#include "base/boundary.h"
#include "pelbase/protect.h"
#include "sys/text/base64.h"
#include "sys/core/win_codes.h"

namespace {
constexpr char16_t kMarker[] = u"b?";
constexpr size_t kMarkerLength = 2;
}  // namespace

namespace qmo::lang {

std::u16string base64_encode(std::span<const uint8_t> bytes) { return sys::base64_encode(bytes); }

std::vector<uint8_t> base64_decode(std::u16string_view text) { return sys::base64_decode_lenient(text); }

std::vector<uint8_t> utf16le_bytes(std::u16string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    // Low byte first: u'A' (0x0041) becomes 0x41, 0x00.
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

std::u16string text_from_utf16le(std::span<const uint8_t> bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // An odd trailing byte has no partner and is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

size_t text_length(const char16_t* text) noexcept {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

}  // namespace qmo::lang

using namespace qmo;

PB_API int32_t strEncode(char16_t* output, const char16_t* text, uint32_t* capacity) noexcept {
  return boundary::guard("strEncode", [&]() -> int32_t {
    if (!capacity) return sys::win::kInvalidParameter;
    // A capacity of 2 or less cannot hold the marker and a terminator, so it is refused as invalid
    // rather than reported as too small.
    if (!output || !text || !*text || *capacity <= 2) {
      if (output && *capacity > 0) output[0] = 0;
      *capacity = 0;
      return sys::win::kInvalidParameter;
    }
    const std::u16string encoded = lang::base64_encode(lang::utf16le_bytes({text, lang::text_length(text)}));
    // For "A" the 2 bytes encode to 4 characters, so needed is 4 + 2 + 1 = 7 and the text fits
    // only when capacity is at least 7.
    const uint64_t needed = encoded.size() + kMarkerLength + 1;
    const bool fits = encoded.size() + kMarkerLength < *capacity;
    *capacity = needed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(needed);
    if (!fits) return sys::win::kInsufficientBuffer;
    std::u16string_view(kMarker).copy(output, kMarkerLength);
    encoded.copy(output + kMarkerLength, encoded.size());
    output[kMarkerLength + encoded.size()] = 0;
    return sys::win::kSuccess;
  });
}

PB_API int32_t strDecode(char16_t* output, const char16_t* text, uint32_t* capacity) noexcept {
  return boundary::guard("strDecode", [&]() -> int32_t {
    if (!capacity) return sys::win::kInvalidParameter;
    const auto reject = [&](uint32_t code) {
      if (output && *capacity > 0) output[0] = 0;
      *capacity = 0;
      return static_cast<int32_t>(code);
    };
    if (!output || !text || !*text) return reject(sys::win::kInvalidParameter);
    const std::u16string_view input(text, lang::text_length(text));
    // Both "b?" and "B?" are accepted as the marker.
    if (input.size() < kMarkerLength || (input[0] != u'b' && input[0] != u'B') || input[1] != u'?') {
      return reject(sys::win::kFileCorrupt);
    }
    const std::u16string_view body = input.substr(kMarkerLength);
    // A body of the wrong length decodes to nothing; reporting that as an empty success would hide a
    // damaged value, so it is refused like any other text that is not an encoded one.
    if (body.size() % 4 != 0) return reject(sys::win::kFileCorrupt);
    const std::vector<uint8_t> bytes = lang::base64_decode(body);
    const size_t chars = bytes.size() / 2;
    // chars < capacity leaves room for the terminator: 2 decoded bytes give one character and need
    // a capacity of 2. A bare "b?" has an empty body and succeeds with an empty text.
    const bool fits = chars < *capacity;
    *capacity = static_cast<uint32_t>(chars + 1);
    if (!fits) return sys::win::kInsufficientBuffer;
    const std::u16string decoded = lang::text_from_utf16le(bytes);
    decoded.copy(output, chars);
    output[chars] = 0;
    return sys::win::kSuccess;
  });
}
