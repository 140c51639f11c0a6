#ifndef DELEGATES_GPU_VULKAN_KERNELS_ADD_H_
#define DELEGATES_GPU_VULKAN_KERNELS_ADD_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Sums of equal inputs, a 1x1xC input broadcast over the first, or a
// constant (per position and channel, per channel, or a scalar).
std::unique_ptr<NodeShader> NewAddNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_ADD_H_
