// The INI facility: profile-function semantics on real files, and writers in several processes.
#include "sys/files/ini_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "common/test_support.h"

namespace {

namespace fs = std::filesystem;
using qmo::test::read_file;

// Each test gets its own temporary root, and write() replaces the file's bytes exactly, in binary
// mode so line ends and byte-order marks stay as given.
struct IniFileTest : ::testing::Test {
  qmo::test::TempRoot root;
  std::string file = root.path() + "/test.ini";
  void write(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
};

// Builds a UTF-16LE file image: the FF FE byte-order mark, then each code unit low byte first, so
// u'é' (0x00E9) becomes E9 00.
std::string utf16le(std::u16string_view text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// Each case adds a key to an existing section and expects only that one line inserted after the
// section's last entry, before any blank line, in the file's own encoding and line-end style.
TEST_F(IniFileTest, RewriteKeepsEncodingLineEndsAndComments) {
  struct Case {
    const char* name;
    std::string original;
    std::string expected;
  } cases[] = {
      {"utf8 lf", "; head\n[Main]\nA=1\n\n; next\n[Other]\nB=2\n",
       "; head\n[Main]\nA=1\nNew=\xC3\xA9t\xC3\xA9\n\n; next\n[Other]\nB=2\n"},
      {"utf8 bom crlf", "\xEF\xBB\xBF; head\r\n[Main]\r\nA=1\r\n",
       "\xEF\xBB\xBF; head\r\n[Main]\r\nA=1\r\nNew=\xC3\xA9t\xC3\xA9\r\n"},
      {"utf16le bom crlf", utf16le(u"; head\r\n[Main]\r\nA=1\r\n"), utf16le(u"; head\r\n[Main]\r\nA=1\r\nNew=\u00e9t\u00e9\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.original);
    // Section and key names match without regard to case, so lowercase "main" finds [Main], while
    // the new line keeps the caller's spelling "New".
    ASSERT_EQ(qmo::sys::ini::write_string(file, u"main", u"New", u"\u00e9t\u00e9"), 0u);
    EXPECT_EQ(read_file(file), c.expected);
    EXPECT_EQ(qmo::sys::ini::read_string(file, u"MAIN", u"new", u"-"), u"\u00e9t\u00e9");
    EXPECT_EQ(qmo::sys::ini::read_int(file, u"Main", u"a", -1), 1);
  }
}

// One file covers the lookup rules: entries before any section are unreachable, names and values
// are trimmed, surrounding quotes are stripped, and a line without '=' defines no key.
TEST_F(IniFileTest, ProfileSemantics) {
  write("top=ignored\n[ S ]\n  Key =  \"quoted value\"  \n=empty name\nKey=second\nnoequals\n[Num]\nhex=0x1F\nneg=-12\ntext=12abc\nnone=abc\n");
  EXPECT_EQ(qmo::sys::ini::read_string(file, u"s", u"KEY", u""), u"quoted value");  // first duplicate wins
  // A line starting with '=' defines a key whose name is empty.
  EXPECT_EQ(qmo::sys::ini::read_string(file, u"S", u"", u""), u"empty name");
  // An empty section name does not reach the lines above the first header, so the default comes
  // back.
  EXPECT_EQ(qmo::sys::ini::read_string(file, u"", u"top", u"dflt"), u"dflt");
  EXPECT_EQ(qmo::sys::ini::read_string(file, u"S", u"noequals", u"dflt"), u"dflt");
  struct IntCase {
    const char16_t* key;
    int32_t expected;
  } ints[] = {{u"hex", 31}, {u"neg", -12}, {u"text", 12}, {u"none", 7}, {u"missing", 7}};
  // read_int takes a leading number, hex after 0x or signed decimal, and stops at the first other
  // character: "12abc" gives 12, while "abc" and a missing key give the default 7.
  for (const auto& c : ints) EXPECT_EQ(qmo::sys::ini::read_int(file, u"num", c.key, 7), c.expected);
  EXPECT_EQ(qmo::sys::ini::section_names(file), (std::vector<std::u16string>{u"S", u"Num"}));
  // key_names lists every entry in file order, duplicates and the empty name included; section
  // names come back trimmed, as "[ S ]" yields "S".
  EXPECT_EQ(qmo::sys::ini::key_names(file, u"s"), (std::vector<std::u16string>{u"Key", u"", u"Key"}));

  ASSERT_EQ(qmo::sys::ini::write_string(file, u"S", u"", u"changed"), 0u);
  EXPECT_EQ(qmo::sys::ini::read_string(file, u"S", u"", u""), u"changed");
  // Only the first "Key" line goes, so the second one becomes the visible value.
  ASSERT_EQ(qmo::sys::ini::delete_key(file, u"s", u"key"), 0u);
  EXPECT_EQ(qmo::sys::ini::read_string(file, u"S", u"Key", u""), u"second");
  ASSERT_EQ(qmo::sys::ini::delete_section(file, u"NUM"), 0u);
  EXPECT_EQ(qmo::sys::ini::section_names(file), (std::vector<std::u16string>{u"S"}));
  // Deleting from a section that does not exist succeeds as a no-op.
  EXPECT_EQ(qmo::sys::ini::delete_key(file, u"gone", u"x"), 0u);
  EXPECT_NE(read_file(file).find("noequals\n"), std::string::npos);  // unknown lines are kept
}

// Names holding ']' or a line break, keys with '=' or starting with '[' or ';', and multi-line
// values would read back differently, so each is refused with the same code.
TEST_F(IniFileTest, RefusesWhatCannotBeWrittenBack) {
  struct Case {
    const char16_t *section, *key, *value;
  } cases[] = {{u"a]b", u"k", u"v"}, {u"s\n", u"k", u"v"}, {u"s", u"k=1", u"v"}, {u"s", u"[k", u"v"},
               {u"s", u";k", u"v"}, {u"s", u"k", u"two\nlines"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    EXPECT_EQ(qmo::sys::ini::write_string(file, c.section, c.key, c.value), 87u);
  }
  // No case created the file, so refusal comes before anything is written.
  EXPECT_FALSE(fs::exists(file));
}

// Bytes the reader cannot decode make loading and both writers fail with one code, the file keeps
// its bytes, and read_string falls back to its default.
TEST_F(IniFileTest, MalformedFileIsReportedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"invalid utf8", "[S]\nk=\xC3\x28\n"},
               {"overlong utf8", "[S]\nk=\xC0\xAF\n"},
               {"odd utf16", utf16le(u"[S]\nk=v\n") + "x"},
               {"lone surrogate", utf16le(u"[S]\nk=\xD800\n")},
               {"nul", std::string("[S]\nk=a\0b\n", 11)},
               {"utf16 big endian", std::string("\xFE\xFF\0[", 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.bytes);
    EXPECT_EQ(qmo::sys::ini::write_string(file, u"S", u"k", u"new"), 13u);
    EXPECT_EQ(qmo::sys::ini::delete_section(file, u"S"), 13u);
    EXPECT_EQ(read_file(file), c.bytes);
    EXPECT_EQ(qmo::sys::ini::read_string(file, u"S", u"k", u"dflt"), u"dflt");
    qmo::sys::ini::document doc;
    EXPECT_EQ(qmo::sys::ini::document::load(file, doc), 13u);
  }
}

TEST_F(IniFileTest, WriteThatWouldPassTheReadersBoundIsRefused) {
  // The reader's bound is 16 << 20 = 16777216 bytes.
  constexpr size_t kBound = 16u << 20;
  // Just under the bound: a value that would carry the file over is refused.
  write("[S]\nk=v\n");
  qmo::sys::ini::document doc;
  ASSERT_EQ(qmo::sys::ini::document::load(file, doc), 0u);
  // The filler leaves about 200 bytes of headroom, so the 120 KiB value added next carries the
  // saved text well past the bound.
  ASSERT_EQ(doc.set(u"Fill", u"f", std::u16string(kBound - 200, u'x')), 0u);
  ASSERT_EQ(doc.set(u"S", u"big", std::u16string(120 * 1024, u'y')), 0u);
  // The size is checked before writing, so the file on disk keeps its earlier bytes.
  EXPECT_EQ(doc.save(file), 223u);
  EXPECT_EQ(read_file(file), "[S]\nk=v\n") << "nothing written";

  // A file already past the bound is its own error, not a missing one.
  write("[S]\nk=v\n;" + std::string(kBound, '#'));
  // A file already over the bound fails to load with that same code, and write_string reports it
  // too instead of starting a fresh file.
  EXPECT_EQ(qmo::sys::ini::document::load(file, doc), 223u);
  EXPECT_EQ(qmo::sys::ini::write_string(file, u"S", u"k", u"w"), 223u);
}

// A rewrite must leave no temporary or lock file behind and must keep the file's permission bits.
TEST_F(IniFileTest, AtomicRewriteLeavesOnlyTheFile) {
  ASSERT_EQ(qmo::sys::ini::write_string(file, u"S", u"k", u"v"), 0u);
  fs::permissions(file, fs::perms(0640));
  ASSERT_EQ(qmo::sys::ini::write_string(file, u"S", u"k", u"w"), 0u);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(root.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"test.ini"})) << "no lock file beside it";
  EXPECT_FALSE(fs::exists(qmo::sys::lock_file::lock_path_for(file))) << "nor one left in the lock folder";
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));  // mode kept
  // A missing parent directory is reported, not created.
  EXPECT_EQ(qmo::sys::ini::write_string(root.path() + "/missing/x.ini", u"S", u"k", u"v"), 3u);
}

// Child-process body: argv[0] is the INI path and argv[1] a key prefix; it writes 40 distinct
// keys, one call each, and exits with 1 on the first failure.
QMO_TEST_CHILD(ini_writer) {
  const std::string file = argv[0];
  const std::string prefix = argv[1];
  for (int i = 0; i < 40; ++i) {
    std::string key = prefix + std::to_string(i);
    // The ASCII key widens byte by byte into UTF-16.
    if (qmo::sys::ini::write_string(file, u"Shared", std::u16string(key.begin(), key.end()), u"1") != 0) return 1;
  }
  return 0;
}

// The threads only start and wait for two separate processes, so each process's writes interleave
// with the other's.
TEST_F(IniFileTest, TwoProcessesWritingDifferentKeysLoseNothing) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const char* prefix : {"a", "b"}) {
    writers.emplace_back([&, prefix] {
      if (qmo::test::run_program(qmo::test::child_command("ini_writer", {file, prefix})) != 0) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  // 80 keys means no read-modify-write cycle in one process dropped keys the other had added.
  EXPECT_EQ(qmo::sys::ini::key_names(file, u"Shared").size(), 80u);
}

}  // namespace
