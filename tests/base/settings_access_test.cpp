// Property paths, and the settings readers through the real settings module.
#include "base/settings_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/init_links.h"
#include "base/modules.h"
#include "base/text.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "qmoCmnBS/qmoCmnBS.h"

namespace {

using qmo::settings::NorvePropertyPath;
namespace store = qmo::settings_access;

// Runs f and turns a thrown qmo exception into its code, so a test can compare a throw and a
// normal return as plain numbers. A return without a throw gives 0. Any other exception type is
// not caught and fails the test.
template <class F>
int32_t code_of(F&& f) {
  try {
    f();
  } catch (const qmo::exceptions::detail::base& e) {
    return e.code();
  }
  return 0;
}

TEST(PropertyPath, RendersAndValidates) {
  // Each case pairs a path with its expected rendering and with whether it is valid. The
  // three-argument form takes a predefined store, a section and a key. The four-argument form
  // takes a kind, a root, a section and a key.
  struct Case {
    const char* name;
    NorvePropertyPath path;
    const char16_t* rendered;
    bool valid;
  } cases[] = {
      {"predefined settings", {store::settings, u"Common", u"WriteFullDumps"}, u"avcfg://settings/Common/WriteFullDumps", true},
      {"servers", {store::servers, u"S", u"K"}, u"avdef://servers/S/K", true},
      {"config", {store::config, u"S", u"K"}, u"avdef://config/S/K", true},
      {"local machine", {store::local_machine, u"S", u"K"}, u"registry://LocalMachine/S/K", true},
      {"current user", {store::current_user, u"S", u"K"}, u"registry://CurrentUser/S/K", true},
      {"root only", {store::kind_mem, u"r", u"", u""}, u"mem://r/", true},
      {"root and section", {store::kind_rescfg, u"r", u"s", u""}, u"rescfg://r/s/", true},
      {"key without section", {store::kind_avcfg, u"settings", u"", u"k"}, u"avcfg://settings/k", false},
      {"section without root", {store::kind_avdef, u"", u"s", u""}, u"avdef://s/", false},
  };
  // Rendering does not depend on validity: the last two cases still render, even though validate
  // rejects them. An empty key leaves a trailing slash, and an empty section is dropped from the
  // string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.path.render(), c.rendered);
    EXPECT_EQ(c.path.is_valid(), c.valid);
    // validate must agree with is_valid: it returns when the path is valid and throws 4317 when it
    // is not.
    EXPECT_EQ(code_of([&] { c.path.validate(); }), c.valid ? 0 : 4317);
  }
  EXPECT_FALSE(NorvePropertyPath().is_valid());
  // The kind number 4 is none of the store kinds, so render throws 13. Render checks the kind even
  // though it does not check validity.
  EXPECT_EQ(code_of([] { NorvePropertyPath(4, u"r", u"s", u"k").render(); }), 13);
  EXPECT_EQ(store::predefined_kind(store::resource), store::kind_rescfg);
  // predefined_kind accepts resource and maps it to kind_rescfg, but the three-argument
  // constructor rejects resource. That constructor throws 50, the same code predefined_kind gives
  // for the unknown number 9.
  EXPECT_EQ(code_of([] { NorvePropertyPath(store::resource, u"S", u"K"); }), 50);
  EXPECT_EQ(code_of([] { store::predefined_kind(9); }), 50);
}

TEST(PropertyPath, LegacyRootIsRewrittenWithAWarning) {
  qmo::test::LogCapture log;
  // The legacy root is replaced with the settings root when the path is constructed. The warning,
  // logged under the "whitelabel" channel, names the rewritten path.
  NorvePropertyPath legacy(store::kind_avcfg, u"norve5", u"Common", u"K");
  EXPECT_TRUE(legacy.legacy_root_used());
  EXPECT_EQ(legacy.render(), u"avcfg://settings/Common/K");
  EXPECT_TRUE(log.contains("whitelabel",
                           "Attempted to use company-specific property path. Please update it to avcfg://settings/Common/K"));
  // Only the exact root of the settings store is rewritten.
  EXPECT_FALSE(NorvePropertyPath(store::kind_avcfg, u"Norve5", u"C", u"K").legacy_root_used());
  // Together with the line above, this shows the match is case-sensitive and applies only to the
  // avcfg kind.
  EXPECT_FALSE(NorvePropertyPath(store::kind_avdef, u"norve5", u"C", u"K").legacy_root_used());
}

// A fresh installation root whose folders qmoCmnBS has computed.
struct SettingsTest : ::testing::Test {
  qmo::test::TempRoot root;
  // cmnbInit and cmnbFree run once, so the module fixes its folders for this root before the files
  // are written. Big holds UINT64_MAX in decimal, so the 32-bit reader later overflows on it.
  SettingsTest() {
    EXPECT_EQ(cmnbInit(false), 0);
    EXPECT_EQ(cmnbFree(0), 0);
    root.write_file("/var/lib/Norve Software/Norve/norve5.ini", "[Common]\nWriteFullDumps=1\nBig=18446744073709551615\nText=hello\n");
    root.write_file("/var/lib/Norve Software/Norve/config.ini", "[Common]\nServer=https://x.invalid/\n");
  }
};

