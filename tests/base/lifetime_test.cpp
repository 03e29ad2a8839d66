/*
 * Tests the process-wide at-exit action list and the static lifetime_object holder. Every test
 * that runs the list does so inside qmo::test::run_in_child, and the child's returned int is the
 * exit code compared by EXPECT_EQ. run_at_exit_actions takes a priority threshold, so it can be
 * called in stages. exiting() and wait_for_exit report that the actions have started. A fake host
 * connector at the end checks that very high priorities are handed to the host executable instead
 * of the local list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/lifetime.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "sys/modules/host_exports.h"

namespace {

using qmo::lifetime::at_exit;
using qmo::lifetime::run_at_exit_actions;

// The at-exit list is process-wide, so every test that runs it does so in a child process.

TEST(AtExitTest, RunsByPriorityAndLastRegisteredFirstOnTies) {
  int rc = qmo::test::run_in_child([] {
    std::string order;
    at_exit(10, [&] { order += "a"; });
    at_exit(300, [&] { order += "b"; });
    at_exit(10, [&] { order += "c"; });
    at_exit(100000, [&] { order += "d"; });
    at_exit(300, [&] { order += "e"; });
    run_at_exit_actions(0);
    // Higher priorities run first, and ties run the last registered first: d (100000), then e and
    // b (300, e registered later), then c and a (10). That gives "debca".
    return order == "debca" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(AtExitTest, UnloadRunsOnlyHighPrioritiesAndTheRestLater) {
  int rc = qmo::test::run_in_child([] {
    std::string order;
    at_exit(5, [&] { order += "low"; });
    at_exit(150000, [&] { order += "high,"; });
    // The unload threshold must run only the 150000 action and already set exiting(). The later
    // call with 0 must run only what is left, so "high," appears once.
    run_at_exit_actions(qmo::lifetime::kUnloadPriority);
    if (order != "high," || !qmo::lifetime::exiting()) return 1;
    run_at_exit_actions(0);
    return order == "high,low" ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

TEST(AtExitTest, ThrowingActionIsReportedAndTheOthersStillRun) {
  int rc = qmo::test::run_in_child([] {
    qmo::test::LogCapture log;
    bool later_ran = false, cleanup_ran = false;
    at_exit(1, [&] { later_ran = true; });
    // The third argument is a second callable. The test requires it to run even though the first
    // one throws, requires the priority-1 action still to run afterwards, and requires the
    // exception text to be logged under "base".
    at_exit(2, [] { throw std::runtime_error("boom"); }, [&] { cleanup_ran = true; });
    run_at_exit_actions(0);
    const bool reported = log.contains("base", "Atexit action throws exception!: boom");
    return later_ran && cleanup_ran && reported ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(AtExitTest, ActionsRunAtProcessExit) {
  int rc = qmo::test::run_in_child([]() -> int {
    // _exit ends the child with 42 at once, so an exit code of 42 proves that exit(0) reached this
    // action.
    at_exit(7, [] { _exit(42); });
    exit(0);  // exit() runs the at-exit actions, and the action changes the exit code
  });
  EXPECT_EQ(rc, 42);
}

TEST(AtExitTest, ExitEventIsSignalledWhenActionsStart) {
  int rc = qmo::test::run_in_child([] {
    // Before any run, a 1 ms wait must time out and return false.
    if (qmo::lifetime::wait_for_exit(std::chrono::milliseconds(1))) return 1;
    std::thread t([] { run_at_exit_actions(0); });
    const bool signalled = qmo::lifetime::wait_for_exit(std::chrono::seconds(10));
    t.join();
    return signalled ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

struct Counted {
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};
  Counted() {
    ++constructed;
    // The sleep keeps construction slow, so the eight threads of the test overlap inside it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Counted() { ++destroyed; }
};

// Defined at namespace scope so it lives in static storage, which the holder requires (see the
// test at 134).
qmo::lifetime::lifetime_object<Counted> g_counted;

TEST(LifetimeObjectTest, CreatesOnceForConcurrentFirstUsesAndDestroysAtExit) {
  int rc = qmo::test::run_in_child([] {
    std::vector<std::thread> threads;
    std::atomic<Counted*> seen[8] = {};
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &g_counted.get(); });
    for (auto& t : threads) t.join();
    for (auto& s : seen)
      if (s.load() != seen[0].load()) return 1;
    // One construction despite eight concurrent first calls. After the actions run, exactly one
    // destruction is expected, and get must throw object_already_destroyed.
    if (Counted::constructed != 1) return 2;
    run_at_exit_actions(0);
    if (Counted::destroyed != 1) return 3;
    try {
      g_counted.get();
    } catch (const qmo::lifetime::object_already_destroyed&) {
      return 0;
    }
    return 4;
  });
  EXPECT_EQ(rc, 0);
}

struct Failing {
  Failing() { throw std::runtime_error("no resources"); }
};
qmo::lifetime::lifetime_object<Failing> g_failing;

TEST(LifetimeObjectTest, FailedCreationRethrowsTheSameFailureLater) {
  // Both attempts must see the same runtime_error text, so a failed creation is not turned into
  // another kind of error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      g_failing.get();
      FAIL() << "created";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no resources");
    }
  }
}

TEST(LifetimeObjectTest, RefusesAHolderOutsideStaticStorage) {
  // A stack buffer filled with a non-zero pattern holds the holder, so it is not in static storage
  // and get must throw fatal.
  alignas(qmo::lifetime::lifetime_object<int>) unsigned char storage[sizeof(qmo::lifetime::lifetime_object<int>)];
  std::memset(storage, 0xA5, sizeof storage);
  auto* holder = new (storage) qmo::lifetime::lifetime_object<int>;
  try {
    holder->get();
    FAIL() << "accepted";
  } catch (const qmo::exceptions::fatal& e) {
    EXPECT_NE(std::string(e.what()).find("lifetime_object must be allocated on static memory"), std::string::npos);
  }
}

}  // namespace

namespace host_connector {
// A stand-in for the host executable's exit connector.
struct Registration {
  void (*callback)(void*) = nullptr;
  void* context = nullptr;
  const void* module_base = nullptr;
  uint32_t priority = 0;
  int calls = 0;
};
Registration g_registration;
int g_token;

void* register_connector(void (*callback)(void*), void* context, const void* module_base, uint32_t priority) {
  // Each call overwrites the record and increments calls, so calls counts how many times the
  // connector was registered.
  g_registration = {callback, context, module_base, priority, g_registration.calls + 1};
  return &g_token;
}

void* resolve(const char* name) {
  // Only this exact export name resolves. Any other lookup returns null, as if the host did not
  // export it.
  return std::string(name) == "onexit_register_connector_norve_2" ? reinterpret_cast<void*>(&register_connector)
                                                                   : nullptr;
}
}  // namespace host_connector

TEST(AtExitTest, HighPrioritiesAreOfferedToTheHostExitConnector) {
  int rc = qmo::test::run_in_child([] {
    qmo::sys::set_host_export_resolver_for_testing(&host_connector::resolve);
    std::string order;
    at_exit(200005, [&] { order += "host,"; });
    // Both actions share priority 200005, and the check below requires a single registration for
    // them.
    at_exit(200005, [&] { order += "host2,"; });  // the same priority registers only once
    at_exit(100, [&] { order += "late"; });
    const auto& r = host_connector::g_registration;
    // The connector must receive priority 5 for actions registered at 200005, along with a
    // callback and a module base.
    if (r.calls != 1 || r.priority != 5 || !r.callback || !r.module_base) return 1;
    // Calling the host's callback must run both priority-200005 actions, the last registered
    // first, and leave the priority-100 action for run_at_exit_actions.
    r.callback(r.context);  // the host runs its exit connector
    if (order != "host2,host,") return 2;
    run_at_exit_actions(0);
    return order == "host2,host,late" ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}
