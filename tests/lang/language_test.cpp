// The language loader, error texts and locales, through the exported interface, on an installation
// in a temporary machine root with the built language modules.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/settings_access.h"
#include "build_config.h"
#include "common/test_support.h"
#include "lang/error_strings.h"
#include "lang/language_state.h"
#include "lang/locale_table.h"
#include "lang/string_table.h"
#include "pelbase/format.h"
#include "pelbase/lang.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/modules/module_file.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace fs = std::filesystem;
using qmo::sys::utf16_to_utf8;

namespace {

// newlocale returns (locale_t)0 when the machine lacks the locale; any locale it creates is freed
// at once, so only availability is reported.
bool locale_installed(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (l) freelocale(l);
  return l != static_cast<locale_t>(0);
}

// The buffer starts as capacity zeros, and c_str stops the conversion at the first terminator the
// call wrote. The expectation requires a non-negative return for every code tested through this
// helper.
std::string error_text(uint32_t code, uint32_t capacity = 512) {
  std::u16string buf(capacity, u'\0');
  EXPECT_GE(basGetErrorString(code, buf.data(), capacity), 0);
  return utf16_to_utf8(buf.c_str());
}

// Fixture that gives each test a language installation. SetUp initializes the library, creates the
// program and data folders and copies the three built language modules into them. TearDown
// releases the language, puts the process locale back and frees the library. root_ is constructed
// with the fixture, before SetUp runs, and is destroyed after TearDown because it is declared
// last.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here stops SetUp, and gtest then skips the test body.
    ASSERT_EQ(cmnbInit(false), 0);
    program_ = utf16_to_utf8(fsGetNorveProgramPath());
    data_ = utf16_to_utf8(fsGetNorveDataPath());
    fs::create_directories(program_);
    fs::create_directories(data_);
    // Each module is copied from the build's lang/<id>/Base.so to <program>/<id>/Base.so. 1909
    // gets its own folder even though its locale id is 1033.
    for (const char* id : {"1033", "1031", "1909"}) install(std::string("lang/") + id + "/Base.so", std::string(id) + "/Base.so");
    // Copied into a std::string because later setlocale calls may overwrite the buffer the
    // returned pointer refers to.
    saved_locale_ = std::setlocale(LC_ALL, nullptr);
  }
  void TearDown() override {
    (void)qmo::lang::release_language();
    std::setlocale(LC_ALL, saved_locale_.c_str());
    cmnbFree(0);
  }

  // Creates the destination's parent folder first and overwrites any earlier copy, so installing a
  // module twice works.
  void install(const std::string& from_bin, const std::string& to_program) const {
    fs::create_directories(fs::path(program_ + "/" + to_program).parent_path());
    fs::copy_file(qmo::test::bin_dir() + "/" + from_bin, program_ + "/" + to_program, fs::copy_options::overwrite_existing);
  }

  // Writes Languages/Engine in the settings; the next basReinitLanguage(0) loads the language
  // named there.
  static void choose(int32_t language) {
    ASSERT_EQ(qmo::settings::write_int(qmo::settings::NorvePropertyPath(qmo::settings_access::settings, u"Languages", u"Engine"),
                                       language),
              0u);
  }

  std::string program_, data_, saved_locale_;
  qmo::test::TempRoot root_;
};

