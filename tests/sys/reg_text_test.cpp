/*
 * Tests the registry text form end to end. parse_text turns registry-editor text into create,
 * delete and set operations or reports the first bad line, and decode_text picks the encoding from
 * the bytes. export_text writes a key tree as text, and import_bytes decodes, parses and applies a
 * whole file to the machine and user databases together. The round trips require that exporting,
 * deleting and importing restores every value byte for byte and exports the same text again.
 */
#include "sys/registry/reg_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/test_support.h"
#include "sys/text/utf.h"
#include "sys/core/win_codes.h"

using namespace qmo::sys::reg;
namespace win = qmo::sys::win;

namespace {

constexpr hive HKLM = hive::local_machine;
constexpr hive HKCU = hive::current_user;

std::string narrow(std::u16string_view s) { return qmo::sys::utf16_to_utf8(s); }

class RegTextTest : public ::testing::Test {
 protected:
  // HOME is pinned and XDG_DATA_HOME cleared so the user database path follows from /home/tester.
  // ImportIsAllOrNothingAcrossBothDatabases blocks that path through root_.
  void SetUp() override {
    saved_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", "/home/tester", 1);
    unsetenv("XDG_DATA_HOME");
  }
  // Restores HOME only when it had a value before SetUp.
  void TearDown() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }
  qmo::test::TempRoot root_;
  std::optional<std::string> saved_home_;
};

std::u16string reg(const std::u16string& body) { return u"Windows Registry Editor Version 5.00\r\n\r\n" + body; }

