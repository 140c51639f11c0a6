#ifndef DELEGATES_GPU_VULKAN_KERNELS_LSTM_H_
#define DELEGATES_GPU_VULKAN_KERNELS_LSTM_H_

#include <memory>

#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// One LSTM cell step on precomputed gates: input 0 holds the input gate,
// new input, forget gate and output gate of C channels each (4C channels),
// input 1 the previous state (C); output 0 receives the new state and
// output 1 the activation (C each).
std::unique_ptr<NodeShader> NewLstmNodeShader();

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_LSTM_H_
