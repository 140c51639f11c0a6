#ifndef DELEGATES_GPU_VULKAN_KERNELS_FULLY_CONNECTED_H_
#define DELEGATES_GPU_VULKAN_KERNELS_FULLY_CONNECTED_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Fully connected layer on a 1x1 input: four invocations per output slice
// share the input slices and add their sums in shared memory.
std::unique_ptr<NodeShader> NewFullyConnectedNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_FULLY_CONNECTED_H_
