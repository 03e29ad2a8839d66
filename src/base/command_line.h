// Windows command lines: how the library quotes a program's line, and how a line splits into the
// program and its arguments. Portable: the same rules hold on every host.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmo::base {

// The longest command line accepted, in UTF-16 units; the quoted form then fits 260 units with its
// terminator.
inline constexpr size_t kMaxCommandLine = 257;

// The position just after the first ".exe" or ".scr" (any case) that is followed by a blank, a tab
// or the end of the line, or npos.
[[nodiscard]] size_t program_extension_end(std::u16string_view line) noexcept;

// The line as the Windows original hands it to the system: a line that starts with a double quote
// stays as it is; otherwise the text up to and including the first ".exe"/".scr" extension is put in
// double quotes and the rest follows unchanged; with no such extension the whole line is quoted.
// 0 and the line, or 87 when the line is longer than kMaxCommandLine.
[[nodiscard]] uint32_t quote_command_line(std::u16string_view line, std::u16string& out);

// Splits a line by the Windows rules (those of the C runtime's start-up code):
//   - The first word is the program: up to the next double quote when it starts with one (no
//     escapes), else up to the first blank or tab.
//   - Other words are separated by blanks and tabs outside double quotes. 2n backslashes before a
//     double quote give n backslashes and the quote opens or closes a quoted part; 2n+1 give n
//     backslashes and a literal quote; backslashes before anything else are kept as they are. Inside a
//     quoted part, two double quotes give one literal quote and the part goes on.
// An empty line (or blanks only) gives no words.
[[nodiscard]] std::vector<std::u16string> split_command_line(std::u16string_view line);

// The program and its arguments for a line given to basExecuteAndWait on Linux. A line that starts
// with a double quote, or has a ".exe"/".scr" extension, is quoted as above and split; a line with
// neither is split as it is, so its first word (quoted or not) is the program, where the Windows
// form would have made the whole line the program's name. 0 and the words; 87 for a line longer than
// kMaxCommandLine; 2 when the line names no program.
[[nodiscard]] uint32_t program_and_arguments(std::u16string_view line, std::vector<std::u16string>& words);

}  // namespace qmo::base
