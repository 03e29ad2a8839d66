// Notifications between processes: registrations, the watcher, batches and senders, with real
// listener and sender processes.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "notify/notify_internal.h"
#include "pelbase/notify.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/sync/shared_objects.h"
#include "sys/process/thread.h"

namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
void touch(const char* path) {
  if (FILE* f = fopen(path, "w")) fclose(f);
}

struct counter {
  std::atomic<int> calls{0};
};
void count_call(void* context) { static_cast<counter*>(context)->calls.fetch_add(1); }

// notInit/notFree around a test, with a quick sender.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qmo::notify::detail::set_send_pause_ms(0);
    ASSERT_EQ(notInit(), 0);
  }
  void TearDown() override {
    EXPECT_EQ(notFree(), 0);
    EXPECT_EQ(qmo::notify::detail::registration_count(), 0);
    qmo::notify::detail::set_send_pause_ms(16);
  }
  qmo::test::TempRoot root_;
};

// argv: "name" NAME | "id" A B. Sends once: exit 0 on success, else the code.
QMO_TEST_CHILD(notify_sender) {
  const std::string kind = argv[0];
  const int32_t rc = kind == "name" ? notEvent(std::u16string(argv[1], argv[1] + strlen(argv[1])).c_str(), 0, 0, nullptr)
                                    : notEventId(std::stoul(argv[1]), std::stoul(argv[2]), 0, nullptr);
  return rc == 0 ? 0 : (rc & 0x7F) | 0x80;
}

// argv: NAME, ready file. Registers, marks ready, and waits for one callback: 0 when it came.
QMO_TEST_CHILD(notify_listener) {
  if (notInit() != 0) return 2;
  counter c;
  const std::string name = argv[0];
  pb_notify_registration* r = notAddEvent(std::u16string(name.begin(), name.end()).c_str(), count_call, &c);
  if (!r) return 3;
  touch(argv[1]);
  const bool got = eventually([&] { return c.calls.load() > 0; });
  notFree();
  return got ? 0 : 1;
}

// argv: ready file. Takes the sender lock and ends without releasing it.
QMO_TEST_CHILD(sender_lock_holder) {
  QSEC_HANDLE m = secCreateSharedMutex(0x20075, 1, dep_secGetPublicSecurity(), nullptr);
  if (!m || qmo::sys::lock_mutex(reinterpret_cast<qmo::sys::shared_object*>(m), qmo::sys::kInfinite) != 0) return 2;
  touch(argv[0]);
  for (;;) pause();
}

TEST_F(NotifyTest, SenderProcessReachesListenerByNameAndByPair) {
  counter by_name, by_pair;
  pb_notify_registration* a = notAddEvent(u"SettingsSaved", count_call, &by_name);
  pb_notify_registration* b = notAddEventId(0x1234, 5, count_call, &by_pair);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("notify_sender", {"name", "settingssaved"})), 0);
  EXPECT_TRUE(eventually([&] { return by_name.calls.load() == 1; }));
  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("notify_sender", {"id", "4660", "5"})), 0);
  EXPECT_TRUE(eventually([&] { return by_pair.calls.load() == 1; }));
  EXPECT_EQ(by_name.calls.load(), 1) << "one pulse, one callback";

  EXPECT_EQ(notRemEvent(a), 0);
  EXPECT_EQ(notRemEvent(a), 42000) << "already removed";
  EXPECT_EQ(notRemEvent(b), 0);
  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("notify_sender", {"name", "SettingsSaved"})), 0x80 | 2)
      << "nobody holds the event any more";
}

TEST_F(NotifyTest, ListenerProcessReceivesFromThisProcess) {
  const std::string ready = root_.path("/ready");
  int child_rc = -1;
  std::thread child([&] { child_rc = qmo::test::run_program(qmo::test::child_command("notify_listener", {"DefsUpdated", ready})); });
  ASSERT_TRUE(eventually([&] { return file_exists(ready); }));
  EXPECT_EQ(notEvent(u"DefsUpdated", 0, 0, nullptr), 0);
  child.join();
  EXPECT_EQ(child_rc, 0);
}