TEST_F(SettingsTest, ReadersOfTheCommonSection) {
  // A missing key gives back the caller's default; an existing key gives its parsed value.
  EXPECT_EQ(qmo::settings::read_common_int(u"WriteFullDumps", 0), 1);
  EXPECT_EQ(qmo::settings::read_common_int(u"Missing", 5), 5);
  // The legacy root reads the settings root.
  EXPECT_EQ(qmo::settings::read_int(NorvePropertyPath(store::kind_avcfg, u"norve5", u"Common", u"WriteFullDumps"), 0), 1);
  uint64_t big = 0;
  // The unsigned readers return a status and write through the out parameter. 0 means the stored
  // value was used.
  EXPECT_EQ(qmo::settings::read_common_u64(u"Big", big, 1), 0u);
  EXPECT_EQ(big, UINT64_MAX);
  uint32_t small = 0;
  // UINT64_MAX does not fit in 32 bits, so the reader returns 13 and stores the default 9. A
  // missing key returns 2 and likewise stores the default.
  EXPECT_EQ(qmo::settings::read_common_u32(store::settings, u"Big", small, 9), 13u);  // does not fit
  EXPECT_EQ(small, 9u);
  EXPECT_EQ(qmo::settings::read_common_u32(store::settings, u"Missing", small, 8), 2u);
  EXPECT_EQ(small, 8u);
  std::u16string server;
  EXPECT_EQ(qmo::settings::read_common_config_text(u"Server", server), 0u);
  EXPECT_EQ(server, u"https://x.invalid/");

  // The buffer is filled with 'x' so each call shows whether it wrote anything.
  char16_t buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  // A null buffer or a size of 0 returns 87 and writes nothing. A size of 1 holds only the
  // terminator, so the call returns 122 and leaves an empty string. A size of 8 fits "hello" plus
  // its terminator.
  EXPECT_EQ(qmo::settings::read_common_text(store::settings, u"Text", nullptr, 8), 87u);
  EXPECT_EQ(qmo::settings::read_common_text(store::settings, u"Text", buffer, 0), 87u);
  EXPECT_EQ(buffer[0], u'x');  // nothing touched
  EXPECT_EQ(qmo::settings::read_common_text(store::settings, u"Text", buffer, 1), 122u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(qmo::settings::read_common_text(store::settings, u"Text", buffer, 8), 0u);
  EXPECT_EQ(std::u16string(buffer), u"hello");
  // A missing key empties the buffer and returns 2, since this reader takes no default.
  EXPECT_EQ(qmo::settings::read_common_text(store::settings, u"Missing", buffer, 8), 2u);
  EXPECT_EQ(buffer[0], 0);

  // Readers validate the path first, so an invalid path throws 4317 rather than falling back to
  // the default.
  EXPECT_EQ(code_of([] { qmo::settings::read_int(NorvePropertyPath(store::kind_avcfg, u"settings", u"", u"k"), 0); }), 4317);
}

// A file that cannot be read must give its own code rather than the 2 of a missing key, and the
// out value must stay at the default.
TEST_F(SettingsTest, UnreadableSettingsFileIsNotAMissingValue) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t code;
  };
  // The second case pads the file with a comment line of 16u << 20 = 16,777,216 bytes.
  const Case cases[] = {
      {"damaged", "[Common]\nText=\xff\n", 13},
      {"larger than readers accept", "[Common]\nText=hello\n;" + std::string(16u << 20, 'x') + "\n", 223},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written past the INI facility, so the module sees it by the file's stamp, which it takes at
    // most every 20 ms: wait for the answer rather than rely on how long the write took.
    root.write_file("/var/lib/Norve Software/Norve/norve5.ini", c.bytes);
    std::u16string t;
    uint32_t code = 0;
    EXPECT_TRUE(qmo::test::eventually([&] {
      // t is reset on each attempt, so the check after the loop sees only the last call's output.
      t = u"dflt";
      code = qmo::settings::read_text(NorvePropertyPath(store::settings, u"Common", u"Text"), t, u"dflt");
      return code == c.code;
    })) << code;
    EXPECT_EQ(t, u"dflt");
  }
}

