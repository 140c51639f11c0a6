/*
 * Builds fake quantisation as an elementwise operation. It checks the scale, the bounds and the
 * source's float type, binds min, max and scale as float arguments in the source's own type, and
 * hands the clamp, snap and rescale fragment to CreateGpuOperation.
 */
#include "sorvane/common/tasks/quantize_and_dequantize.h"

#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"

namespace sorvane {

absl::StatusOr<GPUOperation> CreateQuantizeAndDequantize(
    const OperationDef& definition,
    const QuantizeAndDequantizeAttributes& attr) {
  // Written as !(scale > 0) so that a NaN scale is refused as well.
  if (!(attr.scale > 0.0f) || !std::isfinite(attr.scale)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "quantize_and_dequantize: the scale ", attr.scale,
        " is not positive and finite"));
  }
  if (!std::isfinite(attr.min) || !std::isfinite(attr.max)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "quantize_and_dequantize: the bounds ", attr.min, " and ", attr.max,
        " are not finite"));
  }
  if (attr.min > attr.max) {
    return absl::InvalidArgumentError(absl::StrCat(
        "quantize_and_dequantize: min ", attr.min, " is above max ", attr.max));
  }
  const DataType type = definition.src_tensors[0].GetDataType();
  if (type != DataType::FLOAT32 && type != DataType::FLOAT16) {
    return absl::InvalidArgumentError(absl::StrCat(
        "quantize_and_dequantize: a source of ", ToString(type),
        " is not float"));
  }
  ElementwiseDescriptor desc;
  // The bounds are stored in the source's type, the same type the fragment computes in.
  desc.args.AddFloat("min", attr.min, type);
  desc.args.AddFloat("max", attr.max, type);
  // The smallest normal half: a finer scale would divide to infinity.
  const float scale =
      type == DataType::FLOAT16 && attr.scale < 6.2e-5f ? 6.2e-5f : attr.scale;
  desc.args.AddFloat("scale", scale, type);
  // floor(q + 0.5), q >= 0 after the clamp: halves round up as the CPU
  // kernels do, where round() leaves them to the implementation.
  desc.code = ReplaceAllInOnePass(
      "$0 clamped_value = min(ucl::Init<$0>(args.max), "
      "max(ucl::Init<$0>(args.min), in_value));\n"
      "$0 quantized_value = floor((clamped_value - ucl::Init<$0>(args.min)) / "
      "ucl::Init<$0>(args.scale) + ucl::Init<$0>(0.5f));\n"
      "$0 dequantized_value = quantized_value * ucl::Init<$0>(args.scale) + "
      "ucl::Init<$0>(args.min);\n"
      "out_value = dequantized_value;",
      {{"$0", ToUclDataType(type, 4)}});
  return CreateGpuOperation(definition, std::move(desc));
}

}  // namespace sorvane