TEST_F(NotifyTest, RegistrationsOfOneNameRunInOneBatchOnOneThread) {
  struct seen_call {
    int tag;
    std::thread::id thread;
  };
  static std::mutex lock;
  static std::vector<seen_call> calls;
  calls.clear();
  auto record = [](void* context) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back({static_cast<int>(reinterpret_cast<intptr_t>(context)), std::this_thread::get_id()});
  };
  // Differently cased names are one event here and one batch.
  ASSERT_NE(notAddEvent(u"Batch", record, reinterpret_cast<void*>(1)), nullptr);
  ASSERT_NE(notAddEvent(u"BATCH", record, reinterpret_cast<void*>(2)), nullptr);
  ASSERT_NE(notAddEvent(u"Other", record, reinterpret_cast<void*>(3)), nullptr);

  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("notify_sender", {"name", "batch"})), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return calls.size() >= 2;
  }));
  std::this_thread::sleep_for(20ms);  // room for a wrong third call to show up
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(calls.size(), 2u);
  // Newest registration first: it holds the lowest place in the wait set.
  EXPECT_EQ(calls[0].tag, 2);
  EXPECT_EQ(calls[1].tag, 1);
  EXPECT_EQ(calls[0].thread, calls[1].thread);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

TEST_F(NotifyTest, PulseToUnregisteredNameIsNotFound) {
  EXPECT_EQ(notEvent(u"NobodyListens", 0, 0, nullptr), 2);
  EXPECT_EQ(notEventId(99, 98, 0, nullptr), 2);
}

TEST_F(NotifyTest, SendersFollowRegistrationsComingAndGoing) {
  struct sender_case {
    const char* what;
    std::function<pb_notify_registration*(counter*)> add;
    std::function<int32_t()> send;
  };
  const std::vector<sender_case> cases = {
      {"name", [](counter* c) { return notAddEvent(u"ComesAndGoes", count_call, c); },
       [] { return notEvent(u"ComesAndGoes", 0, 0, nullptr); }},
      {"pair", [](counter* c) { return notAddEventId(0x77, 0x78, count_call, c); },
       [] { return notEventId(0x77, 0x78, 0, nullptr); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    counter c;
    pb_notify_registration* r = k.add(&c);
    ASSERT_NE(r, nullptr);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(k.send(), 0);
      EXPECT_TRUE(eventually([&] { return c.calls.load() == i; })) << "pulse " << i;
    }
    ASSERT_EQ(notRemEvent(r), 0);
    // The watcher lets go of the event when it next rebuilds its wait set, a moment after the removal.
    EXPECT_TRUE(eventually([&] { return k.send() == 2; })) << "a sender that pulsed before keeps nothing alive";
    r = k.add(&c);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(k.send(), 0);
    EXPECT_TRUE(eventually([&] { return c.calls.load() == 4; })) << "the new registration is reached";
    ASSERT_EQ(notRemEvent(r), 0);
  }
}

TEST_F(NotifyTest, BlockedCallbackDoesNotHoldUpLaterBatches) {
  static std::atomic<bool> released{false};
  static std::atomic<int> blocked{0};
  auto block = [](void*) {
    blocked.fetch_add(1);
    while (!released.load()) std::this_thread::sleep_for(1ms);
    blocked.fetch_sub(1);
  };
  // The blocked batch reaches its thread from the watcher, or, after a first batch has run, the thread
  // waiting for the next batch takes it itself.
  for (const bool after_a_batch : {false, true}) {
    SCOPED_TRACE(after_a_batch ? "taken by the waiting thread" : "handed over by the watcher");
    released = false;
    counter quick;
    pb_notify_registration* slow_r = notAddEvent(u"Slow", block, nullptr);
    pb_notify_registration* quick_r = notAddEvent(u"Quick", count_call, &quick);
    ASSERT_NE(slow_r, nullptr);
    ASSERT_NE(quick_r, nullptr);
    int expected = 0;
    if (after_a_batch) {
      ASSERT_EQ(notEvent(u"Quick", 0, 0, nullptr), 0);
      expected = 1;
      ASSERT_TRUE(eventually([&] { return quick.calls.load() == expected; }));
      std::this_thread::sleep_for(20ms);  // the next batch's thread is waiting
    }
    ASSERT_EQ(notEvent(u"Slow", 0, 0, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return blocked.load() == 1; }));
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(notEvent(u"Quick", 0, 0, nullptr), 0);
      ++expected;
      EXPECT_TRUE(eventually([&] { return quick.calls.load() == expected; })) << "batch " << i << " waited for the slow one";
    }
    released = true;
    ASSERT_TRUE(eventually([&] { return blocked.load() == 0; }));
    EXPECT_EQ(notRemEvent(slow_r), 0);
    EXPECT_EQ(notRemEvent(quick_r), 0);
  }
}

