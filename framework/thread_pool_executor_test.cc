/*
 * Checks ThreadPoolExecutor end to end: option validation in Create, how thread options (stack
 * size, name prefix, core set) reach the workers, lookup through ExecutorRegistry, and what the
 * destructor does with queued work, including work that tasks queue on their own executor.
 * MakeExecutor and ThreadNameOfAWorker build an executor from options and observe a real worker
 * from inside a task. CountingQueue serves as a TaskQueue so AddTask calls can be counted without
 * real work. It is also handed to DelegatingExecutor to show that executor only forwards tasks to
 * its delegate.
 */
#include "framework/thread_pool_executor.h"

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "framework/delegating_executor.h"
#include "framework/deps/cpu_util.h"
#include "framework/executor.h"
#include "framework/thread_pool_executor.pb.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

// Wraps the pool options into the ThreadPoolExecutorOptions extension of a fresh KavemiOptions,
// the form Create reads. CHECK_OK aborts the whole test binary on a bad status, and the caller
// takes ownership of the raw pointer Create returns.
std::unique_ptr<Executor> MakeExecutor(
    const kavemi::ThreadPoolExecutorOptions& pool_options) {
  kavemi::KavemiOptions options;
  *options.MutableExtension(kavemi::ThreadPoolExecutorOptions::ext) =
      pool_options;
  absl::StatusOr<Executor*> executor = ThreadPoolExecutor::Create(options);
  CHECK_OK(executor.status());
  return std::unique_ptr<Executor>(*executor);
}

std::string ThreadNameOfAWorker(Executor& executor) {
  // Shared: the worker may still be inside Notify() when this returns.
  auto name = std::make_shared<std::string>();
  auto done = std::make_shared<absl::Notification>();
  // The task runs on a pool thread, so the name read here is a worker's; WaitForNotification
  // blocks the caller until it has been written.
  executor.Schedule([name, done] {
    // Linux thread names hold at most 15 characters plus the terminator, so 16 bytes is enough for
    // pthread_getname_np.
    char buffer[16] = {0};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    *name = buffer;
    done->Notify();
  });
  done->WaitForNotification();
  return *name;
}

// Each case must fail with InvalidArgument and exactly the given message. A missing extension is
// reported the same way as an extension without num_threads.
TEST(ThreadPoolExecutorTest, CreateRejectsBadOptions) {
  struct Case {
    const char* label;
    bool with_extension;
    int num_threads;  // < -100: absent
    int stack_size;   // < -100: absent
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"no extension", false, 0, -1000,
            "num_threads is not specified in ThreadPoolExecutorOptions."},
           {"no count", true, -1000, -1000,
            "num_threads is not specified in ThreadPoolExecutorOptions."},
           {"zero threads", true, 0, -1000,
            "The num_threads field in ThreadPoolExecutorOptions should be "
            "positive but is 0"},
           {"negative threads", true, -3, -1000,
            "The num_threads field in ThreadPoolExecutorOptions should be "
            "positive but is -3"},
           {"zero stack", true, 2, 0,
            "The stack_size field in ThreadPoolExecutorOptions should be "
            "positive but is 0"},
       }) {
    SCOPED_TRACE(c.label);
    kavemi::KavemiOptions options;
    if (c.with_extension) {
      auto* ext =
          options.MutableExtension(kavemi::ThreadPoolExecutorOptions::ext);
      // Skipping the setter leaves the proto field unset, which Create treats differently from an
      // explicit 0.
      if (c.num_threads > -100) ext->set_num_threads(c.num_threads);
      if (c.stack_size > -100) ext->set_stack_size(c.stack_size);
    }
    // In the zero-stack case num_threads is a valid 2, so the stack size is the only field left to
    // reject.
    absl::StatusOr<Executor*> executor = ThreadPoolExecutor::Create(options);
    EXPECT_EQ(executor.status(), absl::InvalidArgumentError(c.message));
  }
}

TEST(ThreadPoolExecutorTest, OptionsReachTheWorkers) {
  kavemi::ThreadPoolExecutorOptions defaults;
  defaults.set_num_threads(2);
  std::unique_ptr<Executor> plain = MakeExecutor(defaults);
  auto* pool = static_cast<ThreadPoolExecutor*>(plain.get());
  // Without stack_size or processor performance in the options, the thread options keep
  // ThreadPool's default stack and an empty core set.
  EXPECT_EQ(pool->thread_options().stack_size(), ThreadPool::kDefaultStackSize);
  EXPECT_TRUE(pool->thread_options().cpu_set().empty());
  EXPECT_EQ(ThreadNameOfAWorker(*plain), "kavemi");

  kavemi::ThreadPoolExecutorOptions named = defaults;
  // An explicitly empty prefix falls back to the same "kavemi" name as an unset one.
  named.set_thread_name_prefix("");
  // The temporary executor lives until the end of this full expression, which is after its worker
  // has reported its name.
  EXPECT_EQ(ThreadNameOfAWorker(*MakeExecutor(named)), "kavemi");

  named.set_thread_name_prefix("effects_worker");
  named.set_stack_size(1280000);
  std::unique_ptr<Executor> custom = MakeExecutor(named);
  EXPECT_EQ(ThreadNameOfAWorker(*custom), "effects_worker");
  EXPECT_EQ(
      static_cast<ThreadPoolExecutor*>(custom.get())->thread_options()
          .stack_size(),
      1280000u);
}

