// pelbase: the command-line host of the library.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "build_config.h"
#include "cli.h"
#include "pelbase/internal/host_interface.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/text/number_text.h"
#include "sys/text/utf.h"

namespace pelbase_cli {

// Throws a plain failure. Its report adds the generic sentence for the code after the detail.
void fail(uint32_t code, std::string detail) { throw failure{code, std::move(detail)}; }

// Marks the failure as explained, so the report prints this message without the generic sentence
// for the code.
void fail_explained(uint32_t code, std::string message) { throw failure{code, std::move(message), true}; }

// Looks at the path itself to turn a file code into a more precise message. Every path through it
// throws, and it falls back to fail(code, path). symlink_status sees a link as itself, not as its
// target.
void fail_on_file(uint32_t code, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // For codes 3 and 183 it walks up from the parent to the first ancestor that exists. If that
  // ancestor is not a folder, it becomes the explanation. Example: for /a/b/c where /a/b is a
  // regular file, the walk stops at /a/b. A status error leaves exists false, so the walk goes on
  // upward.
  if (code == 3 || code == 183) {
    for (fs::path above = fs::path(path).parent_path(); !above.empty() && above != above.root_path();
         above = above.parent_path()) {
      const fs::file_status at = fs::status(above, ec);
      if (fs::exists(at) && !fs::is_directory(at))
        fail_explained(code, path + ": " + above.string() + " is a file, not a folder");
      if (fs::exists(at)) break;
    }
  }
  // The checks run in order: missing, folder, link (for 1921 only), then any other non-regular
  // type.
  if (code == 2 || code == 3 || code == 5 || code == 1921) {
    if (!fs::exists(st)) fail_explained(code, path + ": no such file or folder");
    if (fs::is_directory(st)) fail_explained(code, path + ": a folder, not a file");
    if (fs::is_symlink(st) && code == 1921) fail_explained(code, path + ": a symbolic link, which is not followed here");
    if (!fs::is_regular_file(st) && !fs::is_symlink(st)) fail_explained(code, path + ": not a regular file");
    // If the open fails, this check is skipped and the generic report follows.
    qmo::sys::unique_fd fd;
    qmo::sys::file_facts facts;
    if (qmo::sys::open_for_reading(path, fd, facts) == 0 && !qmo::sys::is_data_file(facts))
      fail_explained(code, path + ": not a regular file");
  }
  if (code == 223) fail_explained(code, path + ": the file is too large");
  fail(code, path);
}

// Only -1 gets the hint about the machine root; every other code is reported as a plain
// initialisation failure.
void fail_init(int32_t rc) {
  if (rc != -1) fail(static_cast<uint32_t>(rc), "initialising the library");
  fail_explained(static_cast<uint32_t>(rc), "the library cannot start in the machine root " + qmo::sys::machine_root() +
                                                " (is it an installation? pelbase setup --root DIR makes one)");
}

void usage_error(std::string detail) { throw usage_failure{std::move(detail)}; }

// The line has the form "pelbase: CMD: DETAIL: SENTENCE (code N)". Example: command imex, code 2,
// detail "x" and sentence "S." give "pelbase: imex: x: S (code 2)". Code 0 with an empty detail
// gives "pelbase: failed (code 0)".
std::string failure_line(const std::string& command, uint32_t code, const std::string& detail, bool explained) {
  std::string line = "pelbase: ";
  if (!command.empty()) line += command + ": ";
  const char* sentence = qmo::sys::win_error_message(code);
  // Code 0, an explained failure or a null sentence all leave the text empty.
  std::string text = code == 0 || explained || !sentence ? "" : sentence;
  // The sentence ends the line's message, before the code: its own full stop would stand alone.
  if (!text.empty() && text.back() == '.') text.pop_back();
  line += detail;
  if (!detail.empty() && !text.empty()) line += ": ";
  line += text;
  if (detail.empty() && text.empty()) line += "failed";
  line += " (code " + std::to_string(code) + ")";
  return line;
}

int report_failure(const std::string& command, uint32_t code, const std::string& detail, bool explained) {
  // Stdout is flushed first, so output already printed appears before the error line when both
  // streams go to the same place.
  fflush(stdout);
  fprintf(stderr, "%s\n", failure_line(command, code, detail, explained).c_str());
  return kExitFailure;
}

// The range in the message uses max, so the user sees the bound that was applied; a failure here
// carries code 87.
uint64_t number_argument(const std::string& text, uint64_t max, const std::string& what) {
  const std::optional<uint64_t> n = qmo::sys::parse_unsigned(text, max);
  if (!n) fail(87, what + " '" + text + "' is not a number from 0 to " + std::to_string(max));
  return *n;
}

int64_t signed_argument(const std::string& text, int64_t min, int64_t max, const std::string& what) {
  const std::optional<int64_t> n = qmo::sys::parse_signed(text, min, max);
  if (!n) fail(87, what + " '" + text + "' is not a number from " + std::to_string(min) + " to " + std::to_string(max));
  return *n;
}

// The strict conversion rejects invalid UTF-8 with code 1113 instead of replacing bad bytes.
std::u16string text_argument(const std::string& text, const std::string& what) {
  std::optional<std::u16string> t = qmo::sys::utf8_to_utf16_strict(text);
  if (!t) fail(1113, what + " is not valid UTF-8");
  return std::move(*t);
}

// Any position counts, so "notify listen --help" is a help request, and so is "--mask --help".
bool wants_help(const args& a) {
  for (const auto& s : a)
    if (s == "--help" || s == "-h") return true;
  return false;
}

// Takes only the first occurrence, in either the "NAME VALUE" or the "NAME=VALUE" form. It removes
// the items it consumed so that the caller can count the rest. A repeated option stays in a.
// "NAME=" gives an empty value, and a trailing NAME with no value is a usage error.
bool take_option(args& a, const std::string& name, std::string& value) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == name) {
      if (i + 1 >= a.size()) usage_error(name + " needs a value");
      value = a[i + 1];
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return true;
    }
    // rfind at position 0 is a prefix test: it matches "--mask=0x1" but not "x--mask=".
    if (a[i].rfind(name + "=", 0) == 0) {
      value = a[i].substr(name.size() + 1);
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

// Removes only the first occurrence; a repeated flag stays in the arguments.
bool take_flag(args& a, const std::string& name) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == name) {
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

namespace {
// A function-local static is built on first use, so registrations made from other files'
// namespace-scope initialisers work whatever order those initialisers run in.
std::vector<command>& command_list() {
  static std::vector<command> list;
  return list;
}
}  // namespace

// Inserting at lower_bound keeps the list sorted by name, so usage shows the commands
// alphabetically. A duplicate name goes before the equal entry already there, and main's search
// finds the first match. Returns true so that callers can register through a namespace-scope bool.
bool register_command(command c) {
  auto& list = command_list();
  auto at = std::lower_bound(list.begin(), list.end(), c, [](const command& a, const command& b) {
    return std::string(a.name) < b.name;
  });
  list.insert(at, std::move(c));
  return true;
}

const std::vector<command>& commands() { return command_list(); }

namespace {
// Help text for one subcommand, shown instead of the command's help when sub is the first
// argument.
struct sub_help {
  std::string command, sub;
  const char* help;
};
std::vector<sub_help>& sub_help_list() {
  static std::vector<sub_help> list;
  return list;
}
}  // namespace

// Entries are appended unsorted; run_command keeps the last match it finds.
bool register_sub_help(const char* command_name, const char* sub, const char* help) {
  sub_help_list().push_back({command_name, sub, help});
  return true;
}

namespace {
std::vector<setup_step>& setup_step_list() {
  static std::vector<setup_step> list;
  return list;
}
}  // namespace

// Kept sorted by name the same way as commands, so setup_steps lists them in name order.
bool register_setup_step(setup_step step) {
  auto& list = setup_step_list();
  auto at = std::lower_bound(list.begin(), list.end(), step, [](const setup_step& a, const setup_step& b) {
    return std::string(a.name) < b.name;
  });
  list.insert(at, std::move(step));
  return true;
}

const std::vector<setup_step>& setup_steps() { return setup_step_list(); }

std::string to_utf8(const std::u16string& s) { return qmo::sys::utf16_to_utf8(s); }
std::u16string to_utf16(const std::string& s) { return qmo::sys::utf8_to_utf16(s); }

// The deleter of library_text, which hands texts back to the library that allocated them.
void library_text_free::operator()(char* text) const noexcept { pbhFreeText(text); }

// message takes ownership before rc is tested, so the failure text is freed on success as well. A
// negative rc is reported as 13.
void check_library(int32_t rc, char* failure) {
  const library_text message(failure);
  if (rc != 0) fail(rc < 0 ? 13u : static_cast<uint32_t>(rc), message ? message.get() : "");
}

}  // namespace pelbase_cli

