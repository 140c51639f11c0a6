#ifndef DELEGATES_GPU_VULKAN_KERNELS_SLICE_H_
#define DELEGATES_GPU_VULKAN_KERNELS_SLICE_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// A strided crop in height, width and channels.
std::unique_ptr<NodeShader> NewSliceNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_SLICE_H_
