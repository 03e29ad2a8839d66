// System-wide events and mutexes of the Linux layer, across real processes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "qmoCmnOS/qmoCmnOS.h"
#include "sys/sync/shared_objects.h"

namespace {

using namespace qmo::sys;

// Owns one shared_object pointer and passes it to close_shared on destruction, even when p is
// still null. Copying is deleted, so two handles cannot close the same object.
struct handle {
  shared_object* p = nullptr;
  handle() = default;
  explicit handle(shared_object* o) : p(o) {}
  handle(const handle&) = delete;
  ~handle() { close_shared(p); }
};

// Waits for a file to appear (a child's "ready" mark).
bool wait_for_file(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(10)) {
  // Polls every 2 ms. Returning false at the limit lets ASSERT_TRUE stop the test instead of
  // hanging on a child that never got ready.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// argv: event name, ready file. Waits for one pulse of the event (up to 10 s): 0 when it came.
QMO_TEST_CHILD(event_waiter) {
  handle e;
  if (create_shared_event(argv[0], kPublicObjectMode, &e.p) != 0) return 2;
  // The word is read before the ready file appears, so any pulse the parent sends after seeing the
  // file moves the word past seen. wait_any then reports it even if the pulse lands before the
  // wait begins. index starts at 99, so success also shows that the call wrote 0.
  const uint32_t seen = event_word(e.p);
  { FILE* f = fopen(argv[1], "w"); if (f) fclose(f); }
  size_t index = 99;
  return wait_any(&e.p, &seen, 1, 10000, &index) == 0 && index == 0 ? 0 : 1;
}

// argv: mutex name, ready file. Takes the mutex and ends without releasing it.
QMO_TEST_CHILD(mutex_holder_dies) {
  shared_object* m = nullptr;
  if (create_shared_mutex(argv[0], kPublicObjectMode, &m) != 0 || lock_mutex(m, kInfinite) != 0) return 2;
  { FILE* f = fopen(argv[1], "w"); if (f) fclose(f); }
  // _exit skips destructors and exit handlers, so the mutex is neither unlocked nor closed, as in
  // a crash.
  _exit(0);
}

// argv: event name, ready file. Holds the event until its first pulse, then ends without closing it,
// as a crashed holder would.
QMO_TEST_CHILD(event_holder_dies) {
  shared_object* e = nullptr;
  if (create_shared_event(argv[0], kPublicObjectMode, &e) != 0) return 2;
  const uint32_t seen = event_word(e);
  { FILE* f = fopen(argv[1], "w"); if (f) fclose(f); }
  size_t index = 99;
  // The status says whether a pulse arrived within 10 s; e is never closed.
  _exit(wait_any(&e, &seen, 1, 10000, &index) == 0 ? 0 : 1);
}

TEST(SharedEventTest, PulseInOneProcessReleasesWaiterInAnother) {
  qmo::test::TempRoot root;
  handle mine;
  ASSERT_EQ(create_shared_event("Global\\xproc", kPublicObjectMode, &mine.p), 0u);
  const std::string ready = root.path("/ready");
  int child_rc = -1;
  // run_program blocks until the child ends, so it runs on a thread while this one waits for the
  // ready file and pulses.
  std::thread child([&] { child_rc = qmo::test::run_program(qmo::test::child_command("event_waiter", {"Global\\xproc", ready})); });
  ASSERT_TRUE(wait_for_file(ready));
  EXPECT_EQ(pulse_event(mine.p), 0u);
  child.join();
  EXPECT_EQ(child_rc, 0);
  EXPECT_EQ(event_word(mine.p) & 1u, 0u) << "a pulse leaves the event not signalled";
}

TEST(SharedEventTest, GenerationsCatchPulsesBetweenWaits) {
  qmo::test::TempRoot root;
  handle e;
  ASSERT_EQ(create_shared_event("Global\\gen", kPublicObjectMode, &e.p), 0u);
  size_t index = 99;
  const uint32_t before = event_word(e.p);
  // A zero timeout only polls. With the word read before the pulse, the later wait returns 0 at
  // once. With nullptr only the present state counts, and the pulse left the event unsignalled, so
  // it is missed with 1460, as when nothing happened.
  EXPECT_EQ(wait_any(&e.p, &before, 1, 0, &index), 1460u) << "nothing happened yet";

  ASSERT_EQ(pulse_event(e.p), 0u);
  EXPECT_EQ(wait_any(&e.p, &before, 1, 0, &index), 0u) << "the pulse came after the word was seen";
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(wait_any(&e.p, nullptr, 1, 0, &index), 1460u) << "a waiter that came later sees no pulse";

  // Manual reset: a set event stays signalled for every waiter until it is reset.
  ASSERT_EQ(set_event(e.p), 0u);
  EXPECT_EQ(wait_any(&e.p, nullptr, 1, 0, &index), 0u);
  EXPECT_EQ(wait_any(&e.p, nullptr, 1, 0, &index), 0u);
  ASSERT_EQ(reset_event(e.p), 0u);
  EXPECT_EQ(wait_any(&e.p, nullptr, 1, 0, &index), 1460u);
}

TEST(SharedEventTest, WaitsOnSixtyFourObjectsAndReportsTheLowestIndex) {
  qmo::test::TempRoot root;
  std::vector<handle> events(kMaxWaitObjects + 1);
  std::vector<shared_object*> raw;
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(create_shared_event("Global\\many" + std::to_string(i), kPublicObjectMode, &events[i].p), 0u);
    raw.push_back(events[i].p);
  }
  size_t index = 99;
  // One object above kMaxWaitObjects is refused with 87. Index 63 is set by a thread 20 ms into a
  // 10 s wait and stays set, since nothing resets it. After raw[10] is also set, the lower index,
  // 10, is reported.
  EXPECT_EQ(wait_any(raw.data(), nullptr, kMaxWaitObjects + 1, 0, &index), 87u);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    set_event(raw[63]);
  });
  EXPECT_EQ(wait_any(raw.data(), nullptr, kMaxWaitObjects, 10000, &index), 0u);
  setter.join();
  EXPECT_EQ(index, 63u);
  set_event(raw[10]);
  EXPECT_EQ(wait_any(raw.data(), nullptr, kMaxWaitObjects, 0, &index), 0u);
  EXPECT_EQ(index, 10u);
}

