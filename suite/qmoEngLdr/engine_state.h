// Parser of the engine's state file (an INI text written outside this library, so taken as untrusted
// input). Fed in pieces of any size; memory stays bounded whatever the line lengths.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmo::engldr {

enum pulse_counter : size_t {
  kScanPulses,
  kUpdatePulses,
  kFileHits,
  kMailHits,
  kWebHits,
  kOtherHits,
  kPulseCounterCount,
};

struct engine_state {
  std::optional<uint32_t> definitions_version;
  std::array<std::optional<uint32_t>, kPulseCounterCount> pulses{};
};

class engine_state_parser {
 public:
  // Lines longer than this are skipped whole: no valid line comes close to it.
  static constexpr size_t kMaxLine = 4096;

  void feed(const char* data, size_t size);
  // Handles a last line without a line break and returns what was found.
  engine_state finish();

 private:
  void line_done();
  void handle_line(std::string_view line);

  engine_state state_;
  std::string line_;
  bool overlong_ = false;
  bool first_line_ = true;
  // 0 outside any known section, 1 in [Engine], 2 in [Pulses].
  int section_ = 0;
};

// Parses a whole text at once.
engine_state parse_engine_state(std::string_view text);

}  // namespace qmo::engldr
