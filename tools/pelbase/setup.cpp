// pelbase setup: a complete installation in a machine root.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

#include "build_config.h"
#include "cli.h"
#include "sys/core/crypto_random.h"
#include "sys/core/errors.h"
#include "sys/files/file_io.h"
#include "sys/files/ini_file.h"
#include "sys/text/guid_text.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"
#include "sys/core/win_codes.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;

namespace pelbase_cli {

namespace {
// The layout of the installation that this setup makes (value "SetupVersion" of the product key).
constexpr uint32_t kSetupLayoutVersion = 1;
const char* const kSetupHelp =
    "Usage: pelbase setup [--root DIR] [--local-services]\n\n"
    "Makes a complete installation of the product in the machine root DIR (created when missing):\n"
    "the program, data, log and setup folders, the product's values in the config store, the\n"
    "installation's persistent identity and the setup files. Running it again keeps the identity\n"
    "and the files that exist, and repairs what is missing.\n\n"
    "--local-services  points the services outside the machine that the installation would reach\n"
    "                  (the external-address service, the ping and route-trace host) at this\n"
    "                  machine, in the settings and in the installer's copy of them: for sandboxes\n"
    "                  and tests, which must not send anything beyond loopback.\n";
}  // namespace

namespace {
// Hex text of bytes random bytes, two digits each; 16 bytes give 32 digits. The buffer holds at
// most 64 bytes.
std::string random_hex(size_t bytes) {
  unsigned char buf[64];
  if (const uint32_t rc = qmo::sys::crypto_random_bytes(buf, bytes); rc != 0) fail(rc, "the random source");
  std::string out;
  char h[3];
  for (size_t i = 0; i < bytes; ++i) {
    snprintf(h, sizeof h, "%02x", buf[i]);
    out += h;
  }
  return out;
}

void make_folder(const std::string& path) {
  if (const uint32_t rc = qmo::sys::create_folders(path); rc != 0) fail(rc, path);
}

// Writes a file atomically unless it exists already.
void write_new_file(const std::string& path, const std::string& content) {
  // kFileExists counts as success, so a file from an earlier run is kept unchanged.
  const uint32_t rc = qmo::sys::create_file_once(path, content, 0644);
  if (rc != 0 && rc != qmo::sys::win::kFileExists) fail(rc, path);
}

void set(reg::hive h, const std::u16string& key, const std::u16string& name, const reg::value& v) {
  if (uint32_t rc = reg::write_value(h, key, name, v); rc != 0) fail(rc, to_utf8(key) + "\\" + to_utf8(name));
}

// The fallback is used when the value cannot be read, is not text, or is empty.
std::u16string text_or(reg::hive h, const std::u16string& key, const std::u16string& name, const std::u16string& fallback) {
  reg::value v;
  if (reg::read_value(h, key, name, v) == 0)
    if (auto t = v.text(); t && !t->empty()) return *t;
  return fallback;
}

void set_ini(const std::string& file, std::u16string_view section, std::u16string_view key, std::u16string_view value) {
  if (const uint32_t rc = qmo::sys::ini::write_string(file, section, key, value); rc != 0) fail(rc, "writing " + file);
}

// Every setting that names a host outside the machine, set to loopback. The address service gets
// the discard port, where nothing listens: the collector reports a refused connection at once.
void point_services_at_this_machine(const setup_context& c) {
  // Both hosts go into config.ini of the data folder.
  set_ini(c.data_folder + "/config.ini", u"Diagnostics", u"PingHost", u"127.0.0.1");
  set_ini(c.data_folder + "/config.ini", u"Diagnostics", u"TraceRouteHost", u"127.0.0.1");
  // The installer's copy too, so that a factory reset keeps the sandbox on this machine.
  for (const std::string& settings : {c.data_folder + "/norve5.ini", c.setup_folder + "/settings.ori"})
    set_ini(settings, u"Support", u"ExternalAddressUrl", u"http://127.0.0.1:9/");
}
}  // namespace

static int run_setup(const args& input) {
  args a = input;
  std::string root;
  const bool local_services = take_flag(a, "--local-services");
  // The root given with --root is created, made canonical and exported in PELBASE_ROOT,
  // overwriting any earlier value.
  if (take_option(a, "--root", root)) {
    make_folder(root);
    root = fs::canonical(root).string();
    setenv("PELBASE_ROOT", root.c_str(), 1);
  }
  if (!a.empty()) usage_error("unexpected argument '" + a[0] + "'");
  // The root is read back from machine_root() in every case, also when --root was not given.
  root = qmo::sys::machine_root();

  const std::string company = PELBASE_COMPANY_NAME;
  const std::string product = PELBASE_PRODUCT_FOLDER;
  const std::string program = qmo::sys::under_root("/opt") + "/" + company + "/" + product;
  const std::string data = qmo::sys::under_root("/var/lib") + "/" + company + "/" + product;
  const std::string setup_folder = program + "/setup";
  // etc and tmp are created under the root too; the machine identifier below needs etc.
  for (const auto& f : {program, setup_folder, data, data + "/log", qmo::sys::under_root("/etc"), qmo::sys::under_root("/tmp")})
    make_folder(f);

  // A machine identifier of the sandbox's own, so that its hardware identifier is its own too. The
  // real machine's belongs to the system, which makes it.
  if (root != "/") write_new_file(qmo::sys::under_root("/etc/machine-id"), random_hex(16) + "\n");

  // These values are rewritten on every run, so they always point at the folders of this run's
  // root.
  const std::u16string product_key = to_utf16(PELBASE_PRODUCT_REGKEY);
  set(reg::hive::local_machine, product_key, u"ProgramFolder", reg::value::sz(to_utf16(program)));
  set(reg::hive::local_machine, product_key, u"DataFolder", reg::value::sz(to_utf16(data)));
  set(reg::hive::local_machine, product_key, u"Version", reg::value::sz(to_utf16(PELBASE_PRODUCT_VERSION)));
  // The number of the installation's layout, which the product information reports after the version.
  set(reg::hive::local_machine, product_key, u"SetupVersion", reg::value::dword(kSetupLayoutVersion));

  const std::u16string setup_key = u"Software\\ORMEK Software\\Norve";
  set(reg::hive::local_machine, setup_key, u"ProgramFolder", reg::value::sz(to_utf16(program)));
  set(reg::hive::local_machine, setup_key, u"DataFolder", reg::value::sz(to_utf16(data)));
  set(reg::hive::local_machine, setup_key, u"SetupFolder", reg::value::sz(to_utf16(setup_folder)));
  set(reg::hive::local_machine, setup_key, u"Version", reg::value::sz(to_utf16(PELBASE_PRODUCT_VERSION)));
  set(reg::hive::local_machine, setup_key, u"SetupVersion", reg::value::sz(to_utf16(PELBASE_PRODUCT_VERSION)));

  // The installation's persistent identity is made once and kept by later runs.
  const std::u16string persistent_key = std::string(PELBASE_PRODUCT_ID).rfind("qel-", 0) == 0
                                            ? u"QelPersistentStorage" : u"NorvePersistentStorage";
  // A missing or empty GUID makes a new one; an existing one is kept, which gives the persistent
  // identity across runs.
  std::u16string guid = text_or(reg::hive::classes_root, persistent_key, u"GUID", u"");
  if (guid.empty()) {
    std::string text;
    if (const uint32_t rc = qmo::sys::random_guid_text(qmo::sys::guid_form::bare_lower, text); rc != 0)
      fail(rc, "random source");
    guid = to_utf16(text);
    set(reg::hive::classes_root, persistent_key, u"GUID", reg::value::sz(guid));
    set(reg::hive::classes_root, persistent_key, u"GuidCreated",
        reg::value::sz(to_utf16(std::to_string(static_cast<long long>(time(nullptr))))));
  }

  // setup.ini is written only when it is missing, so an existing file keeps the GUID it was
  // written with.
  write_new_file(setup_folder + "/setup.ini",
                 "[Common]\nGUID=" + to_utf8(guid) + "\nEdition=1\nSubEdition=0\nBuildId=" + PELBASE_FILE_VERSION +
                     "\nCookie=0\n\n[Parts]\n");
  write_new_file(program + "/Components.ini", "[Components]\n");

  char self[4096];
  // readlink does not end the text with NUL, so only the n bytes it returned are used; on failure
  // the folder falls back to ".".
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string bin = n > 0 ? fs::path(std::string(self, static_cast<size_t>(n))).parent_path().string() : ".";
  const setup_context context{root, program, data, setup_folder, bin};
  // Every registered step gets the same context, with the folder of the running executable as bin.
  for (const auto& step : setup_steps()) step.run(context);
  // Runs after every step, so its loopback values are written last into the files it changes.
  if (local_services) point_services_at_this_machine(context);

  printf("Installation ready in %s\n", root.c_str());
  printf("  program folder  %s\n  data folder     %s\n  log folder      %s/log\n  setup folder    %s\n",
         program.c_str(), data.c_str(), data.c_str(), setup_folder.c_str());
  printf("  install GUID    %s\n", to_utf8(guid).c_str());
  return 0;
}

namespace {
const bool registered = register_command({"setup", "make an installation in a machine root", kSetupHelp, run_setup});
}  // namespace

}  // namespace pelbase_cli
