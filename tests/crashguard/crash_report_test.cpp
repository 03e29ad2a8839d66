// The readable crash report beside each dump: written by the dumper program from the dump, it names
// the crash, every thread's stack with functions, files and lines, and the modules' build IDs; a
// core that cannot be read leaves no report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "crashguard/dump_reading.h"
#include "sys/crash/crash_report.h"
#include "sys/files/unique_fd.h"
#include "sys/modules/module_file.h"

namespace fs = std::filesystem;

namespace {

using qmo::test::ChildRun;
using qmo::test::dumps_in;
using qmo::test::run_merged;

ChildRun run_child(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", qmo::test::kChildSanitizerOptions,
                                qmo::test::bin_dir() + "/crashguard_child"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_merged(argv);
}

// The line of the crash child's source that holds `statement`.
int line_of(const std::string& statement) {
  std::ifstream in(CRASH_CHILD_SOURCE);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(statement) != std::string::npos) return n;
  return 0;
}

// The GNU build ID of an ELF file, in hexadecimal.
std::string build_id_of(const std::string& path) {
  qmo::sys::mapped_file file;
  if (file.open(path) != 0) return {};
  std::string hex;
  (void)qmo::sys::for_each_file_note(file.bytes(), [&](const qmo::sys::file_note& n) {
    if (n.type != 3 || n.owner != "GNU") return true;  // NT_GNU_BUILD_ID
    for (unsigned char c : n.desc) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return false;
  });
  return hex;
}

// The stack of one thread in a report: from its "Thread N" line to the blank line after it.
std::string section_of(const std::string& report, const std::string& header) {
  const size_t at = report.find(header);
  if (at == std::string::npos) return {};
  const size_t end = report.find("\n\n", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The files of a folder but the dump rate's bookkeeping.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".dumprate-", 0) != 0) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CrashReportTest : public ::testing::Test {
 protected:
  std::string folder() { return root_.path("/dumps"); }
  void SetUp() override { fs::create_directories(folder()); }
  qmo::test::TempRoot root_;
};

TEST_F(CrashReportTest, NamesTheCrashTheCrashingLineEveryThreadAndTheBuildIds) {
  const ChildRun r = run_child({"thread", folder()});
  ASSERT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(folder());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  // Nothing but the dump and its report: no temporary file of either is left.
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{fs::path(dumps[0]).filename().string(),
                                                          fs::path(dumps[0]).filename().string() + ".txt"}));
  const std::string report = qmo::test::read_file(dumps[0] + ".txt");
  SCOPED_TRACE(report);
  EXPECT_NE(report.find("Signal: SIGSEGV (11), code 1 (address not mapped)"), std::string::npos);
  EXPECT_NE(report.find("Exception code: 0xC0000005"), std::string::npos);
  EXPECT_NE(report.find("Fault address: 0x0000000000000000"), std::string::npos);
  EXPECT_NE(report.find("Process: " + std::to_string(qmo::test::core_pid(dumps[0])) + " (crashguard_chil"),
            std::string::npos);

  // The crashing thread comes first, down to the statement that faulted.
  const int line = line_of("*static_cast<volatile int*>(g_null) = 1;");
  ASSERT_GT(line, 0);
  const size_t first = report.find("\nThread ");
  ASSERT_NE(first, std::string::npos);
  const std::string crashed = section_of(report, report.substr(first + 1, report.find('\n', first + 1) - first - 1));
  EXPECT_NE(crashed.find("(crashed)"), std::string::npos);
  EXPECT_TRUE(std::regex_search(crashed, std::regex("#0 +0x[0-9a-f]{16} crash_by_segv\\+0x[0-9a-f]+ \\(\\S*crash_child\\.cpp:" +
                                                    std::to_string(line) + "\\) \\[crashguard_child\\]")));
  // The main thread, the two waiting threads and the one that crashed, each with its stack.
  EXPECT_NE(report.find("Threads: 4\n"), std::string::npos);
  EXPECT_EQ(count_of(report, "\nThread "), 4u);
  EXPECT_GE(count_of(report, "waiting_thread+0x"), 2u);
  EXPECT_NE(report.find("crash_on_worker_thread+0x"), std::string::npos);
  EXPECT_NE(report.find(" main+0x"), std::string::npos);

  // The modules with their build IDs: the program's and the library's are those of the files.
  for (const std::string& module : {std::string("crashguard_child"), std::string("libpelbase_sys.so")}) {
    const std::string id = build_id_of(qmo::test::bin_dir() + "/" + module);
    ASSERT_FALSE(id.empty()) << module;
    EXPECT_TRUE(std::regex_search(report, std::regex("\\n  0x[0-9a-f]{16}-0x[0-9a-f]{16} \\S*" + module + " build-id " + id)))
        << module << " " << id;
  }
}

