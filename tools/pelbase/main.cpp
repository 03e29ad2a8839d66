// pelbase: the command-line host of the library.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "cli.h"
#include "pelbase/internal/host_interface.h"
#include "sys/errors.h"
#include "sys/utf.h"

namespace pelbase_cli {

void fail(uint32_t code, std::string detail) { throw failure{code, std::move(detail)}; }

bool wants_help(const args& a) {
  for (const auto& s : a)
    if (s == "--help" || s == "-h") return true;
  return false;
}

bool take_option(args& a, const std::string& name, std::string& value) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == name) {
      if (i + 1 >= a.size()) fail(87, name + " needs a value");
      value = a[i + 1];
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      return true;
    }
    if (a[i].rfind(name + "=", 0) == 0) {
      value = a[i].substr(name.size() + 1);
      a.erase(a.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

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
std::vector<command>& command_list() {
  static std::vector<command> list;
  return list;
}
}  // namespace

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
std::vector<setup_step>& setup_step_list() {
  static std::vector<setup_step> list;
  return list;
}
}  // namespace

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

void library_text_free::operator()(char* text) const noexcept { pbhFreeText(text); }

void check_library(int32_t rc, char* failure) {
  const library_text message(failure);
  if (rc != 0) fail(rc < 0 ? 13u : static_cast<uint32_t>(rc), message ? message.get() : "");
}

}  // namespace pelbase_cli

namespace {
using namespace pelbase_cli;

void usage(FILE* out) {
  fprintf(out,
          "Usage: pelbase [--root DIR] COMMAND [ARGUMENTS]\n\n"
          "The machine root is DIR, else $PELBASE_ROOT, else /.\n\nCommands:\n");
  for (const auto& c : commands()) fprintf(out, "  %-8s %s\n", c.name, c.summary);
  fprintf(out, "\nRun 'pelbase COMMAND --help' for the arguments of a command.\n");
}
}  // namespace

int main(int argc, char** argv) {
  args a(argv + 1, argv + argc);
  try {
    // A global --root before the command sets the machine root for everything that follows.
    if (!a.empty() && (a[0] == "--root" || a[0].rfind("--root=", 0) == 0)) {
      std::string root;
      args head(a.begin(), a.begin() + std::min<std::ptrdiff_t>(a[0] == "--root" ? 2 : 1, static_cast<std::ptrdiff_t>(a.size())));
      a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(head.size()));
      take_option(head, "--root", root);
      setenv("PELBASE_ROOT", root.c_str(), 1);
    }
    if (a.empty() || a[0] == "--help" || a[0] == "-h" || a[0] == "help") {
      usage(a.empty() ? stderr : stdout);
      return a.empty() ? 2 : 0;
    }
    for (const auto& c : commands()) {
      if (a[0] != c.name) continue;
      args rest(a.begin() + 1, a.end());
      if (wants_help(rest)) {
        fputs(c.help, stdout);
        return 0;
      }
      return c.run(rest);
    }
    fail(87, "unknown command '" + a[0] + "'");
  } catch (const failure& f) {
    const char* text = qmo::sys::win_error_message(f.code);
    fprintf(stderr, "pelbase: error %u: %s%s%s\n", f.code, text ? text : "Unknown error.",
            f.detail.empty() ? "" : " ", f.detail.c_str());
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "pelbase: error 31: %s\n", e.what());
    return 1;
  }
}