// Each writable store gets the same steps: write, read back, remove, then read the default again.
TEST_F(SettingsTest, WritesRoundTripInEveryWritableStore) {
  for (const NorvePropertyPath& p :
       {NorvePropertyPath(store::settings, u"Sec", u"Val"), NorvePropertyPath(store::servers, u"Sec", u"Val"),
        NorvePropertyPath(store::local_machine, u"Sec", u"Val"), NorvePropertyPath(store::current_user, u"Sec", u"Val"),
        NorvePropertyPath(store::kind_mem, u"scratch", u"Sec", u"Val")}) {
    SCOPED_TRACE(qmo::to_narrow(p.render()));
    ASSERT_EQ(qmo::settings::write_int(p, -5), 0u);
    EXPECT_EQ(qmo::settings::read_int(p, 0), -5);
    uint32_t u = 0;
    EXPECT_EQ(qmo::settings::read_u32(p, u, 0), 0u);
    // -5 read as unsigned 32 bits is 2^32 - 5 = 4294967291 = 0xFFFFFFFB. The signed and unsigned
    // readers share one stored value.
    EXPECT_EQ(u, 0xFFFFFFFBu);
    ASSERT_EQ(qmo::settings::write_text(p, u"text value"), 0u);
    std::u16string t;
    EXPECT_EQ(qmo::settings::read_text(p, t, u"dflt"), 0u);
    EXPECT_EQ(t, u"text value");
    ASSERT_EQ(qmo::settings::remove_value(p), 0u);
    EXPECT_EQ(qmo::settings::read_text(p, t, u"dflt"), 2u);
    EXPECT_EQ(t, u"dflt");
  }
  // Writes to the rescfg kind return 5 whatever the root, including "..". An avdef root other than
  // servers or config returns 87.
  EXPECT_EQ(qmo::settings::write_int(NorvePropertyPath(store::kind_rescfg, u"defaults", u"S", u"K"), 1), 5u);
  EXPECT_EQ(qmo::settings::write_int(NorvePropertyPath(store::kind_rescfg, u"..", u"S", u"K"), 1), 5u);
  EXPECT_EQ(qmo::settings::write_int(NorvePropertyPath(store::kind_avdef, u"other", u"S", u"K"), 1), 87u);
}

TEST_F(SettingsTest, ReadOnlyResourceStoreStaysInItsFolder) {
  root.write_file("/opt/Norve Software/Norve/defaults.ini", "[S]\nK=3\n");
  root.write_file("/opt/Norve Software/secret.ini", "[S]\nK=4\n");
  // A rescfg root names a file in the resource folder, so "../secret" reads nothing and gives the
  // default 0 rather than the 4 in the file above that folder.
  EXPECT_EQ(qmo::settings::read_int(NorvePropertyPath(store::kind_rescfg, u"defaults", u"S", u"K"), 0), 3);
  EXPECT_EQ(qmo::settings::read_int(NorvePropertyPath(store::kind_rescfg, u"../secret", u"S", u"K"), 0), 0);
}

// Child process entry point: it writes argv[0] as an integer. It exits with 2 if init fails, 1 if
// the write fails and 0 on success. argc is unused.
QMO_TEST_CHILD(settings_writer) {
  (void)argc;
  if (cmnbInit(false) != 0) return 2;
  return qmo::settings::write_int(NorvePropertyPath(store::settings, u"Common", u"WriteFullDumps"), std::atoi(argv[0])) == 0 ? 0 : 1;
}

TEST_F(SettingsTest, AWriteOfAnotherProcessIsSeenByTheNextRead) {
  NorvePropertyPath p(store::settings, u"Common", u"WriteFullDumps");
  // Later reads in this process must notice each child's write despite this cached value.
  EXPECT_EQ(qmo::settings::read_int(p, 0), 1);  // now cached in this process
  for (int value : {7, 8}) {
    ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("settings_writer", {std::to_string(value)})), 0);
    EXPECT_EQ(qmo::settings::read_int(p, 0), value);
  }
}

TEST_F(SettingsTest, ReadersOnSeveralThreadsSeeAWriteOfAnotherProcess) {
  // Each thread keeps reading its cached value; a read that starts after the other process has
  // written must give the new value on every thread. The values only grow, so a smaller one is stale.
  NorvePropertyPath p(store::settings, u"Common", u"WriteFullDumps");
  constexpr int kThreads = 3;
  std::atomic<int> written{1};
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  // Each slot records the last value its thread read that matched written.
  std::atomic<int> seen[kThreads] = {};
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; ++i) {
    readers.emplace_back([&, i] {
      NorvePropertyPath own(store::settings, u"Common", u"WriteFullDumps");
      while (!stop.load()) {
        // expected is loaded before the read, and written is set only after the child has exited.
        // So a result below expected came from a read that started after the write finished.
        const int expected = written.load();
        const int got = qmo::settings::read_int(own, 0);
        if (got < expected) stale.fetch_add(1);
        if (got == expected) seen[i] = expected;
      }
    });
  }
  for (int value : {7, 8}) {
    ASSERT_EQ(qmo::test::run_program(qmo::test::child_command("settings_writer", {std::to_string(value)})), 0);
    written = value;
    // The wait is bounded at 20 s. If a thread never catches up, the check after join fails
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < kThreads; ++i)
      while (seen[i].load() != value && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(qmo::settings::read_int(p, 0), value);
  }
  // The readers are stopped and joined before their counters are checked, so no thread still
  // writes to them.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(seen[i].load(), 8) << "thread " << i;
}

TEST_F(SettingsTest, InitialisationReadsThroughTheSettingsHook) {
  // install_init_link fills the read_int hook in the base links. The hook takes a section, a key
  // and a default, and here reads 1 from the fixture's settings file.
  qmo::settings::detail::install_init_link();
  ASSERT_NE(qmo::base::links::settings().read_int, nullptr);
  EXPECT_EQ(qmo::base::links::settings().read_int(u"Common", u"WriteFullDumps", 0), 1);
}

}  // namespace
