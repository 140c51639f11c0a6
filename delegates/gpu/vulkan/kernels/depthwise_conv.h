#ifndef DELEGATES_GPU_VULKAN_KERNELS_DEPTHWISE_CONV_H_
#define DELEGATES_GPU_VULKAN_KERNELS_DEPTHWISE_CONV_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Depthwise convolution with a channel multiplier; output channel c reads input
// channel c / multiplier.
std::unique_ptr<NodeShader> NewDepthwiseConvolutionNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_DEPTHWISE_CONV_H_
