// The command-line host: shared pieces of the commands.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelbase_cli {

using args = std::vector<std::string>;

// How every command ends, one convention for all of them:
//   success    exit 0, output on standard output;
//   failure    one line on standard error, "pelbase: COMMAND: DETAIL: TEXT (code N)" (TEXT is the
//              code's own sentence; DETAIL or TEXT is left out when there is none), exit 1;
//   bad usage  "pelbase: COMMAND: DETAIL" and the command's usage on standard error, exit 2.
// A command ends with a failure by fail() and with bad usage by usage_error(), from anywhere below
// its run function; run_command() (which main uses for every registered command) turns them into
// the output and the exit code. Code that must report outside a command's run (a thread, a
// cleanup) prints with report_failure() and exits with what it returns.
struct failure {
  uint32_t code;
  std::string detail;
  bool explained = false;  // the detail says what went wrong; the code's sentence is left out
};
[[noreturn]] void fail(uint32_t code, std::string detail = {});
// A failure whose message says it better than the code's general sentence would ("KEY: no such
// value" rather than "The file cannot be found").
[[noreturn]] void fail_explained(uint32_t code, std::string message);
// A failure of reading or writing the file at `path`, told in the words of what is there: no such
// file or folder, a folder or a device where a file is expected, a file too large.
[[noreturn]] void fail_on_file(uint32_t code, const std::string& path);

struct usage_failure {
  std::string detail;
};
[[noreturn]] void usage_error(std::string detail);

// Ends the command after basInitLibraryExt returned rc (not 0): a failure without a code is most
// often a machine root without an installation, which the message says.
[[noreturn]] void fail_init(int32_t rc);

// Prints the failure line of `command` ("" for the host itself) and returns the exit code 1.
int report_failure(const std::string& command, uint32_t code, const std::string& detail, bool explained = false);
// The failure line without printing it (no line end).
std::string failure_line(const std::string& command, uint32_t code, const std::string& detail, bool explained = false);

// Exit codes of the convention.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct command {
  const char* name;
  const char* summary;
  const char* help;  // full usage text
  std::function<int(const args&)> run;
};

// True when the arguments ask for help (--help or -h anywhere).
bool wants_help(const args& a);
// Removes "--name VALUE" (or "--name=VALUE") from the arguments and returns VALUE, if present.
bool take_option(args& a, const std::string& name, std::string& value);
bool take_flag(args& a, const std::string& name);

std::string to_utf8(const std::u16string& s);
std::u16string to_utf16(const std::string& s);

// A text of the library's host interface (pelbase/internal/host_interface.h).
struct library_text_free {
  void operator()(char* text) const noexcept;
};
using library_text = std::unique_ptr<char, library_text_free>;

// Ends the command with a failed call of the host interface: its code (13 for a failure that carried
// none) and the failure's message. Releases `failure` either way; returns when rc is 0.
void check_library(int32_t rc, char* failure);

// Runs call(&text, &failure) of the host interface and returns the text, or ends the command as
// check_library does.
template <typename Call>
library_text library_text_of(Call&& call) {
  char* text = nullptr;
  char* failure = nullptr;
  const int32_t rc = call(&text, &failure);
  library_text out(text);
  check_library(rc, failure);
  return out;
}

// Commands register themselves from their own files:
//   static const bool registered = register_command({"name", "summary", kHelp, run_name});
// so that adding a command touches no other file. The list is sorted by name when shown.
bool register_command(command c);
// A subcommand with a help of its own: "pelbase COMMAND SUB --help" shows `help` instead of the
// command's. Registered from the subcommand's file like a command.
bool register_sub_help(const char* command_name, const char* sub, const char* help);
const std::vector<command>& commands();

// Runs a command (its help for --help/-h) under the convention above and returns the exit code.
int run_command(const command& c, const args& a);

// Arguments that carry values from outside, checked once here (each fails with the code named):
// a number by the strict reader of sys/text/number_text.h (87; decimal or 0x hexadecimal, no sign
// for an unsigned one, no wrapping), and a text that must be well-formed UTF-8 (1113) because it is
// stored or passed on, where a replaced character would silently become another text.
uint64_t number_argument(const std::string& text, uint64_t max, const std::string& what);
int64_t signed_argument(const std::string& text, int64_t min, int64_t max, const std::string& what);
std::u16string text_argument(const std::string& text, const std::string& what);

// Further steps of "pelbase setup", run in name order after the base installation exists (folders,
// the product's store values, the persistent identity). Each subsystem that needs something in a
// fresh installation registers one from its own file, like a command. A step throws failure on error.
struct setup_context {
  std::string root;           // the machine root
  std::string program_folder;
  std::string data_folder;
  std::string setup_folder;
  std::string bin_folder;     // where pelbase and its libraries are (the build's bin folder)
};
struct setup_step {
  const char* name;
  std::function<void(const setup_context&)> run;
};
bool register_setup_step(setup_step step);
const std::vector<setup_step>& setup_steps();

}  // namespace pelbase_cli
