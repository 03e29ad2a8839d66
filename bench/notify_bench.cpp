// Cross-process notification latency: from the sender calling notEvent to the callback starting in
// another process (watcher wake-up, batch, callback thread included), without the 16 ms sender pause.
// Beside it, the floor: a one-way futex wake of another process, measured the same way.
//
// Every round starts after a pause of about 200 µs, so the receiving side (the floor's waiter, the
// watcher and whatever thread runs the callbacks) is really asleep when the wake comes, as it is when
// notifications come seconds apart. Back-to-back rounds would sometimes find the receiver still
// running and measure no wake at all, which made the floor swing from run to run.
//
//   build/bench/bin/notify_bench --benchmark_counters_tabular=true
//
// Each benchmark runs 10,000 rounds once and reports p50 and p99 in microseconds as counters, and
// send_p50: how long the sender's own call took (the wake included), to tell the sender's part of the
// latency from the receiver's.
#include <linux/futex.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "notify/notify_internal.h"
#include "pelbase/notify.h"

namespace {

constexpr int kRounds = 10000;
constexpr long kPauseNs = 200000;

struct shared_page {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> stop;
  std::atomic<uint32_t> ping;  // futex word: rounds sent
  std::atomic<uint32_t> pong;  // futex word: rounds answered
  std::atomic<int64_t> answered_at;
};

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

shared_page* map_page() {
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) shared_page{};
}

// Answers: records when it ran, then counts the round.
void answer(shared_page* page) {
  page->answered_at.store(now_ns(), std::memory_order_release);
  page->pong.fetch_add(1, std::memory_order_acq_rel);
  futex_wake(&page->pong);
}

void wait_for_answer(shared_page* page, uint32_t round) {
  uint32_t v;
  while ((v = page->pong.load(std::memory_order_acquire)) < round) futex_wait(&page->pong, v);
}

// Long enough for the receiver to have gone back to sleep after the previous round.
void pause_before_round() {
  timespec ts{0, kPauseNs};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void report(benchmark::State& state, std::vector<double>& us, std::vector<double>& send_us) {
  std::sort(send_us.begin(), send_us.end());
  state.counters["send_p50"] = send_us[send_us.size() / 2];
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
  state.counters["rounds"] = static_cast<double>(us.size());
}

void stop_child(shared_page* page, pid_t pid) {
  page->stop.store(1);
  page->ping.fetch_add(1);
  futex_wake(&page->ping);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_ColdFutexWakeFloor(benchmark::State& state) {
  shared_page* page = map_page();
  const pid_t pid = fork();
  if (pid == 0) {
    uint32_t seen = 0;
    while (!page->stop.load()) {
      uint32_t v;
      while ((v = page->ping.load(std::memory_order_acquire)) == seen) futex_wait(&page->ping, v);
      seen = v;
      if (page->stop.load()) break;
      answer(page);
    }
    _exit(0);
  }
  std::vector<double> us, send_us;
  us.reserve(kRounds);
  for (auto _ : state) {
    for (uint32_t round = 1; round <= kRounds; ++round) {
      pause_before_round();
      const int64_t sent = now_ns();
      page->ping.fetch_add(1, std::memory_order_acq_rel);
      futex_wake(&page->ping);
      const int64_t returned = now_ns();
      wait_for_answer(page, round);
      us.push_back(static_cast<double>(page->answered_at.load(std::memory_order_acquire) - sent) / 1000.0);
      send_us.push_back(static_cast<double>(returned - sent) / 1000.0);
    }
  }
  stop_child(page, pid);
  report(state, us, send_us);
  munmap(page, 4096);
}

void on_pulse(void* context) { answer(static_cast<shared_page*>(context)); }

void notify_round_trip(benchmark::State& state, bool by_pair) {
  char root[] = "/tmp/pelbase-notify-bench-XXXXXX";
  if (!mkdtemp(root)) {
    state.SkipWithError("no temporary root");
    return;
  }
  setenv("PELBASE_ROOT", root, 1);
  shared_page* page = map_page();
  const pid_t pid = fork();
  if (pid == 0) {
    if (notInit() != 0) _exit(2);
    pb_notify_registration* r = by_pair ? notAddEventId(0xBE, 0xEF, on_pulse, page)
                                        : notAddEvent(u"NotifyBench", on_pulse, page);
    if (!r) _exit(3);
    page->ready.store(1);
    futex_wake(&page->ready);
    while (!page->stop.load()) futex_wait(&page->stop, 0);
    notFree();
    _exit(0);
  }
  while (page->ready.load() == 0) futex_wait(&page->ready, 0);
  qmo::notify::detail::set_send_pause_ms(0);
  std::vector<double> us, send_us;
  us.reserve(kRounds);
  for (auto _ : state) {
    for (uint32_t round = 1; round <= kRounds; ++round) {
      pause_before_round();
      const int64_t sent = now_ns();
      const int32_t rc = by_pair ? notEventId(0xBE, 0xEF, 0, nullptr) : notEvent(u"NotifyBench", 0, 0, nullptr);
      if (rc != 0) {
        state.SkipWithError("notEvent failed");
        break;
      }
      const int64_t returned = now_ns();
      wait_for_answer(page, round);
      us.push_back(static_cast<double>(page->answered_at.load(std::memory_order_acquire) - sent) / 1000.0);
      send_us.push_back(static_cast<double>(returned - sent) / 1000.0);
    }
  }
  qmo::notify::detail::set_send_pause_ms(16);
  page->stop.store(1);
  futex_wake(&page->stop);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!us.empty()) report(state, us, send_us);
  munmap(page, 4096);
  rmdir(root);
}

void BM_NotifyPulseToCallbackByName(benchmark::State& state) { notify_round_trip(state, false); }
void BM_NotifyPulseToCallbackByPair(benchmark::State& state) { notify_round_trip(state, true); }

BENCHMARK(BM_ColdFutexWakeFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotifyPulseToCallbackByName)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotifyPulseToCallbackByPair)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
