#include "crashguard/engine.h"
#include "crashguard/report.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/boundary.h"
#include "base/exceptions.h"
#include "base/lifetime.h"
#include "base/product_folders.h"
#include "base/log.h"
#include "base/product_identity.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "sys/security/accounts.h"
#include "sys/text/case_fold.h"
#include "sys/crash/crash_signals.h"
#include "sys/core/crypto_random.h"
#include "sys/process/debugger.h"
#include "sys/crash/dump_folder.h"
#include "sys/crash/dumper_service.h"
#include "sys/modules/dynamic_library.h"
#include "sys/process/environment.h"
#include "sys/files/file_io.h"
#include "sys/files/machine_root.h"
#include "sys/registry/registry_store.h"
#include "sys/process/thread.h"

namespace qmo::crashguard::detail {

namespace {

constexpr const char* kCategory = "crashguard";
constexpr char kDumperName[] = "vuDivo";

template <typename... Args>
void logf(int severity, const char* format, Args... args) noexcept {
  char buf[1024];
  std::snprintf(buf, sizeof buf, format, args...);
  log::write(severity, kCategory, std::string_view(buf));
}

void logs(int severity, std::string_view text) noexcept { log::write(severity, kCategory, text); }

// Bounded copy into a fixed buffer; false when the text did not fit.
bool copy_fixed(char* dst, size_t capacity, std::string_view src) noexcept {
  const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
  if (n) std::memcpy(dst, src.data(), n);
  dst[n] = 0;
  return n == src.size();
}

size_t append_fixed(char* dst, size_t capacity, size_t at, std::string_view src) noexcept {
  for (char c : src) {
    if (at + 1 >= capacity) break;
    dst[at++] = c;
  }
  dst[at] = 0;
  return at;
}

std::string narrow_or_empty(const char16_t* text) {
  return text ? to_narrow(std::u16string_view(text)) : std::string();
}

// The number of characters of a UTF-8 text (code points).
size_t character_count(std::string_view text) noexcept {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::atomic<CrashGuardEngine*> g_engine{nullptr};

// The engine's fixed buffers. The engine is one per process (a second one made by a racing first use
// is dropped unused), so one set serves it.
struct dump_buffers {
  char folder[CrashGuardEngine::kPathChars] = {};
  char dumper_path[CrashGuardEngine::kPathChars] = {};
  char program_name[CrashGuardEngine::kProgramChars] = {};
  // The rate of a program's unhandled crashes is counted apart from its manual dumps.
  char crash_rate_key[CrashGuardEngine::kProgramChars + 8] = {};
  // The machine root without a trailing "/", where the system's shutdown markers are looked for.
  char machine_root[CrashGuardEngine::kPathChars] = {};
  char path[CrashGuardEngine::kPathChars + 64] = {};
  char comment[CrashGuardEngine::kCommentChars] = {};
  sys::dumper_command command;
  exception_information last_context{};
  exception_information own_context{};
};
constinit dump_buffers g_buffers{};
watcher_hooks g_watcher{};

// The library's crash signal event (see the exit action below).
void signal_crash_event_at_exit() {
  const auto value = sys::environment_value("QMO_CRASH_SIGNAL_EVENT");
  if (!value || value->size() != 10) return;
  uint64_t handle = 0;
  for (char c : *value) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if ((c == 'x' || c == 'X') && handle == 0) continue;
    else return;  // not a hexadecimal number: ignored
    handle = handle * 16 + static_cast<uint64_t>(d);
  }
  if (handle == 0 || handle > 0x7fffffff) return;
  // The handle is an event descriptor inherited from the party that set the variable; only an
  // eventfd is signalled, so a stray value never writes into some other file.
  if (sys::signal_inherited_event(static_cast<int>(handle))) sys::wait_forever();
}

}  // namespace

void make_dump_name(char* out, size_t capacity, bool by_program, bool manual, uint64_t file_time) noexcept {
  size_t at = append_fixed(out, capacity, 0, "unp");
  char digits[24];
  sys::format_unsigned(digits, sizeof digits, file_time >> 32);
  at = append_fixed(out, capacity, at, digits);
  sys::format_unsigned(digits, sizeof digits, file_time & 0xffffffffu);
  at = append_fixed(out, capacity, at, digits);
  at = append_fixed(out, capacity, at, by_program ? "x" : "i");
  append_fixed(out, capacity, at, manual ? "-manual.mdmp" : "-unhandled.mdmp");
}

const watcher_hooks& current_watcher_hooks() noexcept { return g_watcher; }

CrashGuardEngine::CrashGuardEngine()
    : folder_(g_buffers.folder),
      dumper_path_(g_buffers.dumper_path),
      program_name_(g_buffers.program_name),
      path_(g_buffers.path),
      comment_(g_buffers.comment),
      command_(g_buffers.command),
      last_context_(g_buffers.last_context),
      own_context_(g_buffers.own_context) {
  uint32_t random = 0;
  if (sys::crypto_random_bytes(&random, sizeof random) != 0) random = static_cast<uint32_t>(sys::now_file_time());
  random_value_ = static_cast<int32_t>(random);
  runs_as_service_ = sys::service_account_of(sys::thread_uid()) != sys::service_account::none;
}

CrashGuardEngine& engine() {
  if (CrashGuardEngine* e = g_engine.load(std::memory_order_acquire)) return *e;
  auto created = std::make_unique<CrashGuardEngine>();
  CrashGuardEngine* expected = nullptr;
  if (g_engine.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) return *created.release();
  return *expected;
}

CrashGuardEngine* engine_if_created() noexcept { return g_engine.load(std::memory_order_acquire); }

bool CrashGuardEngine::full_by_rule() const noexcept {
  const int32_t f = full_dump_fraction_.load();
  return f != 0 && random_value_ % f == 0;
}

void CrashGuardEngine::store_dumper_path(const std::u16string& path_or_folder, bool log_missing) {
  std::string given = to_narrow(path_or_folder);
  std::string path;
  if (!given.empty() && sys::is_regular_file(given)) {
    path = given;
  } else {
    std::string folder = given;
    if (folder.empty()) {
      // The executable's folder, as the crash guard of the suite's programs expects; the dumper
      // ships beside this library too, which serves programs that live elsewhere.
      std::string exe;
      if (sys::dl::executable_path(exe) == 0) folder = sys::parent_folder(exe);
      std::string beside_library = sys::parent_folder(sys::dl::image_path_of(reinterpret_cast<const void*>(&engine)));
      if (!sys::is_regular_file(folder + "/" + kDumperName) && sys::is_regular_file(beside_library + "/" + kDumperName))
        folder = beside_library;
      // An installed library lies in the system's library folder, and the dumper in the product's
      // program folder.
      if (!sys::is_regular_file(folder + "/" + kDumperName)) {
        if (auto program = product::find_program_folder(product::own_identity().product_id); program) {
          const std::string installed = to_narrow(*program);
          if (sys::is_regular_file(installed + "/" + kDumperName)) folder = installed;
        }
      }
    }
    path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + kDumperName;
    if (log_missing && !sys::is_regular_file(path))
      logs(log::warning, "Process dumper doesn't exist in path '" + folder + "'.");
  }
  std::lock_guard<std::mutex> guard(dump_lock_);
  copy_fixed(dumper_path_, sizeof dumper_path_, path);
}

void CrashGuardEngine::set_dumper_path(const std::u16string& path_or_folder) { store_dumper_path(path_or_folder, true); }

void CrashGuardEngine::set_dump_folder(const std::u16string& folder) {
  std::lock_guard<std::mutex> guard(dump_lock_);
  copy_fixed(folder_, sizeof folder_, to_narrow(folder));
}

int32_t CrashGuardEngine::initialise(const std::u16string& dump_folder, const std::u16string& dumper_folder,
                                     uint32_t flags, int32_t dump_limit) {
  if (installed_.exchange(true)) {
    logs(log::warning, "Attempting to install crashguard twice, ignored.");
    return kAlreadyResident;
  }
  set_dump_folder(dump_folder);
  remaining_dumps_.store(dump_limit);
  const std::string folder = to_narrow(dump_folder);
  if (!sys::is_directory(folder)) {
    logs(log::error, "Dump path '" + folder + "' does not exist. Directory should be already created.");
    installed_.store(false);
    return kNoDumpFolder;
  }
  std::string exe;
  if (uint32_t rc = sys::dl::executable_path(exe); rc != 0) {
    logf(log::error, "Install failed: cannot get filename of current process due to error: %d", static_cast<int>(rc));
    installed_.store(false);
    return kNoProcessName;
  }
  const std::string exe_name = exe.substr(exe.rfind('/') + 1);
  copy_fixed(program_name_, sizeof program_name_, exe_name);
  copy_fixed(g_buffers.crash_rate_key, sizeof g_buffers.crash_rate_key, std::string(program_name_) + ".crash");
  {
    std::string root = sys::machine_root();
    while (!root.empty() && root.back() == '/') root.pop_back();
    copy_fixed(g_buffers.machine_root, sizeof g_buffers.machine_root, root);
  }
  store_dumper_path(dumper_folder, true);

  static const bool exit_action_registered = [] {
    lifetime::at_exit(0, [] { signal_crash_event_at_exit(); });
    return true;
  }();
  (void)exit_action_registered;

  if ((flags & kInstallGlobalHandler) && (flags & kRegisterWithService)) {
    register_with_service(dump_folder);
    // The service then handles crashes; on Linux it learns of one from our handler, which stays
    // (without it the service would not hear of the crash at all).
  }

  if (flags & (kWatcherFlagA | kWatcherFlagB)) {
    std::u16string exclusions = u"python.exe;pythonw.exe;";
    sys::reg::value v;
    const std::u16string key = product::registry_subkey(product::own_product_id());
    if (sys::reg::read_value(sys::reg::hive::local_machine, key, u"CrashGuardProcessWatcherExclusions", v) == 0)
      if (auto text = v.text()) exclusions += *text;
    const std::u16string name = to_wide(exe_name);
    size_t start = 0;
    while (start <= exclusions.size()) {
      size_t end = exclusions.find(u';', start);
      if (end == std::u16string::npos) end = exclusions.size();
      const std::u16string_view entry(exclusions.data() + start, end - start);
      if (!entry.empty() && sys::equals_registry_nocase(entry, name)) flags &= ~(kWatcherFlagA | kWatcherFlagB);
      start = end + 1;
    }
  }

  // The hooks.
  bool hooks_ok = true;
  if (flags & (kWatcherFlagA | kWatcherFlagB)) {
    try {
      if (g_watcher.start) {
        // Throws error(4317, "Already running") when one runs.
        g_watcher.start(flags, static_cast<uint32_t>(sys::current_thread_id()));
      } else if (g_watcher.running_elsewhere) {
        (void)g_watcher.running_elsewhere();
      }
    } catch (...) {
      // The failure goes to the installer; the engine stays uninstalled, so a later attempt starts
      // afresh.
      if (service_.valid()) {
        sys::service_goodbye(service_.get());
        service_.reset();
        sys::set_resident_tracer(0);
      }
      installed_.store(false);
      throw;
    }
  }
  if (flags & kInstallGlobalHandler) {
    const uint32_t rc = sys::install_crash_signals([](sys::crash_context& context) noexcept {
      if (CrashGuardEngine* e = engine_if_created()) e->on_crash_signal(context);
    });
    if (rc != 0) {
      logs(log::error, "Call to InstallGlobalHandler while being already installed.");
      logs(log::error, "Failed to install global crashhandler.");
      hooks_ok = false;
    } else {
      logs(log::progress, "CrashGuard global exception handler installed");
    }
  }
  // The vectored handler is the report operation and the fatal hook: nothing to install but the
  // flag they look at. Error dialogs (0x200) do not exist here.
  if (hooks_ok) hook_flags_.store(flags & (kInstallGlobalHandler | kInstallVectoredHandler));

  int32_t result;
  if (!hooks_ok) {
    logs(log::error, "Failed to install crash hooks");
    result = kHooksFailed;
  } else if (service_.valid()) {
    logs(log::progress, "CrashGuard initialized successfully, external debugger attached");
    result = kInstalled;
  } else if (sys::is_regular_file(dumper_path_)) {
    logs(log::progress, "CrashGuard initialized successfully, external dumping enabled");
    result = kInstalled;
  } else {
    logs(log::progress, "CrashGuard initialized successfully, only internal dumping available");
    result = kInstalledInProcessOnly;
  }
  read_settings();
  return result;
}

void CrashGuardEngine::read_settings() {
  using settings::NorvePropertyPath;
  boundary::tolerate("Reading the dump settings", [&] {
    full_dump_fraction_.store(settings::read_int(
        NorvePropertyPath(settings::predefined_store::config, u"Common", u"FullDumpFraction"), kDefaultFullDumpFraction));
    dump_first_chance_.store(
        settings::read_int(NorvePropertyPath(settings::predefined_store::config, u"Common", u"DumpFirstChance"), 0) != 0);
    const int32_t rate = settings::read_int(
        NorvePropertyPath(settings::predefined_store::config, u"Common", u"DumpRateLimit"), kDefaultDumpRateLimit);
    rate_limit_.store(rate < 0 ? 0u : static_cast<uint32_t>(rate));
    const int32_t cap = settings::read_int(
        NorvePropertyPath(settings::predefined_store::config, u"Common", u"DumpFolderCapMB"), kDefaultDumpFolderCapMB);
    cap_bytes_.store(cap < 0 ? 0u : static_cast<uint64_t>(cap) << 20);
  });
}

void CrashGuardEngine::register_with_service(const std::u16string& dump_folder) {
  if (sys::debugger_attached()) return;
  const std::string endpoint = "[" + to_narrow(product::own_identity().code_prefix) + "VuDivoer" + "64" + "]";
  sys::unique_fd fd;
  if (sys::service_connect(endpoint, fd) != 0) return;
  // The values of the moment: the settings are read after registration.
  const uint32_t full = full_by_rule() || (random_value_ % 16 == 0) ? 1u : 0u;
  int service_pid = 0;
  const uint32_t rc = sys::service_register(fd.get(), to_narrow(dump_folder), dump_first_chance_.load() ? 1u : 0u, full,
                                            service_pid);
  if (rc != 0 && rc != 183) return;
  sys::set_resident_tracer(service_pid);
  service_ = std::move(fd);
}

bool CrashGuardEngine::uninstall() {
  if (!installed_.exchange(false)) return false;
  const uint32_t flags = hook_flags_.exchange(0);
  if (flags & kInstallGlobalHandler) {
    sys::uninstall_crash_signals();
    logs(log::progress, "CrashGuard global exception handler uninstalled");
  }
  if (g_watcher.stop) g_watcher.stop();
  if (service_.valid()) {
    sys::service_goodbye(service_.get());
    service_.reset();
    sys::set_resident_tracer(0);
  }
  return true;
}

bool CrashGuardEngine::same_as_last(const exception_information& info) noexcept {
  if (std::memcmp(last_context_.registers, info.registers, sizeof info.registers) == 0 &&
      last_context_.thread_id == info.thread_id && last_context_.signal == info.signal)
    return true;
  std::memcpy(static_cast<void*>(&last_context_), &info, sizeof info);
  return false;
}

bool CrashGuardEngine::rate_allows(bool signal_context, bool unhandled) noexcept {
  const char* folder = folder_[0] ? folder_ : "/";
  // Manual dumps and unhandled crashes have a budget each: reports a program makes of itself must
  // not use up what its crashes need.
  const char* key = unhandled ? g_buffers.crash_rate_key : program_name_;
  if (sys::take_dump_slot(folder, key, rate_limit_.load(), sys::now_file_time() / 10000000ull)) return true;
  if (!signal_context) logs(log::warning, "Dump rate limit reached for this program.");
  return false;
}

void CrashGuardEngine::choose_path(way w, bool manual, const char16_t* file_name, bool signal_context) noexcept {
  if (file_name && !signal_context) {
    try {
      copy_fixed(path_, sizeof path_, to_narrow(std::u16string_view(file_name)));
      return;
    } catch (...) {
      // Not representable: the generated name stands in for it.
    }
  }
  size_t at = 0;
  if (folder_[0]) {
    at = append_fixed(path_, sizeof path_, 0, folder_);
  } else {
    if (!signal_context) logs(log::error, "Attempted to dump without setting dump directory. Root will be used...");
    path_[0] = 0;
  }
  if (at == 0 || path_[at - 1] != '/') at = append_fixed(path_, sizeof path_, at, "/");
  char name[96];
  make_dump_name(name, sizeof name, w == way::external, manual, sys::now_file_time());
  append_fixed(path_, sizeof path_, at, name);
}

void CrashGuardEngine::after_attempt(bool signal_context, int32_t result) noexcept {
  if (result == 0) {
    const char* leaf = std::strrchr(path_, '/');
    char folder[kPathChars];
    copy_fixed(folder, sizeof folder, std::string_view(path_, leaf ? static_cast<size_t>(leaf - path_) : 0));
    (void)sys::enforce_dump_cap(folder[0] ? folder : "/", cap_bytes_.load(), leaf ? leaf + 1 : path_);
  }
  if (!signal_context) {
    try {
      after_dump();
      if (unhandled_crash_.load()) after_crash();
    } catch (...) {
      log::write_current_exception(log::error, kCategory, "A dump callback failed");
    }
  }
  in_progress_.store(false);
}

int32_t CrashGuardEngine::dump_external(const exception_information* info, const char16_t* file_name,
                                        std::string_view cause, const char16_t* dumper_folder, bool full, bool manual,
                                        bool signal_context) {
  if (in_progress_.exchange(true)) {
    if (!signal_context) logs(log::error, "Attempted to WriteDump while another operation is already in progress");
    return kDumpRefused;
  }
  // The comment reaches the program as one argument; the rules keep what the suite's dumper has
  // always been given.
  if (cause.find('"') != std::string_view::npos) cause = "Comment contained illegal characters and was removed.";
  else if (character_count(cause) > kMaxCauseChars) cause = "Comment exceeded maximum size and was removed.";
  if (dumper_folder && *dumper_folder && !signal_context) {
    std::string folder = narrow_or_empty(dumper_folder);
    if (folder.back() != '/') folder += '/';
    copy_fixed(command_.program, sizeof command_.program, folder + kDumperName);
  } else {
    copy_fixed(command_.program, sizeof command_.program, dumper_path_);
  }
  if (!command_.program[0]) {
    if (!signal_context) logs(log::error, "Process dumper filename was not set");
    after_attempt(signal_context, kNoDumperPath);
    return kNoDumperPath;
  }
  choose_path(way::external, manual, file_name, signal_context);
  copy_fixed(command_.dump_file, sizeof command_.dump_file, path_);
  copy_fixed(command_.comment, sizeof command_.comment, cause);
  sys::format_dumper_numbers(command_, info, full, true);
  const sys::dumper_outcome outcome = sys::run_dumper(command_);
  int32_t result;
  if (outcome.start_error != 0) {
    if (!signal_context)
      logf(log::error, "Failed to start process dumper at '%s' due to error: %d", command_.program,
           static_cast<int>(outcome.start_error));
    result = kDumperNotRun;
  } else if (!outcome.exit_known) {
    if (!signal_context) logf(log::error, "Failed to get exit code from dumper process, error: %d", 10);
    result = kDumperNotRun;
  } else {
    result = static_cast<int32_t>(outcome.exit_code);
  }
  after_attempt(signal_context, result);
  return result;
}

int32_t CrashGuardEngine::dump_in_process(const exception_information* info, const char16_t* file_name,
                                          std::string_view cause, bool full, bool manual, bool signal_context) {
  if (in_progress_.exchange(true)) {
    if (!signal_context) logs(log::error, "Attempted to WriteDump while another operation is already in progress");
    return kDumpRefused;
  }
  choose_path(way::in_process, manual, file_name, signal_context);
  size_t at = append_fixed(comment_, sizeof comment_, 0, "Dumped by CrashHandler");
  if (!cause.empty()) {
    at = append_fixed(comment_, sizeof comment_, at, "\r\n");
    at = append_fixed(comment_, sizeof comment_, at, cause);
  }
  // Up to three attempts, each asking for less: the full memory and the descriptor list go first.
  int32_t result = kInProcessFailed;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const bool attempt_full = attempt == 1 && full;
    const uint32_t rc = sys::dump_in_process(path_, info, attempt_full, attempt == 1, comment_, at);
    if (rc == 0) {
      if (!signal_context) sys::debugger_output("Dumped successfully in-process.\n");
      result = kDumpWritten;
      break;
    }
    if (!signal_context) {
      char line[64];
      std::snprintf(line, sizeof line, "Failed to dump in-process on attempt #%d.\n", attempt);
      sys::debugger_output(line);
    }
    if (rc == 5 || rc == 80) {
      result = kDumpFileNotCreated;
      break;
    }
  }
  after_attempt(signal_context, result);
  return result;
}

