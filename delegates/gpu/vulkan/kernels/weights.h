#ifndef DELEGATES_GPU_VULKAN_KERNELS_WEIGHTS_H_
#define DELEGATES_GPU_VULKAN_KERNELS_WEIGHTS_H_

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "compat/tflite/gpu/types.h"
#include "delegates/gpu/vulkan/object.h"
#include "delegates/gpu/vulkan/variable.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Helpers of the weight-carrying node shaders.

inline int32_t Slices(int64_t channels) {
  return static_cast<int32_t>((channels + 3) / 4);
}

// The kernel positions' (x, y) offsets from the output position times the
// stride, rows outer.
std::vector<Vec2<int32_t>> KernelOffsets(int32_t kernel_h, int32_t kernel_w,
                                         const HW& dilations,
                                         const HW& prepended);

// The parameters of a convolution's loops over the kernel, in the order the
// shaders declare them: input height and width, then for at most 9 kernel
// positions their count and offsets, else padding, dilation and kernel size
// (width before height each), then "src_depth", the channel multiplier when
// `multiplier` is not 0, and "stride".
std::vector<Variable> KernelLoopParameters(const Convolution2DAttributes& attr,
                                           int32_t input_h, int32_t input_w,
                                           int32_t multiplier);

// Any of the four padding values is not zero.
bool HasPadding(const HW& prepended, const HW& appended);

// Appends the "bias" object when `bias` holds data.
void AppendBias(const Tensor<Linear, DataType::FLOAT32>& bias,
                std::vector<std::pair<std::string, Object>>* objects);

// InvalidArgument naming `op_type` for attributes of another type.
absl::Status AttributesOfAnotherType(const std::string& op_type);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_KERNELS_WEIGHTS_H_
