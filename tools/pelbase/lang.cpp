// pelbase lang and pelbase error: the language of the installation and the texts of result codes,
// through the library's exported interface; and the setup step that installs the language modules.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "pelbase/lang.h"
#include "pelbase/pelbase.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/text/case_fold.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/ini_file.h"

namespace fs = std::filesystem;

namespace pelbase_cli {

namespace {
const char* const kLangHelp =
    "Usage: pelbase lang list | get | set ID\n\n"
    "list  the languages installed in the program folder (the current one marked with *)\n"
    "get   the current language: identifier, folder, name, console code page, right-to-left\n"
    "set   makes ID the language of the installation (setting Languages/Engine) and loads it; a\n"
    "      language that is not installed is refused and nothing changes\n";

const char* const kErrorHelp =
    "Usage: pelbase error CODE [--lang ID]\n\n"
    "Shows the text and the class of a result code (decimal, or hexadecimal with 0x), in the current\n"
    "language or in language ID.\n";

// A language module is a few hundred kilobytes.
constexpr size_t kMaxModuleSize = 64u << 20;

struct library {
  library() {
    if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0)
      fail_init(rc);
  }
  ~library() { (void)basFreeLibraryExt(nullptr); }
};

uint32_t parse_number(const std::string& text, uint32_t max) {
  return static_cast<uint32_t>(number_argument(text, max, "the number"));
}

std::string program_folder() {
  const char16_t* p = fsGetNorveProgramPath();
  return p ? to_utf8(p) : std::string();
}

std::string settings_file() {
  const char16_t* data = fsGetNorveDataPath();
  if (!data) fail(3, "data folder");
  return to_utf8(data) + "/norve5.ini";
}

// Engine in section [Languages] of the settings file, 1033 when absent.
int read_language_setting() { return qmo::sys::ini::read_int(settings_file(), u"Languages", u"Engine", 1033); }

// Writes Engine=<id> in section [Languages] of the settings file, as every settings writer does
// (under the file's lock, atomically, keeping its encoding and the rest of its content).
void write_language_setting(uint16_t id) {
  const std::string file = settings_file();
  const std::string text = std::to_string(id);
  if (const uint32_t rc = qmo::sys::ini::write_string(file, u"Languages", u"Engine", std::u16string(text.begin(), text.end()));
      rc != 0)
    fail(rc, file);
}

int run_lang(const args& a) {
  if (a.empty()) usage_error("lang needs list, get or set");
  const std::string& what = a[0];
  if (what == "set" && a.size() == 2) {
    const uint16_t id = static_cast<uint16_t>(parse_number(a[1], 0xFFFF));
    // The setting is written before the library starts, so that its initialisation loads the new
    // language the way every other process will; a language that cannot be loaded puts the old
    // setting back.
    if (int32_t rc = cmnbInit(false); rc != 0) fail(static_cast<uint32_t>(rc), "initialising the root library");
    const std::string module = program_folder() + "/" + std::to_string(id) + "/Base.so";
    if (access(module.c_str(), R_OK) != 0) {
      cmnbFree(0);
      fail(126, "language " + std::to_string(id) + " is not installed (" + module + ")");
    }
    const int previous = read_language_setting();
    write_language_setting(id);
    cmnbFree(0);
    if (int32_t rc = basInitLibraryExt(PB_INIT_NO_CRASH_HANDLER); rc != 0) {
      if (cmnbInit(false) == 0) {
        write_language_setting(static_cast<uint16_t>(previous));
        cmnbFree(0);
      }
      fail(static_cast<uint32_t>(rc), "loading language " + std::to_string(id));
    }
    printf("Language %u is now in use (%s)\n", basGetLanguage(0), to_utf8(basGetLanguagePath()).c_str());
    (void)basFreeLibraryExt(nullptr);
    return 0;
  }
  library lib;
  if (what == "get" && a.size() == 1) {
    char16_t name[128] = {};
    (void)basGetString(1, name, 128);
    printf("Language        %u\n", basGetLanguage(0));
    printf("Locale language %u\n", basGetLanguage(1));
    printf("Name            %s\n", to_utf8(name).c_str());
    printf("Folder          %s\n", to_utf8(basGetLanguagePath()).c_str());
    printf("Console CP      %u\n", basGetConsoleCP());
    printf("Right-to-left   %d\n", basIsCurrCodePageRTL());
    return 0;
  }
  if (what == "list" && a.size() == 1) {
    std::vector<uint32_t> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(program_folder(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 5) continue;
      if (fs::exists(e.path() / "Base.so")) ids.push_back(static_cast<uint32_t>(std::stoul(n)));
    }
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) {
      // Opened through the current language folder, as data: a damaged module shows here.
      const std::u16string rel = u"../" + to_utf16(std::to_string(id)) + u"/Base.so";
      void* m = basLoadLanguage(rel.c_str());
      printf("%c %u%s\n", id == basGetLanguage(0) ? '*' : ' ', id, m ? "" : "  (cannot be loaded)");
      if (m) (void)basFreeLanguage(m);
    }
    return 0;
  }
  usage_error("lang needs list, get or set ID");
}

