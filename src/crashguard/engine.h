// The crash guard engine: the state behind a CrashGuardModule and the ways of writing a dump.
// Internal to src/crashguard and its tests.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/signals2/signal.hpp>

#include "crashguard/crash_guard.h"
#include "sys/crash/dump_process.h"
#include "sys/files/unique_fd.h"

namespace qmo::crashguard::detail {

inline constexpr int32_t kDefaultFullDumpFraction = 256;
inline constexpr uint32_t kDefaultDumpRateLimit = 10;  // dumps per program and hour
inline constexpr uint32_t kDefaultDumpFolderCapMB = 1024;
inline constexpr size_t kMaxCauseChars = 2048;

class CrashGuardEngine {
 public:
  // The sizes of the fixed buffers a dump is made in.
  static constexpr size_t kPathChars = sys::dumper_command::kPathCapacity;
  static constexpr size_t kProgramChars = 256;
  static constexpr size_t kCommentChars = sys::dumper_command::kCommentCapacity + 64;

  CrashGuardEngine();
  CrashGuardEngine(const CrashGuardEngine&) = delete;
  CrashGuardEngine& operator=(const CrashGuardEngine&) = delete;

  // Engine initialisation: the install result (0, 1, 2, 3, 5, 6).
  int32_t initialise(const std::u16string& dump_folder, const std::u16string& dumper_folder, uint32_t flags,
                     int32_t dump_limit);
  bool uninstall();
  [[nodiscard]] bool installed() const noexcept { return installed_.load(); }

  void set_dump_folder(const std::u16string& folder);
  void set_dumper_path(const std::u16string& path_or_folder);
  int32_t set_full_dump_fraction(int32_t fraction) noexcept { return full_dump_fraction_.exchange(fraction); }
  [[nodiscard]] int32_t full_dump_fraction() const noexcept { return full_dump_fraction_.load(); }
  [[nodiscard]] bool dump_first_chance() const noexcept { return dump_first_chance_.load(); }
  [[nodiscard]] int32_t remaining_dumps() const noexcept { return remaining_dumps_.load(); }
  [[nodiscard]] bool service_attached() const noexcept { return service_.valid(); }
  [[nodiscard]] uint32_t hook_flags() const noexcept { return hook_flags_.load(); }
  // The full-dump rule for dumps this library writes.
  [[nodiscard]] bool full_by_rule() const noexcept;

  // WriteDump: not installed 2; counted dumps beyond the limit 8; a context dumped before 8; the
  // dumper program, and in-process when that fails.
  int32_t write_dump(const exception_information* info, bool counted, std::string_view cause, uint32_t flags);
  // The two ways, each on its own (the manual dumps).
  int32_t write_dump_external(const exception_information* info, const char16_t* file_name, std::string_view cause,
                              const char16_t* dumper_folder, uint32_t flags);
  int32_t write_dump_in_process(const exception_information* info, const char16_t* file_name,
                                std::string_view cause, uint32_t flags);
  // The vectored handler's rules for a report (see report.h).
  int32_t report(uint32_t code, std::string_view cause, const exception_information* info);
  // The kernel dump that the process watcher asks for. Linux has no live kernel dump: it is a dump
  // of this process with every thread, "unp<high><low>x-kernel-manual.dmp", by the dumper program or
  // else in-process. One per dump folder: when a "*-kernel-manual.*" file is there, nothing is done
  // and the result is 0. 2 not installed, 8 another dump in progress or the rate limit, 6 failed.
  int32_t write_kernel_dump(std::string_view cause);

  // The unhandled-exception filter, in the crash signal handler: async-signal-safe.
  void on_crash_signal(sys::crash_context& context) noexcept;

  boost::signals2::signal<void()> after_dump;
  boost::signals2::signal<void()> after_crash;

  // Set while the module is being destroyed: the handlers then do nothing.
  std::atomic<bool> destroying{false};

 private:
  enum class way { external, in_process };

  // The dump file path for a way (generated unless `file_name` is given) into path_.
  void choose_path(way w, bool manual, const char16_t* file_name, bool signal_context) noexcept;
  // One attempt by one way, with the in-progress check; fires the signals afterwards (outside a
  // signal handler).
  int32_t dump_external(const exception_information* info, const char16_t* file_name, std::string_view cause,
                        const char16_t* dumper_folder, bool full, bool manual, bool signal_context);
  int32_t dump_in_process(const exception_information* info, const char16_t* file_name, std::string_view cause,
                          bool full, bool manual, bool signal_context);
  int32_t dump_by_service(const exception_information* info, std::string_view cause, bool full, bool manual,
                          bool signal_context) noexcept;
  // The start of a manual dump: installed, the dump lock taken, the rate limit. 0 to go on, else
  // the result.
  int32_t begin_manual(std::unique_lock<std::mutex>& guard);
  // The rate limit (true: may dump) and, after a dump, the folder cap.
  bool rate_allows(bool signal_context, bool unhandled = false) noexcept;
  void after_attempt(bool signal_context, int32_t result) noexcept;
  bool same_as_last(const exception_information& info) noexcept;
  // After an unhandled crash: ends the process by its signal when the system is going down or the
  // process runs as a service (saying which), else returns and the signal goes on.
  void end_after_crash_when_due(const sys::crash_context& context) noexcept;
  void read_settings();
  void register_with_service(const std::u16string& dump_folder);
  void store_dumper_path(const std::u16string& path_or_folder, bool log_missing);

  std::atomic<bool> installed_{false};
  std::atomic<int32_t> full_dump_fraction_{kDefaultFullDumpFraction};
  std::atomic<bool> dump_first_chance_{false};
  std::atomic<int32_t> remaining_dumps_{0};
  int32_t random_value_ = 0;
  bool runs_as_service_ = false;
  std::atomic<uint32_t> hook_flags_{0};
  std::atomic<bool> in_progress_{false};
  std::atomic<bool> unhandled_crash_{false};
  std::atomic<bool> first_unhandled_{false};
  std::atomic<uint32_t> rate_limit_{kDefaultDumpRateLimit};
  std::atomic<uint64_t> cap_bytes_{uint64_t{kDefaultDumpFolderCapMB} << 20};
  sys::unique_fd service_;
  std::mutex dump_lock_;

  // Everything a dump needs, in fixed buffers, so that the crash handler never allocates. The
  // buffers are the process's one set (dump_buffers in engine.cpp), in static storage: zero from the
  // start without being written, so a process that never dumps keeps them as untouched pages.
  char (&folder_)[kPathChars];
  char (&dumper_path_)[kPathChars];
  char (&program_name_)[kProgramChars];
  char (&path_)[kPathChars + 64];
  char (&comment_)[kCommentChars];
  sys::dumper_command& command_;
  exception_information& last_context_;
  exception_information& own_context_;
};

// The engine of this module: created on first use (one even when threads race), never destroyed.
CrashGuardEngine& engine();
CrashGuardEngine* engine_if_created() noexcept;

// The dump file name of a way: "unp<high><low>i-manual.mdmp" and the like (the file time's halves
// in decimal), into a fixed buffer.
void make_dump_name(char* out, size_t capacity, bool by_program, bool manual, uint64_t file_time) noexcept;

// The watcher hooks set by set_watcher_hooks.
const watcher_hooks& current_watcher_hooks() noexcept;

}  // namespace qmo::crashguard::detail
