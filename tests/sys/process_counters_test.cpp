// The process watcher's counters: the /proc parsers on fixed texts, and the readers on this process.
#include "sys/machine/machine_report.h"
#include "sys/crash/process_counters.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "sys/process/thread.h"

using namespace qmo::sys;

TEST(ProcessCountersParse, SmapsRollupGivesPrivateMemoryWithSwapAndTheResidentSet) {
  const char* text =
      "55d0a0000000-7ffd00000000 ---p 00000000 00:00 0                          [rollup]\n"
      "Rss:               10240 kB\n"
      "Pss:                9000 kB\n"
      "Shared_Clean:       2048 kB\n"
      "Private_Clean:      1024 kB\n"
      "Private_Dirty:      4096 kB\n"
      "Swap:             786432 kB\n"
      "SwapPss:          786432 kB\n";
  memory_counters m;
  ASSERT_EQ(parse_smaps_rollup(text, m), 0u);
  EXPECT_EQ(m.working_set, 10240ull * 1024);
  EXPECT_EQ(m.private_usage, (1024ull + 4096 + 786432) * 1024);
  EXPECT_EQ(parse_smaps_rollup("Rss: 1 kB\nPrivate_Clean: x kB\n", m), 13u);
  EXPECT_EQ(parse_smaps_rollup("", m), 13u);
  // The anonymous memory, resident and swapped.
  ASSERT_EQ(parse_smaps_rollup(std::string(text) + "Anonymous:          3072 kB\n", m), 0u);
  EXPECT_EQ(m.anonymous, (3072ull + 786432) * 1024);
}

TEST(ProcessCountersParse, MeminfoTellsAMachineWithoutSwap) {
  EXPECT_FALSE(swap_present_in("MemTotal:  16000000 kB\nSwapTotal:        0 kB\nSwapFree: 0 kB\n"));
  EXPECT_TRUE(swap_present_in("MemTotal:  16000000 kB\nSwapTotal:  2097148 kB\n"));
  // Unreadable: the measure for machines with swap stays.
  EXPECT_TRUE(swap_present_in("MemTotal:  16000000 kB\n"));
}

TEST(ProcessCountersParse, ProcStatSplitsIdleKernelAndUserTime) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t rc;
    uint64_t idle, kernel, user;
  };
  // user nice system idle iowait irq softirq steal; kernel time includes the idle time.
  const Case cases[] = {
      {"every column", "cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4\n", 0, 450, 30 + 6 + 7 + 8 + 450, 120},
      {"an old kernel's four columns", "cpu 1 2 3 4\n", 0, 4, 7, 3},
      {"not the total line", "cpu0 1 2 3 4\n", 13, 0, 0, 0},
      {"too few columns", "cpu 1 2 3\n", 13, 0, 0, 0},
      {"a number too large", "cpu 99999999999999999999 1 1 1\n", 13, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processor_times t;
    ASSERT_EQ(parse_system_times(c.text, 10, t), c.rc);
    if (c.rc) continue;
    EXPECT_EQ(t.system_idle, c.idle * 10);
    EXPECT_EQ(t.system_kernel, c.kernel * 10);
    EXPECT_EQ(t.system_user, c.user * 10);
  }
}

TEST(ProcessCountersParse, TaskStatSurvivesParenthesesInTheName) {
  // Fields 14/15 (utime, stime) = 7, 5; field 22 (start time) = 4242.
  const std::string tail = " S 1 2 3 4 -1 4194304 10 0 0 0 7 5 0 0 20 0 3 0 4242 1000 50";
  thread_times t;
  ASSERT_EQ(parse_task_stat("1234 (a (b) c) d)" + tail, 1000, t), 0u);
  EXPECT_EQ(t.start_ticks, 4242u);
  EXPECT_EQ(t.cpu_ns, 12000u);
  EXPECT_EQ(parse_task_stat("1234 (name) S 1 2", 1000, t), 13u);
  EXPECT_EQ(parse_task_stat("no parenthesis", 1000, t), 13u);
}

TEST(ProcessCountersParse, DiskstatsGivesTheIoTimeOfTheNamedDisk) {
  const char* text =
      "   8       0 sda 100 0 200 30 40 0 80 60 0 777 90 0 0 0 0\n"
      "   8       1 sda1 10 0 20 3 4 0 8 6 0 55 9\n"
      " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 4321 11\n";
  struct Case {
    const char* disk;
    uint32_t rc;
    uint64_t busy;
  };
  for (const Case& c : {Case{"sda", 0, 777}, Case{"sda1", 0, 55}, Case{"nvme0n1", 0, 4321}, Case{"sd", 2, 0}}) {
    SCOPED_TRACE(c.disk);
    uint64_t busy = 0;
    ASSERT_EQ(parse_diskstats(text, c.disk, busy), c.rc);
    EXPECT_EQ(busy, c.busy);
  }
  uint64_t busy = 0;
  EXPECT_EQ(parse_diskstats("8 0 sda 1 2 3\n", "sda", busy), 13u);
}