int32_t CrashGuardEngine::dump_by_service(const exception_information* info, std::string_view cause, bool full,
                                          bool manual, bool signal_context) noexcept {
  if (in_progress_.exchange(true)) {
    if (!signal_context) logs(log::error, "Attempted to WriteDump while another operation is already in progress");
    return kDumpRefused;
  }
  char name[96];
  make_dump_name(name, sizeof name, true, manual, sys::now_file_time());
  // The service writes into the folder registered; path_ names the file for the cap afterwards.
  size_t at = append_fixed(path_, sizeof path_, 0, folder_);
  at = append_fixed(path_, sizeof path_, at, "/");
  append_fixed(path_, sizeof path_, at, name);
  const uint32_t rc = sys::service_request_dump(service_.get(),
                                                manual ? sys::service_procedure::report : sys::service_procedure::crash,
                                                info, full, name, cause.data(), cause.size());
  after_attempt(signal_context, static_cast<int32_t>(rc));
  return static_cast<int32_t>(rc);
}

int32_t CrashGuardEngine::write_dump(const exception_information* info, bool counted, std::string_view cause,
                                     uint32_t flags) {
  if (!installed_.load()) {
    logs(log::error, "CrashHandler not installed.");
    return kNotInstalled;
  }
  std::lock_guard<std::mutex> guard(dump_lock_);
  if (counted && remaining_dumps_.fetch_sub(1) < 1) {
    logs(log::success, "CrashHandler dump limit reached.");
    return kDumpRefused;
  }
  if (info && same_as_last(*info)) {
    logs(log::success, "Exception was already dumped, ignoring...");
    return kDumpRefused;
  }
  if (!rate_allows(false)) return kDumpRefused;
  const bool manual = flags & kDumpManual;
  const bool full = full_by_rule() || (flags & kDumpFull);
  int32_t result = dump_external(info, nullptr, cause, nullptr, full, manual, false);
  if (result != 0) {
    logf(log::critical, "Minidump generation via vuDivo failed with error %d, retried in-process.", result);
    result = dump_in_process(info, nullptr, cause, full, manual, false);
    if (result != 0) {
      logf(log::critical, "In-process minidump generation failed with error %d.", result);
      return result;
    }
  }
  logf(log::success, "Minidump created successfully. Exception code is: %x", info ? info->code : 0u);
  return kDumpWritten;
}