// Encodes as UTF-16 little-endian behind an FF FE mark, low byte first, so u"W" gives FF FE 57 00.
std::string utf16le_with_bom(std::u16string_view text) {
  std::string bytes("\xFF\xFE", 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// Renders an operation as one comparable line. kinds is indexed by op.kind, so its order follows
// text_operation's numbering. Data bytes are listed in decimal, so a dword 42 gives 42.0.0.0.
std::string describe(const text_operation& op) {
  static const char* kinds[] = {"create", "delete_key", "set", "delete_value"};
  std::string s = std::string(kinds[op.kind]) + " " + narrow(hive_name(op.h)) + "\\" + narrow(op.key);
  if (op.kind == text_operation::set_value || op.kind == text_operation::delete_value) s += " [" + narrow(op.name) + "]";
  if (op.kind == text_operation::set_value) {
    s += " type=" + std::to_string(op.val.type) + " data=";
    for (uint8_t b : op.val.data) s += std::to_string(b) + ".";
  }
  return s;
}

}  // namespace

// Expected data follows from the text. "a\\b\"c" unescapes to a\b"c, stored as UTF-16LE with a
// terminating NUL, type 1. Dword text becomes four little-endian bytes, type 4, and hex(b) gives
// type 11. Short hive names match in any case, a trailing ; comment is dropped, and in [HKLM\a]b]
// only the last bracket closes the key.
TEST(RegTextParse, AcceptsTheRegistryEditorForm) {
  struct {
    const char* name;
    std::u16string body;
    std::vector<std::string> ops;
  } cases[] = {
      {"key and text", u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n\"Name\"=\"a\\\\b\\\"c\"\r\n",
       {"create HKEY_LOCAL_MACHINE\\SOFTWARE\\X", "set HKEY_LOCAL_MACHINE\\SOFTWARE\\X [Name] type=1 data=97.0.92.0.98.0.34.0.99.0.0.0."}},
      {"short hive, default value, dword", u"[hkcu\\K]\n@=dword:0000002A\n\"d\"=dword:ffffffff ; note\n",
       {"create HKEY_CURRENT_USER\\K", "set HKEY_CURRENT_USER\\K [] type=4 data=42.0.0.0.",
        "set HKEY_CURRENT_USER\\K [d] type=4 data=255.255.255.255."}},
      {"hex forms with continuation", u"[HKCR\\K]\n\"b\"=hex:01,02,\\\n  03\n\"q\"=hex(b):01,00,00,00,00,00,00,00\n\"n\"=hex(0):\n",
       {"create HKEY_CLASSES_ROOT\\K", "set HKEY_CLASSES_ROOT\\K [b] type=3 data=1.2.3.",
        "set HKEY_CLASSES_ROOT\\K [q] type=11 data=1.0.0.0.0.0.0.0.", "set HKEY_CLASSES_ROOT\\K [n] type=0 data="}},
      {"deletions and comments", u"; comment\n[-HKEY_USERS\\Old]\n[HKU\\K]\n\"gone\"=-\n  ; indented comment\n",
       {"delete_key HKEY_USERS\\Old", "create HKEY_USERS\\K", "delete_value HKEY_USERS\\K [gone]"}},
      {"hive root and brackets in names", u"[HKEY_LOCAL_MACHINE]\n[HKLM\\a]b]\n",
       {"create HKEY_LOCAL_MACHINE\\", "create HKEY_LOCAL_MACHINE\\a]b"}},
      {"header only", u"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<text_operation> ops;
    size_t line = 99;
    // line starts at 99 so the check below shows that a success resets it to 0.
    ASSERT_EQ(parse_text(reg(c.body), ops, &line), 0u);
    EXPECT_EQ(line, 0u);
    std::vector<std::string> got;
    for (const auto& op : ops) got.push_back(describe(op));
    EXPECT_EQ(got, c.ops);
  }
}

TEST(RegTextParse, RejectsMalformedLinesWithTheirNumber) {
  struct {
    const char* name;
    std::u16string text;
    size_t line;
  } cases[] = {
      {"no header", u"[HKLM\\K]\n", 1},
      {"empty text", u"", 1},
      {"value before any key", reg(u"\"v\"=dword:1\n"), 3},
      {"value under deleted key", reg(u"[-HKLM\\K]\n\"v\"=dword:1\n"), 4},
      {"unknown hive", reg(u"[HKEY_NOWHERE\\K]\n"), 3},
      {"delete hive root", reg(u"[-HKLM]\n"), 3},
      {"unclosed key", reg(u"[HKLM\\K\n"), 3},
      {"key level too long", reg(u"[HKLM\\" + std::u16string(256, u'k') + u"]\n"), 3},
      {"unterminated name", reg(u"[HKLM\\K]\n\"v=dword:1\n"), 4},
      {"bad escape", reg(u"[HKLM\\K]\n\"v\"=\"a\\n\"\n"), 4},
      {"missing equals", reg(u"[HKLM\\K]\n\"v\" dword:1\n"), 4},
      {"dword too long", reg(u"[HKLM\\K]\n\"v\"=dword:123456789\n"), 4},
      {"dword not hex", reg(u"[HKLM\\K]\n\"v\"=dword:12g4\n"), 4},
      {"hex byte too long", reg(u"[HKLM\\K]\n\"v\"=hex:123\n"), 4},
      {"hex gap", reg(u"[HKLM\\K]\n\"v\"=hex:01,,02\n"), 4},
      {"hex type unclosed", reg(u"[HKLM\\K]\n\"v\"=hex(2:00\n"), 4},
      {"continuation at end", reg(u"[HKLM\\K]\n\"v\"=hex:01,\\"), 4},
      {"garbage after text", reg(u"[HKLM\\K]\n\"v\"=\"a\" b\n"), 4},
      {"unknown line", reg(u"[HKLM\\K]\nv=1\n"), 4},
      {"unknown data form", reg(u"[HKLM\\K]\n\"v\"=qword:1\n"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<text_operation> ops;
    size_t line = 0;
    EXPECT_EQ(parse_text(c.text, ops, &line), win::kInvalidData);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(ops.empty());
  }
}

// The mark decides the encoding. A UTF-16 body needs an even byte count, and a UTF-8 sequence cut
// short fails rather than being dropped.
TEST(RegTextDecode, AcceptsUtf16WithBomAndUtf8) {
  std::u16string text;
  ASSERT_EQ(decode_text(utf16le_with_bom(u"W\u00e4"), text), 0u);
  EXPECT_EQ(text, u"W\u00e4");
  ASSERT_EQ(decode_text("\xEF\xBB\xBFW\xC3\xA4", text), 0u);
  EXPECT_EQ(text, u"W\u00e4");
  EXPECT_EQ(decode_text(std::string("\xFF\xFEW", 3), text), win::kInvalidData);  // odd length
  EXPECT_EQ(decode_text("W\xC3", text), win::kInvalidData);                      // cut UTF-8
}

// The root header uses the casing the caller named, while subkeys keep their stored casing. Here
// the default value comes out first as @. Subkeys are visited depth-first, so A\Z precedes A0, and
// the implicitly created A gets its own empty block.
TEST_F(RegTextTest, ExportWritesTheRegistryEditorForm) {
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Norve", u"Path", value::sz(u"C:\\x \"y\"")), 0u);
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Norve", u"", value::dword(42)), 0u);
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Norve\\b", u"q", value::qword(1)), 0u);
  ASSERT_EQ(create_key(HKLM, u"SOFTWARE\\Norve\\A\\Z"), 0u);
  ASSERT_EQ(create_key(HKLM, u"SOFTWARE\\Norve\\A0"), 0u);
  std::vector<uint8_t> long_data(40, 0xAB);
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Norve\\A0", u"bin", value::binary(long_data.data(), long_data.size())), 0u);

  std::u16string text;
  ASSERT_EQ(export_text(HKLM, u"software\\norve", text), 0u);
  // The first hex line holds 23 bytes: the 10 characters of "bin"=hex:, 69 of ab, and the
  // backslash make 80. The rest follows after a two-space indent.
  std::string hexline = "\"bin\"=hex:";
  for (int i = 0; i < 23; ++i) hexline += "ab,";
  hexline += "\\\r\n  ";
  for (int i = 23; i < 40; ++i) hexline += i == 39 ? "ab" : "ab,";
  EXPECT_EQ(narrow(text),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\software\\norve]\r\n"
            "@=dword:0000002a\r\n"
            "\"Path\"=\"C:\\\\x \\\"y\\\"\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\software\\norve\\A]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\software\\norve\\A\\Z]\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\software\\norve\\A0]\r\n" +
                hexline + "\r\n\r\n"
                "[HKEY_LOCAL_MACHINE\\software\\norve\\b]\r\n"
                "\"q\"=hex(b):01,00,00,00,00,00,00,00\r\n\r\n");
  EXPECT_EQ(export_text(HKLM, u"SOFTWARE\\Missing", text), win::kFileNotFound);
}

