#ifndef DELEGATES_GPU_VULKAN_KERNELS_RESAMPLER_H_
#define DELEGATES_GPU_VULKAN_KERNELS_RESAMPLER_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Bilinear samples of input 0 at the coordinates input 1 holds per pixel;
// a sample outside the source is 0.
std::unique_ptr<NodeShader> NewResamplerNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_RESAMPLER_H_
