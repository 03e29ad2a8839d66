#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/exceptions.h"
#include "base/init_links.h"
#include "base/process_state.h"
#include "base/text.h"
#include "build_config.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "pelbase/lifecycle.h"
#include "sys/registry/registry_store.h"

namespace fs = std::filesystem;
namespace links = qmo::base::links;

namespace {

struct Calls {
  int installs = 0, uninstalls = 0, reinits = 0, releases = 0;
  bool host_installed = false, install_args_ok = false;
  int32_t reinit_result = 0;
  std::u16string dump_folder;
};

// A machine root with the default program and data folders of the product, and recording stand-ins
// for the subsystems that initialisation reaches.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program_folder());
    fs::create_directories(data_folder());
    calls = {};
    saved_crash_ = links::crash_guard();
    saved_language_ = links::language();
    links::crash_guard() = {};
    // Reports a guard present when the host set one up or when there have been more installs than
    // uninstalls.
    links::crash_guard().is_installed = [] { return calls.host_installed || calls.installs > calls.uninstalls; };
    links::crash_guard().install = [](const std::u16string& folder, uint32_t a, uint32_t b, bool) {
      ++calls.installs;
      calls.dump_folder = folder;
      calls.install_args_ok = a == 1007 && b == 3;
    };
    links::crash_guard().uninstall = [] { ++calls.uninstalls; };
    links::language() = {};
    links::language().reinit = [](uint32_t) { ++calls.reinits; return calls.reinit_result; };
    links::language().release = [] { ++calls.releases; return 0; };
  }
  void TearDown() override {
    while (qmo::base::init_count() > 0) basFreeLibraryExt(nullptr);
    links::crash_guard() = saved_crash_;
    links::language() = saved_language_;
  }

  std::string program_folder() const { return root_.path("/opt/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER); }
  std::string data_folder() const { return root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER); }

  static inline Calls calls;

  qmo::test::TempRoot root_;
  links::crash_guard_ops saved_crash_;
  links::language_ops saved_language_;
};

// Only the first initialisation calls reinit and install, and only the free that brings the count
// back to 0 calls release and uninstall.
TEST_F(LifecycleTest, NestedInitialisationsOnlyCountAndTheLastFreeReleases) {
  ASSERT_EQ(basInitLibraryExt(0), 0);
  ASSERT_EQ(basInitLibraryExt(0), 0);
  EXPECT_EQ(qmo::base::init_count(), 2);
  EXPECT_EQ(calls.reinits, 1);
  EXPECT_EQ(calls.installs, 1);
  EXPECT_TRUE(calls.install_args_ok);

  EXPECT_EQ(basFreeLibraryExt(nullptr), 0);
  EXPECT_EQ(qmo::base::init_count(), 1);
  EXPECT_EQ(calls.releases, 0);
  EXPECT_EQ(calls.uninstalls, 0);

  EXPECT_EQ(basFreeLibrary(), 0);
  EXPECT_EQ(qmo::base::init_count(), 0);
  EXPECT_EQ(calls.releases, 1);
  EXPECT_EQ(calls.uninstalls, 1);
}

TEST_F(LifecycleTest, DumpFolderIsTheLogFolder) {
  ASSERT_EQ(basInitLibrary(true), 0);
  // The dump folder is the data folder plus "/log", passed as UTF-16.
  EXPECT_EQ(calls.dump_folder, qmo::to_wide(data_folder() + "/log"));
}

