#ifndef DELEGATES_GPU_VULKAN_KERNELS_CONV_H_
#define DELEGATES_GPU_VULKAN_KERNELS_CONV_H_

#include <cstdint>
#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Any single-input, single-group convolution: a loop over a precomputed
// offset list for kernels of at most 9 positions, over rows and columns
// otherwise.
std::unique_ptr<NodeShader> NewConvolutionNodeShader();

// Pointwise convolutions only (1x1 kernel, unit strides and dilations, no
// padding); one invocation computes SelectMultiplier pixels along x.
std::unique_ptr<NodeShader> NewConvolution1x1NodeShader();

// Output pixels along x per invocation of the pointwise convolution: 1 on
// AMD, else the first of 4 and 2 (only 2 on Mali without precision loss)
// that divides `width`, else 1.
int SelectMultiplier(int32_t width, const NodeShader::GenerationContext& ctx);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_CONV_H_
