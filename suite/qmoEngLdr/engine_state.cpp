#include "engine_state.h"

#include <cstring>

namespace qmo::engldr {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Only plain decimal digits within 32 bits: a sign, a prefix, a fraction or trailing text make the
// value unusable rather than silently partial.
std::optional<uint32_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

constexpr std::string_view kPulseKeys[kPulseCounterCount] = {"ScanPulses", "UpdatePulses", "FileHits",
                                                             "MailHits",   "WebHits",      "OtherHits"};

}  // namespace

void engine_state_parser::feed(const char* data, size_t size) {
  while (size > 0) {
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    size_t take = nl ? static_cast<size_t>(nl - data) : size;
    if (!overlong_) {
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
  line = trim(line);
  if (line.empty() || line.front() == ';' || line.front() == '#') return;
  if (line.front() == '[') {
    size_t close = line.find(']');
    std::string_view name = close == std::string_view::npos ? std::string_view{} : trim(line.substr(1, close - 1));
    section_ = same_name(name, "Engine") ? 1 : same_name(name, "Pulses") ? 2 : 0;
    return;
  }
  if (section_ == 0) return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = trim(line.substr(0, eq));
  std::optional<uint32_t> number = parse_number(trim(line.substr(eq + 1)));
  if (!number) return;
  if (section_ == 1) {
    if (same_name(key, "DefinitionsVersion") && !state_.definitions_version) state_.definitions_version = number;
    return;
  }
  for (size_t i = 0; i < kPulseCounterCount; ++i) {
    if (same_name(key, kPulseKeys[i])) {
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
