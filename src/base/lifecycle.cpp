// Initialisation and teardown of the library, and the other exports of the library frame.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/init_links.h"
#include "base/invalid_parameter.h"
#include "base/lifetime.h"
#include "base/log.h"
#include "base/process_state.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "pelbase/lifecycle.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/text/case_fold.h"
#include "sys/process/debugger.h"
#include "sys/files/file_io.h"
#include "sys/modules/image_notes.h"
#include "sys/machine/system_facts.h"
#include "sys/text/utf.h"

namespace qmo::base {

namespace {
constinit std::mutex g_init_lock;
constinit int32_t g_init_count = 0;
constinit bool g_crash_handler_installed = false;
constinit name_caches g_names{};
constinit std::atomic<int32_t> g_invalid_parameter_count{0};

constinit links::crash_guard_ops g_crash_guard{};
constinit links::settings_ops g_settings{};
constinit links::language_ops g_language{};

// Set while the root library is initialised by us: a failed cmnbInit must not be paired with a
// cmnbFree.
constinit bool g_root_library_initialised = false;

// The brand's crash callback flag: true unless the product is of brand 2 (product identifier
// starting with "qel-"). Read from the version note, so it follows the build's identity.
bool crash_callback_flag();

void copy_truncated(char16_t* dst, size_t capacity, std::u16string_view src) {
  const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
  std::memcpy(dst, src.data(), n * sizeof(char16_t));
  dst[n] = 0;
}

void validate_folder(const char16_t* path, const char* message) {
  const std::u16string p = path ? path : u"";
  // A machine root without the installation is an answer for the caller (-1, "not installed here"),
  // not a broken state of this process: no crash report and no dump for it.
  if (p.empty() || !sys::is_directory(to_narrow(p))) throw exceptions::error(-1, message, p);
}

void read_computer_name() {
  std::string host;
  if (uint32_t rc = sys::host_name(host); rc != 0)
    throw exceptions::error(static_cast<int32_t>(rc), "Cannot obtain name of local computer.");
  // The buffer holds 20 characters, as the Windows computer name does. Linux host names may be
  // longer: keep the first label (the name without its domain) and cut it to fit, instead of
  // failing initialisation on a machine with a long name.
  host = host.substr(0, host.find('.'));
  copy_truncated(g_names.computer, kComputerNameChars, to_wide(host));
}

void release_first_initialisation(int32_t& result) {
  if (g_language.release) {
    if (int32_t rc = g_language.release(); rc != 0) result = rc;
  }
  if (g_root_library_initialised) {
    cmnbFree(0);
    g_root_library_initialised = false;
  }
  if (g_crash_handler_installed) {
    if (g_crash_guard.uninstall) g_crash_guard.uninstall();
    g_crash_handler_installed = false;
  }
}

int32_t free_locked() {
  int32_t result = 0;
  const int32_t previous = g_init_count--;
  if (previous == 1) {
    try {
      release_first_initialisation(result);
    } catch (...) {
      result = boundary::code_of_current_exception("basFreeLibrary", log::kCategoryInit);
    }
  }
  return result;
}

void first_initialisation(uint32_t flags);

// Under g_init_lock: counts the call and initialises on the first one.
int32_t init_locked(uint32_t flags) {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (g_init_count++ != 0) return 0;
  try {
    first_initialisation(flags);
  } catch (...) {
    // What the first initialisation set up is taken down before the failure is answered: the caller
    // is left with a library that was never initialised, and the next call starts again.
    const int32_t result = boundary::code_of_current_exception("basInitLibrary", log::kCategoryInit);
    (void)free_locked();
    return result;
  }
  return 0;
}

void first_initialisation(uint32_t flags) {
  settings::detail::install_init_link();
  // The process-wide invalid-parameter handler: on Linux there is no runtime handler to install;
  // the library's own argument checks call invalid_parameter() directly.
  log::trace("Calling cmnbInit...");
  if (int32_t rc = cmnbInit((flags & 0x5u) != 0); rc != 0) throw exceptions::fatal(rc, "Cannot initialize root library");
  g_root_library_initialised = true;

  log::trace("Calling CrashHandlerInstall...");
  if (!(flags & 0x2u) && g_crash_guard.install) {
    if (!(g_crash_guard.is_installed && g_crash_guard.is_installed())) {
      const char16_t* log_path = fsGetNorveLogPath();
      g_crash_guard.install(log_path ? log_path : u"", 1007, 3, crash_callback_flag());
      g_crash_handler_installed = true;
    }
  }
  // Flag 0x200 keeps the RPC runtime's exception filter; Linux has no such filter to change.

  g_names.user[0] = 0;
  g_names.domain[0] = 0;

  log::trace("Validating paths...");
  validate_folder(fsGetNorveProgramPath(), "root program path '%ls' is invalid");
  validate_folder(fsGetNorveDataPath(), "root data path '%ls' is invalid");

  if (g_settings.read_int && g_settings.read_int(u"Common", u"WriteFullDumps", 0) != 0 && g_crash_guard.use_full_dumps)
    g_crash_guard.use_full_dumps();

  if (g_language.reinit) {
    if (int32_t rc = g_language.reinit(flags); rc != 0) throw exceptions::error(rc, "basReinitLanguage");
  }

  if (!(flags & 0x8u)) {
    log::trace("Calling GetComputerName...");
    read_computer_name();
  }
}

bool crash_callback_flag() {
  std::vector<std::pair<std::string, std::string>> fields;
  if (sys::read_version_note(reinterpret_cast<const void*>(&crash_callback_flag), fields) != 0) return true;
  for (const auto& [name, value] : fields)
    if (sys::equals_ascii_nocase(name, "ProductId")) return value.rfind("qel-", 0) != 0;
  return true;
}
}  // namespace

name_caches& names() noexcept { return g_names; }
int32_t init_count() noexcept {
  std::lock_guard<std::mutex> guard(g_init_lock);
  return g_init_count;
}

namespace links {
crash_guard_ops& crash_guard() noexcept { return g_crash_guard; }
settings_ops& settings() noexcept { return g_settings; }
language_ops& language() noexcept { return g_language; }
}  // namespace links

void invalid_parameter(const char16_t* expression, const char16_t* function, const char16_t* file, uint32_t line,
                       uintptr_t) noexcept {
  if (g_invalid_parameter_count.fetch_add(1) < 1) {
    if (g_crash_guard.report_invalid_parameter)
      g_crash_guard.report_invalid_parameter();
    else
      lifetime::report(0xC000000Du, "Invalid parameter");
  }
  try {
    char buf[1024 * 3];
    std::snprintf(buf, sizeof buf, "Norve: Invalid parameter detected in function %s [File: %s, Line: %d, Expression: %s]\n",
                  to_narrow(function).c_str(), to_narrow(file).c_str(), static_cast<int>(line),
                  to_narrow(expression).c_str());
    // The message is limited to 1024 characters, as the original buffer was.
    std::u16string text = to_wide(buf);
    if (text.size() > 1023) text.resize(1023);
    const std::string narrow = to_narrow(text);
    sys::debugger_output(narrow);
    log::write(log::warning, log::kCategoryBase, std::string_view(narrow));
  } catch (...) {
    // The report is already made; only its text could not be built, so a shorter line stands for it.
    log::write_current_exception(log::warning, log::kCategoryBase, "Norve: Invalid parameter detected");
  }
}

int32_t invalid_parameter_count() noexcept { return g_invalid_parameter_count.load(); }

}  // namespace qmo::base

