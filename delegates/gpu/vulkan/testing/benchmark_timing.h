#ifndef DELEGATES_GPU_VULKAN_TESTING_BENCHMARK_TIMING_H_
#define DELEGATES_GPU_VULKAN_TESTING_BENCHMARK_TIMING_H_

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/model.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/node_shader.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_service.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The machine's Vulkan device with its service, an environment on them
// without a disk cache, and the device's description. Members go in
// reverse order: the environment before the service before the device.
struct VulkanDevice {
  std::unique_ptr<orvanta::VulkanContext> context;
  std::unique_ptr<orvanta::VulkanService> service;
  std::unique_ptr<ExecutionEnvironment> environment;
  GpuInfo gpu_info;
};
absl::StatusOr<std::unique_ptr<VulkanDevice>> OpenVulkanDevice();

// What the delegate's caller gives the entry of an imported graph: the ids
// of the graph's input and output values, and their tensors in the model.
struct GraphIo {
  absl::flat_hash_set<int> values;
  std::unordered_set<int> tensors;
};
GraphIo GraphIoOf(const GraphFloat32& graph);

// Floats of every model input, in the model's input order. Empty: inputs
// keep what their buffers were given.
using ModelInputs = std::vector<std::vector<float>>;

// The median ms of a run of `model` through the delegate's steps (import
// with fusions, model transforms, compiler with fusion, build), after two
// unmeasured runs, `inputs` written once before. `half` allows precision
// loss.
absl::StatusOr<double> DelegateMedianMs(ExecutionEnvironment& environment,
                                        const std::string& model,
                                        const NodeShader& shader, bool half,
                                        int runs,
                                        const ModelInputs& inputs = {});

// The median ms of an invocation of `model` on the runtime with its XNNPACK
// delegate at `threads` threads, after two unmeasured runs.
absl::StatusOr<double> XnnpackMedianMs(const std::string& model, int threads,
                                       int runs);

// A custom operator's kernel for the runtime.
struct CustomKernel {
  const char* name;
  int version;
  const TfLiteRegistration* registration;
};

// The median ms of an invocation of `model` on the runtime's own kernels
// and `custom` ones at one thread, no delegate, after two unmeasured runs,
// `inputs` written once before.
absl::StatusOr<double> CpuMedianMs(const std::string& model,
                                   const std::vector<CustomKernel>& custom,
                                   const ModelInputs& inputs, int runs);

// A one-operator model and the node shader to run it with.
struct TimingRow {
  std::string name;
  std::string model;  // rows without a model print their name alone
  const NodeShader* shader = nullptr;
};

// The runs of a benchmark's command line ([runs], default 10), or 0 after
// printing the usage.
int RunsFromArgs(int argc, char** argv);

// "%8.3f" of the ms, or a dash for a failed timing.
std::string TimingCell(const absl::StatusOr<double>& ms);

// Prints the median ms of every row at F32 and F16 on the machine's Vulkan
// device and on XNNPACK at 1 and 4 threads. 1 when the device cannot be
// opened, else 0.
int PrintTimings(const std::vector<TimingRow>& rows, int runs);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_BENCHMARK_TIMING_H_