TEST_F(CrashReportTest, TheReportKeepsToItsSizeAndFrameLimits) {
  const ChildRun r = run_child({"segv", folder()});
  ASSERT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(folder());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  const qmo::sys::unique_fd core(open(dumps[0].c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(core);
  struct Case {
    const char* name;
    qmo::sys::crash_report_limits limits;
    const char* says;
    size_t most_bytes;
  };
  const Case cases[] = {
      {"one frame a thread", {20, size_t{1} << 20, 512, 1}, "... (more frames are not shown)", size_t{1} << 20},
      {"600 bytes", {20, 600, 512, 64}, "[The report is cut here: it reached its size limit.]", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    ASSERT_EQ(qmo::sys::render_crash_report(core.get(), "dump", c.limits, text), 0u);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_LE(text.size(), c.most_bytes) << text;
  }
}

TEST_F(CrashReportTest, ACoreThatCannotBeReadLeavesNoReport) {
  const std::string dir = folder();
  // A file that is no core, an ELF file that is no core, a core cut short, a link to a core, a FIFO,
  // and a name with nothing behind it.
  root_.write_file("/dumps/unp1x-unhandled.mdmp", "not an ELF file at all");
  fs::copy_file(qmo::test::bin_dir() + "/crashguard_child", dir + "/unp2x-unhandled.mdmp");
  {
    const std::string whole = root_.path("/whole");
    fs::create_directories(whole);
    ASSERT_EQ(run_child({"segv", whole}).status, 128 + SIGSEGV);
    const auto dumps = dumps_in(whole);
    ASSERT_EQ(dumps.size(), 1u);
    std::string bytes = qmo::test::read_file(dumps[0]);
    root_.write_file("/dumps/unp3x-unhandled.mdmp", bytes.substr(0, 40));
    ASSERT_EQ(symlink(dumps[0].c_str(), (dir + "/unp4x-unhandled.mdmp").c_str()), 0);
  }
  ASSERT_EQ(mkfifo((dir + "/unp5x-unhandled.mdmp").c_str(), 0600), 0);
  struct Case {
    const char* leaf;
    uint32_t code;
  };
  const Case cases[] = {
      {"unp1x-unhandled.mdmp", 193}, {"unp2x-unhandled.mdmp", 193}, {"unp3x-unhandled.mdmp", 193},
      {"unp4x-unhandled.mdmp", 1921}, {"unp5x-unhandled.mdmp", 13}, {"unp6x-unhandled.mdmp", 2},
  };
  const qmo::sys::unique_fd folder_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder_fd);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf);
    EXPECT_EQ(qmo::sys::write_crash_report(folder_fd.get(), c.leaf), c.code);
  }
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"unp1x-unhandled.mdmp", "unp2x-unhandled.mdmp",
                                                     "unp3x-unhandled.mdmp", "unp4x-unhandled.mdmp",
                                                     "unp5x-unhandled.mdmp"}));
}

TEST_F(CrashReportTest, ADumpOfAProcessThatWentAwayLeavesNeitherDumpNorReport) {
  // A process that has ended and been collected: vuDivo fails and leaves nothing.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(gone, &status, 0), gone);
  const std::string dump = folder() + "/unp1x-manual.mdmp";
  const ChildRun r = run_merged({qmo::test::bin_dir() + "/vuDivo", "--pid", std::to_string(gone), "--exception_ptr", "0",
                                 "--thread_id", "0", "--dump_level", "0", "--handle_data", "0", "--dump_file", dump,
                                 "--comment", ""});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(names_in(folder()).empty());
  // Asked for the report of a dump that is not there, vuDivo says so and writes nothing.
  const ChildRun report = run_merged({qmo::test::bin_dir() + "/vuDivo", "--report", dump});
  EXPECT_EQ(report.status, 2) << report.out;
  EXPECT_TRUE(names_in(folder()).empty());
}

}  // namespace