// Each callback sends the next pulse, so every pulse after the first comes while the batch that
// watched for it is still running and the thread for the next one is not there yet; registrations
// coming and going beside it move the watch between the watcher and that thread as well.
TEST_F(NotifyTest, PulsesWhileTheWatchChangesHandsRunOnceEach) {
  constexpr int kPulses = 200;
  struct chain {
    std::atomic<int> sent{0};
    std::atomic<int> calls{0};
    std::atomic<int> early{0};  // callbacks that ran more often than pulses were sent
  };
  auto next = [](void* context) {
    auto* c = static_cast<chain*>(context);
    const int call = c->calls.fetch_add(1) + 1;
    if (call > c->sent.load()) c->early.fetch_add(1);
    if (call < kPulses) {
      c->sent.fetch_add(1);
      if (notEvent(u"Relay", 0, 0, nullptr) != 0) c->sent.fetch_sub(1);
    }
  };
  for (const bool churn : {false, true}) {
    SCOPED_TRACE(churn ? "with registrations coming and going" : "quiet");
    chain c;
    pb_notify_registration* r = notAddEvent(u"Relay", next, &c);
    ASSERT_NE(r, nullptr);
    std::atomic<bool> stop{false};
    std::thread churner([&] {
      while (churn && !stop.load()) {
        if (pb_notify_registration* other = notAddEvent(u"RelayChurn", count_call, nullptr)) notRemEvent(other);
      }
    });
    c.sent.store(1);
    ASSERT_EQ(notEvent(u"Relay", 0, 0, nullptr), 0);
    EXPECT_TRUE(eventually([&] { return c.calls.load() == kPulses; })) << c.calls.load() << " of " << kPulses;
    stop.store(true);
    churner.join();
    std::this_thread::sleep_for(20ms);  // room for a pulse run twice to show up
    EXPECT_EQ(c.calls.load(), kPulses);
    EXPECT_EQ(c.sent.load(), kPulses);
    EXPECT_EQ(c.early.load(), 0);
    ASSERT_EQ(notRemEvent(r), 0);
  }
}

// Context switches of every thread of this process but the caller's.
long other_threads_switches() {
  long total = 0;
  const std::string self = std::to_string(gettid());
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      if (FILE* f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/status").c_str(), "r")) {
        char line[256];
        long n = 0;
        while (fgets(line, sizeof line, f))
          if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 || sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
            total += n;
        fclose(f);
      }
    }
    closedir(d);
  }
  return total;
}

// After a batch the thread started for the next one watches the events, and the watcher looks after
// it now and then; once the process has had no pulse for a while, both go back to waiting for the next
// pulse without waking, and that pulse still runs once.
TEST_F(NotifyTest, AQuietProcessStopsWakingAndStillHearsTheNextPulse) {
  counter c;
  pb_notify_registration* r = notAddEvent(u"Quiet", count_call, &c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("notify_sender", {"name", "Quiet"})), 0);
  ASSERT_TRUE(eventually([&] { return c.calls.load() == 1; }));
  std::this_thread::sleep_for(800ms);
  const long before = other_threads_switches();
  std::this_thread::sleep_for(1200ms);
  EXPECT_LE(other_threads_switches() - before, 1) << "threads still wake in a quiet process";
  EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("notify_sender", {"name", "Quiet"})), 0);
  EXPECT_TRUE(eventually([&] { return c.calls.load() == 2; }));
  std::this_thread::sleep_for(20ms);  // room for a pulse run twice to show up
  EXPECT_EQ(c.calls.load(), 2);
  EXPECT_EQ(notRemEvent(r), 0);
}

