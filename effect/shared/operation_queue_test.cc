/*
 * Checks the two ways an operation queue runs work. A threaded queue returns from Schedule at once
 * and runs tasks one at a time, in order, on a worker whose thread name starts with the queue's
 * name. Its destructor runs every task still pending. A synchronous queue runs each task on the
 * caller before Schedule returns, and it never lets tasks scheduled from several threads overlap.
 * Each test detects overlap with a running counter kept under a mutex.
 */
#include "effect/shared/operation_queue.h"

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace ombrix::effect::shared {
namespace {

// pthread thread names are capped at 16 bytes including the terminator, so the buffer holds any
// name the worker can have.
std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(OperationQueueTest, ThreadedQueueRunsTasksInOrderOnItsNamedWorker) {
  absl::Mutex mutex;
  std::vector<int> order;
  std::vector<std::string> thread_names;
  int running = 0;
  bool overlapped = false;
  absl::Notification release;
  {
    auto made = OperationQueue::Make("effect_q", /*threaded=*/true);
    ASSERT_TRUE(made.ok()) << made.status();
    std::unique_ptr<OperationQueue> queue = *std::move(made);
    // The first task holds the worker until every task is queued, so the
    // rest are pending when the queue is destroyed.
    queue->Schedule([&] { release.WaitForNotification(); });
    for (int i = 0; i < 20; ++i) {
      queue->Schedule([&, i] {
        {
          absl::MutexLock lock(&mutex);
          // running counts tasks inside the body, so a second task entering while one is still
          // inside reads above zero and sets overlapped for good.
          overlapped |= running++ > 0;
          order.push_back(i);
          thread_names.push_back(CurrentThreadName());
        }
        // The decrement sits in a separate critical section, which leaves a gap where a concurrent
        // task would see running still at one.
        absl::MutexLock lock(&mutex);
        --running;
      });
    }
    {
      absl::MutexLock lock(&mutex);
      EXPECT_TRUE(order.empty()) << "Schedule must not wait for the task";
    }
    release.Notify();
    // Destruction drains the queue.
  }
  // These checks run after the scope closes and rely on the destructor having run all 20 pending
  // tasks.
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  for (const std::string& name : thread_names) {
    // rfind at position 0 only tests that the name starts with the queue name; it does not require
    // the whole name to match.
    EXPECT_EQ(name.rfind("effect_q", 0), 0u) << name;
    EXPECT_NE(name, CurrentThreadName());
  }
}

TEST(OperationQueueTest, SynchronousQueueRunsEachTaskInlineOneAtATime) {
  auto made = OperationQueue::Make("unused", /*threaded=*/false);
  ASSERT_TRUE(made.ok()) << made.status();
  std::unique_ptr<OperationQueue> queue = *std::move(made);
  const std::thread::id caller = std::this_thread::get_id();
  int runs = 0;
  queue->Schedule([&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++runs;
  });
  // A count of one right after Schedule shows that the task ran inline on the calling thread.
  EXPECT_EQ(runs, 1) << "the task runs before Schedule returns";

  // Tasks from several threads never overlap.
  absl::Mutex mutex;
  int running = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  // Four threads each schedule 50 tasks, 200 in all, racing on one queue.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        queue->Schedule([&] {
          {
            absl::MutexLock lock(&mutex);
            overlapped |= running++ > 0;
          }
          // Yielding while running is above zero widens the window in which an overlapping task
          // would be caught.
          std::this_thread::yield();
          absl::MutexLock lock(&mutex);
          --running;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace ombrix::effect::shared