// Each step switches and checks id, locale id, folder, name, error text, formatting text, code
// page and locale. The last step returns to 1033 to show that switching back restores everything.
TEST_F(LanguageTest, SwitchesAmongLanguagesAndBack) {
  struct step {
    uint16_t id, locale_id;
    const char* name;
    const char* file_missing;
    const char* locale;
    const char* missing_value;  // the formatting texts come from the same module
  };
  const step steps[] = {
      {1033, 1033, "English", "The file cannot be found", "en_US.UTF-8", "Not available"},
      {1031, 1031, "Deutsch", "Die Datei wurde nicht gefunden", "de_DE.UTF-8", "Nicht verf\xC3\xBCgbar"},
      {1909, 1033, "English (International)", "The file cannot be found", "en_US.UTF-8", "Not available"},
      {1033, 1033, "English", "The file cannot be found", "en_US.UTF-8", "Not available"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.id);
    choose(s.id);
    // A zero return means the switch succeeded; every later check depends on it.
    ASSERT_EQ(basReinitLanguage(0), 0);
    EXPECT_EQ(basGetLanguage(0), s.id);
    // Selector 1 gives the locale id, which differs only for 1909 (English International reads as
    // 1033).
    EXPECT_EQ(basGetLanguage(1), s.locale_id);
    // The language folder is the program folder followed by the decimal id, for example
    // <program>/1031.
    EXPECT_EQ(utf16_to_utf8(basGetLanguagePath()), program_ + "/" + std::to_string(s.id));
    EXPECT_NE(basGetBaseLang(), nullptr);
    char16_t name[64];
    const int32_t copied = basGetString(1, name, 64);
    // The return value must equal the copied length without the terminator, for example 7 for
    // "English".
    EXPECT_EQ(copied, static_cast<int32_t>(std::char_traits<char16_t>::length(name)));
    EXPECT_EQ(utf16_to_utf8(name), s.name);
    EXPECT_EQ(error_text(2), s.file_missing);
    char16_t version[64];
    // With zero arguments the call writes the module's text for a missing value, so the
    // expectation shows that formatting texts switch along with the language.
    basVersion2String(version, 64, 0, 0);
    EXPECT_EQ(utf16_to_utf8(version), s.missing_value);
    // All three languages map to console code page 850; for 1909 this comes from the table tested
    // below.
    EXPECT_EQ(basGetConsoleCP(), 850u);
    EXPECT_EQ(basIsCurrCodePageRTL(), 0);
    // The process locale is compared only where the machine has that locale installed, so the test
    // still passes on minimal systems.
    if (locale_installed(s.locale)) {
      EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), s.locale);
    }
  }
  // Builds a folder path for an id without switching to it.
  EXPECT_EQ(utf16_to_utf8(basCreateLanguagePath(1909)), program_ + "/1909");
}

// A program that rewrites the settings file itself, in place and to the same size, and switches at
// once: each call must see the file as it is, not as the settings module cached it a moment before.
TEST_F(LanguageTest, SettingRewrittenByAnotherProgramIsSeenByTheNextSwitch) {
  // Start from a loaded language so that every later switch replaces one.
  choose(1033);
  ASSERT_EQ(basReinitLanguage(0), 0);
  for (const uint16_t id : {1031, 1909, 1033, 1031}) {
    SCOPED_TRACE(id);
    {
      // Every id has four digits, so each rewrite leaves the file the same size; the inner scope
      // closes the stream and flushes it before the switch.
      std::ofstream out(data_ + "/norve5.ini", std::ios::binary | std::ios::trunc);
      out << "[Languages]\r\nEngine=" << id << "\r\n";
    }
    ASSERT_EQ(basReinitLanguage(0), 0);
    EXPECT_EQ(basGetLanguage(0), id);
  }
}

TEST_F(LanguageTest, FailedSwitchLeavesEverythingAsItWas) {
  choose(1031);
  ASSERT_EQ(basReinitLanguage(0), 0);
  // A unit label stored before the failed switches must survive them; a successful switch clears
  // it, as the end of this test checks.
  qmo::lang::store_unit_label(1, u"KB");
  // Snapshot of path, base module and locale; each failed switch must leave all three unchanged.
  const std::u16string path = basGetLanguagePath();
  void* const base = basGetBaseLang();
  const std::string locale = std::setlocale(LC_ALL, nullptr);

  // A damaged module: not an ELF image; an ELF header whose program headers point past the end; a
  // module whose table is cut short.
  fs::create_directories(program_ + "/1040");
  std::ofstream(program_ + "/1040/Base.so") << "not a module";
  {
    // The first 80 bytes of a real module keep an ELF header, but the program headers it points to
    // are cut off.
    std::string image = qmo::test::read_file(program_ + "/1031/Base.so");
    fs::create_directories(program_ + "/1041");
    std::ofstream(program_ + "/1041/Base.so", std::ios::binary) << image.substr(0, 80);
  }
  struct failing {
    int32_t language;
    int32_t code;
  };
  // 1036 has no folder at all and expects 126; the two damaged modules expect 193.
  for (const failing f : {failing{1036, 126}, failing{1040, 193}, failing{1041, 193}}) {
    SCOPED_TRACE(f.language);
    choose(f.language);
    EXPECT_EQ(basReinitLanguage(0), f.code);
    EXPECT_EQ(basGetLanguage(0), 1031);
    EXPECT_EQ(std::u16string(basGetLanguagePath()), path);
    EXPECT_EQ(basGetBaseLang(), base);
    EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), locale);
    std::u16string label;
    EXPECT_TRUE(qmo::lang::cached_unit_label(1, label));
    EXPECT_EQ(label, u"KB");
    // Error texts still come from the German module, so the loaded module was not replaced.
    EXPECT_EQ(error_text(2), "Die Datei wurde nicht gefunden");
  }
  choose(1033);
  ASSERT_EQ(basReinitLanguage(0), 0);
  std::u16string label;
  EXPECT_FALSE(qmo::lang::cached_unit_label(1, label)) << "a successful switch empties the unit labels";
}

