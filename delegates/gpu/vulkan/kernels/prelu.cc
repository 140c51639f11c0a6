/*
 * Generates the Vulkan elementwise shader for PReLU from the op's attributes. PReLU picks one of
 * two variants by the alpha tensor's type: a per-channel Linear alpha, or a full HWC alpha that
 * matches the output. Each variant checks alpha against the first output shape, packs it as a
 * read-only object and dispatches over the same workload.
 */
#include "delegates/gpu/vulkan/kernels/prelu.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <variant>

#include "compat/tflite/gpu/convert.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/kernels/constants.h"
#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// The dispatch grid is width, height and channel slices of four, rounded up; e.g. shape {1, 8, 16,
// 10} gives (16, 8, 3). Index 0 is not used.
Vec3<uint32_t> Workload(const std::array<int64_t, 4>& shape) {
  return Vec3<uint32_t>(static_cast<uint32_t>(shape[2]),
                        static_cast<uint32_t>(shape[1]),
                        static_cast<uint32_t>((shape[3] + 3) / 4));
}

const PReLUAttributes* Attributes(const GenerationContext& ctx) {
  // The pointer form of any_cast yields nullptr instead of throwing when op_attr holds no
  // PReLUAttributes.
  return std::any_cast<PReLUAttributes>(&ctx.op_attr);
}

class PReLULinearAlpha : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const PReLUAttributes* attr = Attributes(ctx);
    // A missing attribute and an alpha of the other alternative both end in the same error below.
    const auto* alpha =
        attr == nullptr
            ? nullptr
            : std::get_if<Tensor<Linear, DataType::FLOAT32>>(&attr->alpha);
    if (alpha == nullptr) {
      return absl::InvalidArgumentError("Alpha is missing");
    }
    const std::array<int64_t, 4>& out = ctx.output_shapes.at(0);
    // Alpha needs exactly one value per output channel, in both its declared shape and its buffer.
    if (alpha->shape.v != out[3] ||
        static_cast<int64_t>(alpha->data.size()) != alpha->shape.v) {
      return absl::InvalidArgumentError(
          "Alpha shape does not match the number of channels.");
    }
    *generated_code = ElementwiseCode(
        "value_0 = max(value_0, 0.0) + $alpha[gid.z]$ * min(value_0, 0.0);",
        IoMode::AUTO, {}, {{"alpha", MakeReadonlyObject(alpha->data)}},
        Workload(out));
    return absl::OkStatus();
  }
};

class PReLUFull : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const PReLUAttributes* attr = Attributes(ctx);
    const auto* alpha =
        attr == nullptr
            ? nullptr
            : std::get_if<Tensor<HWC, DataType::FLOAT32>>(&attr->alpha);
    if (alpha == nullptr) {
      return absl::InvalidArgumentError("Alpha is missing");
    }
    const std::array<int64_t, 4>& out = ctx.output_shapes.at(0);
    // Alpha must match the output's height, width and channels exactly and hold h*w*c values; no
    // broadcasting is done.
    if (alpha->shape.h != out[1] || alpha->shape.w != out[2] ||
        alpha->shape.c != out[3] ||
        static_cast<int64_t>(alpha->data.size()) !=
            alpha->shape.DimensionsProduct()) {
      return absl::InvalidArgumentError(
          "Alpha shape does not match input shape.");
    }
    *generated_code = ElementwiseCode(
        "value_0 = max(value_0, 0.0) + $alpha[gid.x, gid.y, gid.z]$ * "
        "min(value_0, 0.0);",
        IoMode::AUTO, {},
        {{"alpha",
          MakeReadonlyObject(
              Vec3<uint32_t>(static_cast<uint32_t>(alpha->shape.w),
                             static_cast<uint32_t>(alpha->shape.h),
                             static_cast<uint32_t>((alpha->shape.c + 3) / 4)),
              ConvertToPHWC4(*alpha))}},
        Workload(out));
    return absl::OkStatus();
  }
};

class PReLU : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const PReLUAttributes* attr = Attributes(ctx);
    // Only an HWC alpha goes to the full variant. Everything else, including absent attributes,
    // falls to the linear one, which reports the error.
    if (attr != nullptr &&
        std::holds_alternative<Tensor<HWC, DataType::FLOAT32>>(attr->alpha)) {
      return full_.GenerateCode(ctx, generated_code);
    }
    return linear_.GenerateCode(ctx, generated_code);
  }

 private:
  PReLULinearAlpha linear_;
  PReLUFull full_;
};

}  // namespace

std::unique_ptr<NodeShader> NewPReLUNodeShader() {
  return std::make_unique<PReLU>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