// The values include malformed ones: an unterminated or odd-length string, a two-byte dword and an
// unknown type number. They must still come back byte for byte, so neither export nor import may
// normalise data.
TEST_F(RegTextTest, EveryValueTypeSurvivesExportAndImport) {
  const std::vector<named_value> values = {
      {u"", value::sz(u"default")},
      {u"sz", value::sz(u"tab\there \\ \"quoted\" \u00e9\u4e2d")},
      {u"sz empty", value::sz(u"")},
      {u"sz unterminated", value{REG_SZ, {'a', 0}}},
      {u"sz with line break", value::sz(u"one\r\ntwo")},
      {u"sz odd bytes", value{REG_SZ, {'a', 0, 0}}},
      {u"expand", value::sz(u"%TEMP%\\x", REG_EXPAND_SZ)},
      {u"dword", value::dword(0x80000001u)},
      {u"dword short", value{REG_DWORD, {1, 2}}},
      {u"qword", value::qword(0xFEDCBA9876543210ull)},
      {u"binary", value::binary("\x00\x01\xFE\xFF", 4)},
      {u"binary empty", value{REG_BINARY, {}}},
      {u"binary long", value{REG_BINARY, std::vector<uint8_t>(300, 0x5A)}},
      {u"multi", value::multi_sz({u"a", u"b c", u"\u00fc"})},
      {u"none", value{REG_NONE, {7}}},
      {u"odd type", value{0xABCDEF12u, {1, 2, 3}}},
      {u"name \\ with \"quotes\"", value::dword(3)},
  };
  for (const auto& nv : values) ASSERT_EQ(write_value(HKCU, u"Software\\RT\\Inner", nv.name, nv.val), 0u);
  ASSERT_EQ(write_value(HKCU, u"Software\\RT", u"top", value::dword(1)), 0u);

  std::u16string text;
  ASSERT_EQ(export_text(HKCU, u"Software\\RT", text), 0u);
  // Deleting the tree first means every value read back below can only come from the import.
  ASSERT_EQ(delete_tree(HKCU, u"Software\\RT"), 0u);
  // The same export is imported once as UTF-8 and once as UTF-16 with a mark. Both must give the
  // same values and, exported again, the very same text.
  for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"utf-8", qmo::sys::utf16_to_utf8(text)},
                                    {"utf-16", utf16le_with_bom(text)}}) {
    SCOPED_TRACE(name);
    size_t line = 99;
    ASSERT_EQ(import_bytes(bytes, &line), 0u) << line;
    std::vector<named_value> back;
    ASSERT_EQ(enum_values(HKCU, u"Software\\RT\\Inner", back), 0u);
    ASSERT_EQ(back.size(), values.size());
    for (const auto& nv : values) {
      SCOPED_TRACE(narrow(nv.name));
      value out;
      ASSERT_EQ(read_value(HKCU, u"Software\\RT\\Inner", nv.name, out), 0u);
      EXPECT_EQ(out, nv.val);
    }
    std::u16string again;
    ASSERT_EQ(export_text(HKCU, u"Software\\RT", again), 0u);
    EXPECT_EQ(again, text);
  }
}