// Fakes per-core maximum frequency files, with $0 in the flag's pattern standing for the core
// number, so core 0 reads 100 and core 1 reads 900. HIGH must then pin the workers to core 1, LOW
// to core 0, and NORMAL must leave the core set empty.
TEST(ThreadPoolExecutorTest, ProcessorPerformanceRecordsTheCoreSet) {
  if (NumCPUCores() < 2) GTEST_SKIP() << "needs two online cores";
  // FlagSaver restores system_cpu_max_freq_file when the test ends, so later tests see the real
  // path again.
  absl::FlagSaver flag_saver;
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) /
                                    absl::StrCat("cores_", getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cpu0") << "100\n";
  std::ofstream(dir / "cpu1") << "900\n";
  absl::SetFlag(&FLAGS_system_cpu_max_freq_file, (dir / "cpu$0").string());

  struct Case {
    kavemi::ThreadPoolExecutorOptions::ProcessorPerformance performance;
    std::set<int> cores;
  };
  for (const Case& c : std::vector<Case>{
           {kavemi::ThreadPoolExecutorOptions::HIGH, {1}},
           {kavemi::ThreadPoolExecutorOptions::LOW, {0}},
           {kavemi::ThreadPoolExecutorOptions::NORMAL, {}},
       }) {
    kavemi::ThreadPoolExecutorOptions options;
    options.set_num_threads(1);
    options.set_require_processor_performance(c.performance);
    std::unique_ptr<Executor> executor = MakeExecutor(options);
    EXPECT_EQ(static_cast<ThreadPoolExecutor*>(executor.get())
                  ->thread_options()
                  .cpu_set(),
              c.cores);
  }
  std::filesystem::remove_all(dir);
}

// Looks the executor up under the registered name "ThreadPoolExecutor". The registry hands back a
// raw pointer that the caller must delete.
TEST(ThreadPoolExecutorTest, IsRegisteredByName) {
  kavemi::KavemiOptions options;
  options.MutableExtension(kavemi::ThreadPoolExecutorOptions::ext)
      ->set_num_threads(1);
  absl::StatusOr<Executor*> executor =
      ExecutorRegistry::functions()->Invoke("ThreadPoolExecutor", options);
  ASSERT_TRUE(executor.ok()) << executor.status();
  delete *executor;
}

// With two workers, one is held inside the first task until release. The other may run some
// increments early, but ran reaches 100 only if leaving the scope runs everything still queued
// before the workers stop.
TEST(ThreadPoolExecutorTest, DestructorRunsEveryQueuedTask) {
  std::atomic<int> ran{0};
  {
    // Outlives the workers that wait on it.
    absl::Notification release;
    ThreadPoolExecutor executor(2);
    executor.Schedule([&] { release.WaitForNotification(); });
    for (int i = 0; i < 100; ++i) executor.Schedule([&] { ++ran; });
    // Released before the scope ends so the held worker can finish and the executor's destructor
    // can complete.
    release.Notify();
  }
  EXPECT_EQ(ran.load(), 100);
}

// A queue that records how often an executor asked it for a task.
class CountingQueue : public TaskQueue {
 public:
  // Counts the request instead of running work. The lock is needed because pool workers call this
  // from their own threads while the test thread reads runs().
  void RunNextTask() override {
    absl::MutexLock lock(&mu_);
    ++runs_;
  }
  int runs() {
    absl::MutexLock lock(&mu_);
    return runs_;
  }

 private:
  absl::Mutex mu_;
  int runs_ ABSL_GUARDED_BY(mu_) = 0;
};

// There is one worker, and the first task calls AddTask and Schedule on the executor that is
// running it, so these calls must complete from a worker thread.
TEST(ThreadPoolExecutorTest, TasksMayScheduleOnTheirOwnExecutor) {
  CountingQueue queue;
  {
    // Declared before the executor so it is destroyed after the workers that notify it.
    absl::Notification inner_ran;
    ThreadPoolExecutor executor(1);
    executor.Schedule([&] {
      executor.AddTask(&queue);
      executor.Schedule([&] { inner_ran.Notify(); });
    });
    inner_ran.WaitForNotification();
    // The expected count of 2 covers the AddTask made inside the task and this one, which may
    // still be queued when the executor is destroyed at the closing brace.
    executor.AddTask(&queue);
  }
  EXPECT_EQ(queue.runs(), 2);
}

TEST(DelegatingExecutorTest, HandsEveryTaskToTheDelegate) {
  std::vector<std::function<void()>> delegated;
  // The delegate only stores each task, so nothing runs until the test invokes the stored tasks
  // itself.
  internal::DelegatingExecutor executor(
      [&](std::function<void()> task) { delegated.push_back(std::move(task)); });
  CountingQueue queue;
  executor.AddTask(&queue);
  executor.AddTask(&queue);
  EXPECT_EQ(queue.runs(), 0);  // the delegate decides when
  ASSERT_EQ(delegated.size(), 2u);
  // Each stored task makes exactly one RunNextTask call on the queue it was added with, which
  // gives 2.
  for (auto& task : delegated) task();
  EXPECT_EQ(queue.runs(), 2);
}

}  // namespace
}  // namespace orvanta