TEST_F(NotifyTest, BadArgumentsAreRefused) {
  const std::u16string long_name(253, u'x');  // "Global\" + 253 = 260 characters
  const std::u16string longest_name(252, u'x');
  struct {
    const char* name;
    std::function<pb_notify_registration*()> add;
    uint32_t code;
  } cases[] = {
      {"null name", [] { return notAddEvent(nullptr, count_call, nullptr); }, 87},
      {"empty name", [] { return notAddEvent(u"", count_call, nullptr); }, 87},
      {"null callback", [] { return notAddEvent(u"x", nullptr, nullptr); }, 87},
      {"name too long", [&] { return notAddEvent(long_name.c_str(), count_call, nullptr); }, 206},
      {"first id 0", [] { return notAddEventId(0, 1, count_call, nullptr); }, 87},
      {"pair without callback", [] { return notAddEventId(1, 1, nullptr, nullptr); }, 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.add(), nullptr);
    EXPECT_EQ(notGetLastError(), c.code);
  }
  EXPECT_EQ(notEvent(long_name.c_str(), 0, 0, nullptr), 206);
  EXPECT_EQ(notEvent(nullptr, 0, 0, nullptr), 87);
  pb_notify_registration* fits = notAddEvent(longest_name.c_str(), count_call, nullptr);
  EXPECT_NE(fits, nullptr);
  EXPECT_EQ(notRemEvent(fits), 0);
  EXPECT_EQ(notRemEvent(nullptr), 42000);
}

TEST_F(NotifyTest, SixtyThreeRegistrationsAreWatchedAndTheSixtyFourthIsRefused) {
  std::vector<counter> counters(63);
  std::vector<pb_notify_registration*> regs;
  for (int i = 0; i < 63; ++i) {
    const std::u16string name = u"many" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    regs.push_back(notAddEvent(name.c_str(), count_call, &counters[i]));
    ASSERT_NE(regs.back(), nullptr) << i;
  }
  counter extra;
  EXPECT_EQ(notAddEvent(u"one too many", count_call, &extra), nullptr);
  EXPECT_EQ(notGetLastError(), 4u);
  EXPECT_EQ(notAddEventId(1, 1, count_call, &extra), nullptr);

  // The oldest registration sits last in the wait set.
  EXPECT_EQ(notEvent(u"manyAa", 0, 0, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return counters[0].calls.load() == 1; }));
  EXPECT_EQ(notEvent(u"manyCk", 0, 0, nullptr), 0);  // the 63rd
  EXPECT_TRUE(eventually([&] { return counters[62].calls.load() == 1; }));

  ASSERT_EQ(notRemEvent(regs[5]), 0);
  pb_notify_registration* again = notAddEvent(u"one too many", count_call, &extra);
  ASSERT_NE(again, nullptr) << "a freed place can be taken again";
  EXPECT_EQ(notEvent(u"one too many", 0, 0, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return extra.calls.load() == 1; }));
  // The rest are removed by the last notFree in TearDown.
}

TEST_F(NotifyTest, SenderKilledWhileHoldingTheSenderLockDoesNotStopOthers) {
  // Keep the lock object alive in this process too, so that the next sender meets the dead owner.
  QSEC_HANDLE keep = secCreateSharedMutex(0x20075, 1, dep_secGetPublicSecurity(), nullptr);
  ASSERT_NE(keep, nullptr);
  counter c;
  ASSERT_NE(notAddEvent(u"AfterKill", count_call, &c), nullptr);

  const std::string ready = root_.path("/ready");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto argv = qmo::test::child_command("sender_lock_holder", {ready});
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ASSERT_TRUE(eventually([&] { return file_exists(ready); }));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);

  EXPECT_EQ(notEvent(u"AfterKill", 0, 0, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return c.calls.load() == 1; }));
  secCloseHandle(keep);
}

TEST_F(NotifyTest, NoPulseIsLostWhileTheWatcherRebuildsItsWaitSet) {
  counter c;
  ASSERT_NE(notAddEvent(u"Steady", count_call, &c), nullptr);
  std::atomic<bool> stop{false};
  // Every add and remove makes the watcher rebuild its wait set.
  std::thread churn([&] {
    while (!stop.load()) {
      if (pb_notify_registration* r = notAddEvent(u"Churn", count_call, nullptr)) notRemEvent(r);
    }
  });
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    const int before = c.calls.load();
    ASSERT_EQ(notEvent(u"Steady", 0, 0, nullptr), 0);
    if (!eventually([&] { return c.calls.load() > before; }, 5s)) ++lost;
  }
  stop.store(true);
  churn.join();
  EXPECT_EQ(lost, 0);
}

