// Command lines: the quoting rule, the Windows splitting rules, and real programs started from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/system_utils.h"
#include "base/text.h"
#include "common/test_support.h"
#include "pelbase/system.h"

namespace {

using qmo::to_narrow;
using qmo::to_wide;

// Converts each UTF-16 word back to a narrow string and keeps the order, so results compare
// against the plain string tables below and failures print readably.
std::vector<std::string> narrow_all(const std::vector<std::u16string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(to_narrow(w));
  return out;
}

TEST(CommandLineTest, QuotesUpToTheProgramExtension) {
  // One row per case: a label for SCOPED_TRACE, the input line and the expected result.
  struct c {
    const char* name;
    std::string line;
    std::string quoted;
  } cases[] = {
      {"path with blanks and an argument", R"(C:\Program Files\App\app.exe -x)", R"("C:\Program Files\App\app.exe" -x)"},
      {"no extension: whole line", R"(C:\tools\run -x)", R"("C:\tools\run -x")"},
      {"leading quote: as given", R"("C:\a b\app.exe" -x)", R"("C:\a b\app.exe" -x)"},
      {"screen saver, any case", "/opt/Saver.SCR /s", "\"/opt/Saver.SCR\" /s"},
      {"extension then tab", "/opt/a.exe\t-y", "\"/opt/a.exe\"\t-y"},
      {"extension at the end", "/opt/a b.exe", "\"/opt/a b.exe\""},
      {"extension must end the word", "/opt/a.exec x", "\"/opt/a.exec x\""},
      {"first qualifying extension wins", "/o/a.exe.d/b.exe c", "\"/o/a.exe.d/b.exe\" c"},
      {"empty line", "", "\"\""},
  };
  for (const auto& t : cases) {
    // SCOPED_TRACE adds the row's label to every failure in this iteration, so a failing row can
    // be told apart.
    SCOPED_TRACE(t.name);
    std::u16string out;
    // ASSERT ends the test on a nonzero code, so no output is compared after a refusal.
    ASSERT_EQ(qmo::base::quote_command_line(to_wide(t.line), out), 0u);
    EXPECT_EQ(to_narrow(out), t.quoted);
  }
}

// 257 characters is the longest line either call accepts. A line of 257 'a' has no extension, so
// the whole of it is quoted: 257 + 2 quotes = 259.
TEST(CommandLineTest, AcceptsAtMost257Characters) {
  std::u16string out;
  const std::u16string fits(257, u'a');
  ASSERT_EQ(qmo::base::quote_command_line(fits, out), 0u);
  EXPECT_EQ(out.size(), 259u);  // with its terminator, exactly the 260 units of the original buffer
  // One more character is refused with 87 instead of being quoted.
  EXPECT_EQ(qmo::base::quote_command_line(std::u16string(258, u'a'), out), 87u);
  std::vector<std::u16string> words;
  // The splitting call keeps the same limit and code.
  EXPECT_EQ(qmo::base::program_and_arguments(std::u16string(258, u'a'), words), 87u);
}

// Blanks and tabs separate words, and a run of them counts once. Quotes group text and are
// dropped. Backslashes stay literal unless a quote follows them: 2n of them give n and the quote
// groups, while 2n+1 give n and a literal quote. In a\\"b c" the two backslashes become one and
// the quote opens, so the word is a\b c. Inside quotes a doubled quote gives one literal quote.
// The first word takes no escapes: a quoted one ends at the next quote, an unquoted one at the
// first blank.
TEST(CommandLineTest, SplitsByTheWindowsRules) {
  struct c {
    const char* name;
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"plain words", "prog a b  c", {"prog", "a", "b", "c"}},
      {"tabs separate", "prog\ta\t\tb", {"prog", "a", "b"}},
      {"quoted blanks", R"(prog "a b" c)", {"prog", "a b", "c"}},
      {"quotes inside a word", R"(prog a"b c"d)", {"prog", "ab cd"}},
      {"escaped quote", R"(prog a\"b)", {"prog", "a\"b"}},
      {"2n backslashes before a quote", R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
      {"2n+1 backslashes before a quote", R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {"backslashes elsewhere kept", R"(prog C:\dir\\file)", {"prog", R"(C:\dir\\file)"}},
      {"doubled quote inside quotes", R"(prog "a""b" c)", {"prog", "a\"b", "c"}},
      {"empty quoted argument", R"(prog "" x)", {"prog", "", "x"}},
      {"unclosed quote runs to the end", R"(prog "a b)", {"prog", "a b"}},
      {"program takes no escapes", R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
      {"quoted program with blanks", R"("/opt/my app/tool" -v)", {"/opt/my app/tool", "-v"}},
      {"unquoted program ends at a blank", R"(C:\a\"b c)", {R"(C:\a\"b)", "c"}},
      {"leading and trailing blanks", "  prog a  ", {"prog", "a"}},
      {"blanks only", "  \t ", {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    // An empty expected vector matches blanks only: no word at all, not even an empty program
    // name.
    EXPECT_EQ(narrow_all(qmo::base::split_command_line(to_wide(t.line))), t.words);
  }
}

// program_and_arguments returns 0 with the program and its arguments. It returns 2 when there is
// no program name: an empty line, blanks only or an empty quoted program. An unquoted program with
// a .exe extension keeps its blanks up to the extension, so "/opt/My App/app.exe -x" gives
// "/opt/My App/app.exe". A program without an extension ends at its first blank.
TEST(CommandLineTest, FindsProgramAndArgumentsOnLinux) {
  struct c {
    const char* name;
    std::string line;
    uint32_t rc;
    std::vector<std::string> words;
  } cases[] = {
      {"program without extension", "/bin/echo hello world", 0, {"/bin/echo", "hello", "world"}},
      {"quoted program", R"("/opt/my app/tool" -v "a b")", 0, {"/opt/my app/tool", "-v", "a b"}},
      {"program found in PATH", "sh -c true", 0, {"sh", "-c", "true"}},
      {".exe path with blanks", R"(/opt/My App/app.exe -x "a b")", 0, {"/opt/My App/app.exe", "-x", "a b"}},
      {"Windows path", R"(C:\Program Files\App\app.exe -x)", 0, {R"(C:\Program Files\App\app.exe)", "-x"}},
      {"empty line", "", 2, {}},
      {"blanks only", "   ", 2, {}},
      {"empty quoted program", R"("" x)", 2, {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<std::u16string> words;
    ASSERT_EQ(qmo::base::program_and_arguments(to_wide(t.line), words), t.rc);
    // The failing rows carry no expected words, so words are checked only on success.
    if (t.rc == 0) {
      EXPECT_EQ(narrow_all(words), t.words);
    }
  }
}

// Gives each test its own temporary root with a "/work" folder, where the started programs write
// files that the test reads back.
class ExecuteTest : public ::testing::Test {
 protected:
  // The folder must exist before any program starts, as the programs' redirections into it would
  // fail otherwise.
  void SetUp() override { dir_ = root_.path("/work"); std::filesystem::create_directories(dir_); }
  // Full path of a file inside the work folder.
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  qmo::test::TempRoot root_;
  std::string dir_;
};

// The Windows rules parse the line before the program starts. sh takes the word after the script
// ("sh") as $0, so the script prints the four remaining arguments, each in brackets. The escaped
// quote in a\"q arrives as a"q, and "" arrives as an empty argument, printed as [].
TEST_F(ExecuteTest, ProgramReceivesEachArgumentIntact) {
  const std::string out = file("args.txt");
  // Single quotes mean nothing to the Windows rules: the script is one double-quoted argument.
  const std::string win_line =
      "/bin/sh -c \"printf '[%s]\\n' \\\"$@\\\" > " + out + "\" sh plain \"two words\" a\\\"q \"\"";
  // With the wait flag set, 0 comes back only after the program has run, so the output file is
  // complete here.
  ASSERT_EQ(basExecuteAndWait(to_wide(win_line).c_str(), true), 0);
  EXPECT_EQ(qmo::test::read_file(out), "[plain]\n[two words]\n[a\"q]\n[]\n");
}

TEST_F(ExecuteTest, ProgramLeadsItsOwnProcessGroupAndInheritsNoDescriptors) {
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // The descriptor must lie above the three standard ones, whose presence in the child would prove
  // nothing.
  ASSERT_GE(leaked, 3);
  const std::string out = file("group.txt");
  const std::string probe = file("probe.sh");
  // The probe reads its own pid and process group from /proc/$$/stat and writes "leader" when they
  // are equal. It then checks whether the descriptor number passed as $2 is open in its own
  // process.
  std::ofstream(probe) << "read pid comm state ppid pgid rest < /proc/$$/stat\n"
                          "if [ $pid = $pgid ]; then echo leader; else echo member; fi > \"$1\"\n"
                          "if [ -e /proc/$$/fd/$2 ]; then echo leaked; else echo clean; fi >> \"$1\"\n";
  const int32_t rc =
      basExecuteAndWait(to_wide("/bin/sh " + probe + " " + out + " " + std::to_string(leaked)).c_str(), true);
  // Closed before the ASSERT, so the descriptor is released even when the assertion ends the test.
  close(leaked);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(qmo::test::read_file(out), "leader\nclean\n");
}

// With the wait flag clear, the call must return before the program ends, and the program must not
// remain a child of the test process.
TEST_F(ExecuteTest, WaitsOnlyWhenAskedAndLeavesNoZombie) {
  const std::string gate = file("gate");
  const std::string out = file("done.txt");
  // The program waits for a file the test writes only after the call has returned: the call cannot
  // have waited for it.
  const std::string script = "while [ ! -e " + gate + " ]; do sleep 0.01; done; echo done > " + out;
  ASSERT_EQ(basExecuteAndWait(to_wide("/bin/sh -c \"" + script + "\"").c_str(), false), 0);
  int status = 0;
  // Cleared so that the ECHILD check below sees only the value this waitpid sets.
  errno = 0;
  // With WNOHANG, -1 plus ECHILD means the test process has no children at all, so nothing is left
  // to reap.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the program must not stay a child of the caller";
  EXPECT_EQ(errno, ECHILD);
  // The gate lets the program finish. The loop then polls every 10 ms, for at most 1000 rounds (10
  // seconds), until the output appears.
  std::ofstream(gate) << "go";
  for (int i = 0; i < 1000 && qmo::test::read_file(out).empty(); ++i) usleep(10000);
  EXPECT_EQ(qmo::test::read_file(out), "done\n");
}

// The rows map each failed start to a code: 2 for a missing program, 3 for a missing folder on its
// path, 5 for a file without execute permission or for a folder, 193 for an executable file that
// is no valid program, and 87 for a null line.
TEST_F(ExecuteTest, FailuresGiveWindowsCodes) {
  const std::string not_exec = file("data.txt");
  std::ofstream(not_exec) << "just text\n";
  const std::string bad_format = file("bad.bin");
  // The literal is split after "\x7f" because a hex escape takes every following hex digit; as one
  // string, E and F would become part of the escape.
  std::ofstream(bad_format) << "\x7f" "ELF garbage";
  // The file is made executable so that the failure comes from its format, not from its
  // permission.
  chmod(bad_format.c_str(), 0755);
  std::filesystem::create_directories(file("folder"));
  struct c {
    const char* name;
    std::string line;
    int32_t rc;
  } cases[] = {
      {"missing program", file("missing"), 2},
      {"missing folder", file("nofolder/prog") + " -x", 3},
      {"missing program in PATH", "no-such-program-pelbase-test", 2},
      {"no execute permission", not_exec, 5},
      {"a folder", file("folder"), 5},
      {"not a program", bad_format, 193},
      {"missing .exe", file("missing tool.exe") + " /x", 2},
      {"blanks only", "   ", 2},
  };
  // In "missing tool.exe /x" the name runs across the blank up to its .exe extension, and the
  // missing program gives 2.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(basExecuteAndWait(to_wide(t.line).c_str(), true), t.rc);
  }
  EXPECT_EQ(basExecuteAndWait(nullptr, true), 87);
}

TEST_F(ExecuteTest, Takes257CharactersAndRefuses258) {
  const std::string out = file("limit.txt");
  std::string line = "/bin/sh -c \"echo ran > " + out + "\"";
  // The command must be shorter than 257 characters so that the padding below has room.
  ASSERT_LT(line.size(), 257u);
  line.resize(257, ' ');  // trailing blanks separate nothing
  ASSERT_EQ(basExecuteAndWait(to_wide(line).c_str(), true), 0);
  EXPECT_EQ(qmo::test::read_file(out), "ran\n");

  // The output file is removed so that the check below shows the refused line never ran.
  std::filesystem::remove(out);
  line.resize(258, ' ');
  // At 258 characters, with only a trailing blank added, the line is refused with 87 before
  // anything runs.
  EXPECT_EQ(basExecuteAndWait(to_wide(line).c_str(), true), 87);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(ExecuteTest, RunsAProgramNamedWithExeExtension) {
  // A Linux program may well be called "something.exe"; its path may hold blanks.
  const std::string folder = file("My Tools");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/tool.exe";
  const std::string out = file("exe.txt");
  // The script prints each argument followed by '|'. "-x|a b|" shows two arguments with the quoted
  // one intact, and it shows that the blank in "My Tools" did not split the program name.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << out << "'\n";
  chmod(program.c_str(), 0755);
  ASSERT_EQ(basExecuteAndWait(to_wide(program + " -x \"a b\"").c_str(), true), 0);
  EXPECT_EQ(qmo::test::read_file(out), "-x|a b|");
}

TEST_F(ExecuteTest, AWholeLineNamingAProgramRunsAsOneName) {
  // Without an extension the Windows form quotes the whole line; a path with blanks that names an
  // existing program is that case. Any other line still splits at its first blank.
  const std::string folder = file("Tool Box");
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/run it";
  const std::string out = file("whole.txt");
  // The script records its argument count. "0" shows the whole line, blanks included, was taken as
  // the program name.
  std::ofstream(program) << "#!/bin/sh\necho \"$#\" > '" << out << "'\n";
  chmod(program.c_str(), 0755);
  ASSERT_EQ(basExecuteAndWait(to_wide(program).c_str(), true), 0);
  EXPECT_EQ(qmo::test::read_file(out), "0\n");
  // With an argument the line splits at its first blank, giving ".../Tool", which does not exist.
  EXPECT_EQ(basExecuteAndWait(to_wide(program + " -x").c_str(), true), 2) << "the first word names no program";
  // A whole line that names a folder is not taken as one name, so it splits as well, and the
  // missing ".../Tool" gives 2. The folder without blanks in the failure test gave 5.
  EXPECT_EQ(basExecuteAndWait(to_wide(folder).c_str(), true), 2) << "a folder is not a program name";
}

}  // namespace