int run_error(const args& in) {
  args a = in;
  std::string lang_text;
  const bool has_lang = take_option(a, "--lang", lang_text);
  if (a.size() != 1) usage_error("error needs one CODE");
  const uint32_t code = parse_number(a[0], 0xFFFFFFFFu);
  library lib;
  void* module = nullptr;
  uint16_t language = 0;
  if (has_lang) {
    language = static_cast<uint16_t>(parse_number(lang_text, 0xFFFF));
    const std::u16string rel = u"../" + to_utf16(std::to_string(language)) + u"/Base.so";
    module = basLoadLanguage(rel.c_str());
    if (!module) fail(126, "language " + lang_text + " is not installed");
  }
  char16_t text[1024] = {};
  (void)basGetErrorStringEx(code, text, 1024, module, language);
  printf("%s\nclass %d\n", to_utf8(text).c_str(), basGetErrorType(code));
  if (module) (void)basFreeLanguage(module);
  return 0;
}

// Installs the language modules as <program folder>/<id>/Base.so, each file replaced atomically:
// from <bin>/lang/<id>/Base.so in a build tree, or from <bin>/<id>/Base.so where the host itself is
// installed (a host that runs from the machine's own program folder finds them in place).
void install_languages(const setup_context& c) {
  std::error_code ec;
  fs::path source = fs::path(c.bin_folder) / "lang";
  if (!fs::is_directory(source, ec)) {
    if (fs::equivalent(c.bin_folder, c.program_folder, ec)) return;
    source = c.bin_folder;
  }
  bool found = false;
  for (const auto& e : fs::directory_iterator(source, ec)) {
    const std::string id = e.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path module = e.path() / "Base.so";
    if (!fs::exists(module, ec)) continue;
    found = true;
    const fs::path folder = fs::path(c.program_folder) / e.path().filename();
    if (const uint32_t rc = qmo::sys::create_folders(folder.string()); rc != 0) fail(rc, folder.string());
    // A new module takes the built one's permission bits; a replaced one keeps its own.
    uint32_t owner = 0, mode = 0;
    std::string bytes;
    uint32_t rc = qmo::sys::path_owner_and_mode(module.string(), owner, mode);
    if (rc == 0) rc = qmo::sys::read_whole_file(module.string(), bytes, kMaxModuleSize);
    if (rc != 0) fail(rc, module.string());
    rc = qmo::sys::replace_file((folder / "Base.so").string(), bytes,
                                qmo::sys::unwritable_file::replace, {.bits = mode, .exact = true});
    if (rc != 0) fail(rc, (folder / "Base.so").string());
  }
  if (!found) fail(3, source.string() + ": no language modules beside the host");
}

const bool registered_lang = register_command({"lang", "list, show or choose the language", kLangHelp, run_lang});
const bool registered_error = register_command({"error", "show the text and class of a result code", kErrorHelp, run_error});
const bool registered_setup = register_setup_step({"languages", install_languages});
}  // namespace

}  // namespace pelbase_cli