TEST(ProcessCounters, ThisProcessCountsItsMemoryThreadsAndDescriptors) {
  memory_counters before;
  ASSERT_EQ(read_memory_counters(before), 0u);
  std::vector<char> block(64u << 20);
  std::memset(block.data(), 1, block.size());
  memory_counters after;
  ASSERT_EQ(read_memory_counters(after), 0u);
  EXPECT_GE(after.working_set, before.working_set + (48u << 20));
  EXPECT_GE(after.private_usage, before.private_usage + (48u << 20));

  uint32_t threads = 0, fds = 0;
  ASSERT_EQ(count_threads(threads), 0u);
  ASSERT_EQ(count_descriptors(fds), 0u);
  std::atomic<bool> go_on{true};
  std::thread t([&] {
    while (go_on) std::this_thread::yield();
  });
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  uint32_t threads_now = 0, fds_now = 0;
  EXPECT_EQ(count_threads(threads_now), 0u);
  EXPECT_EQ(count_descriptors(fds_now), 0u);
  go_on = false;
  t.join();
  close(fd);
  EXPECT_EQ(threads_now, threads + 1);
  EXPECT_EQ(fds_now, fds + 1);
  EXPECT_GE(processor_count(), 1u);
  processor_times times;
  ASSERT_EQ(read_processor_times(times), 0u);
  EXPECT_GT(times.process_user + times.process_kernel, 0u);
  EXPECT_GE(times.system_kernel, times.system_idle);
}

TEST(ProcessCounters, AThreadThatWorksShowsProgressAndOneThatWaitsDoesNot) {
  std::atomic<int> worker_id{0}, waiter_id{0};
  std::atomic<bool> go_on{true};
  std::thread worker([&] {
    worker_id = current_thread_id();
    while (go_on) {
    }
  });
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::thread waiter([&] {
    waiter_id = current_thread_id();
    char c;
    (void)read(pipe_fds[0], &c, 1);
  });
  while (!worker_id || !waiter_id) std::this_thread::yield();
  // The waiter counts as waiting once the kernel has put it to sleep in its read; the worker has
  // shown progress once its time moved by a tick, however long a loaded machine takes for that.
  const auto sleeping = [](int tid) {
    const std::string stat = qmo::test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
  };
  ASSERT_TRUE(qmo::test::eventually([&] { return sleeping(waiter_id); }));
  thread_times w1, s1, w2, s2;
  ASSERT_EQ(read_thread_times(worker_id, w1), 0u);
  ASSERT_EQ(read_thread_times(waiter_id, s1), 0u);
  EXPECT_TRUE(qmo::test::eventually([&] { return read_thread_times(worker_id, w2) == 0 && w2.cpu_ns > w1.cpu_ns; }));
  ASSERT_EQ(read_thread_times(worker_id, w2), 0u);
  ASSERT_EQ(read_thread_times(waiter_id, s2), 0u);
  go_on = false;
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  worker.join();
  waiter.join();
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_GT(w2.cpu_ns, w1.cpu_ns);
  EXPECT_EQ(s2.cpu_ns, s1.cpu_ns);
  EXPECT_EQ(w2.start_ticks, w1.start_ticks);
  // A joined thread may still be on its way out of the kernel for a moment; then it is gone.
  thread_times gone;
  EXPECT_TRUE(qmo::test::eventually([&] { return read_thread_times(waiter_id, gone) == 2u; }));
}

TEST(ProcessCounters, SuspendTimeAndTheExecutablesDisk) {
  // Nothing suspends the machine during a test: the difference of the clocks stands still.
  const uint64_t a = suspended_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t b = suspended_ms();
  EXPECT_LE(b > a ? b - a : a - b, 2u);
  // The disk is known when the executable lives on a block device, and diskstats names it.
  std::string disk;
  const uint32_t rc = disk_of("/proc/self/exe", disk);
  if (rc == 0) {
    uint64_t busy = 0;
    EXPECT_EQ(disk_busy_ms(disk, busy), 0u) << disk;
  } else {
    EXPECT_EQ(rc, 2u);
  }
  EXPECT_NE(disk_of("/no/such/file", disk), 0u);
}
