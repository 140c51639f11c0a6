#ifndef SORVANE_TESTING_INFERENCE_TIMING_H_
#define SORVANE_TESTING_INFERENCE_TIMING_H_

// Per-inference times of the whole-model benchmarks: median and p90 of
// kRuns runs after kWarmUps, and the runtime's CPU kernels on the same input.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/testing/oracle/road.h"

namespace sorvane::testing {

inline constexpr int kWarmUps = 3;
inline constexpr int kRuns = 20;

struct Times {
  double median = 0.0;
  double p90 = 0.0;
  // The process's CPU time per run, every thread's (a software GPU's
  // included): it depends little on what else the machine runs.
  double cpu = 0.0;
};

double MsSince(std::chrono::steady_clock::time_point start);
// CPU time of the whole process.
double ProcessCpuMs();

// The median and p90 of `ms`; zeros when it is empty.
Times Summarise(std::vector<double> ms);

// Times kRuns calls of `run` after kWarmUps unmeasured ones; the first
// failure ends it.
template <typename F>
absl::StatusOr<Times> TimeRuns(F&& run) {
  std::vector<double> ms;
  double cpu_start = 0.0;
  for (int r = 0; r < kWarmUps + kRuns; ++r) {
    if (r == kWarmUps) cpu_start = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    if (absl::Status status = run(); !status.ok()) return status;
    if (r >= kWarmUps) ms.push_back(MsSince(start));
  }
  Times t = Summarise(std::move(ms));
  t.cpu = (ProcessCpuMs() - cpu_start) / kRuns;
  return t;
}

// The runtime's CPU kernels on `threads` threads, through XNNPACK when
// asked, invoked on `inputs`.
absl::StatusOr<Times> CpuTimes(const std::string& model,
                               const ::orvanta::engine_oracle::Tensors& inputs,
                               int threads, bool xnnpack);

// A whole-model benchmark's model and its inputs made from a photograph:
// argv[1] and argv[2] when given, else the segmentation model and
// grace_hopper.bmp. Says why on stderr and gives nothing when either cannot
// be read.
struct BenchmarkInput {
  std::string model_path;
  std::string model;
  ::orvanta::engine_oracle::Tensors inputs;
};
std::optional<BenchmarkInput> ReadBenchmarkInput(int argc, char** argv);

// One line: `name` in a column of `width`, then the times or the failure.
void PrintTimes(const char* name, const absl::StatusOr<Times>& t, int width);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_INFERENCE_TIMING_H_
