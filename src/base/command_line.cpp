/*
 * Turns a command line into the program and its argument words. program_and_arguments first checks
 * the length, then decides whether the line is in Windows form (a leading quote, or a
 * ".exe"/".scr" extension ending at a blank or the end). If so, quote_command_line wraps the
 * program part in quotes before split_command_line splits it; otherwise the line is split as it
 * is.
 */
#include "base/command_line.h"

#include "sys/text/case_fold.h"
#include "sys/core/win_codes.h"

namespace qmo::base {

namespace {
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

size_t program_extension_end(std::u16string_view line) noexcept {
  // Each '.' with four units left is tried; a match counts only when a blank or the end follows,
  // so "C:\a.exe -x" gives 8 and "a.exefile" gives npos.
  for (size_t i = 0; i + 4 <= line.size(); ++i) {
    if (line[i] != u'.') continue;
    const std::u16string_view extension = line.substr(i, 4);
    if (!sys::equals_ascii_nocase(extension, u".exe") && !sys::equals_ascii_nocase(extension, u".scr")) continue;
    if (i + 4 == line.size() || is_blank(line[i + 4])) return i + 4;
  }
  return std::u16string_view::npos;
}

uint32_t quote_command_line(std::u16string_view line, std::u16string& out) {
  if (line.size() > kMaxCommandLine) return sys::win::kInvalidParameter;
  if (!line.empty() && line.front() == u'"') {
    out.assign(line);
    return 0;
  }
  size_t end = program_extension_end(line);
  // Without such an extension the whole line becomes the program, so "a b" turns into "\"a b\"".
  if (end == std::u16string_view::npos) end = line.size();
  out.clear();
  out.reserve(line.size() + 2);
  out += u'"';
  out.append(line.substr(0, end));
  out += u'"';
  out.append(line.substr(end));
  return 0;
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && is_blank(line[i])) ++i;
  if (i == n) return words;

  // The program: no escapes at all, so a folder name ending in "\" stays intact.
  std::u16string program;
  if (line[i] == u'"') {
    ++i;
    while (i < n && line[i] != u'"') program += line[i++];
    // A quote that is never closed leaves the program running to the end of the line.
    if (i < n) ++i;
  } else {
    while (i < n && !is_blank(line[i])) program += line[i++];
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && is_blank(line[i])) ++i;
    if (i >= n) break;
    std::u16string word;
    bool quoted = false;
    while (i < n) {
      const char16_t c = line[i];
      // 2n backslashes before a quote give n backslashes and the quote then toggles quoting; 2n+1
      // give n and a literal quote, so a\\\"b becomes a\"b.
      if (c == u'\\') {
        size_t count = 0;
        while (i < n && line[i] == u'\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          word.append(count / 2, u'\\');
          if (count % 2 == 1) {
            word += u'"';
            ++i;
          }
          // An even count leaves the quote to the next round, where it opens or closes.
        } else {
          word.append(count, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        // Inside quotes a doubled quote gives one literal quote and quoting stays on.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          word += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && is_blank(c)) break;
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

uint32_t program_and_arguments(std::u16string_view line, std::vector<std::u16string>& words) {
  // Checked here as well, because the unquoted path never reaches quote_command_line.
  if (line.size() > kMaxCommandLine) return sys::win::kInvalidParameter;
  const bool windows_form = (!line.empty() && line.front() == u'"') ||
                            program_extension_end(line) != std::u16string_view::npos;
  if (windows_form) {
    std::u16string quoted;
    if (uint32_t rc = quote_command_line(line, quoted); rc != 0) return rc;
    words = split_command_line(quoted);
  } else {
    words = split_command_line(line);
  }
  // A blank line or an empty quoted program such as "\"\" x" gives file not found.
  if (words.empty() || words.front().empty()) return sys::win::kFileNotFound;
  return 0;
}

}  // namespace qmo::base