int32_t CrashGuardEngine::begin_manual(std::unique_lock<std::mutex>& guard) {
  if (!installed_.load()) {
    logs(log::error, "CrashHandler not installed.");
    return kNotInstalled;
  }
  // A second dump while one is written is refused at once, not queued behind it.
  if (!guard.try_lock()) {
    logs(log::error, "Attempted to WriteDump while another operation is already in progress");
    return kDumpRefused;
  }
  return rate_allows(false) ? 0 : kDumpRefused;
}

int32_t CrashGuardEngine::write_dump_external(const exception_information* info, const char16_t* file_name,
                                              std::string_view cause, const char16_t* dumper_folder, uint32_t flags) {
  std::unique_lock<std::mutex> guard(dump_lock_, std::defer_lock);
  if (const int32_t rc = begin_manual(guard); rc != 0) return rc;
  // Captured here, in the frame that stays while the dump is written, so the dump shows the caller.
  if (!info) {
    sys::capture_current_context(own_context_);
    info = &own_context_;
  }
  const bool full = full_by_rule() || (flags & kDumpFull);
  return dump_external(info, file_name, cause, dumper_folder, full, flags & kDumpManual, false);
}

int32_t CrashGuardEngine::write_dump_in_process(const exception_information* info, const char16_t* file_name,
                                                std::string_view cause, uint32_t flags) {
  std::unique_lock<std::mutex> guard(dump_lock_, std::defer_lock);
  if (const int32_t rc = begin_manual(guard); rc != 0) return rc;
  // Captured here, in the frame that stays while the dump is written, so the dump shows the caller.
  if (!info) {
    sys::capture_current_context(own_context_);
    info = &own_context_;
  }
  const bool full = full_by_rule() || (flags & kDumpFull);
  return dump_in_process(info, file_name, cause, full, flags & kDumpManual, false);
}

