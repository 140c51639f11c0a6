/*
 * Builds the element-wise task behind KeepIfMax2D. The builder first checks the definition and the
 * window size, then adds `replace_value` as an argument in the first source's data type. It then
 * emits one compare-and-select line for each of the four vector lanes. The FromNode wrapper pulls
 * the attribute record off a graph node and hands it to the builder.
 */
#include "sorvane/common/tasks/tavoro/custom/keep_if_max_2d.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/tavoro/custom/custom_kernel_util.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::StatusOr<GPUOperation> CreateKeepIfMax2dPt2(
    const OperationDef& definition, const KeepIfMax2dPt2Attributes& attr) {
  // CheckCustomDefinition runs first, so a definition without two sources fails before the window
  // is looked at; a record can therefore carry both faults and report only this one.
  RETURN_IF_ERROR(CheckCustomDefinition(definition, 2, "KeepIfMax2D"));
  // The window's size isn't used in the kernel text; it is only checked, so that a record the CPU
  // kernel refuses is refused here too.
  if (attr.kernel_height < 1 || attr.kernel_width < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "KeepIfMax2D kernel ", attr.kernel_width, "x", attr.kernel_height,
        " (width x height) must be at least 1x1"));
  }
  ElementwiseDescriptor desc;
  // Stored in the first source's data type, so with F16 sources the replacement value is rounded
  // to half precision.
  desc.args.AddFloat("replace_value", attr.replace_value,
                     definition.src_tensors[0].GetDataType());
  std::string c;
  // Both values are widened to float4, so the closeness test runs in float even when the tensors
  // are half; only the kept value is read back from the original `in_value`.
  c += "  float4 keep_a = ucl::Convert<float4>(in_value);\n";
  c += "  float4 keep_m = ucl::Convert<float4>(in2_value);\n";
  // The 2^-18 tolerance given in the header, written in decimal so the kernel text holds it
  // exactly.
  c += "  float keep_eps = 3.814697265625e-6f;\n";
  // Each lane is written out on its own, with no vector select, so that every lane gets its own
  // keep-or-replace decision.
  for (const char* lane : {"x", "y", "z", "w"}) {
    const std::string a = absl::StrCat("keep_a.", lane);
    const std::string m = absl::StrCat("keep_m.", lane);
    // Equal; or both within epsilon of 0; or, both finite, apart by at most
    // epsilon or epsilon times the larger magnitude. NaN fails all three.
    absl::StrAppend(&c, "  out_value.", lane, " = (", a, " == ", m,
                    " || (fabs(", a, ") <= keep_eps && fabs(", m,
                    ") <= keep_eps) || (!isinf(", a, ") && !isinf(", m,
                    ") && fabs(", a, " - ", m,
                    ") <= max(keep_eps, keep_eps * max(fabs(", a, "), fabs(", m,
                    "))))) ? in_value.", lane, " : args.replace_value;\n");
  }
  desc.code = std::move(c);
  return CreateGpuOperation(definition, std::move(desc));
}

absl::Status CreateKeepIfMax2dPt2FromNode(
    const OperationDef& definition, const Node& node,
    std::unique_ptr<GPUOperation>* gpu_op) {
  // Passes an empty string as the second text, so that only the missing record and the builder's
  // own errors can fail here.
  return StoreTaskOfNode<KeepIfMax2dPt2Attributes>(
      node, "Keep If Max operation node has no KeepIfMax2dPt2 attributes.", "",
      [&](const KeepIfMax2dPt2Attributes& attr) {
        return CreateKeepIfMax2dPt2(definition, attr);
      },
      gpu_op);
}

}  // namespace sorvane