TEST(SharedEventTest, NamesFoldCaseAndMachineRootsNeverMeet) {
  qmo::test::TempRoot root;
  handle a, b, other_kind;
  // existed starts true, so the next check proves the call wrote false.
  bool existed = true;
  ASSERT_EQ(create_shared_event("Global\\CaseName", kPublicObjectMode, &a.p, &existed), 0u);
  EXPECT_FALSE(existed);
  ASSERT_EQ(open_shared_event("global\\casename", &b.p), 0u);
  set_event(a.p);
  EXPECT_EQ(event_word(b.p) & 1u, 1u) << "both handles are one event";
  // A mutex of the same name is another object.
  ASSERT_EQ(create_shared_mutex("Global\\CaseName", kPublicObjectMode, &other_kind.p, &existed), 0u);
  EXPECT_FALSE(existed);

  // Under a second TempRoot, the same name no longer reaches the event created under the first:
  // the open fails with 2 and the pointer stays null.
  qmo::test::TempRoot other_root;
  shared_object* elsewhere = nullptr;
  EXPECT_EQ(open_shared_event("Global\\CaseName", &elsewhere), 2u);
  EXPECT_EQ(elsewhere, nullptr);
}

TEST(SharedEventTest, ObjectLivesWhileHeldAndIsOpenToEveryUser) {
  qmo::test::TempRoot root;
  // The creation runs under umask 077, yet the file ends up 0666, so the mode is applied
  // regardless of the umask.
  const mode_t old_mask = umask(077);
  handle e;
  ASSERT_EQ(create_shared_event("Global\\life", kPublicObjectMode, &e.p), 0u);
  umask(old_mask);
  const std::string path = shared_object_path(false, "Global\\life");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  close_shared(e.p);
  // Cleared so that the handle's destructor does not close the object a second time.
  e.p = nullptr;
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "the last holder removes the object";
  shared_object* gone = nullptr;
  EXPECT_EQ(open_shared_event("Global\\life", &gone), 2u);

  // A holder that died leaves its file behind; the next opener finds nobody holding it.
  const std::string ready = root.path("/ready");
  // run_in_child returns the child's exit status, where 2 would mean the create failed. _exit
  // leaves the object open with its file in place.
  ASSERT_EQ(qmo::test::run_in_child([&] {
              shared_object* o = nullptr;
              if (create_shared_event("Global\\orphan", kPublicObjectMode, &o) != 0) return 2;
              _exit(0);
            }),
            0);
  EXPECT_EQ(access(shared_object_path(false, "Global\\orphan").c_str(), F_OK), 0);
  // Opening finds the file but no holder, fails with 2 and removes the file, as the next check
  // shows.
  EXPECT_EQ(open_shared_event("Global\\orphan", &gone), 2u);
  EXPECT_NE(access(shared_object_path(false, "Global\\orphan").c_str(), F_OK), 0);
}

