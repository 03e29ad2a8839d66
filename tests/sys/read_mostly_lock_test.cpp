// The read-mostly lock: readers together, writers alone, and a writer waits for the readers inside.
#include "sys/sync/read_mostly_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qmo::sys::read_mostly_lock;

TEST(ReadMostlyLock, ReadersNeverSeeAWriteHalfDone) {
  read_mostly_lock lock;
  // Two plain fields that a writer changes one after the other: a reader that got in between would
  // find them different.
  long first = 0, second = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        read_mostly_lock::shared_guard guard(lock);
        if (first != second) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  // Writers go before new readers, so a writer that writes back to back could keep them out the
  // whole time: after each write it waits until a reader got in, yielding so that the readers get a
  // processor on a loaded machine too, or gives up after a while per write (a lock that kept the
  // readers out), which the count of interleaved writes then shows.
  int interleaved = 0;
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<read_mostly_lock> guard(lock);
      ++first;
      // A few microseconds half done: readers on the other processors would see it. (A yield here
      // would hand the processor to waiting readers and make each write last a time slice.)
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
      while (std::chrono::steady_clock::now() < until) {
      }
      ++second;
    }
    const long seen = reads.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads.load() == seen && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (reads.load() == seen) break;
    ++interleaved;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(interleaved, 2000);
  EXPECT_EQ(first, 2000);
}

TEST(ReadMostlyLock, ReadersShareAndAWriterWaitsForThoseInside) {
  read_mostly_lock lock;
  std::atomic<bool> release_reader{false}, writer_in{false};
  std::atomic<int> inside{0};
  std::thread holder([&] {
    read_mostly_lock::shared_guard guard(lock);
    inside.fetch_add(1);
    while (!release_reader.load()) std::this_thread::yield();
  });
  while (inside.load() != 1) std::this_thread::yield();
  // A second reader gets in while the first is still inside.
  std::thread second([&] {
    read_mostly_lock::shared_guard guard(lock);
    inside.fetch_add(1);
  });
  second.join();
  EXPECT_EQ(inside.load(), 2);

  std::thread writer([&] {
    std::lock_guard<read_mostly_lock> guard(lock);
    writer_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writer_in.load());
  release_reader = true;
  holder.join();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  read_mostly_lock::shared_guard after(lock);  // and readers get in again afterwards
}

}  // namespace