int32_t CrashGuardEngine::report(uint32_t code, std::string_view cause, const exception_information* info) {
  if (destroying.load()) {
    logs(log::error, "Processing VectoredExceptionHandler when CrashGuard is being destroyed");
    return kNotInstalled;
  }
  if (code == kWatcherReportCode) {
    // The watcher's report is for the dumper service alone, which sees it before any handler of
    // the process; without the service it is swallowed.
    if (!installed_.load() || !service_.valid()) return kNotInstalled;
    exception_information here;
    if (!info) {
      sys::capture_current_context(here);
      info = &here;
    }
    std::lock_guard<std::mutex> guard(dump_lock_);
    return dump_by_service(info, cause.substr(0, 260), full_by_rule(), true, false);
  }
  if (!installed_.load() || !(hook_flags_.load() & kInstallVectoredHandler)) return kNotInstalled;
  std::string text = "Cause: VectoredExceptionHandler";
  if (!cause.empty()) {
    text += " - Cause: ";
    text.append(cause.substr(0, 260));
  }
  exception_information here;
  if (!info) {
    sys::capture_current_context(here);
    info = &here;
  }
  const uint32_t flags = kDumpManual | (code == 0x60AA0005u ? kDumpFull : 0);
  if (service_.valid()) {
    std::lock_guard<std::mutex> guard(dump_lock_);
    if (remaining_dumps_.fetch_sub(1) < 1) {
      logs(log::success, "CrashHandler dump limit reached.");
      return kDumpRefused;
    }
    const bool full = full_by_rule() || (flags & kDumpFull);
    int32_t result = dump_by_service(info, text, full, true, false);
    if (result == 0) return result;
    logf(log::critical, "The dumper service failed with error %d; dumping without it.", result);
    result = dump_external(info, nullptr, text, nullptr, full, true, false);
    if (result != 0) result = dump_in_process(info, nullptr, text, full, true, false);
    return result == 0 ? kDumpWritten : result;
  }
  return write_dump(info, true, text, flags);
}

