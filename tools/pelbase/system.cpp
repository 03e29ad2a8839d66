// pelbase exec, whoami, mkpath, acl, areas: the system utilities of the library.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/pelbase.h"

namespace pelbase_cli {

namespace {

const char* const kExecHelp =
    "Usage: pelbase exec [--no-wait] COMMAND-LINE...\n\n"
    "Runs a command line through basExecuteAndWait and waits for the program to end (unless\n"
    "--no-wait). The arguments are joined with blanks into one line, which splits by the Windows\n"
    "rules: a program path up to \".exe\" or \".scr\" is quoted for you; otherwise the first word is\n"
    "the program. Example: pelbase exec '/bin/echo \"hello world\"'\n";

const char* const kWhoamiHelp =
    "Usage: pelbase whoami\n\n"
    "Shows the user, domain and computer names the library reports (basGetNetUser, basGetNetDomain,\n"
    "basGetComputerName). The domain is empty for a service account (root, system accounts, nobody).\n";

const char* const kMkpathHelp =
    "Usage: pelbase mkpath [--file] PATH\n\n"
    "Creates the folder PATH with its missing parents (basValidatePath). With --file, PATH names a\n"
    "file and only its folder is created.\n";

const char* const kAclHelp =
    "Usage: pelbase acl everyone PATH\n"
    "       pelbase acl set PATH MASK\n\n"
    "everyone  gives every local user full access to PATH, and for a folder to what is created in\n"
    "          it later (basEnableWriteAccessToEveryone).\n"
    "set       replaces the access list of PATH with one entry granting the Windows access MASK\n"
    "          (decimal or 0x hex, e.g. 0x80000000 read, 0x10000000 all) to everyone\n"
    "          (basSetFilePermission).\n"
    "Read the result back with getfacl.\n";

const char* const kAreasHelp =
    "Usage: pelbase areas [--null-when-same] LIST\n\n"
    "Rewrites the scan areas of LIST (one area, or \"a\";\"b\";...) that lie on network file system\n"
    "mounts with the network name behind the mount (basExpandUserAreas) and prints the new list.\n"
    "With --null-when-same a list without such areas prints \"(unchanged)\".\n";

// The permission functions answer only yes or no; a path that is not there is the likely reason.
uint32_t missing_or(uint32_t code, const std::string& path) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link counts as present. For example,
  // missing_or(5, p) gives 5 for an existing p and 2 for one that cannot be found.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ? code : 2u;
}

// The arguments are joined with single blanks: ["/bin/echo", "hi there"] becomes "/bin/echo hi
// there", so word boundaries come only from quotes written inside the text. --no-wait passes
// UTF-16 to basExecuteAndWait; waiting uses pbhExecuteAndWait with UTF-8 to get the exit code.
int run_exec(const args& in) {
  args a = in;
  const bool no_wait = take_flag(a, "--no-wait");
  if (a.empty()) usage_error("a command line is needed");
  std::string line;
  for (const auto& s : a) line += (line.empty() ? "" : " ") + s;
  const std::u16string wide = text_argument(line, "the command line");
  if (no_wait) {
    if (const int32_t rc = basExecuteAndWait(wide.c_str(), false); rc != 0)
      fail(static_cast<uint32_t>(rc), "running '" + line + "'");
    printf("Started: %s\n", line.c_str());
    return 0;
  }
  int32_t exit_code = 0;
  if (const int32_t rc = pbhExecuteAndWait(line.c_str(), &exit_code); rc != 0)
    fail(static_cast<uint32_t>(rc), "running '" + line + "'");
  printf("Finished with exit code %d: %s\n", exit_code, line.c_str());
  // The program's own failure is the command's: a script can test pelbase exec as it would the program.
  if (exit_code != 0) fail_explained(1, "'" + line + "' failed with exit code " + std::to_string(exit_code));
  return 0;
}

int run_whoami(const args& a) {
  if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
  // Initialises and frees the library directly instead of through a session object.
  if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
    fail_init(rc);
  printf("User      %s\n", to_utf8(basGetNetUser()).c_str());
  printf("Domain    %s\n", to_utf8(basGetNetDomain()).c_str());
  printf("Computer  %s\n", to_utf8(basGetComputerName()).c_str());
  (void)basFreeLibraryExt(nullptr);
  return 0;
}

int run_mkpath(const args& in) {
  args a = in;
  const bool file = take_flag(a, "--file");
  if (a.size() != 1) usage_error("one PATH is needed");
  // The second argument is true when PATH names the folder itself, false with --file.
  if (int32_t rc = basValidatePath(to_utf16(a[0]).c_str(), !file); rc != 0)
    fail(static_cast<uint32_t>(rc), "creating the folder of '" + a[0] + "'");
  printf("Folder ready: %s\n", a[0].c_str());
  return 0;
}

int run_acl(const args& a) {
  if (a.size() == 2 && a[0] == "everyone") {
    // Success is a result of exactly 1; anything else is reported as code 5, or 2 when the path
    // cannot be found.
    if (basEnableWriteAccessToEveryone(text_argument(a[1], "PATH").c_str()) != 1) fail_on_file(missing_or(5, a[1]), a[1]);
    printf("Everyone has full access to %s\n", a[1].c_str());
    return 0;
  }
  if (a.size() == 3 && a[0] == "set") {
    // The bound of 0xFFFFFFFF keeps the cast to uint32_t exact.
    const uint64_t mask = number_argument(a[2], 0xFFFFFFFFu, "MASK");
    if (!basSetFilePermission(text_argument(a[1], "PATH").c_str(), static_cast<uint32_t>(mask)))
      fail_on_file(missing_or(5, a[1]), a[1]);
    // The mask is printed as eight uppercase hex digits, for example 0x10000000.
    printf("Access list of %s replaced (mask 0x%08X)\n", a[1].c_str(), static_cast<unsigned>(mask));
    return 0;
  }
  usage_error("expected 'everyone PATH' or 'set PATH MASK'");
}

int run_areas(const args& in) {
  args a = in;
  const bool null_when_same = take_flag(a, "--null-when-same");
  if (a.size() != 1) usage_error("one LIST is needed");
  char16_t* result = nullptr;
  const uint32_t flags = null_when_same ? PB_AREAS_NULL_WHEN_SAME : 0u;
  // The library allocates result; the second call with PB_AREAS_RELEASE gives it back. With
  // --null-when-same a null result means nothing changed.
  if (int32_t rc = basExpandUserAreas(to_utf16(a[0]).c_str(), &result, flags); rc != 0)
    fail(static_cast<uint32_t>(rc), "expanding the areas");
  // The temporary from to_utf8 lives to the end of the full expression, so its c_str stays valid
  // for printf.
  printf("%s\n", result ? to_utf8(result).c_str() : "(unchanged)");
  (void)basExpandUserAreas(nullptr, &result, PB_AREAS_RELEASE);
  return 0;
}

// All five commands are registered during static initialisation; && stops at the first
// registration that returns false.
const bool registered = register_command({"exec", "run a command line and wait for it", kExecHelp, run_exec}) &&
                        register_command({"whoami", "show the user, domain and computer names", kWhoamiHelp, run_whoami}) &&
                        register_command({"mkpath", "create a folder with its missing parents", kMkpathHelp, run_mkpath}) &&
                        register_command({"acl", "open a file to everyone or replace its access list", kAclHelp, run_acl}) &&
                        register_command({"areas", "rewrite scan areas on network mounts", kAreasHelp, run_areas});

}  // namespace

}  // namespace pelbase_cli
