/*
 * Builds per-element shader text for rectified-linear variants: a leaky form when alpha is
 * nonzero, otherwise a lower bound with an optional upper clip. ElementwiseCode wraps the snippet
 * and its parameters with automatic input and output, so the snippet only rewrites value_0.
 */
#include "delegates/gpu/vulkan/kernels/relu.h"

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/gpu/operations.h"
#include "delegates/gpu/vulkan/kernels/constants.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class ReLU : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr = std::any_cast<ReLUAttributes>(&ctx.op_attr);
    const ReLUAttributes defaults;
    // A missing payload, or one of another type, makes any_cast return null, so the shader uses
    // default attributes instead of failing.
    const ReLUAttributes& relu = attr != nullptr ? *attr : defaults;
    std::vector<Variable> params;
    std::string code;
    // Exact comparisons: a NaN counts as set.
    if (!(relu.alpha == 0)) {
      // A per-lane selection, right for slopes above 1 as well.
      params.push_back({"alpha", relu.alpha});
      // mix keeps value_0 in lanes at or above 0 and takes alpha*value_0 elsewhere: with alpha
      // 0.1, -2 becomes -0.2 and 3 stays 3. activation_min plays no part on this path.
      code =
          "value_0 = mix($alpha$ * value_0, value_0, "
          "greaterThanEqual(value_0, vec4(0.0)));";
      if (!(relu.activation_max == 0)) {
        params.push_back({"activation_max", relu.activation_max});
        code.append("\nvalue_0 = min(value_0, vec4($activation_max$));");
      }
    } else {
      // activation_min is always passed, even when it is 0. With min 0 and max 6, clamp turns 7
      // into 6 and -1 into 0.
      params.push_back({"activation_min", relu.activation_min});
      if (!(relu.activation_max == 0)) {
        params.push_back({"activation_max", relu.activation_max});
        code =
            "value_0 = clamp(value_0, vec4($activation_min$), "
            "vec4($activation_max$));";
      } else {
        // An activation_max of 0 means there is no upper bound.
        code = "value_0 = max(value_0, vec4($activation_min$));";
      }
    }
    *generated_code =
        ElementwiseCode(std::move(code), IoMode::AUTO, std::move(params));
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewReLUNodeShader() {
  return std::make_unique<ReLU>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
