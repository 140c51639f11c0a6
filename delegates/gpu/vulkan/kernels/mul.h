#ifndef DELEGATES_GPU_VULKAN_KERNELS_MUL_H_
#define DELEGATES_GPU_VULKAN_KERNELS_MUL_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Products of two inputs broadcast into each other, or of an input and a
// constant.
std::unique_ptr<NodeShader> NewMultiplyNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_MUL_H_
