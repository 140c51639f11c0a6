// Starting and joining 100 trivial pieces of work, side by side in one run:
//  - 100 fibers in a bundle, on a warm fiber pool;
//  - 100 std::threads created and joined;
//  - 100 closures on the thread library's ThreadPool (8 started workers),
//    waited for with a counter.
// Each figure is the median of the rounds, in microseconds per 100.
//   fiber_benchmark [--scale=N]   (N times the default rounds, default 1)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "absl/synchronization/blocking_counter.h"
#include "thread/fiber/benchmark_scale.h"
#include "thread/fiber/fiber.h"
#include "thread/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWork = 100;

double MedianMicros(int rounds, const std::function<void()>& run) {
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    run();
    micros.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - start)
            .count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

void Fibers() {
  thread::Bundle bundle;
  for (int i = 0; i < kWork; ++i) bundle.Add([] {});
  bundle.JoinAll();
}

void Threads() {
  std::vector<std::thread> threads;
  threads.reserve(kWork);
  for (int i = 0; i < kWork; ++i) threads.emplace_back([] {});
  for (std::thread& t : threads) t.join();
}

void Closures(ThreadPool* pool) {
  absl::BlockingCounter done(kWork);
  for (int i = 0; i < kWork; ++i) pool->Schedule([&done] { done.DecrementCount(); });
  done.Wait();
}

}  // namespace

int main(int argc, char** argv) {
  const int scale = thread::ParseBenchmarkScale(argc, argv);
  if (scale == 0) return 2;
  const int rounds = 20 * scale;

  ThreadPool pool("bench-pool", 8);
  if (!pool.StartWorkers().ok()) return 1;
  Fibers();  // warms the fiber pool
  Closures(&pool);

  const double fibers = MedianMicros(rounds, Fibers);
  const double threads = MedianMicros(rounds, Threads);
  const double closures = MedianMicros(rounds, [&pool] { Closures(&pool); });
  std::printf("start and join %d, median of %d rounds (us):\n", kWork, rounds);
  std::printf("  fibers in a bundle (warm pool) %10.1f\n", fibers);
  std::printf("  std::thread                    %10.1f\n", threads);
  std::printf("  ThreadPool closures (8 workers)%10.1f\n", closures);
  return 0;
}
