// The process-wide named-object registry and the process slots it is published in.
#include "base/named_objects.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "sys/modules/host_exports.h"
#include "sys/process/process_slot.h"

namespace ps = qmo::process_storage;

namespace {

// Counts live instances, so a test sees which objects a race released.
struct probe {
  static inline std::atomic<int> created{0};
  static inline std::atomic<int> destroyed{0};
  probe() { ++created; }
  ~probe() { ++destroyed; }
  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;
};

std::string unique_name(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string("test::") + stem + "::" + std::to_string(getpid()) + "::" + std::to_string(++counter);
}

using counter_fn = void* (*)();

// A loaded test module and its one function.
struct test_module {
  void* handle = nullptr;
  counter_fn shared_counter = nullptr;
};

test_module load_module(const char* which) {
  std::string path = qmo::test::bin_dir() + "/named_mod_" + which + ".so";
  test_module m;
  m.handle = dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
  if (!m.handle) return m;
  std::string symbol = std::string("named_mod_") + which + "_shared_counter";
  m.shared_counter = reinterpret_cast<counter_fn>(dlsym(m.handle, symbol.c_str()));
  return m;
}

// Maps one page at `address` unless something is already there; returns whether this call mapped it.
bool occupy(uintptr_t address, int prot, int fill) {
  long page = sysconf(_SC_PAGESIZE);
  void* want = reinterpret_cast<void*>(address);
  void* got = mmap(want, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (got != want) {
    if (got != MAP_FAILED) munmap(got, static_cast<size_t>(page));
    return false;
  }
  std::memset(got, fill, static_cast<size_t>(page));
  mprotect(got, static_cast<size_t>(page), prot);
  return true;
}

void release(uintptr_t address) { munmap(reinterpret_cast<void*>(address), static_cast<size_t>(sysconf(_SC_PAGESIZE))); }

}  // namespace

TEST(NamedObjects, ModulesWithTheirOwnCopiesShareOneObject) {
  test_module a = load_module("a");
  test_module b = load_module("b");
  ASSERT_TRUE(a.shared_counter) << dlerror();
  ASSERT_TRUE(b.shared_counter) << dlerror();

  void* from_a = a.shared_counter();
  void* from_b = b.shared_counter();
  EXPECT_EQ(from_a, from_b);
  // The test binary carries a third copy of the code.
  EXPECT_EQ(ps::find<std::atomic<long>>("test::shared_counter"), from_a);
  EXPECT_EQ(a.shared_counter(), from_a);
}

// The module that built the registry goes away; another module still finds the registry and the object.
QMO_TEST_CHILD(named_objects_creator_unloaded) {
  test_module a = load_module("a");
  if (!a.shared_counter) return 2;
  auto* counter = static_cast<std::atomic<long>*>(a.shared_counter());
  if (!qmo::sys::process_slot_find(ps::kRegistrySlotName)) return 3;
  counter->fetch_add(5);
  dlclose(a.handle);
  std::string path = qmo::test::bin_dir() + "/named_mod_a.so";
  if (dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW | RTLD_NOLOAD)) return 4;  // not unloaded: proves nothing
  // Now no module of the process holds the registry; under the leak checker it must still count as
  // reachable through its slot, so the process ends cleanly.
  if (argc >= 1 && std::strcmp(argv[0], "only-a") == 0) return 0;

  test_module b = load_module("b");
  if (!b.shared_counter) return 5;
  auto* again = static_cast<std::atomic<long>*>(b.shared_counter());
  if (again != counter || again->load() != 5) return 6;
  return 0;
}

TEST(NamedObjects, RegistryOutlivesTheModuleThatBuiltIt) {
  for (const char* mode : {"then-b", "only-a"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("named_objects_creator_unloaded", {mode})), 0);
  }
}

TEST(NamedObjects, OtherTypeUnderTheSameNameThrowsBadCast) {
  const std::string name = unique_name("typed");
  int& stored = ps::get_or_create<int>(name, [] { return std::make_unique<int>(7); });
  EXPECT_EQ(stored, 7);
  EXPECT_EQ(ps::find<int>(name), &stored);
  EXPECT_THROW((void)ps::find<long>(name), std::bad_cast);

  const int created_before = probe::created;
  const int destroyed_before = probe::destroyed;
  EXPECT_THROW((void)ps::get_or_create<probe>(name, [] { return std::make_unique<probe>(); }), std::bad_cast);
  // Nothing is stored under the name except the int: a probe was either never made or released.
  EXPECT_EQ(probe::created - created_before, probe::destroyed - destroyed_before);
  EXPECT_EQ(ps::find<int>(name), &stored);
}