namespace {
using namespace pelbase_cli;

void usage(FILE* out) {
  fprintf(out,
          "Usage: pelbase [--root DIR] COMMAND [ARGUMENTS]\n"
          "  or:  pelbase --version\n\n"
          "The machine root is DIR, else $PELBASE_ROOT, else /.\n\nCommands:\n");
  for (const auto& c : commands()) fprintf(out, "  %-8s %s\n", c.name, c.summary);
  fprintf(out, "\nRun 'pelbase COMMAND --help' for the arguments of a command.\n");
}
}  // namespace

namespace pelbase_cli {

// Help is checked first, so no command runs when --help appears anywhere. The first argument
// selects a subcommand's help when one is registered.
int run_command(const command& c, const args& a) {
  try {
    if (wants_help(a)) {
      const char* help = c.help;
      for (const sub_help& h : sub_help_list())
        if (!a.empty() && h.command == c.name && h.sub == a[0]) help = h.help;
      fputs(help, stdout);
      return 0;
    }
    return c.run(a);
  } catch (const failure& f) {
    return report_failure(c.name, f.code, f.detail, f.explained);
  } catch (const usage_failure& u) {
    // A usage failure prints its detail followed by the command's full help, and exits with
    // kExitUsage.
    fflush(stdout);
    fprintf(stderr, "pelbase: %s: %s\n\n%s", c.name, u.detail.c_str(), c.help);
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported with code 8; any other standard exception is reported with
    // code 31 and its what().
    return report_failure(c.name, 8, "");
  } catch (const std::exception& e) {
    return report_failure(c.name, 31, e.what());
  }
}

}  // namespace pelbase_cli