TEST(SharedMutexTest, OwnerThatDiedIsReportedAsAbandoned) {
  qmo::test::TempRoot root;
  handle m;
  ASSERT_EQ(create_shared_mutex("Global\\abandon", kPublicObjectMode, &m.p), 0u);
  const std::string ready = root.path("/ready");
  ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("mutex_holder_dies", {"Global\\abandon", ready})), 0);
  bool abandoned = false;
  // The child took the mutex and ended without unlocking, so the next lock succeeds and reports
  // abandoned. A second lock by the same thread nests: two unlocks balance the two locks, and a
  // third, with nothing owned, gives 288.
  ASSERT_EQ(lock_mutex(m.p, 10000, &abandoned), 0u);
  EXPECT_TRUE(abandoned);
  // Recursive for its owner; the next owner sees a healthy mutex.
  ASSERT_EQ(lock_mutex(m.p, 0, &abandoned), 0u);
  EXPECT_FALSE(abandoned);
  EXPECT_EQ(unlock_mutex(m.p), 0u);
  EXPECT_EQ(unlock_mutex(m.p), 0u);
  EXPECT_EQ(unlock_mutex(m.p), 288u) << "not owned any more";
}

TEST(SharedMutexTest, OtherOwnerMakesTimedLockTimeOut) {
  qmo::test::TempRoot root;
  handle m;
  ASSERT_EQ(create_shared_mutex("Global\\held", kPublicObjectMode, &m.p), 0u);
  ASSERT_EQ(lock_mutex(m.p, kInfinite), 0u);
  uint32_t other = 0;
  // Ownership is per thread, even within one process: the other thread's 20 ms attempt times out
  // with 1460 while this thread holds the lock.
  std::thread t([&] { other = lock_mutex(m.p, 20); });
  t.join();
  EXPECT_EQ(other, 1460u);
  EXPECT_EQ(unlock_mutex(m.p), 0u);
}