TEST_F(LanguageTest, ModulesLoadAsDataOrAsCode) {
  choose(1033);
  ASSERT_EQ(basReinitLanguage(0), 0);
  install("test_modules/lang_extension.so", "1033/Extension.so");
  // Cleared so that the later checks see only what this test's loads and frees set.
  unsetenv("LANG_EXT_INIT");
  unsetenv("LANG_EXT_FREE");

  // Mode 0 loads the module as data: no initializer runs and no symbol is resolved.
  void* data = basLoadLanguageEx(u"Extension.so", 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::getenv("LANG_EXT_INIT"), nullptr) << "a data module runs no code";
  EXPECT_EQ(basGetProcAddress(data, "lang_extension_answer"), nullptr);
  EXPECT_EQ(basFreeLanguage(data), 0);

  // Mode 1 loads it as code; the leading slash is expected still to find the copy installed in the
  // 1033 folder.
  void* code = basLoadLanguageEx(u"/Extension.so", 1);
  ASSERT_NE(code, nullptr);
  EXPECT_STREQ(std::getenv("LANG_EXT_INIT"), "1");
  auto answer = reinterpret_cast<int (*)()>(basGetProcAddress(code, "lang_extension_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(basGetProcAddress(code, "no_such_entry"), nullptr);
  EXPECT_EQ(basFreeLanguage(code), 0);
  EXPECT_STREQ(std::getenv("LANG_EXT_FREE"), "1");

  // A failed load returns null and leaves 126 as the last module error.
  EXPECT_EQ(basLoadLanguage(u"Missing.so"), nullptr);
  EXPECT_EQ(qmo::lang::last_module_error(), 126u);
  // Once freed, a handle is refused with 6, as is a pointer that was never a module handle.
  EXPECT_EQ(basFreeLanguage(code), 6) << "a released handle is refused";
  int not_a_module = 0;
  EXPECT_EQ(basFreeLanguage(&not_a_module), 6);
  void* base = basGetBaseLang();
  // The base module cannot be freed through this call, and string lookups still work afterwards.
  EXPECT_EQ(basFreeLanguage(base), 6) << "the library's own base module stays loaded";
  EXPECT_EQ(basGetBaseLang(), base);
  char16_t name[64];
  EXPECT_GT(basGetString(1, name, 64), 0);
}

TEST_F(LanguageTest, ErrorTextsAcrossEveryCodeRange) {
  choose(1033);
  ASSERT_EQ(basReinitLanguage(0), 0);
  struct row {
    uint32_t code;
    const char* text;
  };
  // Each code range has its own template. 42000 is 0xA410, so the hex in the text is the same
  // code; 42999 gets a plain "Error" text while 43000 gets "occurred". 0x80070002 wraps code 2 and
  // takes its text.
  const row rows[] = {
      {2, "The file cannot be found"},
      {0x80070002u, "The file cannot be found"},
      {1460, "The operation timed out"},
      {42000, "The operation could not be completed (error 0x0000A410)."},
      {42005, "Error 0x0000A415"},
      {42999, "Error 0x0000A7F7"},
      {43000, "Error 0x0000A7F8 occurred."},
      {0x7FFF0000u, "An internal error occurred in a component of the product (0x7FFF0000)."},
      {0x7FFF0FFFu, "Error 0x7FFF0FFF"},
      {0x7FFF1000u, "A component of the product is not available (0x7FFF1000)."},
      {0x7FFF4000u, "A component of the product reported a communication failure (0x7FFF4000)."},
      {0x7FFF6000u, "Error 0x7FFF6000 occurred."},
      {0x800460FFu, "Error 0x800460FF occurred."},
      {0x80046100u, "Error 0x80046100 occurred."},
      {0x80070005u, "Error 0x80070005 occurred."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(error_text(r.code), r.text);
  }

  // With the engine's formatter in the program folder, engine codes take its first line.
  install("test_modules/zorm4h.so", "Zorm4h.so");
  EXPECT_EQ(error_text(0x80046100u), "Engine failure 80046100 in the scanner core");
  EXPECT_EQ(error_text(0x80070005u), "Engine failure 80070005 in the scanner core");
  EXPECT_EQ(error_text(0x80046400u), "Error 0x80046400 occurred.") << "an empty engine text falls through";
  EXPECT_EQ(error_text(0x80046401u), "Error 0x80046401 occurred.");

  // A system message in another language, and a string module given by the caller.
  std::u16string buf(256, u'\0');
  // A null module with language 1031 gives the German system message even though 1033 is loaded.
  basGetErrorStringEx(5, buf.data(), 256, nullptr, 1031);
  EXPECT_EQ(utf16_to_utf8(buf.c_str()), "Der Zugriff wurde verweigert");
  // The path is relative to the current 1033 folder and reaches the German base module; passing
  // that module as the argument makes it the source of the text.
  void* german = basLoadLanguage(u"../1031/Base.so");
  ASSERT_NE(german, nullptr);
  basGetErrorStringEx(42016, buf.data(), 256, german, 0);
  EXPECT_EQ(utf16_to_utf8(buf.c_str()), "Der Vorgang wurde erfolgreich abgeschlossen.");
  EXPECT_EQ(basFreeLanguage(german), 0);
}

// For every code and capacity 1 to 48, the buffer gets eight extra '#' units past capacity. The
// output must end before capacity, the return must equal its length, and the sentinels must stay
// untouched. Capacity 1 therefore yields an empty string.
TEST(ErrorStrings, TruncatedAndTerminatedWithinCapacityForEveryInput) {
  const uint32_t codes[] = {0, 2, 87, 42000, 42005, 0x7FFF0000u, 0x7FFF6000u, 0x80046100u, 0x80070057u, 0xFFFFFFFFu};
  for (uint32_t code : codes) {
    for (uint32_t capacity = 1; capacity <= 48; ++capacity) {
      SCOPED_TRACE(testing::Message() << code << " capacity " << capacity);
      std::u16string buf(capacity + 8, u'#');
      const int32_t n = basGetErrorString(code, buf.data(), capacity);
      const size_t len = std::char_traits<char16_t>::length(buf.data());
      ASSERT_LT(len, capacity);
      EXPECT_EQ(static_cast<size_t>(n), len);
      EXPECT_EQ(buf.substr(capacity), std::u16string(8, u'#'));
    }
  }
  char16_t one[1];
  // A null buffer or zero capacity returns 87 instead of writing anything.
  EXPECT_EQ(basGetErrorString(2, nullptr, 10), 87);
  EXPECT_EQ(basGetErrorString(2, one, 0), 87);
  EXPECT_EQ(basGetString(1, nullptr, 10), 0);
}

// Module templates are formatted with one code, 42005. String conversions produce nothing, %n
// stays literal, and %% gives one percent sign. Flags work as in printf: %-7x gives "a415" plus
// three spaces, and %#o gives 0122025. A huge width is capped, so the output is exactly 512 units.
TEST(ErrorStrings, TemplatesFromModulesNeverReachAnotherArgument) {
  using qmo::lang::format_code_template;
  struct row {
    const char16_t* templ;
    const char16_t* out;
  };
  const row rows[] = {
      {u"Error 0x%08X", u"Error 0x0000A415"}, {u"%u and %d", u"42005 and 42005"},  {u"%s%S%ls|%n|", u"|%n|"},
      {u"100%% %", u"100% %"},               {u"%-7x|%+d|%#o", u"a415   |+42005|0122025"}, {u"%.0u", u"42005"},
      {u"%999999999d", nullptr},
  };
  for (const auto& r : rows) {
    const std::u16string out = format_code_template(r.templ, 42005);
    if (r.out) {
      EXPECT_EQ(out, r.out);
    } else {
      EXPECT_EQ(out.size(), 512u) << "widths are bounded";
    }
  }
}

TEST(ErrorStrings, ClassesAndFoldedCodes) {
  struct type_row {
    uint32_t code;
    int32_t type;
  };
  // Expected class per code; 0 and 42016 share class 3, while 3 and 0xFFFFFFFF fall into class 1.
  for (const auto& r : {type_row{2, 0}, type_row{5, 0}, type_row{32, 0}, type_row{1921, 0}, type_row{42051, 0},
                        type_row{42103, 0}, type_row{42120, 0}, type_row{42148, 0}, type_row{42149, 1},
                        type_row{42003, 2}, type_row{42102, 2}, type_row{0, 3}, type_row{42016, 3}, type_row{42019, 4},
                        type_row{3, 1}, type_row{0xFFFFFFFFu, 1}}) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(basGetErrorType(r.code), r.type);
  }
  struct fold_row {
    uint32_t in, out;
  };
  // Folding examples: 0x80030002 gives 2, both 0x80030020 and 0x80030021 give 32, 0x8007000E gives
  // 8, and 1 and 0x80004005 both give 42000.
  for (const auto& r : {fold_row{0, 0}, fold_row{42003, 42003}, fold_row{0x00040EC6u, 259}, fold_row{0x80030002u, 2},
                        fold_row{0x80030005u, 5}, fold_row{0x80030008u, 8}, fold_row{0x8007000Eu, 8},
                        fold_row{0x80030020u, 32}, fold_row{0x80030021u, 32}, fold_row{0x80030050u, 80},
                        fold_row{1, 42000}, fold_row{0x80004005u, 42000}}) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(basHRESULT2DWORD(static_cast<int32_t>(r.in)), r.out);
  }
}

TEST(LanguageLocale, GuiUserLocaleComesFromTheFirstProfileWithAValidLocale) {
  qmo::test::TempRoot root;
  namespace reg = qmo::sys::reg;
  // Two profiles whose classes keys differ in letter case, alongside .DEFAULT.
  const std::u16string a = u"S-1-5-21-1000-2000-3000-1001", b = u"S-1-5-21-1000-2000-3000-1002";
  ASSERT_EQ(reg::create_key(reg::hive::users, u".DEFAULT"), 0u);
  ASSERT_EQ(reg::create_key(reg::hive::users, a + u"_Classes"), 0u);
  ASSERT_EQ(reg::create_key(reg::hive::users, b + u"_CLASSES"), 0u);
  // "100000" read as hex is 0x100000, above 0xFFFFF, so profile a is skipped and b's 0x407 is
  // returned.
  ASSERT_EQ(reg::write_value(reg::hive::users, a + u"\\Control Panel\\International", u"Locale", reg::value::sz(u"100000")), 0u);
  ASSERT_EQ(reg::write_value(reg::hive::users, b + u"\\Control Panel\\International", u"Locale", reg::value::sz(u"00000407")), 0u);
  EXPECT_EQ(basGetGuiUserLocale(), 0x407u) << "a locale above 0xFFFFF is passed over";
  ASSERT_EQ(reg::write_value(reg::hive::users, b + u"\\Control Panel\\International", u"Locale", reg::value::sz(u"0")), 0u);
  // With b's locale set to 0 no profile qualifies, and the process's own LC_ALL, de_DE, gives
  // 1031.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_EQ(basGetGuiUserLocale(), 1031u) << "no profile has one: the user's own";
  unsetenv("LC_ALL");
}

// A font answers for the character sets it really covers: no font reports DEFAULT, and a text
// font is no SYMBOL font. The font package of the build machine (DejaVu) stands in for any face.
TEST(LanguageLocale, FontCharsetsAreTheOnesTheFontReports) {
  pb_logfont font{};
  const std::u16string face = u"DejaVu Sans";
  std::copy(face.begin(), face.end(), font.lfFaceName);
  // Charset 0 must be reported first; otherwise the face is taken as absent and the test is
  // skipped.
  if (basFontSupportsCharset(&font, 0) != 1) GTEST_SKIP() << "DejaVu Sans is not installed";
  struct c {
    const char* name;
    uint8_t charset;
    int32_t expected;
  } cases[] = {
      {"ANSI", 0, 1},      {"RUSSIAN", 204, 1}, {"GREEK", 161, 1}, {"DEFAULT", 1, 0},
      {"SYMBOL", 2, 0},    {"OEM", 255, 0},     {"no such set", 3, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(basFontSupportsCharset(&font, t.charset), t.expected);
  }
  const std::u16string missing = u"No Such Face 42";
  pb_logfont none{};
  std::copy(missing.begin(), missing.end(), none.lfFaceName);
  // An unknown face supports no charset, not even ANSI.
  EXPECT_EQ(basFontSupportsCharset(&none, 0), 0);
}

TEST(LanguageLocale, ConsoleTablesReadNineteenOhNineAsEnglish) {
  using namespace qmo::lang;
  EXPECT_EQ(console_code_page(1909), 850u);
  EXPECT_EQ(console_code_page(1049), 866u);
  EXPECT_EQ(console_code_page(1066), 1258u);
  // An id missing from the table gives code page 0.
  EXPECT_EQ(console_code_page(9999), 0u);
  EXPECT_FALSE(console_localized(1037));
  EXPECT_TRUE(console_localized(1909));
  EXPECT_TRUE(right_to_left(1025));
  EXPECT_FALSE(right_to_left(1909));
  // find_language returns an entry whose short name tells the two Chinese ids apart.
  EXPECT_EQ(std::u16string(find_language(1028)->name), u"cht");
  EXPECT_EQ(std::u16string(find_language(2052)->name), u"chs");
}

TEST(LanguageModuleFile, DamagedTablesAndImagesAreRefused) {
  // A valid table, then every cut of it.
  std::string table("PSTB", 4);
  // Words are appended in host byte order after the four-byte magic.
  auto put = [&](uint32_t v) { table.append(reinterpret_cast<const char*>(&v), 4); };
  put(1033), put(2), put(1), put(0), put(2), put(7), put(2), put(1);
  table.append(std::string("h\0i\0!\0", 6));
  qmo::lang::string_table t;
  ASSERT_EQ(t.parse(table), 0u);
  std::u16string text;
  ASSERT_TRUE(t.find(7, text));
  EXPECT_EQ(text, u"!");
  // Each cut removes at least seven bytes, so it always reaches past the six text bytes into the
  // header words; every such cut must fail with 13.
  for (size_t cut = 0; cut + 6 < table.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(t.parse(std::string_view(table).substr(0, cut)), 13u);
  }
  std::string unsorted = table;
  // Offset 24 is the magic plus five words, which is where the 7 sits.
  unsorted[24] = 1;  // second id 7 -> 1, not above the first
  EXPECT_EQ(t.parse(unsorted), 13u);

  const std::string image = qmo::test::read_file(qmo::test::bin_dir() + "/lang/1033/Base.so");
  // Results on cut images are ignored; each cut only has to be walked without reading past its
  // end.
  for (size_t cut : {size_t{0}, size_t{16}, size_t{64}, size_t{200}, image.size() / 2}) {
    SCOPED_TRACE(cut);
    (void)qmo::sys::for_each_file_note(std::string_view(image).substr(0, cut), [](const qmo::sys::file_note&) { return true; });
  }
  // Input that is not an image returns 193.
  EXPECT_EQ(qmo::sys::for_each_file_note("garbage", [](const qmo::sys::file_note&) { return true; }), 193u);
}

}  // namespace
