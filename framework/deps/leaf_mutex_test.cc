#include "framework/deps/leaf_mutex.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace orvanta {
namespace {

// Some holders sleep inside the lock, so waiters run out of spinning and
// sleep on it too: both the fast and the sleeping paths must exclude.
TEST(LeafMutexTest, ContendedIncrementsAreNeitherLostNorTorn) {
  constexpr int kThreads = 6;
  constexpr int kIncrements = 3000;
  LeafMutex mutex;
  long long counter = 0;
  long long mirror = 0;
  bool torn = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIncrements; ++i) {
        LeafMutexLock lock(&mutex);
        if (counter != mirror) torn = true;
        ++counter;
        if ((i + t) % 500 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ++mirror;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kIncrements);
  EXPECT_EQ(mirror, counter);
  EXPECT_FALSE(torn);
}

// A waiter that went to sleep while the lock was held long is woken by the
// unlock and sees what the holder wrote.
TEST(LeafMutexTest, UnlockWakesASleepingWaiter) {
  LeafMutex mutex;
  int value = 0;
  std::atomic<bool> waiting{false};
  mutex.Lock();
  std::thread waiter([&] {
    waiting = true;
    LeafMutexLock lock(&mutex);
    EXPECT_EQ(value, 1);
    value = 2;
  });
  while (!waiting) std::this_thread::yield();
  // Far longer than the spinning: the waiter sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  value = 1;
  mutex.Unlock();
  waiter.join();
  LeafMutexLock lock(&mutex);
  EXPECT_EQ(value, 2);
}

}  // namespace
}  // namespace orvanta