// The older form: "REGEDIT4" and Windows-1252 text, the same value syntax.
TEST_F(RegTextTest, ImportReadsTheAnsiForm) {
  // Under the REGEDIT4 header the bytes are Windows-1252: E9 becomes é, 80 becomes the euro sign,
  // and 81, unassigned in that code page, maps to U+0081.
  const std::string ansi =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ansi]\r\n"
      "\"Name\"=\"Caf\xe9 \x80 \x81\"\r\n\"Count\"=dword:0000002a\r\n\"Raw\"=hex:01,ff\r\n";
  size_t line = 99;
  ASSERT_EQ(import_bytes(ansi, &line), 0u) << line;
  value out;
  ASSERT_EQ(read_value(HKLM, u"SOFTWARE\\Ansi", u"Name", out), 0u);
  EXPECT_EQ(out, value::sz(u"Caf\u00e9 \u20ac \u0081"));
  ASSERT_EQ(read_value(HKLM, u"SOFTWARE\\Ansi", u"Count", out), 0u);
  EXPECT_EQ(out, value::dword(42));
  // Only a file that begins with that header is taken as Windows-1252; other text stays UTF-8.
  std::u16string text;
  EXPECT_EQ(decode_text("W\xe9", text), win::kInvalidData);
  EXPECT_EQ(import_bytes("REGEDIT5\r\n", &line), win::kInvalidData);
}

// Deleting a key removes its subkeys too, and deleting a key or value that is not there still
// succeeds.
TEST_F(RegTextTest, ImportDeletesKeysAndValues) {
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Old\\Deep", u"v", value::dword(1)), 0u);
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Keep", u"gone", value::dword(1)), 0u);
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Keep", u"stays", value::dword(2)), 0u);
  std::u16string text = reg(
      u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\r\n"
      u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\NeverThere]\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\r\n\"gone\"=-\r\n\"absent\"=-\r\n");
  ASSERT_EQ(import_bytes(utf16le_with_bom(text)), 0u);
  EXPECT_EQ(key_exists(HKLM, u"SOFTWARE\\Old"), win::kFileNotFound);
  value out;
  EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\Keep", u"gone", out), win::kFileNotFound);
  EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\Keep", u"stays", out), 0u);
}

