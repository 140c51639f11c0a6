#ifndef DELEGATES_GPU_VULKAN_KERNELS_PRELU_H_
#define DELEGATES_GPU_VULKAN_KERNELS_PRELU_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// max(x, 0) + alpha * min(x, 0), alpha per channel or per position and channel.
std::unique_ptr<NodeShader> NewPReLUNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_PRELU_H_
