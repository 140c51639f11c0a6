#ifndef DELEGATES_GPU_VULKAN_KERNELS_CONSTANTS_H_
#define DELEGATES_GPU_VULKAN_KERNELS_CONSTANTS_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Helpers of the element-wise node shaders.

// Code whose output is stored automatically; a default workload is derived
// from the output.
GeneratedCode ElementwiseCode(
    std::string source, IoMode input = IoMode::AUTO,
    std::vector<Variable> parameters = {},
    std::vector<std::pair<std::string, Object>> objects = {},
    const Vec3<uint32_t>& workload = Vec3<uint32_t>());

// The scalar as a float: int32 and uint32 only when exactly representable.
// InvalidArgument otherwise.
absl::Status ScalarAsFloat(const std::variant<float, int32_t, uint32_t>& scalar,
                           float* value);

// An HWC constant read at the positions of an output of `shape` (b, h, w,
// c): each of its h, w and c must be 1 (broadcast) or the output's, and its
// data must fill its shape. InvalidArgument naming the shapes otherwise.
absl::Status CheckHwcConstant(const Tensor<HWC, DataType::FLOAT32>& tensor,
                              const std::array<int64_t, 4>& shape);

// Input `name` of `shape` (b, h, w, c) read at the invocation's position
// broadcast into a larger output: a dimension of 1 is read at 0, and one
// channel fills all four lanes.
std::string BroadcastRead(const std::array<int64_t, 4>& shape,
                          const std::string& name);

// A per-channel constant read at gid.z must hold one value per channel.
absl::Status CheckLinearConstant(
    const Tensor<Linear, DataType::FLOAT32>& tensor,
    const std::array<int64_t, 4>& shape);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_CONSTANTS_H_