using namespace qmo;

PB_API int32_t basInitLibraryExt(uint32_t flags) noexcept {
  return boundary::guard(
      "basInitLibrary",
      [&] {
        log::trace("Entering basInitLibrary...");
        const int32_t result = base::init_locked(flags);
        if (result == 0) log::trace("Leaving basInitLibrary...");
        return result;
      },
      log::kCategoryInit);
}

PB_API int32_t basInitLibrary(bool install_crash_handler) noexcept {
  return boundary::guard("basInitLibrary", [&] { return basInitLibraryExt(install_crash_handler ? 0u : 2u); },
                         log::kCategoryInit);
}

PB_API int32_t basFreeLibraryExt(void*) noexcept {
  return boundary::guard(
      "basFreeLibrary",
      [] {
        std::lock_guard<std::mutex> guard(base::g_init_lock);
        return base::free_locked();
      },
      log::kCategoryInit);
}

PB_API int32_t basFreeLibrary(void) noexcept {
  return boundary::guard("basFreeLibrary", [] { return basFreeLibraryExt(nullptr); }, log::kCategoryInit);
}

PB_API void on_norve_dll_unload(void) noexcept {
  boundary::guard_void("on_norve_dll_unload", [] { lifetime::run_at_exit_actions(lifetime::kUnloadPriority); });
}

PB_API const char16_t* basGetComputerName(void) noexcept {
  return boundary::guard_value<const char16_t*>("basGetComputerName", u"", [] { return base::g_names.computer; });
}

// Kept for old callers only: they evaluate nothing, and still keep the boundary rule of every export.
__attribute__((visibility("default"))) void basTrace(const char*, ...) noexcept {
  boundary::guard_void("basTrace", [] {});
}
__attribute__((visibility("default"))) void basAssert(bool, const char*, unsigned int) noexcept {
  boundary::guard_void("basAssert", [] {});
}
