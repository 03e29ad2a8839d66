// pelbase support: the support job description of this host, listed and run.
#include <cstdio>
#include <string>

#include "cli.h"
#include "support_package.h"
#include "pelbase/internal/host_interface.h"
#include "pelbase/pelbase.h"

namespace pelbase_cli {

// Defined in support_pack.cpp.
int run_support_pack(const args& a);

namespace {
const char* const kSupportHelp =
    "Usage:\n"
    "  pelbase support list [CATEGORY]\n"
    "  pelbase support tree [OUT.xml] [--depth N]\n"
    "  pelbase support build OUT.zip [--flags N] [--password] [--hidden]\n"
    "  pelbase support info FILE [--email E] [--comment C] [--subject S [--type N]]\n"
    "  pelbase support pack OUT.zip PATH... [--password P] [--zip64] [--threads N] [--stats]\n\n"
    "list shows, per category of the support job description (\"info\", \"logs\", \"minidumps\"), what a\n"
    "support package would collect, without collecting anything. tree runs the category \"info\" and\n"
    "writes the report tree as the report file OUT.xml (UTF-16 XML); without OUT.xml it prints the tree\n"
    "as indented text (to --depth levels, all by default).\n"
    "build writes a support package: --flags chooses the parts (0x1 report tree, 0x2 logs, 0x4 crash\n"
    "dumps, 0x8 full memory dump, 0x10 product information, 0x20 interface resources; default 0x37),\n"
    "--password encrypts every entry with the package password, --hidden is flag 0x100. On a terminal\n"
    "a progress line shows entries, bytes in and out and the time; Ctrl-C cancels and keeps a valid\n"
    "package of the entries completed (code 995). info writes the support information file.\n"
    "pack writes the given files and folders (recursively, named from each PATH's parent) into a\n"
    "package with the package writer; pelbase support pack --help tells more.\n";

// Same scoped session as in submit: the library is initialised without its crash handler and freed
// at scope end.
struct library {
  library() {
    if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
      fail_init(rc);
  }
  ~library() { basFreeLibraryExt(nullptr); }
};

// pack is dispatched before the help check and before any library is created, so "support pack
// --help" reaches its own help. With no arguments the help goes to stderr with code 2; an explicit
// help request prints it to stdout with code 0.
int run_support(const args& given) {
  args a = given;
  if (!a.empty() && a[0] == "pack") return run_support_pack(args(a.begin() + 1, a.end()));  // needs no library
  if (a.empty() || wants_help(a)) {
    std::fputs(kSupportHelp, a.empty() ? stderr : stdout);
    return a.empty() ? 2 : 0;
  }
  const std::string sub = a[0];
  a.erase(a.begin());
  // The session lasts through build and info, which support_package.h expects to run with the
  // library initialised.
  library lib;
  if (sub == "list") {
    if (a.size() > 1) usage_error("support list takes at most one category");
    const char* category = a.empty() ? nullptr : a[0].c_str();
    auto text = library_text_of([&](char** t, char** f) { return pbhSupportList(category, t, f); });
    std::fputs(text.get(), stdout);
    return 0;
  }
  if (sub == "tree") {
    std::string depth_text;
    // -1 means no depth limit, matching "all by default" in the help.
    int32_t depth = -1;
    if (take_option(a, "--depth", depth_text)) {
      // Levels are a count: digits only, no sign.
      if (depth_text.empty() || depth_text.size() > 6 ||
          depth_text.find_first_not_of("0123456789") != std::string::npos)
        usage_error("--depth takes a number of levels (0 to 999999), not '" + depth_text + "'");
      depth = static_cast<int32_t>(std::stol(depth_text));
    }
    if (a.size() > 1) usage_error("support tree takes at most one output file");
    const char* path = a.empty() ? nullptr : a[0].c_str();
    auto text = library_text_of([&](char** t, char** f) { return pbhSupportTree(path, depth, t, f); });
    // When a path is given, the tree is in the file and only a confirmation is printed; the
    // returned text is not shown.
    if (path)
      std::printf("%s: written\n", path);
    else
      std::fputs(text.get(), stdout);
    return 0;
  }
  if (sub == "build") return run_support_build(a);
  if (sub == "info") return run_support_info(a);
  // Any other subcommand word ends here with a usage error.
  usage_error("unknown support command '" + sub + "'");
}

const bool registered = register_command({"support", "support job description, support packages and the support information file",
                                          kSupportHelp, run_support});
}  // namespace

}  // namespace pelbase_cli