TEST_F(NotifyTest, ThrowingCallbackSkipsTheRestOfItsBatchOnly) {
  qmo::test::LogCapture log;
  counter first, last;
  static std::atomic<int> throws{0};
  throws = 0;
  auto thrower = [](void* fatal_kind) {
    throws.fetch_add(1);
    if (fatal_kind) throw qmo::exceptions::fatal("broken state");
    throw std::runtime_error("callback failed");
  };
  // Batch order is newest first: `last`, then the thrower, then `first`.
  ASSERT_NE(notAddEvent(u"Throwing", count_call, &first), nullptr);
  pb_notify_registration* t = notAddEvent(u"Throwing", thrower, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(notAddEvent(u"Throwing", count_call, &last), nullptr);

  ASSERT_EQ(notEvent(u"Throwing", 0, 0, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return log.contains("base", "NotifyCallbacksWorker threw !"); }));
  EXPECT_EQ(last.calls.load(), 1);
  EXPECT_EQ(throws.load(), 1);
  EXPECT_EQ(first.calls.load(), 0) << "skipped after the throw";

  ASSERT_EQ(notRemEvent(t), 0);
  ASSERT_NE(notAddEvent(u"Throwing", thrower, reinterpret_cast<void*>(1)), nullptr);
  ASSERT_EQ(notEvent(u"Throwing", 0, 0, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return throws.load() == 2; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : log.lines())
      if (l.severity == 8 && l.text.find("NotifyCallbacksWorker threw !") != std::string::npos) return true;
    return false;
  }));
  bool saw_error_severity = false;
  for (const auto& l : log.lines())
    if (l.severity == 7 && l.text.find("callback failed") != std::string::npos) saw_error_severity = true;
  EXPECT_TRUE(saw_error_severity);
}

TEST_F(NotifyTest, CallbackMayRegisterAndRemove) {
  // Set on a callback thread while this one polls it.
  static std::atomic<pb_notify_registration*> added{nullptr};
  static counter inner;
  added = nullptr;
  inner.calls = 0;
  auto registering = [](void*) { added = notAddEvent(u"Inner", count_call, &inner); };
  pb_notify_registration* outer = notAddEvent(u"Outer", registering, nullptr);
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(notEvent(u"Outer", 0, 0, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return added.load() != nullptr; }));
  ASSERT_EQ(notEvent(u"Inner", 0, 0, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return inner.calls.load() == 1; }));
}

TEST(NotifyLifecycleTest, InitCountsAndInitAfterLastFreeStartsANewWatcher) {
  qmo::test::TempRoot root;
  qmo::notify::detail::set_send_pause_ms(0);
  ASSERT_EQ(notInit(), 0);
  ASSERT_EQ(notInit(), 0);
  counter c;
  ASSERT_NE(notAddEvent(u"Cycle", count_call, &c), nullptr);
  EXPECT_EQ(notFree(), 0);
  EXPECT_EQ(qmo::notify::detail::registration_count(), 1) << "only the last notFree removes";
  EXPECT_EQ(notFree(), 0);
  EXPECT_EQ(qmo::notify::detail::registration_count(), 0);
  EXPECT_EQ(notFree(), 0) << "an extra notFree changes nothing";

  ASSERT_EQ(notInit(), 0);
  ASSERT_NE(notAddEvent(u"Cycle", count_call, &c), nullptr);
  ASSERT_EQ(notEvent(u"Cycle", 0, 0, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return c.calls.load() == 1; })) << "the new watcher runs";
  EXPECT_EQ(notFree(), 0);
  qmo::notify::detail::set_send_pause_ms(16);
}

uint32_t ends_with_42(void*) { return 42; }
uint32_t waits_for_release(void* flag) {
  auto* released = static_cast<std::atomic<bool>*>(flag);
  while (!released->load()) qmo::sys::sleep_ms(1);
  return 0;
}

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(NotifyLifecycleTest, NoCallbackThreadOutlivesTheLastNotFree) {
  qmo::test::TempRoot root;
  qmo::notify::detail::set_send_pause_ms(0);
  // The threads of an earlier test's notifications are done with the library when its notFree returns,
  // but may still be ending: counted here, they would be missed at the end.
  (void)eventually([&] { return thread_count() == 1; }, 2s);
  const size_t before = thread_count();
  ASSERT_EQ(notInit(), 0);
  static std::mutex lock;
  static std::set<pid_t> threads;
  threads.clear();
  auto record = [](void* context) {
    {
      std::lock_guard<std::mutex> guard(lock);
      threads.insert(gettid());
    }
    count_call(context);
  };
  counter c;
  ASSERT_NE(notAddEvent(u"Threads", record, &c), nullptr);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(notEvent(u"Threads", 0, 0, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return c.calls.load() == i; }));
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(threads.size(), 5u) << "every batch has a thread of its own";
    EXPECT_EQ(threads.count(gettid()), 0u);
  }
  EXPECT_GT(thread_count(), before) << "the watcher";
  EXPECT_EQ(notFree(), 0);
  // Threads that ran library code are done with it when notFree returns; the system needs a moment
  // more to reap them.
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }, 5s)) << thread_count() << " vs " << before;
  qmo::notify::detail::set_send_pause_ms(16);
}

