/*
 * Converts between raw bytes and the LZMA-alone layout in memory through liblzma. Decoding checks
 * the size declared in the 13-byte header against the caller's limit before any work. It then
 * streams output through a fixed 64 KiB buffer, counting against that limit, and finally compares
 * the length with the declared size. Encoding runs the alone encoder at preset 6 and then writes
 * the real input length into the header.
 */
#include "sys/archive/lzma_alone.h"

#include <lzma.h>

#include <cstring>

namespace qmo::sys {

lzma_result decode_lzma_alone(std::string_view data, std::string& out, size_t max_output) {
  out.clear();
  if (data.size() < 13) return lzma_result::short_header;
  uint64_t declared = 0;
  std::memcpy(&declared, data.data() + 5, 8);
  // An unknown size (all ones) skips this early check; the check inside the loop still bounds the
  // output.
  if (declared != UINT64_MAX && declared > max_output) return lzma_result::damaged;
  lzma_stream strm = LZMA_STREAM_INIT;
  // The decoder's own memory limit is left unbounded; only the output length is limited here.
  if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) return lzma_result::damaged;
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  lzma_result result = lzma_result::ok;
  char buffer[64 * 1024];
  for (;;) {
    strm.next_out = reinterpret_cast<uint8_t*>(buffer);
    strm.avail_out = sizeof buffer;
    const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
    const size_t produced = sizeof buffer - strm.avail_out;
    // Checked before appending, so `out` never grows past max_output, even when the header says
    // the size is unknown.
    if (out.size() + produced > max_output) {
      result = lzma_result::damaged;
      break;
    }
    out.append(buffer, produced);
    if (rc == LZMA_STREAM_END) break;
    if (rc == LZMA_OK) continue;
    // LZMA_BUF_ERROR: no progress with all input given, that is, the input ended early.
    result = rc == LZMA_BUF_ERROR ? lzma_result::truncated : lzma_result::damaged;
    break;
  }
  lzma_end(&strm);
  // A known size must match exactly: a header saying 100 with 80 bytes decoded gives truncated.
  if (result == lzma_result::ok && declared != UINT64_MAX && out.size() != declared) result = lzma_result::truncated;
  if (result != lzma_result::ok) out.clear();
  return result;
}

// Any failure of the library, or output too short to hold the 13-byte header, gives an empty
// string.
std::string encode_lzma_alone(std::string_view data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6) != 0) return {};
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&strm, &options) != LZMA_OK) return {};
  std::string out;
  strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  strm.avail_in = data.size();
  char buffer[64 * 1024];
  lzma_ret rc;
  do {
    strm.next_out = reinterpret_cast<uint8_t*>(buffer);
    strm.avail_out = sizeof buffer;
    rc = lzma_code(&strm, LZMA_FINISH);
    out.append(buffer, sizeof buffer - strm.avail_out);
  } while (rc == LZMA_OK);
  lzma_end(&strm);
  if (rc != LZMA_STREAM_END || out.size() < 13) return {};
  // The encoder writes "size unknown"; the layout of the resources carries the size.
  const uint64_t size = data.size();
  // Overwrites header bytes 5 to 12 with the length of the input.
  std::memcpy(out.data() + 5, &size, 8);
  return out;
}

}  // namespace qmo::sys
