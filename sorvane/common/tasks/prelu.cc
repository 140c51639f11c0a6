/*
 * Builds PReLU as an elementwise fragment. The first overload checks the data type and the alpha's
 * extents against the source shape, uploads the alpha as a constant tensor argument, and writes
 * code that loads alpha_val before applying the formula. The second overload passes the first
 * source to it and wraps the result with CreateGpuOperation.
 */
#include "sorvane/common/tasks/prelu.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/elementwise.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Copies lane x into the other lanes, so a single alpha value applies to all four channels of a
// slice.
constexpr char kReplicate[] =
    "alpha_val.y = alpha_val.x;\n"
    "alpha_val.z = alpha_val.x;\n"
    "alpha_val.w = alpha_val.x;\n";

}  // namespace

absl::StatusOr<ElementwiseDescriptor> CreatePReLU(const PReLUAttributes& attr,
                                                  TensorDescriptor src) {
  const BHWC shape = DescriptorShape(src);
  // If any extent is not positive, the shape is treated as unknown and the checks against it are
  // skipped.
  const bool shape_known = shape.b > 0 && shape.h > 0 && shape.w > 0 &&
                           shape.c > 0;
  const DataType type = src.GetDataType();
  if (type != DataType::FLOAT32 && type != DataType::FLOAT16) {
    return absl::InvalidArgumentError(absl::StrCat(
        "prelu: the alpha can not be uploaded to a tensor of ",
        ToString(type)));
  }
  ElementwiseDescriptor desc;
  if (const auto* linear =
          std::get_if<Tensor<Linear, DataType::FLOAT32>>(&attr.alpha)) {
    const int v = linear->shape.v;
    // Fewer than one value is always refused. Example: with C = 8, a linear alpha of 1 or 8 values
    // passes and one of 4 is refused.
    if (v < 1 || (shape_known && v != 1 && v != shape.c)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "prelu: an alpha of ", v, " values can not be read at ", shape.c,
          " channels"));
    }
    desc.args.AddObject("alpha", std::make_unique<TensorDescriptor>(
                                     CreateConstantLinearTensorDescriptor(
                                         type, src.GetStorageType(), *linear)));
    // A single value is read at element 0 for every slice and then replicated across the lanes.
    if (v == 1) {
      desc.code = absl::StrCat("Type alpha_val = args.alpha.Read(0);\n",
                               kReplicate);
    } else {
      desc.code = "Type alpha_val = args.alpha.Read(S_COORD);\n";
    }
  } else {
    const auto& hwc = std::get<Tensor<HWC, DataType::FLOAT32>>(attr.alpha);
    if (shape_known) {
      // Both sides are given a batch of 1, so only height, width and channels are compared.
      RETURN_IF_ERROR(CheckBroadcastable(
          BHWC(1, hwc.shape.h, hwc.shape.w, hwc.shape.c),
          BHWC(1, shape.h, shape.w, shape.c), "prelu: the alpha"));
    }
    // The alpha is one image: no batch axis.
    TensorDescriptor alpha(type, src.GetStorageType(), Layout::HWC);
    if (absl::Status s = alpha.UploadData(hwc); !s.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("prelu: the alpha can not be uploaded: ", s.message()));
    }
    desc.args.AddObject("alpha",
                        std::make_unique<TensorDescriptor>(std::move(alpha)));
    // An extent of 1 is read at coordinate 0 and so broadcasts. Example: a 1x1xC alpha reads (0,
    // 0, S_COORD) at every pixel.
    desc.code = absl::StrCat(
        "Type alpha_val = args.alpha.Read(",
        hwc.shape.w == 1 ? "0" : "X_COORD", ", ",
        hwc.shape.h == 1 ? "0" : "Y_COORD", ", ",
        hwc.shape.c == 1 ? "0" : "S_COORD", ");\n");
    if (hwc.shape.c == 1) desc.code += kReplicate;
  }
  // Example: in_value = -2 with alpha 0.1 gives 0 + (-2 * 0.1) = -0.2; a positive input passes
  // through unchanged.
  desc.code +=
      "out_value = max(ucl::Init<Type>(0.0f), in_value) + "
      "min(ucl::Init<Type>(0.0f), in_value) * alpha_val;";
  // Type is replaced only once all text has been appended, so both the alpha reads and the formula
  // take the four-lane type.
  desc.code = ReplaceAllInOnePass(desc.code, {{"Type", ToUclDataType(type, 4)}});
  return desc;
}

absl::StatusOr<GPUOperation> CreatePReLU(const GpuInfo& /*gpu_info*/,
                                         const OperationDef& definition,
                                         const PReLUAttributes& attr) {
  ASSIGN_OR_RETURN(ElementwiseDescriptor desc,
                   CreatePReLU(attr, definition.src_tensors[0]));
  return CreateGpuOperation(definition, std::move(desc));
}

}  // namespace sorvane
