// The core writer against processes that do not hold still: a thread stuck waiting for a vfork
// child, a process killed while it is dumped, and what gdb reads of a dump (the crash signal on
// every thread, the extended registers, an overflowed stack).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "crashguard/dump_reading.h"

namespace fs = std::filesystem;

namespace {

using qmo::test::ChildRun;
using qmo::test::dumps_in;
using qmo::test::gdb;
using qmo::test::kChildSanitizerOptions;
using qmo::test::run_merged;

// A process started with its standard input and output on pipes.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

Spawned spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  Spawned s;
  s.pid = fork();
  if (s.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  s.in = in[1];
  s.out = out[0];
  return s;
}

// Reads the child's output up to and including the first line that starts with `word`.
std::string read_until(int fd, const std::string& word) {
  std::string text;
  char c;
  while (read(fd, &c, 1) == 1) {
    text += c;
    if (c == '\n') {
      const size_t line = text.rfind('\n', text.size() - 2);
      const std::string last = text.substr(line == std::string::npos ? 0 : line + 1);
      if (last.rfind(word, 0) == 0) break;
    }
  }
  return text;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::vector<std::string> vudivo(pid_t pid, const std::string& file, bool full) {
  return {"/usr/bin/timeout", "60", qmo::test::bin_dir() + "/vuDivo", "--pid", std::to_string(pid),
          "--exception_ptr", "0", "--thread_id", "0", "--dump_level", full ? "1" : "0",
          "--handle_data", "0", "--dump_file", file, "--comment", "test"};
}

}  // namespace

// A thread that vforked waits in the kernel until the child executes or ends, and no ptrace stop
// reaches it meanwhile. Prints "ready" once that thread is in its wait; the vfork child ends when
// standard input closes.
QMO_TEST_CHILD(vfork_waiter) {
  std::atomic<int> tid{0};
  std::thread t([&] {
    tid.store(static_cast<int>(syscall(SYS_gettid)));
    if (vfork() == 0) {
      char byte;
      (void)!read(0, &byte, 1);
      _exit(0);
    }
  });
  (void)qmo::test::eventually([&] {
    const int id = tid.load();
    if (!id) return false;
    const std::string stat = qmo::test::read_file("/proc/self/task/" + std::to_string(id) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 4, ") D ") == 0;
  });
  std::printf("ready\n");
  std::fflush(stdout);
  t.join();
  pause();
  return 0;
}

// A process with 768 MiB of written memory, which takes a while to dump whole.
QMO_TEST_CHILD(big_process) {
  const size_t size = size_t{768} << 20;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return 8;
  std::memset(p, 0x5a, size);
  std::printf("ready\n");
  std::fflush(stdout);
  pause();
  return 0;
}

TEST(CoreWriter, AThreadWaitingForAVforkChildDoesNotHoldUpTheDump) {
  qmo::test::TempRoot root;
  Spawned target = spawn(qmo::test::child_command("vfork_waiter"));
  ASSERT_GT(target.pid, 0);
  ASSERT_NE(read_until(target.out, "ready").find("ready"), std::string::npos);
  const std::string file = root.path("/vfork.core");
  std::string out;
  const int rc = qmo::test::run_program(vudivo(target.pid, file, false), &out);
  // The vfork child ends, then the process.
  close(target.in);
  kill(target.pid, SIGKILL);
  wait_status(target.pid);
  close(target.out);
  EXPECT_EQ(rc, 0) << out;
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(qmo::test::core_pid(file), target.pid);
}

TEST(CoreWriter, AProcessKilledWhileItIsDumpedLeavesNoDump) {
  qmo::test::TempRoot root;
  Spawned target = spawn(qmo::test::child_command("big_process"));
  ASSERT_GT(target.pid, 0);
  ASSERT_NE(read_until(target.out, "ready").find("ready"), std::string::npos);
  const std::string file = root.path("/killed.core");
  Spawned dumper = spawn(vudivo(target.pid, file, true));
  // Once the dump is well under way, the process goes.
  const bool under_way = qmo::test::eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(root.path())) {
          std::error_code ec;
          if (e.path().filename().string().rfind("killed.core", 0) == 0 && fs::file_size(e.path(), ec) > (32u << 20))
            return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  kill(target.pid, SIGKILL);
  wait_status(target.pid);
  const int rc = wait_status(dumper.pid);
  close(target.in);
  close(target.out);
  close(dumper.in);
  close(dumper.out);
  if (!under_way) GTEST_SKIP() << "the dump was over before the process could be killed during it";
  EXPECT_NE(rc, 0);
  for (const auto& e : fs::directory_iterator(root.path()))
    EXPECT_NE(e.path().filename().string().rfind("killed.core", 0), 0u) << e.path();
}

class CoreWriterGdbTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder()); }
  std::string folder() { return root_.path("/dumps"); }
  std::string child() { return qmo::test::bin_dir() + "/crashguard_child"; }
  ChildRun run_child(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", kChildSanitizerOptions, child()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_merged(argv);
  }
  qmo::test::TempRoot root_;
};

