/*
 * Exercises the engine loader's C interface: loader handles that load modules and close as a
 * whole, boot-time scan scheduling kept in the registry store, and engine facts read from the
 * engine's state file. Each scheduling and engine test opens a qmo::test::TempRoot first, so it
 * starts with no registry database and no state file. The helper structs create a handle in their
 * constructor and close it in their destructor. This lets a test open a second handle in an inner
 * scope and check that state is shared through the store rather than held by the handle. Results
 * are compared as the plain numbers the interface returns.
 */
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "common/test_support.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;
using namespace std::string_literals;

namespace {

// Local-machine key that holds the boot-scan values: Parameters as binary and Scheduled as a
// dword. Unscheduling removes the whole key.
const std::u16string kBootScanKey = qmo::sys::utf8_to_utf16(PELBASE_PRODUCT_REGKEY "\\BootScan");
// Engine state file in INI form. Tests write it through TempRoot, and the engine calls read it
// again on every call without the handle being reopened.
const std::string kStateFile = "/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/engine/engine.ini";

// A loader handle with the scheduling module, closed at the end of the scope.
struct scheduler {
  void* handle = nullptr;
  scheduler() {
    // Loading the scheduling module is what makes BtsSchedule usable. A handle with only the
    // archive module gets 21, as ModulesAndLifetime shows.
    EXPECT_EQ(avldrCreateHandle(&handle), 0);
    EXPECT_EQ(avldrLoadModule(handle, AVLDR_MODULE_SCHEDULING), 0);
  }
  // avldrCloseModule closes the whole handle, not one module; later calls on it return 6.
  ~scheduler() { EXPECT_EQ(avldrCloseModule(handle), 0); }
  // Empty params go out as a null pointer with size 0, which the loader accepts. A null pointer
  // with a non-zero size is refused with 87.
  int32_t run(uint32_t op, const std::vector<uint8_t>& params, uint32_t* scheduled) {
    return BtsSchedule(handle, op, params.empty() ? nullptr : params.data(), static_cast<uint32_t>(params.size()),
                       scheduled);
  }
};

// Reads Parameters back raw. When the value is missing it returns a fixed two-byte vector that
// differs from every block these tests store, so an absent value fails the comparison instead of
// passing as an empty one.
std::vector<uint8_t> stored_parameters() {
  reg::value v;
  if (reg::read_value(reg::hive::local_machine, kBootScanKey, u"Parameters", v) != 0) return {0xDE, 0xAD};
  // A schedule must store its block as binary; any other type is reported, but its bytes are still
  // returned.
  EXPECT_EQ(v.type, reg::REG_BINARY);
  return v.data;
}

// An engine handle on the current machine root, closed at the end of the scope.
struct engine {
  void* handle = nullptr;
  engine() { EXPECT_EQ(avldrOpenEngine(&handle), 0); }
  ~engine() { EXPECT_EQ(avldrCloseEngine(handle), 0); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loader handles

TEST(EngLdrHandle, ModulesAndLifetime) {
  void* h = nullptr;
  // A null out pointer is refused with 87 before any handle is made.
  EXPECT_EQ(avldrCreateHandle(nullptr), 87);
  ASSERT_EQ(avldrCreateHandle(&h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(avldrLoadModule(h, AVLDR_MODULE_ARCHIVES), 0);
  // Loading a module that is already loaded succeeds again instead of failing.
  EXPECT_EQ(avldrLoadModule(h, AVLDR_MODULE_ARCHIVES), 0);
  // Ids outside the known modules, from zero up to the all-ones value, each return 2 and load
  // nothing.
  for (uint32_t module : {0u, 31u, 34u, 96u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(module);
    EXPECT_EQ(avldrLoadModule(h, module), 2);
  }
  // Seeded with 7 so that the check below proves a refused call leaves the out value untouched.
  uint32_t scheduled = 7;
  // Only the archive facility is loaded: scheduling is not ready.
  EXPECT_EQ(BtsSchedule(h, BTS_OPERATION_QUERY, nullptr, 0, &scheduled), 21);
  EXPECT_EQ(scheduled, 7u);
  EXPECT_EQ(avldrCloseModule(h), 0);

  // A closed handle is refused everywhere, not used.
  EXPECT_EQ(avldrCloseModule(h), 6);
  EXPECT_EQ(avldrLoadModule(h, AVLDR_MODULE_SCHEDULING), 6);
  EXPECT_EQ(BtsSchedule(h, BTS_OPERATION_QUERY, nullptr, 0, &scheduled), 6);
  EXPECT_EQ(avldrCloseModule(nullptr), 6);
  // An address the loader never handed out is refused with 6 as well.
  int not_a_handle = 0;
  EXPECT_EQ(avldrLoadModule(&not_a_handle, AVLDR_MODULE_SCHEDULING), 6);
}

TEST(EngLdrHandle, ThreadsCreateAndCloseHandlesSafely) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 200;
  std::vector<std::vector<void*>> made(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector in made, so no lock is needed. Only handles whose
    // create and load both succeeded are kept, so any failure shows up as a short vector.
    threads.emplace_back([&made, t] {
      for (size_t i = 0; i < kPerThread; ++i) {
        void* h = nullptr;
        if (avldrCreateHandle(&h) == 0 && avldrLoadModule(h, AVLDR_MODULE_ARCHIVES) == 0) made[t].push_back(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  // A set drops duplicates, so its size reaches 800 (4 × 200) only when all the handles, alive at
  // the same time, are distinct.
  std::set<void*> live;
  for (const auto& handles : made) {
    EXPECT_EQ(handles.size(), kPerThread);
    live.insert(handles.begin(), handles.end());
  }
  // No two live handles are alike.
  EXPECT_EQ(live.size(), kThreads * kPerThread);

  // Two threads close every handle at once: each handle is closed exactly once, the other call refused.
  const std::vector<void*> all(live.begin(), live.end());
  // The counters are atomic because both threads count at once. A close returning neither 0 nor 6
  // lands in neither counter, and one of the two equalities below would then fail.
  std::atomic<size_t> closed{0}, refused{0};
  threads.clear();
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (void* h : all) {
        int32_t rc = avldrCloseModule(h);
        if (rc == 0) ++closed;
        if (rc == 6) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(closed.load(), all.size());
  EXPECT_EQ(refused.load(), all.size());
}

// ---------------------------------------------------------------------------------------------
// Boot-time scan scheduling

TEST(EngLdrBootScan, ScheduleQueryUnscheduleThroughTheStore) {
  // Fresh root: no registry database exists yet, which the first query and unschedule rely on.
  qmo::test::TempRoot root;
  scheduler s;
  // Starts at 7 to show that the query overwrites the out value even when it returns 2.
  uint32_t scheduled = 7;
  // Nothing scheduled: the query's result says so by itself.
  EXPECT_EQ(s.run(BTS_OPERATION_QUERY, {}, &scheduled), 2);
  EXPECT_EQ(scheduled, 0u);
  // Unscheduling nothing succeeds and creates no store.
  EXPECT_EQ(s.run(BTS_OPERATION_UNSCHEDULE, {}, nullptr), 0);
  EXPECT_FALSE(fs::exists(reg::database_path(reg::hive::local_machine)));

  // The zero in the middle and the 255 check that the block is kept by its length and byte for
  // byte.
  const std::vector<uint8_t> params = {1, 2, 0, 255, 42};
  EXPECT_EQ(s.run(BTS_OPERATION_SCHEDULE, params, &scheduled), 0);
  EXPECT_EQ(scheduled, 1u);
  EXPECT_EQ(stored_parameters(), params);
  reg::value flag;
  // Scheduling also writes Scheduled, a dword of 1, beside the parameters.
  ASSERT_EQ(reg::read_value(reg::hive::local_machine, kBootScanKey, u"Scheduled", flag), 0u);
  EXPECT_EQ(flag.type, reg::REG_DWORD);
  EXPECT_EQ(flag.dword_value(), 1u);

  // Another handle sees the schedule; a new one replaces the parameters.
  {
    // A second handle with its own module load; what it queries and replaces lives only in the
    // store.
    scheduler other;
    scheduled = 0;
    EXPECT_EQ(other.run(BTS_OPERATION_QUERY, {}, &scheduled), 0);
    EXPECT_EQ(scheduled, 1u);
    // A null out pointer is allowed when scheduling, unlike in a query.
    EXPECT_EQ(other.run(BTS_OPERATION_SCHEDULE, {9}, nullptr), 0);
  }
  EXPECT_EQ(stored_parameters(), std::vector<uint8_t>{9});

  EXPECT_EQ(s.run(BTS_OPERATION_UNSCHEDULE, {}, &scheduled), 0);
  EXPECT_EQ(scheduled, 0u);
  // Unscheduling deletes the BootScan key itself; key_exists returns 2 for the missing key.
  EXPECT_EQ(reg::key_exists(reg::hive::local_machine, kBootScanKey), 2u);
  EXPECT_EQ(s.run(BTS_OPERATION_QUERY, {}, &scheduled), 2);
  // A second unschedule on the already deleted key still succeeds.
  EXPECT_EQ(s.run(BTS_OPERATION_UNSCHEDULE, {}, nullptr), 0);

  // An empty parameter block is a valid schedule.
  EXPECT_EQ(s.run(BTS_OPERATION_SCHEDULE, {}, nullptr), 0);
  EXPECT_EQ(stored_parameters(), std::vector<uint8_t>{});
  // The query reports 0 even though the stored block is empty, so an empty block is not mistaken
  // for no schedule.
  EXPECT_EQ(s.run(BTS_OPERATION_QUERY, {}, &scheduled), 0);
}

TEST(EngLdrBootScan, BadRequestsChangeNothing) {
  qmo::test::TempRoot root;
  scheduler s;
  const std::vector<uint8_t> params = {5, 6, 7};
  // A known schedule is stored first so that each refused call can be checked to leave it in
  // place.
  ASSERT_EQ(s.run(BTS_OPERATION_SCHEDULE, params, nullptr), 0);
  // One byte over the limit, filled with 1s.
  std::vector<uint8_t> huge(BTS_MAX_PARAMETERS_SIZE + 1, 1);
  uint32_t scheduled = 0;
  struct case_t {
    const char* label;
    uint32_t op;
    const void* params;
    uint32_t size;
    uint32_t* scheduled;
  };
  // Each case breaks one rule and must return 87 without touching the store. The unknown operation
  // gets a valid out pointer, so only the operation is wrong.
  const case_t cases[] = {
      {"unknown operation", 3, nullptr, 0, &scheduled},
      {"null parameters with a size", BTS_OPERATION_SCHEDULE, nullptr, 5, nullptr},
      {"parameters too large", BTS_OPERATION_SCHEDULE, huge.data(), static_cast<uint32_t>(huge.size()), nullptr},
      {"query without an out", BTS_OPERATION_QUERY, nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(BtsSchedule(s.handle, c.op, c.params, c.size, c.scheduled), 87);
    EXPECT_EQ(stored_parameters(), params);
  }
  // The largest allowed block is stored whole.
  huge.pop_back();
  // After pop_back the block is exactly BTS_MAX_PARAMETERS_SIZE bytes. One changed byte makes the
  // equality check test the content, not just the length and the fill.
  huge[12345] = 77;
  ASSERT_EQ(BtsSchedule(s.handle, BTS_OPERATION_SCHEDULE, huge.data(), static_cast<uint32_t>(huge.size()), nullptr), 0);
  EXPECT_EQ(stored_parameters(), huge);
}

// ---------------------------------------------------------------------------------------------
// Engine facts

TEST(EngLdrEngine, ReadsVersionAndPulsesFromTheStateFile) {
  qmo::test::TempRoot root;
  // A comment line, two sections, and OtherHits at 4294967295, the largest uint32, which must be
  // read, not rejected.
  root.write_file(kStateFile,
                  "; engine state\n"
                  "[Engine]\n"
                  "DefinitionsVersion=2419\n"
                  "[Pulses]\n"
                  "ScanPulses=11\nUpdatePulses=22\nFileHits=3\nMailHits=4\nWebHits=5\nOtherHits=4294967295\n");
  engine e;
  uint32_t version = 0;
  EXPECT_EQ(avldrGetEngineInformation(e.handle, &version), 0);
  EXPECT_EQ(version, 2419u);
  avscanPulsesInfo info{};
  EXPECT_EQ(avscanGetPulsesInfo(e.handle, &info), 0);
  EXPECT_EQ(info.scan_pulses, 11u);
  EXPECT_EQ(info.update_pulses, 22u);
  EXPECT_EQ(info.file_hits, 3u);
  EXPECT_EQ(info.mail_hits, 4u);
  EXPECT_EQ(info.web_hits, 5u);
  EXPECT_EQ(info.other_hits, 4294967295u);

  // Read afresh: an updated engine is seen at once.
  root.write_file(kStateFile, "[Engine]\nDefinitionsVersion=2420\n");
  // Same handle, rewritten file: the new version is read. With no Pulses section every counter
  // drops to 0, while the call still returns 0 because the file exists.
  EXPECT_EQ(avldrGetEngineInformation(e.handle, &version), 0);
  EXPECT_EQ(version, 2420u);
  EXPECT_EQ(avscanGetPulsesInfo(e.handle, &info), 0);
  EXPECT_EQ(info.scan_pulses, 0u);
}

TEST(EngLdrEngine, MissingStateFileGivesZeroAndNotFound) {
  qmo::test::TempRoot root;
  engine e;
  // Both outs are pre-filled (99, then all 0xFF bytes) to show that a missing file zeroes them as
  // well as returning 2.
  uint32_t version = 99;
  EXPECT_EQ(avldrGetEngineInformation(e.handle, &version), 2);
  EXPECT_EQ(version, 0u);
  avscanPulsesInfo info;
  std::memset(&info, 0xFF, sizeof info);
  EXPECT_EQ(avscanGetPulsesInfo(e.handle, &info), 2);
  EXPECT_EQ(info.scan_pulses + info.update_pulses + info.file_hits + info.mail_hits + info.web_hits +
                info.other_hits,
            0u);
  // A folder where the file should be is not a state file.
  fs::create_directories(root.path(kStateFile));
  // Only a non-zero result is required for a directory in the file's place; the version is still
  // cleared.
  EXPECT_NE(avldrGetEngineInformation(e.handle, &version), 0);
  EXPECT_EQ(version, 0u);
}

TEST(EngLdrEngine, DamagedStateFilesYieldOnlyTheirUsableValues) {
  struct case_t {
    const char* label;
    std::string text;
    uint32_t version;
    uint32_t scan_pulses;
  };
  // 200000 characters, to build lines longer than the reader accepts.
  const std::string long_line(200000, 'x');
  // A value must be plain decimal digits, optionally surrounded by blanks, that fit in 32 bits; a
  // bad value is skipped, not cut or wrapped. Section and key names ignore case and blanks, a BOM
  // and CRLF are tolerated, and keys count only inside their own section. The NUL case uses an s
  // literal so that the string keeps the bytes after the NUL; as a const char* it would end there.
  const case_t cases[] = {
      {"not numbers", "[Engine]\nDefinitionsVersion=abc\n[Pulses]\nScanPulses=12x\n", 0, 0},
      {"signs and prefixes", "[Engine]\nDefinitionsVersion=-5\n[Pulses]\nScanPulses=0x10\n", 0, 0},
      {"beyond 32 bits", "[Engine]\nDefinitionsVersion=4294967296\n[Pulses]\nScanPulses=99999999999999999999\n", 0, 0},
      {"empty values", "[Engine]\nDefinitionsVersion=\n[Pulses]\nScanPulses=  \n", 0, 0},
      {"first usable value counts", "[Engine]\nDefinitionsVersion=bad\nDefinitionsVersion=7\nDefinitionsVersion=8\n", 7, 0},
      {"keys outside their section", "DefinitionsVersion=5\n[Other]\nDefinitionsVersion=6\n[Pulses]\nDefinitionsVersion=9\n", 0, 0},
      {"unclosed section header", "[Engine\nDefinitionsVersion=5\n", 0, 0},
      {"overlong line skipped, the rest read",
       "[Engine]\n" + long_line + "\nDefinitionsVersion=31\n[Pulses]\nScanPulses=" + long_line + "\nScanPulses=4\n", 31, 4},
      {"overlong value is not truncated into a number", "[Engine]\nDefinitionsVersion=1" + std::string(5000, '0') + "\n", 0, 0},
      {"no line break at the end", "[Engine]\nDefinitionsVersion=12", 12, 0},
      {"CRLF, BOM, blanks and case",
       "\xEF\xBB\xBF [ engine ] \r\n  definitionsversion = 77 \r\n[PULSES]\r\nscanpulses=3\r\n", 77, 3},
      {"NUL bytes and binary junk", "[Engine]\nDefinitionsVersion=1\0002\n\xFF\xFE[Pulses]\n"s, 0, 0},
      {"no key", "[Engine]\n=5\n", 0, 0},
      {"empty file", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own root, file and engine handle. Because the file exists, both calls
    // return 0 however bad its content is, and only version and scan_pulses are compared.
    qmo::test::TempRoot root;
    root.write_file(kStateFile, c.text);
    engine e;
    uint32_t version = 99;
    EXPECT_EQ(avldrGetEngineInformation(e.handle, &version), 0);
    EXPECT_EQ(version, c.version);
    avscanPulsesInfo info{};
    EXPECT_EQ(avscanGetPulsesInfo(e.handle, &info), 0);
    EXPECT_EQ(info.scan_pulses, c.scan_pulses);
  }
}

TEST(EngLdrEngine, HandlesAndArgumentsAreChecked) {
  qmo::test::TempRoot root;
  void* h = nullptr;
  EXPECT_EQ(avldrOpenEngine(nullptr), 87);
  ASSERT_EQ(avldrOpenEngine(&h), 0);
  // A null out pointer is 87 even with a valid handle.
  EXPECT_EQ(avldrGetEngineInformation(h, nullptr), 87);
  EXPECT_EQ(avscanGetPulsesInfo(h, nullptr), 87);
  EXPECT_EQ(avldrCloseEngine(h), 0);
  uint32_t version = 5;
  avscanPulsesInfo info{};
  // After the close the call is refused with 6, yet it still zeroes version.
  EXPECT_EQ(avldrGetEngineInformation(h, &version), 6);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(avscanGetPulsesInfo(h, &info), 6);
  EXPECT_EQ(avldrCloseEngine(h), 6);
  EXPECT_EQ(avldrGetEngineInformation(nullptr, &version), 6);
  // A loader handle is not an engine handle.
  void* loader = nullptr;
  ASSERT_EQ(avldrCreateHandle(&loader), 0);
  // Handle kinds are kept apart: an open loader handle is refused by the engine calls and still
  // closes normally afterwards.
  EXPECT_EQ(avldrGetEngineInformation(loader, &version), 6);
  EXPECT_EQ(avldrCloseModule(loader), 0);
}
