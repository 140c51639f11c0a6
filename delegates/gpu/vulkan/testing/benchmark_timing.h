#ifndef DELEGATES_GPU_VULKAN_TESTING_BENCHMARK_TIMING_H_
#define DELEGATES_GPU_VULKAN_TESTING_BENCHMARK_TIMING_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The median ms of a run of `model` through the delegate's steps (import
// with fusions, model transforms, compiler with fusion, build), after two
// unmeasured runs. `half` allows precision loss.
absl::StatusOr<double> DelegateMedianMs(ExecutionEnvironment& environment,
                                        const std::string& model,
                                        const NodeShader& shader, bool half,
                                        int runs);

// The median ms of an invocation of `model` on the runtime with its XNNPACK
// delegate at `threads` threads, after two unmeasured runs.
absl::StatusOr<double> XnnpackMedianMs(const std::string& model, int threads,
                                       int runs);

// A one-operator model and the node shader to run it with.
struct TimingRow {
  std::string name;
  std::string model;  // rows without a model print their name alone
  const NodeShader* shader = nullptr;
};

// The runs of a benchmark's command line ([runs], default 10), or 0 after
// printing the usage.
int RunsFromArgs(int argc, char** argv);

// Prints the median ms of every row at F32 and F16 on the machine's Vulkan
// device and on XNNPACK at 1 and 4 threads. 1 when the device cannot be
// opened, else 0.
int PrintTimings(const std::vector<TimingRow>& rows, int runs);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_BENCHMARK_TIMING_H_