uint32_t records_nice(void* out) {
  errno = 0;
  *static_cast<int*>(out) = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno;
}

struct nested_start {
  int raised = 99;
  int nested = 99;
};

uint32_t starts_a_normal_thread(void* arg) {
  auto* n = static_cast<nested_start*>(arg);
  (void)records_nice(&n->raised);
  qmo::sys::thread_handle* inner = nullptr;
  if (qmo::sys::start_thread(records_nice, &n->nested, qmo::sys::thread_priority::normal, &inner) != 0) return 1;
  const bool ended = qmo::sys::wait_thread(inner, 10000);
  qmo::sys::close_thread(inner);
  return ended ? 0 : 2;
}

// Callback threads are started by the raised watcher (or by each other) and must still run at the
// process's normal priority.
TEST(StopThreadTest, NormalThreadsRunAtTheProcessPriorityWhoeverStartsThem) {
  errno = 0;
  const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  ASSERT_EQ(errno, 0);
  nested_start n;
  qmo::sys::thread_handle* t = nullptr;
  ASSERT_EQ(qmo::sys::start_thread(starts_a_normal_thread, &n, qmo::sys::thread_priority::highest_normal, &t), 0u);
  ASSERT_TRUE(qmo::sys::wait_thread(t, 10000));
  EXPECT_EQ(qmo::sys::thread_exit_code(t), 0u);
  qmo::sys::close_thread(t);
  if (n.raised == process_nice) GTEST_SKIP() << "raising a thread is not permitted here";
  EXPECT_EQ(n.raised, -2);
  EXPECT_EQ(n.nested, process_nice);

  struct seen_nice {
    std::atomic<int> value{99};
  } seen;
  qmo::test::TempRoot root;
  ASSERT_EQ(notInit(), 0);
  pb_notify_registration* r = notAddEvent(
      u"NiceCheck", [](void* c) { int v = 99;
        (void)records_nice(&v);
        static_cast<seen_nice*>(c)->value.store(v);
      }, &seen);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(notEvent(u"NiceCheck", 0, 0, nullptr), 0);
  EXPECT_TRUE(eventually([&] { return seen.value.load() != 99; }));
  int nice_value = seen.value.load();
  EXPECT_EQ(nice_value, process_nice) << "a callback runs at normal priority";
  EXPECT_EQ(notFree(), 0);
}

TEST(StopThreadTest, ReturnsExitCodeOrTimesOutAndLetsGo) {
  qmo::sys::thread_handle* t = nullptr;
  ASSERT_EQ(qmo::sys::start_thread(ends_with_42, nullptr, qmo::sys::thread_priority::normal, &t), 0u);
  EXPECT_EQ(basStopThread(reinterpret_cast<pb_thread*>(t), nullptr), 42u);

  qmo::notify::detail::set_termination_timeout_override_ms(20);
  static std::atomic<bool> released{false};
  released = false;
  ASSERT_EQ(qmo::sys::start_thread(waits_for_release, &released, qmo::sys::thread_priority::highest_normal, &t), 0u);
  EXPECT_EQ(basStopThread(reinterpret_cast<pb_thread*>(t), nullptr), 1460u);
  released = true;  // the let-go thread ends on its own and frees its state
  qmo::notify::detail::set_termination_timeout_override_ms(-1);

  EXPECT_EQ(basStopThread(nullptr, nullptr), 6u);
  EXPECT_EQ(qmo::notify::detail::thread_termination_timeout_ms(), 60000) << "no settings stored in a fresh root";
}

}  // namespace
