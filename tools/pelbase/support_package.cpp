// pelbase support build / info.
#include "support_package.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <thread>

#include "pelbase/internal/host_interface.h"
#include "pelbase/pelbase.h"

namespace pelbase_cli {

namespace {

// 0x1 | 0x2 | 0x4 | 0x10 | 0x20 = 0x37 by the help. The full memory dump and the hidden flag are
// left out.
constexpr uint32_t kDefaultFlags = PB_SUPPORT_REPORT_TREE | PB_SUPPORT_LOGS | PB_SUPPORT_MINIDUMPS |
                                   PB_SUPPORT_PRODUCT_INFO | PB_SUPPORT_UI_RESOURCES;

// For example, 1572864 bytes give "1.5 MiB".
std::string mib(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Watches for Ctrl-C (and termination) while a build runs, and draws the progress line on a
// terminal. The signals are blocked in every thread before this starts, so they reach only the
// sigtimedwait here, outside any signal handler: cancelling may then log and take locks.
class build_watch {
 public:
  // thread_ is declared last, so every other field is initialised before the thread starts
  // running.
  build_watch(bool terminal, sigset_t signals) : terminal_(terminal), signals_(signals) {
    thread_ = std::thread([this] { run(); });
  }
  // done_ is set before the join; the thread sees it within one 200 ms wait at most.
  ~build_watch() {
    done_ = true;
    thread_.join();
    if (drawn_) std::fputs("\n", stderr);
  }
  bool interrupted() const { return interrupted_; }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done_) {
      // Waits up to 200 ms for a blocked SIGINT or SIGTERM; a positive result is the signal's
      // number. Cancelling goes through basTerminateSupport, and the loop keeps going so later
      // signals are taken too.
      if (sigtimedwait(&signals_, nullptr, &tick) > 0) {
        interrupted_ = true;
        basTerminateSupport();
      }
      // Off a terminal the loop only waits for signals.
      if (!terminal_ || done_) continue;
      uint64_t entries = 0, in = 0, out = 0;
      int32_t running = 0;
      pbhSupportProgress(&entries, &in, &out, &running);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Padding to 78 columns lets a shorter line fully cover a longer one drawn before it.
      std::fprintf(stderr, "\r%-78s",
                   (std::to_string(entries) + " entries, " + mib(in) + " in, " + mib(out) + " out, " +
                    std::to_string(static_cast<int>(seconds)) + " s" + (interrupted_ ? ", cancelling" : ""))
                       .c_str());
      drawn_ = true;
    }
  }

  bool terminal_;
  sigset_t signals_;
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  // A plain bool, written only by the watch thread and read by the destructor after the join.
  bool drawn_ = false;
  std::thread thread_;
};

}  // namespace

int run_support_build(const args& given) {
  args a = given;
  std::string flags_text;
  uint32_t flags = kDefaultFlags;
  if (take_option(a, "--flags", flags_text)) flags = static_cast<uint32_t>(number_argument(flags_text, 0xFFFFFFFF, "--flags"));
  const bool password = take_flag(a, "--password");
  if (take_flag(a, "--hidden")) flags |= PB_SUPPORT_HIDDEN;
  if (a.size() != 1) usage_error("support build takes one output file");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked in this thread before basInitSupport, so threads created from it afterwards inherit
  // the mask, and the watch's sigtimedwait can take the signals.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (const int32_t rc = basInitSupport(); rc != 0) fail(static_cast<uint32_t>(rc), "basInitSupport");
  const std::u16string path = to_utf16(a[0]);
  int32_t rc;
  {
    // The inner scope destroys the watch, joining its thread and ending the progress line, before
    // the summary is printed.
    build_watch watch(isatty(STDERR_FILENO) == 1, signals);
    rc = basGenerateReportFile(path.c_str(), flags, password ? 1 : 0, nullptr);
  }
  uint64_t entries = 0, in = 0, out = 0;
  // Progress is read before basCleanSupport.
  pbhSupportProgress(&entries, &in, &out, nullptr);
  basCleanSupport();
  // A cancelled build (995) still prints what it kept, marked as cancelled, and is then reported
  // as a failure.
  if (rc == 0 || rc == 995) {
    std::printf("%s: %" PRIu64 " entries, %" PRIu64 " bytes from %" PRIu64 " bytes%s\n", a[0].c_str(), entries, out, in,
                rc == 995 ? " (cancelled: the entries completed before)" : "");
    std::fflush(stdout);
  }
  if (rc == 575)
    fail_explained(575, a[0] + ": the package file cannot be created (no file name, or a folder, FIFO or device has it)");
  if (rc != 0) fail(static_cast<uint32_t>(rc), a[0]);
  return 0;
}

// Email and subject are passed as null when absent, while the comment is always passed, empty if
// not given. The type is 0 unless --type is given.
int run_support_info(const args& given) {
  args a = given;
  std::string email, comment, subject, type_text;
  const bool has_email = take_option(a, "--email", email);
  take_option(a, "--comment", comment);
  const bool has_subject = take_option(a, "--subject", subject);
  int32_t type = 0;
  if (take_option(a, "--type", type_text))
    type = static_cast<int32_t>(signed_argument(type_text, INT32_MIN, INT32_MAX, "--type"));
  if (a.size() != 1) usage_error("support info takes one output file");
  const std::u16string path = to_utf16(a[0]);
  const std::u16string e = text_argument(email, "--email"), c = text_argument(comment, "--comment"),
                       s = text_argument(subject, "--subject");
  const int32_t rc = basGenerateSupportInfo(path.c_str(), has_email ? e.c_str() : nullptr, c.c_str(),
                                            has_subject ? s.c_str() : nullptr, type);
  if (rc != 0) fail(static_cast<uint32_t>(rc), a[0]);
  std::printf("%s\n", a[0].c_str());
  return 0;
}

}  // namespace pelbase_cli
