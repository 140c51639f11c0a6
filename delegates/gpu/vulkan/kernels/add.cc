/*
 * Generates the GLSL body of an element-wise add node, choosing its form from the second operand
 * held in the node's ElementwiseAttributes. A constant HWC tensor is uploaded as a read-only
 * object and read with index 0 along its dimensions of 1. With no constant, runtime inputs of one
 * shape are summed, or a 1x1xC second input is broadcast over the first. A per-channel constant is
 * read at gid.z, and a scalar becomes a parameter. When the first input's shape differs from the
 * output's, the code reads that input itself through BroadcastRead, under IoMode::DECLARE_ONLY,
 * and the workload is set from the output shape.
 */
#include "delegates/gpu/vulkan/kernels/add.h"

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

// Rounds up to whole 4-channel slices: 5 channels give (5 + 3) / 4 = 2 slices, and 8 channels also
// give 2.
uint32_t Slices(int64_t channels) {
  return static_cast<uint32_t>((channels + 3) / 4);
}

class Add : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<ElementwiseAttributes>(&ctx.op_attr);
    const TensorOrScalar empty;
    // Without attributes of this type, the checks below see a default-constructed operand instead
    // of following a null pointer.
    const TensorOrScalar& param = attr != nullptr ? attr->param : empty;
    // Shapes are (b, h, w, c); when the context gives no output shape, the first input's shape is
    // used.
    const std::array<int64_t, 4> out = ctx.output_shapes.empty()
                                           ? ctx.input_shapes.at(0)
                                           : ctx.output_shapes[0];
    const auto* hwc = std::get_if<Tensor<HWC, DataType::FLOAT32>>(&param);
    if (hwc != nullptr) {
      if (absl::Status status = CheckHwcConstant(*hwc, out); !status.ok()) {
        return status;
      }
      // A constant dimension of 1 is always read at index 0, so a 1x1xC constant repeats over
      // every x and y of the output.
      const std::string x = hwc->shape.w == 1 ? "0" : "gid.x";
      const std::string y = hwc->shape.h == 1 ? "0" : "gid.y";
      const std::string s = hwc->shape.c == 1 ? "0" : "gid.z";
      std::string code = absl::StrCat("vec4 second_val = $hwc_buffer[", x, ", ",
                                      y, ", ", s, "]$;\n");
      // Copying lane x into y, z and w makes the single channel's value add to all four channels
      // of each output slice.
      if (hwc->shape.c == 1) {
        code.append("  second_val.y = second_val.x;\n");
        code.append("  second_val.z = second_val.x;\n");
        code.append("  second_val.w = second_val.x;\n");
      }
      const std::array<int64_t, 4>& in = ctx.input_shapes.at(0);
      // A runtime tensor smaller than the output is read broadcast over the
      // output's positions.
      const bool same_shape = in == out;
      // With equal shapes, AUTO loads value_0 before this line; otherwise value_0 is assigned from
      // a broadcast read, e.g. an input of (1, 1, W, C) under an output of (1, H, W, C) is read at
      // [gid.x, 0, gid.z].
      code.append(same_shape ? "  value_0 += second_val;\n"
                             : absl::StrCat("  value_0 = ",
                                            BroadcastRead(in, "input_data_0"),
                                            " + second_val;\n"));
      *generated_code = ElementwiseCode(
          std::move(code), same_shape ? IoMode::AUTO : IoMode::DECLARE_ONLY, {},
          {{"hwc_buffer",
            MakeReadonlyObject(
                Vec3<uint32_t>(static_cast<uint32_t>(hwc->shape.w),
                               static_cast<uint32_t>(hwc->shape.h),
                               Slices(hwc->shape.c)),
                ConvertToPHWC4(*hwc))}},
          Vec3<uint32_t>(static_cast<uint32_t>(out[2]),
                         static_cast<uint32_t>(out[1]), Slices(out[3])));
      return absl::OkStatus();
    }

    // Reaching this branch means no constant was given, so every operand is a runtime input.
    if (std::holds_alternative<std::monostate>(param)) {
      const auto& inputs = ctx.input_shapes;
      // Broadcast case: e.g. inputs (1, 8, 8, 16) and (1, 1, 1, 16) differ, and the second is read
      // at its single position for each output slice.
      if (inputs.size() == 2 && inputs[0] != inputs[1] && inputs[1][1] == 1 &&
          inputs[1][2] == 1 && inputs[0][3] == inputs[1][3]) {
        *generated_code = ElementwiseCode(
            "value_0 = $input_data_0[gid.x, gid.y, gid.z]$ + "
            "          $input_data_1[0, 0, gid.z]$;",
            IoMode::DECLARE_ONLY);
        return absl::OkStatus();
      }
      // Otherwise every input must equal input 0; three inputs give "value_0 = value_0 + value_1 +
      // value_2;" with AUTO loading each value_i, and one input gives "value_0 = value_0;".
      std::string code = "value_0 = value_0";
      for (size_t index = 1; index < inputs.size(); ++index) {
        if (inputs[index] != inputs[0]) {
          return absl::InvalidArgumentError("Shapes are not equal");
        }
        absl::StrAppend(&code, " + value_", index);
      }
      code.append(";");
      *generated_code = ElementwiseCode(std::move(code));
      return absl::OkStatus();
    }

    if (const auto* linear =
            std::get_if<Tensor<Linear, DataType::FLOAT32>>(&param)) {
      // The constant must hold exactly one value per output channel, because it is indexed by the
      // output slice gid.z.
      if (absl::Status status = CheckLinearConstant(*linear, out);
          !status.ok()) {
        return status;
      }
      const std::array<int64_t, 4>& in = ctx.input_shapes.at(0);
      const bool same_shape = in == out;
      *generated_code = ElementwiseCode(
          same_shape
              ? "value_0 += $add_buffer[gid.z]$;"
              : absl::StrCat("value_0 = ", BroadcastRead(in, "input_data_0"),
                             " + $add_buffer[gid.z]$;"),
          same_shape ? IoMode::AUTO : IoMode::DECLARE_ONLY, {},
          {{"add_buffer", MakeReadonlyObject(linear->data)}},
          Vec3<uint32_t>(static_cast<uint32_t>(out[2]),
                         static_cast<uint32_t>(out[1]), Slices(out[3])));
      return absl::OkStatus();
    }

    // The remaining case is a scalar. Integers are accepted only when exact as floats, so 16777217
    // is rejected.
    float scalar = 0;
    if (absl::Status status = ScalarAsFloat(
            std::get<std::variant<float, int32_t, uint32_t>>(param), &scalar);
        !status.ok()) {
      return status;
    }
    *generated_code = ElementwiseCode("value_0 += $scalar$;", IoMode::AUTO,
                                      {{"scalar", scalar}});
    return absl::OkStatus();
  }
};

}  // namespace

// Each call returns a new, stateless shader object.
std::unique_ptr<NodeShader> NewAddNodeShader() {
  return std::make_unique<Add>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
