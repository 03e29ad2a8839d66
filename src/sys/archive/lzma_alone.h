// Decoding of the legacy LZMA-alone layout: 5 bytes of coder properties, the uncompressed size as a
// 64-bit little-endian number (all ones: unknown, the stream's end marker ends it), then the
// compressed stream.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qmo::sys {

enum class lzma_result : uint8_t {
  ok,
  short_header,  // fewer than 13 bytes
  damaged,       // not a valid stream, or bigger than the limit
  truncated,     // the stream ended before its end (or before the size in the header)
};

// Decodes `data` into `out`, refusing more than `max_output` bytes (damaged).
[[nodiscard]] lzma_result decode_lzma_alone(std::string_view data, std::string& out, size_t max_output);

// Encodes `data` in the LZMA-alone layout with the size in the header (for tests and the build's
// resources). Empty on failure.
[[nodiscard]] std::string encode_lzma_alone(std::string_view data);

}  // namespace qmo::sys
