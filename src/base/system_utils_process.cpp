// Running programs from command lines.
#include <optional>
#include <string>
#include <vector>

#include "base/boundary.h"
#include "base/command_line.h"
#include "base/system_utils.h"
#include "base/text.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/system.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/process/process_spawn.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

namespace qmo::base {

namespace {
// A line without a leading quote or a program extension is the quoted name of one program in the
// Windows form; on Linux that form is kept when the whole line names an existing file (a program
// whose path holds blanks), and otherwise the first word is the program. Names without "/" are
// looked up in PATH, never in the working folder, so only paths qualify.
bool names_one_program(std::u16string_view line) {
  if (line.empty() || line.front() == u'"' || line.find(u'/') == std::u16string_view::npos ||
      program_extension_end(line) != std::u16string_view::npos)
    return false;
  const std::u16string path(line);
  uint32_t attributes = QFS_INVALID_FILE_ATTRIBUTES;
  return dep_fsGetFileAttributesX(path.c_str(), &attributes) == 0 && attributes != QFS_INVALID_FILE_ATTRIBUTES &&
         (attributes & QFS_FILE_ATTRIBUTE_DIRECTORY) == 0;
}
}  // namespace

uint32_t execute_command_line(std::u16string_view line, bool wait, int* exit_status) {
  if (line.size() > kMaxCommandLine) return sys::win::kInvalidParameter;
  std::vector<std::u16string> words;
  if (names_one_program(line))
    words.emplace_back(line);
  else if (uint32_t rc = program_and_arguments(line, words); rc != 0)
    return rc;
  std::vector<std::string> argv;
  argv.reserve(words.size());
  for (const auto& w : words) argv.push_back(sys::utf16_to_utf8(w));
  return sys::run_process(argv, wait, exit_status);
}

}  // namespace qmo::base

using namespace qmo;

PB_API int32_t pbhExecuteAndWait(const char* command_line, int32_t* exit_code) noexcept {
  return boundary::guard("pbhExecuteAndWait", [&]() -> uint32_t {
    if (!command_line || !exit_code) return sys::win::kInvalidParameter;
    *exit_code = 0;
    const std::optional<std::u16string> line = sys::utf8_to_utf16_strict(command_line);
    if (!line) return sys::win::kInvalidParameter;
    int status = 0;
    const uint32_t rc = base::execute_command_line(*line, true, &status);
    if (rc == 0) *exit_code = status;
    return rc;
  });
}

PB_API int32_t basExecuteAndWait(const char16_t* command_line, bool wait) noexcept {
  return boundary::guard("basExecuteAndWait", [&]() -> uint32_t {
    if (!command_line) return sys::win::kInvalidParameter;
    // Only the first 258 units matter: anything longer is refused without measuring the rest.
    size_t n = 0;
    while (n <= base::kMaxCommandLine && command_line[n]) ++n;
    if (n > base::kMaxCommandLine) return sys::win::kInvalidParameter;
    return base::execute_command_line(std::u16string_view(command_line, n), wait);
  });
}