// A pair names one object in order: (7, 8) created and opened meet, while (8, 7) is a separate
// event that stays unsignalled. Opening before creation fails and writes 2 to error. The public
// attributes carry mode 0666 and no inheritance, and QSEC_HANDLE values are used directly as
// shared_object pointers.
TEST(CommonLibraryTest, PairObjectsAreSharedAndPublic) {
  qmo::test::TempRoot root;
  uint32_t error = 99;
  EXPECT_EQ(secOpenSharedEvent(7, 8, &error), nullptr);
  EXPECT_EQ(error, 2u);
  const QMO_SECURITY_ATTRIBUTES* pub = dep_secGetPublicSecurity();
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->mode, 0666u);
  EXPECT_EQ(pub->inherit, 0);
  QSEC_HANDLE created = secCreateSharedEvent(7, 8, pub, &error);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(error, 0u);
  QSEC_HANDLE opened = secOpenSharedEvent(7, 8, &error);
  ASSERT_NE(opened, nullptr);
  set_event(reinterpret_cast<shared_object*>(created));
  EXPECT_EQ(event_word(reinterpret_cast<shared_object*>(opened)) & 1u, 1u);
  // Null attributes are accepted for creation.
  QSEC_HANDLE other_pair = secCreateSharedEvent(8, 7, nullptr, &error);
  ASSERT_NE(other_pair, nullptr);
  EXPECT_EQ(event_word(reinterpret_cast<shared_object*>(other_pair)) & 1u, 0u);
  QSEC_HANDLE mutex = secCreateSharedMutex(0x20075, 1, pub, &error);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(lock_mutex(reinterpret_cast<shared_object*>(mutex), 0), 0u);
  secCloseHandle(mutex);  // releases what this thread owns
  secCloseHandle(other_pair);
  secCloseHandle(opened);
  secCloseHandle(created);
}

}  // namespace

namespace {

// The sender's kept mapping must never keep an event alive nor stick to an object that went.
TEST(SharedEventTest, RepeatedPulsesFollowTheObjectAndKeepNoHold) {
  qmo::test::TempRoot root;
  const char* name = "Global\\kept";
  // With no holder the result is 2; an empty name gives 87. Each of three pulses through a
  // case-folded name changes the holder's word and leaves bit 0 clear.
  EXPECT_EQ(pulse_shared_event(name), 2u) << "nobody holds it";
  EXPECT_EQ(pulse_shared_event(""), 87u);

  auto first = std::make_unique<handle>();
  ASSERT_EQ(create_shared_event(name, kPublicObjectMode, &first->p), 0u);
  for (int i = 1; i <= 3; ++i) {
    const uint32_t before = event_word(first->p);
    EXPECT_EQ(pulse_shared_event("global\\KEPT"), 0u) << "pulse " << i;
    EXPECT_NE(event_word(first->p), before) << "pulse " << i << " reached the holder";
    EXPECT_EQ(event_word(first->p) & 1u, 0u);
  }

  first.reset();
  // Dropping the only holder must remove the file. If the sender's kept mapping still held the
  // object, the file would remain and a later pulse would succeed.
  EXPECT_NE(access(shared_object_path(false, name).c_str(), F_OK), 0) << "the sender held nothing back";
  EXPECT_EQ(pulse_shared_event(name), 2u);

  handle second;
  ASSERT_EQ(create_shared_event(name, kPublicObjectMode, &second.p), 0u);
  const uint32_t before = event_word(second.p);
  EXPECT_EQ(pulse_shared_event(name), 0u);
  EXPECT_NE(event_word(second.p), before) << "the new object, not the one that went, got the pulse";
}

TEST(SharedEventTest, RepeatedPulsesNoticeAHolderThatDied) {
  qmo::test::TempRoot root;
  const std::string name = "Global\\crashing";
  const std::string ready = root.path("/ready");
  int child_rc = -1;
  std::thread child([&] {
    child_rc = qmo::test::run_program(qmo::test::child_command("event_holder_dies", {name, ready}));
  });
  ASSERT_TRUE(wait_for_file(ready));
  // The child ends at the first pulse that reaches it; keep pulsing until it has gone.
  uint32_t rc = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition assigns rc, so after the loop rc holds the first nonzero result, or 0 if the
  // deadline passed while pulses still succeeded.
  while ((rc = pulse_shared_event(name)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  child.join();
  EXPECT_EQ(child_rc, 0);
  EXPECT_EQ(rc, 2u) << "a holder that died holds nothing";
}

}  // namespace
