// Plans the tensors of whole models with every memory strategy, against
// NAIVE (no sharing) as the baseline.
//   memory_planning_benchmark [--repetitions=N] MODEL...
// For each model and strategy prints the planned total in MB and the median
// planning time in milliseconds over N runs (20 by default).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "sorvane/common/memory_management.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/usage_records.h"
#include "testing/data_dir.h"

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;

// Takes its argument by value, so sorting leaves the caller's times untouched. An even count
// averages the middle two: {1, 3, 5, 7} gives (3 + 5) / 2 = 4.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Binary megabytes: 1048576 bytes give 1.0.
double Megabytes(uint64_t bytes) { return bytes / (1024.0 * 1024.0); }

bool BenchmarkModel(const std::string& path, int repetitions) {
  const std::string bytes = ::orvanta::testdata::ReadFileOrEmpty(path);
  GraphFloat32 graph;
  const absl::Status imported = testing::ImportModel(bytes, true, &graph);
  // An empty read is reported as unreadable even if ImportModel failed too; either way the model
  // is skipped without planning.
  if (bytes.empty() || !imported.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(),
                 bytes.empty() ? "unreadable" : imported.ToString().c_str());
    return false;
  }
  absl::StatusOr<std::vector<TensorUsageRecord<uint64_t>>> records =
      testing::UsageRecords(graph);
  if (!records.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(),
                 records.status().ToString().c_str());
    return false;
  }
  std::printf("%s: %zu tensors\n", path.c_str(), records->size());
  std::printf("  %-18s %10s %8s %12s\n", "strategy", "total MB", "of NAIVE",
              "median ms");
  uint64_t naive_total = 0;
  // Each value 0 through 6 is one strategy, all timed on the same usage records.
  for (uint32_t value = 0; value <= 6; ++value) {
    const auto strategy = static_cast<MemoryStrategy>(value);
    std::vector<double> times;
    ObjectsAssignment<uint64_t> assignment;
    absl::Status status;
    // Stops after the first failing run. times always holds at least one entry, because
    // repetitions is at least 1 and the first run always happens, so Median never sees an empty
    // list.
    for (int r = 0; r < repetitions && status.ok(); ++r) {
      const Clock::time_point start = Clock::now();
      status = AssignObjectsToTensors(*records, strategy, &assignment);
      times.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start)
              .count());
    }
    // A planning error is carried into total, so one branch prints both planning and TotalSize
    // failures.
    absl::StatusOr<uint64_t> total =
        status.ok() ? TotalSize(assignment) : status;
    if (!total.ok()) {
      std::printf("  %-18s %s\n", testing::StrategyName(strategy),
                  total.status().ToString().c_str());
      continue;
    }
    // naive_total stays 0 until NAIVE plans successfully; rows printed before that, or every row
    // if NAIVE fails, show 0.0% rather than dividing by zero.
    if (strategy == MemoryStrategy::NAIVE) naive_total = *total;
    std::printf("  %-18s %10.2f %7.1f%% %12.4f\n",
                testing::StrategyName(strategy), Megabytes(*total),
                naive_total == 0 ? 0.0 : 100.0 * *total / naive_total,
                Median(times));
  }
  return true;
}

}  // namespace
}  // namespace sorvane

int main(int argc, char** argv) {
  int repetitions = 20;
  std::vector<std::string> models;
  for (int i = 1; i < argc; ++i) {
    absl::string_view arg = argv[i];
    if (absl::ConsumePrefix(&arg, "--repetitions=")) {
      // A value that does not parse, or is below 1, exits with status 2, the same as a missing
      // model list.
      if (!absl::SimpleAtoi(arg, &repetitions) || repetitions < 1) {
        std::fprintf(stderr, "bad --repetitions\n");
        return 2;
      }
    } else {
      models.emplace_back(arg);
    }
  }
  if (models.empty()) {
    std::fprintf(stderr, "usage: %s [--repetitions=N] MODEL...\n", argv[0]);
    return 2;
  }
  bool ok = true;
  for (const std::string& model : models) {
    // &= still runs every model after a failure; the exit status is 1 if any model failed.
    ok &= sorvane::BenchmarkModel(model, repetitions);
  }
  return ok ? 0 : 1;
}
