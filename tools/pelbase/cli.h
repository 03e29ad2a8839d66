// The command-line host: shared pieces of the commands.
#pragma once
#include <cstdint>
#include <functional>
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