TEST_F(CoreWriterGdbTest, EveryThreadCarriesTheSignalAndTheExtendedRegisters) {
  const ChildRun r = run_child({"thread", folder()});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(folder());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  const std::string out = gdb(child(), dumps[0], {"p $ymm0.v8_int32", "thread 2", "p $ymm0.v8_int32"});
  // gdb takes the signal from the last thread's status.
  EXPECT_NE(out.find("terminated with signal SIGSEGV"), std::string::npos) << out;
  // The AVX registers exist for the crashing thread and for the others. (How much of them an older
  // gdb shows depends on whether it knows this processor's layout of the state.)
  const bool avx = qmo::test::read_file("/proc/cpuinfo").find(" avx") != std::string::npos;
  if (avx) {
    EXPECT_EQ(out.find("not a structure"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = {"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = {"), std::string::npos) << out;
  }
}

TEST_F(CoreWriterGdbTest, GdbReadsTheVectorRegistersOfTheCrashWithoutWarnings) {
  const std::string cpu = qmo::test::read_file("/proc/cpuinfo");
  const bool avx512 = cpu.find(" avx512f") != std::string::npos;
  if (cpu.find(" avx") == std::string::npos) GTEST_SKIP() << "no AVX here";
  const ChildRun r = run_child({"vectors", folder()});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
  const auto dumps = dumps_in(folder());
  ASSERT_EQ(dumps.size(), 1u) << r.out;
  // Bytes 1 to 64 (1 to 32 without AVX-512): the upper halves and zmm16 lie in the components whose
  // place differs between processors.
  const std::vector<std::string> commands =
      avx512 ? std::vector<std::string>{"p/x $zmm0.v16_int32", "p/x $zmm16.v16_int32"}
             : std::vector<std::string>{"p/x $ymm0.v8_int32"};
  const std::string out = gdb(child(), dumps[0], commands);
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  const std::string ymm = "{0x4030201, 0x8070605, 0xc0b0a09, 0x100f0e0d, 0x14131211, 0x18171615, 0x1c1b1a19, 0x201f1e1d";
  const std::string zmm = ymm + ", 0x24232221, 0x28272625, 0x2c2b2a29, 0x302f2e2d, 0x34333231, 0x38373635, 0x3c3b3a39, 0x403f3e3d}";
  if (avx512) {
    EXPECT_NE(out.find("$1 = " + zmm), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = " + zmm), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("$1 = " + ymm + "}"), std::string::npos) << out;
  }
}

TEST_F(CoreWriterGdbTest, AnOverflowedStackIsInTheSmallDumpOnEveryKindOfThread) {
  // The main thread, and a thread the program started itself with pthread_create, which has an
  // alternate signal stack only from its first call of the crash guard.
  for (const char* mode : {"overflow", "thread-overflow"}) {
    SCOPED_TRACE(mode);
    const std::string dir = folder() + "/" + mode;
    fs::create_directories(dir);
    const ChildRun r = run_child({mode, dir});
    EXPECT_EQ(r.status, 128 + SIGSEGV) << r.out;
    const auto dumps = dumps_in(dir);
    ASSERT_EQ(dumps.size(), 1u) << r.out;
    // Far more frames than the pages around the registers would hold.
    const std::string out = gdb(child(), dumps[0], {"bt 300"});
    size_t frames = 0;
    for (size_t at = out.find("recurse_deeply (depth="); at != std::string::npos;
         at = out.find("recurse_deeply (depth=", at + 1))
      ++frames;
    EXPECT_GE(frames, 250u) << out.substr(0, 4000);
  }
}

TEST(CoreWriter, TheDumperRefusesAnExistingFileBeforeItDumps) {
  qmo::test::TempRoot root;
  const std::string file = root.path("/taken.core");
  root.write_file("/taken.core", "someone else's");
  Spawned target = spawn({"/bin/sleep", "60"});
  ASSERT_GT(target.pid, 0);
  const int rc = qmo::test::run_program(vudivo(target.pid, file, false));
  kill(target.pid, SIGKILL);
  wait_status(target.pid);
  close(target.in);
  close(target.out);
  EXPECT_EQ(rc, 80);
  EXPECT_EQ(qmo::test::read_file(file), "someone else's");
  for (const auto& e : fs::directory_iterator(root.path()))
    EXPECT_EQ(e.path().filename().string(), "taken.core");
}
