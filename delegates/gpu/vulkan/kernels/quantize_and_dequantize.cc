/*
 * Generates an elementwise shader that snaps each value to the grid given by the attributes' min,
 * max and scale, and writes it back as a float.
 */
#include "delegates/gpu/vulkan/kernels/quantize_and_dequantize.h"

#include <any>
#include <memory>

#include "compat/tflite/gpu/operations.h"
#include "delegates/gpu/vulkan/kernels/constants.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class QuantizeAndDequantize : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const auto* attr =
        std::any_cast<QuantizeAndDequantizeAttributes>(&ctx.op_attr);
    if (attr == nullptr) {
      return absl::InvalidArgumentError("Quantization attributes are missing.");
    }
    *generated_code = ElementwiseCode(R"(
value_0 = clamp(value_0, vec4($quant_min$), vec4($quant_max$));
value_0 = (value_0 - vec4($quant_min$)) / vec4($quant_scale$);
value_0 = floor(value_0 + vec4(0.5));
value_0 = value_0 * vec4($quant_scale$) + vec4($quant_min$);
)",
                                      IoMode::AUTO,
                                      {{"quant_min", attr->min},
                                       {"quant_max", attr->max},
                                       {"quant_scale", attr->scale}});
    return absl::OkStatus();
  }
};

}  // namespace

std::unique_ptr<NodeShader> NewQuantizeAndDequantizeNodeShader() {
  return std::make_unique<QuantizeAndDequantize>();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