void CrashGuardEngine::on_crash_signal(sys::crash_context& context) noexcept {
  if (destroying.load() || !installed_.load()) return;
  // Only the first crash of the process is dumped.
  if (first_unhandled_.exchange(true)) return;
  unhandled_crash_.store(true);
  if (!rate_allows(true, true)) {
    // Said outside the signal's rules, as the callbacks below are: under the watchdog.
    sys::arm_crash_watchdog(10);
    logs(log::warning, "Dump rate limit reached for this program: this crash is not dumped.");
    log::flush();
    end_after_crash_when_due(context);
    return;
  }
  if (same_as_last(context)) return;
  const bool full = full_by_rule();
  int32_t result;
  // A service that went away, or refused, leaves the other ways.
  result = service_.valid() ? dump_by_service(&context, {}, full, false, true) : -1;
  if (result != 0) result = dump_external(&context, nullptr, {}, nullptr, full, false, true);
  if (result != 0) result = dump_in_process(&context, nullptr, {}, full, false, true);
  (void)result;
  // The callbacks are the suite's own code and need not be signal-safe: a watchdog ends the
  // process should one of them hang on a lock the crash left taken.
  sys::arm_crash_watchdog(10);
  // What the process logged before the crash is still in the log's buffer: written now, or lost
  // with the process.
  log::flush();
  try {
    after_dump();
    after_crash();
  } catch (...) {
  }
  end_after_crash_when_due(context);
}

void CrashGuardEngine::end_after_crash_when_due(const sys::crash_context& context) noexcept {
  // While the system goes down, and in a service, whatever an earlier handler or the system would do
  // next only holds the process up: it ends at once, by its crash signal (the status its service
  // manager records, where Windows gives the exception code as exit code).
  if (sys::system_shutting_down(g_buffers.machine_root)) {
    logs(log::progress, "Saved a crash when system is shutting down.");
  } else if (runs_as_service_) {
    logs(log::success, "Terminating process after unhandled exception.");
  } else {
    return;
  }
  log::flush();
  sys::end_process_by_signal(context.signal);
}

}  // namespace qmo::crashguard::detail

namespace qmo::crashguard {
void set_watcher_hooks(const watcher_hooks& hooks) noexcept { detail::g_watcher = hooks; }
}  // namespace qmo::crashguard
