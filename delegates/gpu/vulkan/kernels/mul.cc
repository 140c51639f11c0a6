/*
 * Builds the GLSL body of an elementwise product and picks the form from what it is given. Two
 * inputs whose height, width and channels each match or are 1 are multiplied directly, each read
 * broadcast through AccessValueWithBroadcast. Otherwise the op's ElementwiseAttributes supply a
 * constant: an HWC tensor uploaded as a read-only buffer, a linear per-slice buffer, or a scalar
 * uniform. Product writes the assignment and widens two one-channel reads into a vec4. The
 * caller's code is written only when one of these cases succeeds, so a refused node leaves it as
 * it was.
 */
#include "delegates/gpu/vulkan/kernels/mul.h"

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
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

// Input `name` of `shape` at the invocation's position broadcast into it;
// one channel is read as a float, which GLSL widens against a vec4.
std::string AccessValueWithBroadcast(const std::array<int64_t, 4>& shape,
                                     const std::string& name) {
  // Shapes are indexed batch, height, width, channels: width goes to gid.x, height to gid.y and
  // channel slices to gid.z, and an extent of 1 pins that coordinate to 0. Example: shape {1, 1,
  // 4, 1} named input_data_1 gives "$input_data_1[gid.x,0,0]$.x".
  return absl::StrCat("$", name, "[", shape[2] == 1 ? "0," : "gid.x,",
                      shape[1] == 1 ? "0," : "gid.y,",
                      shape[3] == 1 ? "0]$.x" : "gid.z]$");
}

// "value_0 = a*b;", widened when both operands are one-channel floats,
// which a vec4 cannot take as they are.
std::string Product(const std::string& a, const std::string& b,
                    bool both_scalar) {
  // With only one operand read as a float, float times vec4 is already a vec4 in GLSL, so only the
  // case of two floats needs the wrap.
  return both_scalar ? absl::StrCat("value_0 = vec4(", a, "*", b, ");")
                     : absl::StrCat("value_0 = ", a, "*", b, ";");
}

class Multiply : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto& inputs = ctx.input_shapes;
    if (inputs.size() == 2) {
      bool broadcastable = true;
      // Batch (index 0) is never compared. Example: {1,4,4,8} with {1,1,1,8} passes; {1,4,4,8}
      // with {1,2,4,8} fails on height, and the op falls through to the attribute cases below.
      for (int i = 1; i < 4; ++i) {
        if (inputs[0][i] != inputs[1][i] && inputs[0][i] != 1 &&
            inputs[1][i] != 1) {
          broadcastable = false;
        }
      }
      // DECLARE_ONLY because the body reads both inputs itself at broadcast positions instead of
      // working on a value already loaded at gid.
      if (broadcastable) {
        *generated_code = ElementwiseCode(
            Product(AccessValueWithBroadcast(inputs[0], "input_data_0"),
                    AccessValueWithBroadcast(inputs[1], "input_data_1"),
                    inputs[0][3] == 1 && inputs[1][3] == 1),
            IoMode::DECLARE_ONLY);
        return absl::OkStatus();
      }
    }

    // The pointer form of any_cast yields null for missing or differently typed attributes, and
    // the default-constructed param is then matched against the three alternatives. A two-input op
    // that failed the broadcast check reaches the error unless its attributes carry a constant.
    const auto* attr = std::any_cast<ElementwiseAttributes>(&ctx.op_attr);
    const TensorOrScalar empty;
    const TensorOrScalar& param = attr != nullptr ? attr->param : empty;
    // The constant is checked against the output shape, or against input 0 when no output shape is
    // given.
    const std::array<int64_t, 4> out =
        ctx.output_shapes.empty() ? inputs.at(0) : ctx.output_shapes[0];
    // The buffer's z extent is (c + 3) / 4 slices, so a 6-channel constant takes 2, and its reads
    // broadcast by the constant's own w, h and c, as the inputs' do.
    if (const auto* hwc = std::get_if<Tensor<HWC, DataType::FLOAT32>>(&param)) {
      if (absl::Status status = CheckHwcConstant(*hwc, out); !status.ok()) {
        return status;
      }
      *generated_code = ElementwiseCode(
          Product(
              AccessValueWithBroadcast(inputs.at(0), "input_data_0"),
              absl::StrCat("$hwc_buffer[", hwc->shape.w == 1 ? "0," : "gid.x,",
                           hwc->shape.h == 1 ? "0," : "gid.y,",
                           hwc->shape.c == 1 ? "0]$.x" : "gid.z]$"),
              inputs.at(0)[3] == 1 && hwc->shape.c == 1),
          IoMode::DECLARE_ONLY, {},
          {{"hwc_buffer",
            MakeReadonlyObject(
                Vec3<uint32_t>(static_cast<uint32_t>(hwc->shape.w),
                               static_cast<uint32_t>(hwc->shape.h),
                               static_cast<uint32_t>((hwc->shape.c + 3) / 4)),
                ConvertToPHWC4(*hwc))}});
      return absl::OkStatus();
    }
    // A linear constant is indexed by slice only, one vec4 of channels per gid.z, so every pixel
    // is scaled by the same channel factors.
    if (const auto* linear =
            std::get_if<Tensor<Linear, DataType::FLOAT32>>(&param)) {
      if (absl::Status status = CheckLinearConstant(*linear, out);
          !status.ok()) {
        return status;
      }
      // A runtime tensor smaller than the output (one channel against the
      // constant's C) is read broadcast: the automatic load would read its
      // padding lanes, or past its last slice, as zeros.
      const bool same_shape = inputs.at(0) == out;
      *generated_code = ElementwiseCode(
          same_shape
              ? "value_0 *= $mul_buffer[gid.z]$;"
              : Product(AccessValueWithBroadcast(inputs[0], "input_data_0"),
                        "$mul_buffer[gid.z]$", false),
          same_shape ? IoMode::AUTO : IoMode::DECLARE_ONLY, {},
          {{"mul_buffer", MakeReadonlyObject(linear->data)}});
      return absl::OkStatus();
    }
    if (const auto* scalar =
            std::get_if<std::variant<float, int32_t, uint32_t>>(&param)) {
      // ScalarAsFloat turns the float, int32 or uint32 alternative into one float uniform; its
      // failure status is returned unchanged.
      float value = 0;
      if (absl::Status status = ScalarAsFloat(*scalar, &value); !status.ok()) {
        return status;
      }
      *generated_code = ElementwiseCode("value_0 *= $scalar$;", IoMode::AUTO,
                                        {{"scalar", value}});
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError("Unsupported Multiplication case.");
  }
};

}  // namespace

// Multiply has no fields, so each call simply returns a new instance with nothing shared between
// them.
std::unique_ptr<NodeShader> NewMultiplyNodeShader() {
  return std::make_unique<Multiply>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