// Flags 0 install the guard, while flags 2, or a guard the host already set up, install none. The
// case names say basInitLibrary(true) and (false) stand for flags 0 and 2.
TEST_F(LifecycleTest, CrashHandlerFlags) {
  struct Case {
    const char* name;
    bool host_installed;
    bool use_plain_init;
    uint32_t flags;
    int expected_installs;
  };
  const Case cases[] = {
      {"basInitLibrary(true) is flags 0", false, true, 0, 1},
      {"basInitLibrary(false) is flags 2", false, true, 2, 0},
      {"flags 2", false, false, 2, 0},
      {"installed by the host", true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = {};
    calls.host_installed = c.host_installed;
    const int32_t rc = c.use_plain_init ? basInitLibrary(c.flags == 0) : basInitLibraryExt(c.flags);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(calls.installs, c.expected_installs);
    ASSERT_EQ(basFreeLibraryExt(nullptr), 0);
    EXPECT_EQ(calls.uninstalls, c.expected_installs) << "only a handler this library installed is removed";
  }
}

// Besides returning -1 and logging the path, the failed attempt must leave the count at 0. After
// the folder exists again, the next call runs as a first initialisation.
TEST_F(LifecycleTest, MissingDataFolderFailsWithMinusOneAndLeavesNothingInitialised) {
  fs::remove_all(data_folder());
  qmo::test::LogCapture log;
  EXPECT_EQ(basInitLibraryExt(0), -1);
  EXPECT_EQ(qmo::base::init_count(), 0);
  EXPECT_TRUE(log.contains("base_init", "root data path '" + data_folder() + "' is invalid"));
  EXPECT_EQ(calls.installs, calls.uninstalls) << "the failed attempt released what it set up";

  fs::create_directories(data_folder());
  EXPECT_EQ(basInitLibraryExt(0), 0);
  EXPECT_EQ(calls.reinits, 1) << "the next initialisation is a first one again";
}

TEST_F(LifecycleTest, MissingProgramFolderFailsWithMinusOne) {
  fs::remove_all(program_folder());
  qmo::test::LogCapture log;
  // A machine without the installation is no broken state: nothing that a crash guard reports.
  static std::atomic<int> fatals{0};
  fatals = 0;
  // Counts fatals while initialisation runs, so the test can check that the missing program folder
  // raises none.
  qmo::exceptions::detail::set_fatal_hook([](const qmo::exceptions::fatal&) noexcept { fatals.fetch_add(1); });
  EXPECT_EQ(basInitLibraryExt(0), -1);
  qmo::exceptions::detail::set_fatal_hook(nullptr);
  EXPECT_EQ(fatals.load(), 0);
  EXPECT_EQ(qmo::base::init_count(), 0);
  EXPECT_TRUE(log.contains("base_init", "root program path"));
}

// The language reinit result is passed back as the return code, and the failed attempt calls
// release once and leaves the count at 0.
TEST_F(LifecycleTest, LanguageFailureIsReturnedAndUndone) {
  calls.reinit_result = 1814;
  EXPECT_EQ(basInitLibraryExt(0), 1814);
  EXPECT_EQ(qmo::base::init_count(), 0);
  EXPECT_EQ(calls.releases, 1);
}

// A fresh process (the test binary run again) starts with an empty computer name.
QMO_TEST_CHILD(init_and_print_computer_name) {
  // Expects one argument: the flags in decimal.
  if (argc != 1) return 3;
  if (basInitLibraryExt(static_cast<uint32_t>(std::stoul(argv[0]))) != 0) return 1;
  printf("[%s]", qmo::to_narrow(basGetComputerName()).c_str());
  return basFreeLibraryExt(nullptr) == 0 ? 0 : 2;
}

// With flag 8 the child prints empty brackets. With 0 it prints a name of 1 to 19 characters.
TEST_F(LifecycleTest, ComputerNameIsReadUnlessFlag8) {
  std::string out;
  ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("init_and_print_computer_name", {"8"}), &out), 0);
  EXPECT_EQ(out, "[]");
  ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("init_and_print_computer_name", {"0"}), &out), 0);
  EXPECT_GT(out.size(), 2u);
  EXPECT_LE(out.size(), 2u + 19u) << "at most 19 characters and the terminator: " << out;
}

// The service installs and writes as root; the user's programs load the library too and may write
// neither the machine's settings database nor its log folder.
TEST_F(LifecycleTest, UserWhoMayNotWriteTheInstallationInitialises) {
  // Runs as root because the child must switch to another user. The root is set to 0755 so that
  // user can read it, and the value is written while the library is initialised as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(basInitLibraryExt(0), 0);
  ASSERT_EQ(qmo::sys::reg::write_value(qmo::sys::reg::hive::local_machine, u"SOFTWARE\\Written", u"v",
                                       qmo::sys::reg::value::dword(5)),
            0u);
  ASSERT_EQ(basFreeLibraryExt(nullptr), 0);
  qmo::sys::reg::close_all();  // as when the service has ended

  EXPECT_EQ(qmo::test::run_in_child([] {
              // Drops to uid and gid 65534. Each exit code points to the step that failed: 90 for
              // the switch, 1 to 4 for init, read, compare and free.
              if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
              if (basInitLibraryExt(0) != 0) return 1;
              qmo::sys::reg::value v;
              if (qmo::sys::reg::read_value(qmo::sys::reg::hive::local_machine, u"SOFTWARE\\Written", u"v", v) != 0)
                return 2;
              if (v != qmo::sys::reg::value::dword(5)) return 3;
              return basFreeLibraryExt(nullptr) == 0 ? 0 : 4;
            }),
            0);
}

TEST_F(LifecycleTest, ExtraFreesOnlyCountDown) {
  // A free without an initialisation only takes the count to -1. It releases nothing, and the next
  // init merely brings it back to 0 without a reinit.
  EXPECT_EQ(basFreeLibraryExt(nullptr), 0);
  EXPECT_EQ(qmo::base::init_count(), -1);
  EXPECT_EQ(calls.releases, 0);
  EXPECT_EQ(basInitLibraryExt(0), 0);
  EXPECT_EQ(calls.reinits, 0) << "the count was not 0, so this is not a first initialisation";
  EXPECT_EQ(basFreeLibraryExt(nullptr), 0);
  // Back at -1: restore the count for the next tests.
  EXPECT_EQ(basInitLibraryExt(0), 0);
  EXPECT_EQ(qmo::base::init_count(), 0);
}

}  // namespace
