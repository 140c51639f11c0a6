// Nanoseconds per short critical section (a counter increment and a
// multiply-add on shared state), under the combining lock and under an Abseil
// mutex, at 1, 4 and 16 threads, side by side in one run.
//   combiner_lock_benchmark [--scale=N]   (N times the default work)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "thread/fiber/scheduler-types.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shared {
  long counter = 0;
  unsigned long mix = 1;
};

long Section(void* arg) {
  Shared* shared = static_cast<Shared*>(arg);
  ++shared->counter;
  shared->mix = shared->mix * 6364136223846793005UL + 1442695040888963407UL;
  return shared->counter;
}

// Runs `sections_per_thread` sections on each of `threads` threads, all
// started together; returns nanoseconds per section overall.
template <typename Locked>
double NanosPerSection(int threads, int sections_per_thread, Locked locked) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < sections_per_thread; ++i) locked();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  go = true;
  for (std::thread& worker : workers) worker.join();
  const double nanos =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return nanos / (static_cast<double>(threads) * sections_per_thread);
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--scale=", 8) == 0) scale = std::atoi(argv[i] + 8);
  }
  if (scale < 1) scale = 1;
  const int total = 100000 * scale;
  std::printf("%8s %24s %24s\n", "threads", "CombinerLock ns/section",
              "absl::Mutex ns/section");
  for (int threads : {1, 4, 16}) {
    const int per_thread = total / threads;
    thread::internal::CombinerLock combiner;
    Shared combined;
    const double combiner_ns = NanosPerSection(threads, per_thread, [&] {
      combiner.ExecuteLocked(&Section, &combined);
    });
    absl::Mutex mu;
    Shared mutexed;
    const double mutex_ns = NanosPerSection(threads, per_thread, [&] {
      absl::MutexLock lock(&mu);
      Section(&mutexed);
    });
    if (combined.counter != long{threads} * per_thread ||
        mutexed.counter != combined.counter) {
      std::fprintf(stderr, "lost sections\n");
      return 1;
    }
    std::printf("%8d %24.1f %24.1f\n", threads, combiner_ns, mutex_ns);
  }
  return 0;
}
