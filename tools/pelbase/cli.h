// The command-line host: shared pieces of the commands.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelbase_cli {

using args = std::vector<std::string>;

// A failure that ends the command: printed as one line with the code and its text.
struct failure {
  uint32_t code;
  std::string detail;
};
[[noreturn]] void fail(uint32_t code, std::string detail = {});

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
const std::vector<command>& commands();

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
