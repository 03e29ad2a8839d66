// The command-line splitter and the quoting rule on arbitrary UTF-16 lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string line(size / 2, u'\0');
  for (size_t i = 0; i < line.size(); ++i)
    line[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));

  const auto words = qmo::base::split_command_line(line);
  size_t total = 0;
  for (const auto& w : words) total += w.size();
  // Splitting only drops characters (separators, quotes, escaping backslashes), never adds any.
  if (total > line.size() || words.size() > line.size()) abort();

  std::u16string quoted;
  const uint32_t rc = qmo::base::quote_command_line(line, quoted);
  if (line.size() > qmo::base::kMaxCommandLine) {
    if (rc != 87) abort();
  } else {
    if (rc != 0 || quoted.size() > qmo::base::kMaxCommandLine + 2 || quoted.empty() || quoted[0] != u'"') abort();
    if (line.empty() || line[0] != u'"') {
      // The quoted program is exactly the text up to the extension (or the whole line).
      const auto split = qmo::base::split_command_line(quoted);
      const size_t end = qmo::base::program_extension_end(line);
      const std::u16string program = line.substr(0, end == std::u16string::npos ? line.size() : end);
      if (program.find(u'"') == std::u16string::npos && (split.empty() || split[0] != program)) abort();
    }
  }

  std::vector<std::u16string> argv;
  const uint32_t prc = qmo::base::program_and_arguments(line, argv);
  if (prc == 0 && (argv.empty() || argv[0].empty())) abort();
  return 0;
}
