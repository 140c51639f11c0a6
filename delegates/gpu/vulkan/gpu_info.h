#ifndef DELEGATES_GPU_VULKAN_GPU_INFO_H_
#define DELEGATES_GPU_VULKAN_GPU_INFO_H_

#include "absl/status/status.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/model.h"
#include "delegates/gpu/vulkan/execution_environment.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Describes the environment's physical device: vendor and model (from the
// device name, else from the PCI vendor id), Vulkan version, the
// environment's extensions, compute limits, subgroup facts on Vulkan 1.1 and
// later, and AMD's shader-core counts when the device offers them. Every
// query goes through the environment's dispatcher. Internal error
// "physical_device_ not initialized" when there is no physical device;
// `gpu_info` is then untouched.
absl::Status RequestGpuInfo(const ExecutionEnvironment& environment,
                            GpuInfo* gpu_info);

// Rewrites `graph` into the forms the node shaders cover (global pooling
// becomes a reduction). InvalidArgument "Failed to apply transforms to
// model." when a transformation fails; the graph may then be partly
// rewritten.
absl::Status ApplyModelTransforms(GraphFloat32& graph);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_GPU_INFO_H_
