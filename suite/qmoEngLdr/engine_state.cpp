/*
 * Turns the engine's INI-style state text into an engine_state. feed() splits pieces of any size
 * into lines, line_done() hands each complete line to handle_line(), and finish() handles a last
 * line that has no line break. handle_line() tracks the current section in section_ and keeps only
 * the first valid number for each key, so later duplicates are ignored. A line longer than
 * kMaxLine is dropped whole through overlong_, which keeps line_ from growing past that length.
 */
#include "engine_state.h"

#include <cstring>

#include "sys/text/case_fold.h"
#include "sys/text/trim.h"

namespace qmo::engldr {
namespace {

// Only plain decimal digits within 32 bits: a sign, a prefix, a fraction or trailing text make the
// value unusable rather than silently partial.
std::optional<uint32_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is checked after every digit, so n never exceeds UINT32_MAX * 10 + 9 and cannot
    // overflow 64 bits; for example, "4294967296" is refused on its last digit.
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

// Indexed by pulse_counter, so the order of these keys must match the enum.
constexpr std::string_view kPulseKeys[kPulseCounterCount] = {"ScanPulses", "UpdatePulses", "FileHits",
                                                             "MailHits",   "WebHits",      "OtherHits"};

}  // namespace

void engine_state_parser::feed(const char* data, size_t size) {
  while (size > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    size_t take = nl ? static_cast<size_t>(nl - data) : size;
    if (!overlong_) {
      // Once a line passes kMaxLine, its remaining pieces are discarded until the next line break,
      // but it still counts as a line and clears first_line_.
      if (line_.size() + take > kMaxLine) {
        overlong_ = true;
        line_.clear();
      } else {
        line_.append(data, take);
      }
    }
    data += take;
    size -= take;
    if (nl) {
      ++data;
      --size;
      line_done();
    }
  }
}

engine_state engine_state_parser::finish() {
  // An overlong last line without a break still goes through line_done(), so its flag is reset and
  // nothing of it is handled.
  if (!line_.empty() || overlong_) line_done();
  return state_;
}

void engine_state_parser::line_done() {
  if (!overlong_) handle_line(line_);
  line_.clear();
  overlong_ = false;
  first_line_ = false;
}

void engine_state_parser::handle_line(std::string_view line) {
  if (first_line_ && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  line = sys::trim(line, sys::kLineBlanks);
  if (line.empty() || line.front() == ';' || line.front() == '#') return;
  if (line.front() == '[') {
    size_t close = line.find(']');
    std::string_view name =
        close == std::string_view::npos ? std::string_view{} : sys::trim(line.substr(1, close - 1), sys::kLineBlanks);
    // A bracket that is never closed gives an empty name, which selects no section, so following
    // keys are ignored until a known section starts.
    section_ = sys::equals_ascii_nocase(name, "Engine") ? 1 : sys::equals_ascii_nocase(name, "Pulses") ? 2 : 0;
    return;
  }
  if (section_ == 0) return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = sys::trim(line.substr(0, eq), sys::kLineBlanks);
  std::optional<uint32_t> number = parse_number(sys::trim(line.substr(eq + 1), sys::kLineBlanks));
  if (!number) return;
  if (section_ == 1) {
    // A later DefinitionsVersion line does not replace the first, and a value that is not a plain
    // number never sets it.
    if (sys::equals_ascii_nocase(key, "DefinitionsVersion") && !state_.definitions_version) state_.definitions_version = number;
    return;
  }
  for (size_t i = 0; i < kPulseCounterCount; ++i) {
    if (sys::equals_ascii_nocase(key, kPulseKeys[i])) {
      if (!state_.pulses[i]) state_.pulses[i] = number;
      return;
    }
  }
}

engine_state parse_engine_state(std::string_view text) {
  engine_state_parser parser;
  parser.feed(text.data(), text.size());
  return parser.finish();
}

}  // namespace qmo::engldr
