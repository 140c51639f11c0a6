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
      offsets.emplace_back(kx * dilations.w - prepended.w,
                           ky * dilations.h - prepended.h);
    }
  }
  return offsets;
}

bool HasPadding(const HW& prepended, const HW& appended) {
  return prepended.h != 0 || prepended.w != 0 || appended.h != 0 ||
         appended.w != 0;
}

void AppendBias(const Tensor<Linear, DataType::FLOAT32>& bias,
                std::vector<std::pair<std::string, Object>>* objects) {
  if (!bias.data.empty()) {
    objects->emplace_back("bias", MakeReadonlyObject(bias.data));
  }
}

absl::Status AttributesOfAnotherType(const std::string& op_type) {
  return absl::InvalidArgumentError(
      absl::StrCat("Node ", op_type, " carries attributes of another type"));
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
