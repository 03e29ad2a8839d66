// pelbase settings: values of the settings store by property path.
#include <cstdio>

#include "cli.h"
#include "qmo/settings_module.h"
#include "sys/modules/dynamic_library.h"

namespace pelbase_cli {

namespace {
const char* const kSettingsHelp =
    "Usage:\n"
    "  pelbase settings get PATH\n"
    "  pelbase settings set PATH VALUE [--type text|int|u32|u64]\n"
    "  pelbase settings delete PATH\n\n"
    "PATH is a property path, STORE://ROOT/SECTION/KEY, for example\n"
    "avcfg://settings/Common/WriteFullDumps. Stores: avcfg (root settings: the product's settings\n"
    "file), avdef (roots servers and config), registry (roots LocalMachine and CurrentUser, below\n"
    "the product's key), mem (this process only), rescfg (read-only files of the program folder).\n"
    "The legacy root avcfg://norve5 is read as avcfg://settings, with a warning.\n"
    "delete without KEY (a path ending in SECTION/) removes the whole section.\n";

// Builds an Itanium C++ ABI name for a function with no parameters inside nested namespaces: each
// part is its length followed by its text, between "_ZN" and "Ev". Example: {"a", "bc"} gives
// "_ZN1a2bcEv".
std::string mangle(std::initializer_list<const char*> parts) {
  std::string out = "_ZN";
  for (const char* p : parts) out += std::to_string(std::string(p).size()) + p;
  return out + "Ev";
}

// The settings module of this installation's build, next to the program.
std::shared_ptr<qmo::settings::ISettingsModule> settings_module() {
  // The path of the image that holds this function; its folder is everything before the last
  // slash.
  std::string self = qmo::sys::dl::image_path_of(reinterpret_cast<const void*>(&settings_module));
  std::string folder = self.substr(0, self.rfind('/'));
  uint32_t error = 0;
  std::string detail;
  // The library is loaded from the same folder as this program, not through a search path.
  void* h = qmo::sys::dl::open(folder + "/qmoProperty.so", error, &detail);
  if (!h) fail(error, "Could not load qmoProperty.so: " + detail);
  using factory_fn = std::shared_ptr<qmo::settings::ISettingsModule> (*)();
  auto factory = reinterpret_cast<factory_fn>(
      qmo::sys::dl::symbol(h, mangle({"qmo", "settings", "detail", "AcquireSettingsModule"}).c_str()));
  // A missing factory symbol ends the command with 127.
  if (!factory) fail(127, "Could not load dll imports");
  auto module = factory();
  // A module whose interface version differs from the one this program was built with is refused,
  // as is a null module.
  if (!module || module->GetInterfaceVersion() != qmo::settings::ISettingsModule::kInterfaceVersion)
    fail(1359, "Wrong interface version implemented.");
  return module;  // the library stays loaded for the life of the command
}

// Checks the path as the library does: a known store, no gap, and the legacy root rewritten.
std::u16string checked_path(const std::string& text) {
  std::u16string p = text_argument(text, "PATH");
  // A path without "://" has no store and is refused at once.
  size_t sep = p.find(u"://");
  if (sep == std::u16string::npos) fail_explained(87, "'" + text + "' is not a property path (STORE://ROOT/SECTION/KEY)");
  std::u16string store = p.substr(0, sep);
  if (store != u"avcfg" && store != u"avdef" && store != u"registry" && store != u"mem" && store != u"rescfg")
    fail_explained(87, "'" + text + "': unknown store (avcfg, avdef, registry, mem or rescfg)");
  // Splits what follows the store: "settings/Common/Key" gives root "settings", section "Common"
  // and key "Key". The key keeps any further slashes.
  std::u16string rest = p.substr(sep + 3);
  size_t a = rest.find(u'/');
  std::u16string root = rest.substr(0, a);
  std::u16string section, key;
  if (a != std::u16string::npos) {
    std::u16string tail = rest.substr(a + 1);
    size_t b = tail.find(u'/');
    section = tail.substr(0, b);
    if (b != std::u16string::npos) key = tail.substr(b + 1);
  }
  if ((!section.empty() && root.empty()) || (!key.empty() && section.empty()))
    fail_explained(87, "'" + text + "' is not a property path (STORE://ROOT/SECTION/KEY)");
  if (store == u"avcfg" && root == u"norve5") {
    root = u"settings";
    std::u16string fixed = store + u"://" + root + u"/" + (section.empty() ? u"" : section + u"/") + key;
    fprintf(stderr, "Attempted to use company-specific property path. Please update it to %s\n", to_utf8(fixed).c_str());
    return fixed;
  }
  return p;
}

int run_settings(const args& in) {
  args a = in;
  if (a.empty()) usage_error("a subcommand is needed (get, set or delete)");
  std::string type = "text";
  // --type is taken first, so it may stand anywhere; it defaults to "text".
  const bool has_type = take_option(a, "--type", type);
  const std::string verb = a[0];
  // Each verb has a fixed number of arguments, and only set accepts --type.
  const bool known = (verb == "get" && a.size() == 2 && !has_type) || (verb == "set" && a.size() == 3) ||
                     (verb == "delete" && a.size() == 2 && !has_type);
  if (!known) {
    if (verb != "get" && verb != "set" && verb != "delete") usage_error("unknown subcommand '" + verb + "'");
    usage_error("wrong arguments for " + verb);
  }
  // The path is checked before the library is loaded, so a malformed path fails without loading
  // it.
  std::u16string path = checked_path(a[1]);
  auto module = settings_module();
  if (verb == "get" && a.size() == 2) {
    std::u16string value;
    if (uint32_t rc = module->ReadText(path, value, {}); rc != 0) {
      // Codes 2 and 3 are reported as a missing value, not as a raw error.
      if (rc == 2 || rc == 3) fail_explained(rc, a[1] + ": no such value");
      fail(rc, a[1]);
    }
    printf("%s\n", to_utf8(value).c_str());
    return 0;
  }
  if (verb == "set" && a.size() == 3) {
    uint32_t rc;
    const std::string& v = a[2];
    if (type == "text") {
      rc = module->WriteText(path, text_argument(v, "VALUE"));
    } else if (type == "int") {
      // The bounds match the width of each write, so the casts keep the value.
      rc = module->WriteInt(path, static_cast<int32_t>(signed_argument(v, INT32_MIN, INT32_MAX, "VALUE")));
    } else if (type == "u32") {
      rc = module->WriteU32(path, static_cast<uint32_t>(number_argument(v, UINT32_MAX, "VALUE")));
    } else if (type == "u64") {
      rc = module->WriteU64(path, number_argument(v, UINT64_MAX, "VALUE"));
    } else {
      usage_error("unknown --type " + type);
    }
    if (rc != 0) fail(rc, a[1]);
    return 0;
  }
  if (verb == "delete" && a.size() == 2) {
    if (uint32_t rc = module->Remove(path); rc != 0) fail(rc, a[1]);
    return 0;
  }
  usage_error("wrong arguments for " + verb);
}

const bool registered = register_command({"settings", "read, write and delete settings by property path", kSettingsHelp, run_settings});
}  // namespace

}  // namespace pelbase_cli
