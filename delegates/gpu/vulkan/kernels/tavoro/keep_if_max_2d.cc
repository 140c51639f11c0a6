#include <any>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/kernels/tavoro/custom_ops.h"
#include "operations/gpu/keep_if_max_2d.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// One invocation per element: the parser pools at stride 1, so input 1
// holds the window maximum at every position of input 0.
class KeepIfMax2dPt2NodeShader : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<KeepIfMax2dPt2Attributes>(&ctx.op_attr);
    if (attr == nullptr) {
      return absl::InvalidArgumentError("Incorrect attributes' type.");
    }
    if (ctx.input_shapes.size() != 2 ||
        ctx.input_shapes[0] != ctx.input_shapes[1]) {
      return absl::InvalidArgumentError(
          "KeepIfMax2D takes an input and its pooled maxima of the same "
          "shape.");
    }
    GeneratedCode code;
    code.parameters = {{"replace_value", attr->replace_value}};
    // Equal; or both within 2^-18 of 0; or both finite and apart by at most
    // 2^-18, absolute or relative to the larger magnitude. NaN fails all.
    std::string c =
        "\n"
        "  vec4 keep_a = vec4(value_0);\n"
        "  vec4 keep_m = vec4(value_1);\n"
        "  const float keep_eps = 3.814697265625e-6;\n"
        "  vec4 kept = vec4($replace_value$);\n";
    for (const char* lane : {"x", "y", "z", "w"}) {
      const std::string a = absl::StrCat("keep_a.", lane);
      const std::string m = absl::StrCat("keep_m.", lane);
      absl::StrAppend(
          &c, "  if (", a, " == ", m, " || (abs(", a, ") <= keep_eps && abs(",
          m, ") <= keep_eps) || (!isinf(", a, ") && !isinf(", m, ") && abs(",
          a, " - ", m, ") <= max(keep_eps, keep_eps * max(abs(", a, "), abs(",
          m, "))))) kept.", lane, " = ", a, ";\n");
    }
    c += "  value_0 = kept;\n";
    code.source_code = std::move(c);
    code.input = IoMode::AUTO;
    code.output = IoMode::AUTO;
    *generated_code = std::move(code);
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewKeepIfMax2dPt2NodeShader() {
  return std::make_unique<KeepIfMax2dPt2NodeShader>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
