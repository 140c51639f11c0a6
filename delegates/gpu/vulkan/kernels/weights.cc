/*
 * Shared helpers for convolution-style node shaders. They build kernel offset tables or loop
 * bounds as shader parameters, test padding, attach a bias object, and form the error for a node
 * whose attributes have an unexpected type.
 */
#include "delegates/gpu/vulkan/kernels/weights.h"

#include "absl/strings/str_cat.h"

namespace tflite {
namespace gpu {
namespace vulkan {

std::vector<Vec2<int32_t>> KernelOffsets(int32_t kernel_h, int32_t kernel_w,
                                         const HW& dilations,
                                         const HW& prepended) {
  std::vector<Vec2<int32_t>> offsets;
  for (int32_t ky = 0; ky < kernel_h; ++ky) {
    for (int32_t kx = 0; kx < kernel_w; ++kx) {
      // Example: a 3x3 kernel with dilation 1 and prepended padding 1 gives (-1, -1) first, (0, 0)
      // at index 4 and (1, 1) last.
      offsets.emplace_back(kx * dilations.w - prepended.w,
                           ky * dilations.h - prepended.h);
    }
  }
  return offsets;
}

std::vector<Variable> KernelLoopParameters(const Convolution2DAttributes& attr,
                                           int32_t input_h, int32_t input_w,
                                           int32_t multiplier) {
  const OHWI& shape = attr.weights.shape;
  std::vector<Variable> parameters = {{"input_data_0_h", input_h},
                                      {"input_data_0_w", input_w}};
  // Kernels of up to 9 positions, such as 3x3, get a precomputed offsets table. Larger ones, such
  // as 5x5 with 25 positions, get the raw padding, dilation and size, so the shader computes the
  // positions itself.
  if (shape.h * shape.w <= 9) {
    parameters.push_back({"offsets_count", shape.h * shape.w});
    parameters.push_back(
        {"offsets", KernelOffsets(shape.h, shape.w, attr.dilations,
                                  attr.padding.prepended)});
  } else {
    parameters.push_back({"padding_w", attr.padding.prepended.w});
    parameters.push_back({"padding_h", attr.padding.prepended.h});
    parameters.push_back({"dilation_w", attr.dilations.w});
    parameters.push_back({"dilation_h", attr.dilations.h});
    parameters.push_back({"kernel_w", shape.w});
    parameters.push_back({"kernel_h", shape.h});
  }
  parameters.push_back({"src_depth", Slices(shape.i)});
  // A multiplier of 0 means no channel_multiplier parameter is emitted.
  if (multiplier != 0) parameters.push_back({"channel_multiplier", multiplier});
  parameters.push_back(
      {"stride", Vec2<int32_t>(attr.strides.w, attr.strides.h)});
  return parameters;
}

bool HasPadding(const HW& prepended, const HW& appended) {
  return prepended.h != 0 || prepended.w != 0 || appended.h != 0 ||
         appended.w != 0;
}

void AppendBias(const Tensor<Linear, DataType::FLOAT32>& bias,
                std::vector<std::pair<std::string, Object>>* objects) {
  // An empty bias adds nothing, so this can be called whether or not a bias exists. The object is
  // named "bias" to match the shaders' $bias[...]$ reads.
  if (!bias.data.empty()) {
    objects->emplace_back("bias", MakeReadonlyObject(bias.data));
  }
}

// The message names the node's op_type so the mismatch can be traced to the node.
absl::Status AttributesOfAnotherType(const std::string& op_type) {
  return absl::InvalidArgumentError(
      absl::StrCat("Node ", op_type, " carries attributes of another type"));
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
