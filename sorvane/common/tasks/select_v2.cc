/*
 * Generates the select-v2 kernel, in which each destination element takes the true operand's value
 * where the condition is set and the else operand's otherwise. CreateSelectV2 first checks that
 * all three sources broadcast to the destination. GetSelectV2Code then registers the tensors on
 * the operation and emits reads that fall back to coordinate 0 on any axis whose extent differs
 * from the destination's, copying a lone channel into all four lanes. The choice is made lane by
 * lane over a copy of the else value.
 */
#include "sorvane/common/tasks/select_v2.h"

#include <tuple>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/elementwise.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace {

// Coordinates of `tensor` at the destination's X, Y, S (B), extents of 1
// taken at 0.
std::string SelectCoords(const TensorDescriptor& desc, const BHWC& shape,
                         const BHWC& dst) {
  // An axis is read at the destination coordinate only when its extent matches; any other extent
  // is read at 0. For example, a 1x4x1x8 condition against a 1x4x4x8 destination reads (0, Y, S).
  std::string c = absl::StrCat(shape.w == dst.w ? "X" : "0", ", ",
                               shape.h == dst.h ? "Y" : "0", ", ",
                               shape.c == dst.c ? "S" : "0");
  if (desc.HasAxis(Axis::BATCH)) {
    absl::StrAppend(&c, ", ", shape.b == dst.b ? "B" : "0");
  }
  return c;
}

// One channel stands for all four lanes.
std::string SelectReplicate(const std::string& name, const BHWC& shape,
                            const BHWC& dst) {
  // When channels differ, the read at slice 0 holds the channel in lane x, which is copied to y, z
  // and w so every destination lane sees it.
  if (shape.c == dst.c) return "";
  return absl::StrCat("  ", name, ".y = ", name, ".x;\n  ", name, ".z = ", name,
                      ".x;\n  ", name, ".w = ", name, ".x;\n");
}

}  // namespace

std::string GetSelectV2Code(const OperationDef& definition,
                            const SelectV2Attributes& /*attr*/,
                            GPUOperation* op) {
  // The order must match definition.src_tensors: index 0 is the condition, 1 the true operand, 2
  // the else operand.
  const char* names[3] = {"cond_tensor", "true_tensor", "else_tensor"};
  for (int i = 0; i < 3; ++i) {
    op->AddSrcTensor(names[i], definition.src_tensors[i]);
  }
  op->AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const TensorDescriptor& dst_desc = definition.dst_tensors[0];
  const BHWC dst = DescriptorShape(dst_desc);
  std::string c = KernelHead(dst_desc, "S", {});
  BHWC shapes[3];
  for (int i = 0; i < 3; ++i) {
    shapes[i] = DescriptorShape(definition.src_tensors[i]);
  }
  absl::StrAppend(&c, "  bool4 cond = args.cond_tensor.Read<bool>(",
                  SelectCoords(definition.src_tensors[0], shapes[0], dst),
                  ");\n");
  c += SelectReplicate("cond", shapes[0], dst);
  // The same read, convert and replicate step is emitted for both operands; converting to the
  // destination type lets the lane assignments below go without casts.
  for (const auto& [i, value, tensor] :
       {std::tuple{1, "true_val", "true_tensor"},
        std::tuple{2, "else_val", "else_tensor"}}) {
    absl::StrAppend(&c, "  args.dst_tensor::type ", value,
                    " = ucl::Convert<args.dst_tensor::type>(args.", tensor,
                    ".Read(",
                    SelectCoords(definition.src_tensors[i], shapes[i], dst),
                    "));\n");
    c += SelectReplicate(value, shapes[i], dst);
  }
  // Starting from else_val and overwriting only the lanes whose condition is set gives the
  // per-lane choice: cond (1,0,0,1) yields (t.x, e.y, e.z, t.w).
  c += "  args.dst_tensor::type res = else_val;\n";
  const char lanes[] = "xyzw";
  for (int i = 0; i < 4; ++i) {
    const std::string l(1, lanes[i]);
    absl::StrAppend(&c, "  if (cond.", l, ") res.", l, " = true_val.", l,
                    ";\n");
  }
  c += ZeroPaddingLanesCode("dst_tensor", "res", "S",
                            "args.dst_tensor::scalar_type");
  c += "  args.dst_tensor.Write(res, X, Y, S);\n";
  c += "}\n";
  return c;
}

absl::StatusOr<GPUOperation> CreateSelectV2(const OperationDef& definition,
                                            const SelectV2Attributes& attr) {
  // Guards the indexing that follows, which touches src_tensors[0..2] and dst_tensors[0] without
  // further checks.
  if (definition.src_tensors.size() != 3 || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "select_v2: a condition, two operands and a destination are needed");
  }
  const BHWC dst = DescriptorShape(definition.dst_tensors[0]);
  const char* what[3] = {"select_v2: the condition",
                         "select_v2: the true operand",
                         "select_v2: the else operand"};
  for (int i = 0; i < 3; ++i) {
    // Each source gets its own label, so the error says which operand failed to broadcast.
    RETURN_IF_ERROR(CheckBroadcastable(
        DescriptorShape(definition.src_tensors[i]), dst, what[i]));
  }
  GPUOperation op;
  // The operation must exist first, because GetSelectV2Code adds the tensors to it while building
  // the text.
  op.code_ = GetSelectV2Code(definition, attr, &op);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  op.args_.AddInt("broadcast_true", attr.broadcast_true ? 1 : 0);
  op.args_.AddInt("broadcast_else", attr.broadcast_false ? 1 : 0);
  return op;
}

}  // namespace sorvane