// Keys nest down to the registry's 512 levels, each created once below the one before it; a deeper
// key fails the import at its line and nothing of the file stays. Long hex lists continue over
// many lines, blanks around each piece ignored.
TEST_F(RegTextTest, ImportTakesDeepKeysAndLongListsUpToTheirBounds) {
  std::u16string text = u"Windows Registry Editor Version 5.00\n";
  std::u16string key = u"HKEY_LOCAL_MACHINE\\SOFTWARE";
  for (int level = 2; level <= 512; ++level) {
    key += u"\\k";
    text += u"[" + key + u"]\n";
  }
  text += u"\"v\"=hex:01,\\\n  02 ,\\  \n\t03\n";
  ASSERT_EQ(import_bytes(qmo::sys::utf16_to_utf8(text)), 0u);
  value out;
  // substr(19) drops the 19 characters of HKEY_LOCAL_MACHINE and its backslash, leaving the path
  // below the hive.
  ASSERT_EQ(read_value(HKLM, key.substr(19), u"v", out), 0u);
  EXPECT_EQ(out.data, (std::vector<uint8_t>{1, 2, 3}));

  // The tree is removed first, so its absence after the failing import shows that nothing of the
  // file was applied.
  ASSERT_EQ(delete_tree(HKLM, u"SOFTWARE\\k"), 0u);
  text += u"[" + key + u"\\deeper]\n";
  size_t line = 0;
  EXPECT_EQ(import_bytes(qmo::sys::utf16_to_utf8(text), &line), win::kInvalidData);
  EXPECT_EQ(line, 516u);
  EXPECT_EQ(key_exists(HKLM, u"SOFTWARE\\k"), win::kFileNotFound);

  // A file beyond the import bound is refused before it is read.
  EXPECT_EQ(import_bytes(std::string(kMaxImportSize + 1, ';')), win::kFileTooLarge);
}

TEST_F(RegTextTest, ImportIsAllOrNothingAcrossBothDatabases) {
  ASSERT_EQ(write_value(HKLM, u"SOFTWARE\\Keep", u"v", value::dword(1)), 0u);
  std::u16string text = reg(
      u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
      u"[HKEY_CURRENT_USER\\New]\n\"a\"=dword:1\n"
      u"[HKEY_LOCAL_MACHINE\\New]\n\"b\"=dword:2\n"
      u"\"c\"=dword:xyz\n");
  size_t line = 0;
  EXPECT_EQ(import_bytes(qmo::sys::utf16_to_utf8(text), &line), win::kInvalidData);
  EXPECT_EQ(line, 8u);
  EXPECT_EQ(key_exists(HKLM, u"SOFTWARE\\Keep"), 0u);
  EXPECT_EQ(key_exists(HKLM, u"New"), win::kFileNotFound);
  EXPECT_EQ(key_exists(HKCU, u"New"), win::kFileNotFound);

  // A store failure part-way (the user database is a folder) also undoes the machine part.
  std::filesystem::create_directories(root_.path("/home/tester/.local/share/pelbase/registry.db"));
  // The machine key comes first in this file, so refusing the user database afterwards must also
  // undo HKLM\New.
  std::u16string good = reg(u"[HKLM\\New]\n\"b\"=dword:2\n[HKCU\\New]\n\"a\"=dword:1\n");
  EXPECT_EQ(import_bytes(qmo::sys::utf16_to_utf8(good), &line), win::kAccessDenied);
  EXPECT_EQ(key_exists(HKLM, u"New"), win::kFileNotFound);
}

// Importing under view::wow64_32 redirects HKLM\SOFTWARE\... to SOFTWARE\WOW6432Node\..., as the
// read of the redirected path shows.
TEST_F(RegTextTest, ImportHonoursTheThirtyTwoBitView) {
  std::u16string text = reg(u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norve Software\\Norve]\n\"ProgramFolder\"=\"/opt/n\"\n");
  ASSERT_EQ(import_bytes(qmo::sys::utf16_to_utf8(text), nullptr, view::wow64_32), 0u);
  value out;
  EXPECT_EQ(read_value(HKLM, u"SOFTWARE\\WOW6432Node\\Norve Software\\Norve", u"ProgramFolder", out), 0u);
  // Its export names the real key, so a native import puts it back in the same place.
  std::u16string exported;
  ASSERT_EQ(export_text(HKLM, u"SOFTWARE\\Norve Software", exported, view::wow64_32), 0u);
  EXPECT_NE(exported.find(u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Norve Software\\Norve]"), exported.npos);
}
