#ifndef DELEGATES_GPU_VULKAN_KERNELS_TRANSPOSE_CONV_H_
#define DELEGATES_GPU_VULKAN_KERNELS_TRANSPOSE_CONV_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Transposed convolution gathering, for each output position, the input
// positions and mirrored kernel taps that reach it. Prepended padding must
// not exceed kernel - 1.
std::unique_ptr<NodeShader> NewConvolutionTransposedNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_TRANSPOSE_CONV_H_