TEST(NamedObjects, UnknownNameFindsNothingAndEmptyNameIsRejected) {
  EXPECT_EQ(ps::find<int>(unique_name("never_stored")), nullptr);
  EXPECT_THROW((void)ps::find<int>(""), std::invalid_argument);
  EXPECT_THROW((void)ps::get_or_create<int>("", [] { return std::make_unique<int>(1); }), std::invalid_argument);
  EXPECT_THROW((void)ps::get_or_create<int>(unique_name("null_factory"), [] { return std::unique_ptr<int>(); }),
               std::invalid_argument);
}

TEST(NamedObjects, ConcurrentGetOrCreateKeepsOneObject) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = unique_name("raced");
    const int created_before = probe::created;
    const int destroyed_before = probe::destroyed;
    std::latch start(kThreads);
    std::vector<probe*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        seen[t] = &ps::get_or_create<probe>(name, [] {
          // Widen the window between the first lookup and the insertion.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return std::make_unique<probe>();
        });
      });
    }
    for (auto& th : threads) th.join();
    for (probe* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(ps::find<probe>(name), seen[0]);
    EXPECT_GE(probe::created - created_before, 1);
    EXPECT_EQ((probe::created - created_before) - (probe::destroyed - destroyed_before), 1);
  }
}

TEST(NamedObjects, ForkedChildKeepsTheRegistry) {
  const std::string name = unique_name("forked");
  int& stored = ps::get_or_create<int>(name, [] { return std::make_unique<int>(42); });
  int rc = qmo::test::run_in_child([&] {
    int* found = ps::find<int>(name);
    return found == &stored && *found == 42 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// Host connectors, faked through the export lookup of this module.
namespace {
const char* g_connector_mode = "";
std::mutex g_connector_lock;
std::set<void*>* g_connector_blocks = nullptr;
int g_connector_frees_unknown = 0;

void* fake_allocate(void* heap, uint32_t flags, size_t size) {
  if (heap || flags) return nullptr;
  void* block = std::malloc(size);
  std::lock_guard guard(g_connector_lock);
  g_connector_blocks->insert(block);
  return block;
}
void fake_deallocate(void* heap, uint32_t flags, void* block) {
  {
    std::lock_guard guard(g_connector_lock);
    if (heap || flags || g_connector_blocks->erase(block) != 1) ++g_connector_frees_unknown;
  }
  std::free(block);
}
void* fake_resolver(const char* name) {
  bool both = std::strcmp(g_connector_mode, "both") == 0;
  if (std::strcmp(name, ps::kAllocateConnectorName) == 0) return reinterpret_cast<void*>(&fake_allocate);
  if (both && std::strcmp(name, ps::kDeallocateConnectorName) == 0) return reinterpret_cast<void*>(&fake_deallocate);
  return nullptr;
}
}  // namespace

// argv[0]: "both" (the host exports both connectors) or "allocate-only".
QMO_TEST_CHILD(named_objects_connectors) {
  if (argc < 1) return 2;
  g_connector_mode = argv[0];
  g_connector_blocks = new std::set<void*>;
  qmo::sys::set_host_export_resolver_for_testing(&fake_resolver);
  // Several threads build the registry at once, so a losing build goes back through the connector.
  std::vector<std::thread> threads;
  std::latch start(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      (void)ps::get_or_create<int>("test::connector_object", [] { return std::make_unique<int>(1); });
    });
  for (auto& th : threads) th.join();
  void* registry = qmo::sys::process_slot_find(ps::kRegistrySlotName);
  if (!registry) return 3;
  if (g_connector_frees_unknown != 0) return 4;
  if (std::strcmp(g_connector_mode, "both") == 0) {
    // The registry itself and the one entry that survived stay in the host's blocks.
    if (!g_connector_blocks->count(registry)) return 5;
    if (g_connector_blocks->size() != 2) return 6;
  } else if (!g_connector_blocks->empty()) {
    return 7;  // half a pair must not be used
  }
  return 0;
}

TEST(NamedObjects, HostConnectorsSupplyTheRegistryMemory) {
  for (const char* mode : {"both", "allocate-only"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(qmo::test::run_program(qmo::test::child_command("named_objects_connectors", {mode})), 0);
  }
}

TEST(ProcessSlot, FirstPublicationWins) {
  const std::string name = unique_name("slot_first");
  int first = 0;
  int second = 0;
  EXPECT_EQ(qmo::sys::process_slot_find(name), nullptr);
  EXPECT_EQ(qmo::sys::process_slot_publish(name, &first), &first);
  EXPECT_EQ(qmo::sys::process_slot_publish(name, &second), &first);
  EXPECT_EQ(qmo::sys::process_slot_find(name), &first);
  // Another name never sees this slot.
  EXPECT_EQ(qmo::sys::process_slot_find(name + "x"), nullptr);
}

TEST(ProcessSlot, ForeignPagesAtCandidateAddressesAreSkipped) {
  const std::string name = unique_name("slot_foreign");
  auto candidates = qmo::sys::detail::process_slot_candidates(name);
  // An unreadable page, a page of zeros and a page of noise sit where the slot would go first.
  struct fixture {
    int prot;
    int fill;
  };
  const fixture fixtures[] = {{PROT_NONE, 0}, {PROT_READ, 0}, {PROT_READ, 0xA5}};
  std::vector<uintptr_t> mapped;
  for (size_t i = 0; i < std::size(fixtures); ++i)
    if (occupy(candidates[i], fixtures[i].prot, fixtures[i].fill)) mapped.push_back(candidates[i]);

  int value = 0;
  EXPECT_EQ(qmo::sys::process_slot_find(name), nullptr);
  EXPECT_EQ(qmo::sys::process_slot_publish(name, &value), &value);
  EXPECT_EQ(qmo::sys::process_slot_find(name), &value);

  // The foreign pages go away; the slot behind them is still the one found, never a second one.
  for (uintptr_t address : mapped) release(address);
  int other = 0;
  EXPECT_EQ(qmo::sys::process_slot_publish(name, &other), &value);
  EXPECT_EQ(qmo::sys::process_slot_find(name), &value);
}

TEST(ProcessSlot, EveryCandidateTakenThrowsSystemError) {
  const std::string name = unique_name("slot_full");
  std::vector<uintptr_t> mapped;
  for (uintptr_t address : qmo::sys::detail::process_slot_candidates(name))
    if (occupy(address, PROT_NONE, 0)) mapped.push_back(address);
  ASSERT_FALSE(mapped.empty());

  int value = 0;
  EXPECT_THROW((void)qmo::sys::process_slot_publish(name, &value), std::system_error);
  EXPECT_EQ(qmo::sys::process_slot_find(name), nullptr);
  for (uintptr_t address : mapped) release(address);
  EXPECT_EQ(qmo::sys::process_slot_publish(name, &value), &value);
}

TEST(ProcessSlot, BadArgumentsAreRejected) {
  int value = 0;
  struct bad_case {
    const char* label;
    std::string name;
    void* address;
  };
  const bad_case cases[] = {
      {"empty name", "", &value},
      {"name too long", std::string(qmo::sys::kProcessSlotMaxName + 1, 'n'), &value},
      {"null address", unique_name("slot_null"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THROW((void)qmo::sys::process_slot_publish(c.name, c.address), std::invalid_argument);
    EXPECT_EQ(qmo::sys::process_slot_find(c.name), nullptr);
  }
  // The longest allowed name works.
  std::string longest(qmo::sys::kProcessSlotMaxName, 'm');
  longest.replace(0, 6, std::to_string(getpid()).substr(0, 6));
  EXPECT_EQ(qmo::sys::process_slot_publish(longest, &value), &value);
}

TEST(HostExports, OnlyTheMainExecutableIsSearched) {
  struct lookup_case {
    const char* label;
    const char* name;
  };
  // malloc is exported by the C library (and the sanitizer runtime), never by this executable: the
  // global scope would find it, the host lookup must not.
  const lookup_case cases[] = {
      {"exported by a library", "malloc"},
      {"exported nowhere", "qmo_no_such_export_anywhere"},
      {"empty name", ""},
      {"null name", nullptr},
  };
  ASSERT_NE(dlsym(RTLD_DEFAULT, "malloc"), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(qmo::sys::find_host_export(c.name), nullptr);
  }
}