int main(int argc, char** argv) {
  args a(argv + 1, argv + argc);
  try {
    // A global --root before the command sets the machine root for everything that follows. It is
    // made absolute first: the library and the stored folders must not depend on where the
    // command happened to start.
    if (!a.empty() && (a[0] == "--root" || a[0].rfind("--root=", 0) == 0)) {
      std::string root;
      // head holds "--root" and its value, or the single "--root=" item, clipped to the arguments
      // there are. A lone "--root" therefore leaves head with one item, and take_option reports
      // the missing value.
      args head(a.begin(), a.begin() + std::min<std::ptrdiff_t>(a[0] == "--root" ? 2 : 1, static_cast<std::ptrdiff_t>(a.size())));
      a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(head.size()));
      try {
        take_option(head, "--root", root);
      } catch (const usage_failure& u) {
        fprintf(stderr, "pelbase: %s\n\n", u.detail.c_str());
        usage(stderr);
        return kExitUsage;
      }
      // "--root=" with nothing after it gives an empty root.
      if (root.empty()) return report_failure("", 87, "--root needs a folder");
      std::error_code ec;
      const std::filesystem::path absolute = std::filesystem::absolute(root, ec);
      if (ec) return report_failure("", 3, "--root " + root);
      // Trailing separators are stripped but "/" is kept. Example: "data/" run from /home becomes
      // "/home/data/", then "/home/data".
      std::string normal = absolute.lexically_normal().string();
      while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
      // Overwrites any PELBASE_ROOT already set, for this process and what it starts.
      setenv("PELBASE_ROOT", normal.c_str(), 1);
    }
    if (!a.empty() && a[0] == "--version") {
      printf("pelbase %s\nbuilt for %s (%s, %s)\n", PELBASE_PRODUCT_VERSION, PELBASE_PRODUCT_ID, PELBASE_COMPANY_NAME,
             PELBASE_PRODUCT_FOLDER);
      return 0;
    }
    // With no arguments the usage goes to stderr as an error; an explicit help request prints it
    // to stdout and returns 0.
    if (a.empty() || a[0] == "--help" || a[0] == "-h" || a[0] == "help") {
      usage(a.empty() ? stderr : stdout);
      return a.empty() ? kExitUsage : 0;
    }
    for (const auto& c : commands()) {
      // The command receives the arguments after its name, and run_command turns all of its
      // failures into exit codes.
      if (a[0] == c.name) return run_command(c, args(a.begin() + 1, a.end()));
    }
    fprintf(stderr, "pelbase: unknown command '%s'\n\n", a[0].c_str());
    usage(stderr);
    return kExitUsage;
  } catch (const std::exception& e) {
    return report_failure("", 31, e.what());
  }
}
