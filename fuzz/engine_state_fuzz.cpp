// The engine state parser on arbitrary bytes. The parser is compiled in here rather than reached
// through libqmoEngLdr.so, so that libFuzzer sees its coverage. Beyond not crashing, feeding the text
// in pieces must give exactly what parsing it at once gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qmoEngLdr/engine_state.cpp"  // NOLINT(bugprone-suspicious-include)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qmo::engldr::engine_state;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  engine_state whole = qmo::engldr::parse_engine_state(text);

  // The first byte chooses the piece size, the rest is the text.
  size_t piece = size > 0 ? static_cast<size_t>(data[0]) % 17 + 1 : 1;
  qmo::engldr::engine_state_parser parser;
  for (size_t off = 0; off < size; off += piece) {
    size_t n = size - off < piece ? size - off : piece;
    parser.feed(text.data() + off, n);
  }
  engine_state pieces = parser.finish();
  if (whole.definitions_version != pieces.definitions_version || whole.pulses != pieces.pulses) std::abort();
  return 0;
}
