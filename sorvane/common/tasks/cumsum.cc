/*
 * Builds the running-sum kernel. Each work item owns one position off the summed axis, walks that
 * axis from 0 to its end and writes the sum so far at every step, so an axis of N costs it N reads
 * and N writes. GetGridSize holds the summed axis as 1, and the bound checks in the text match
 * that.
 */
#include "sorvane/common/tasks/cumsum.h"

#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {

void Cumsum::GetCumsumCode(const OperationDef& definition) {
  AddSrcTensor("src_tensor", definition.src_tensors[0]);
  AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  const TensorDescriptor& dst = definition.dst_tensors[0];
  std::map<Axis, std::string> size = SourceSizeCode();
  const std::map<Axis, std::string> index = {{Axis::WIDTH, "X"},
                                             {Axis::HEIGHT, "Y"},
                                             {Axis::DEPTH, "Z"},
                                             {Axis::CHANNELS, "S"},
                                             {Axis::BATCH, "B"}};
  // The summed axis starts at 0 in every work item.
  const std::string limit = size[axis_];
  // The real extent stays in `limit` for the loop. With "1" here the bound check of the summed
  // coordinate passes only 0, and that coordinate takes no share of a grid coordinate it shares:
  // with HEIGHT summed, Y = id % 1 = 0 and Z = id.
  size[axis_] = "1";
  std::string coords = "X, Y";
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (dst.HasAxis(Axis::DEPTH)) {
    coords += ", Z";
    // Grid coordinate 1 carries Y + Z * H: at H = 5, id 12 gives Y = 2, Z = 2.
    c += "  int linear_id_1 = ucl::GetGlobalId<1>();\n";
    absl::StrAppend(&c, "  int Y = linear_id_1 % ", size[Axis::HEIGHT], ";\n");
    absl::StrAppend(&c, "  int Z = linear_id_1 / ", size[Axis::HEIGHT], ";\n");
    absl::StrAppend(&c, "  if (Z >= ", size[Axis::DEPTH], ") return;\n");
  } else {
    c += "  int Y = ucl::GetGlobalId<1>();\n";
    absl::StrAppend(&c, "  if (Y >= ", size[Axis::HEIGHT], ") return;\n");
  }
  coords += ", S";
  if (dst.HasAxis(Axis::BATCH)) {
    coords += ", B";
    // X and B share grid coordinate 0, with B running fastest: at batch 3, id 7 gives X = 2, B =
    // 1.
    c += "  int linear_id_0 = ucl::GetGlobalId<0>();\n";
    absl::StrAppend(&c, "  int X = linear_id_0 / ", size[Axis::BATCH], ";\n");
    absl::StrAppend(&c, "  int B = linear_id_0 % ", size[Axis::BATCH], ";\n");
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  absl::StrAppend(&c, "  if (X >= ", size[Axis::WIDTH], ") return;\n");
  c += "  int S = ucl::GetGlobalId<2>();\n";
  absl::StrAppend(&c, "  if (S >= ", size[Axis::CHANNELS], ") return;\n");
  // Float whatever the storage: half sums lose integers past 2048.
  c += "  float4 res = ucl::Init<float4>(0.0f);\n";
  const std::string& i = index.at(axis_);
  // The loop steps the work item's own variable for the summed axis, so the read and the write
  // below move along that axis.
  absl::StrAppend(&c, "  for (; ", i, " < ", limit, "; ", i, "++) {\n");
  absl::StrAppend(&c, "    float4 curr = args.src_tensor.Read<float>(", coords,
                  ");\n");
  if (axis_ == Axis::CHANNELS) {
    // Across channels the sum also runs inside the vector, with w carrying the previous slice's
    // total: res.w = 10 and curr = (1, 2, 3, 4) give (11, 13, 16, 20).
    c += "    res.x = res.w + curr.x;\n";
    c += "    res.y = res.x + curr.y;\n";
    c += "    res.z = res.y + curr.z;\n";
    c += "    res.w = res.z + curr.w;\n";
  } else {
    c += "    res += curr;\n";
  }
  // Lane zeroing acts on a copy, so res keeps the carry into the next step.
  c += "    float4 total = res;\n";
  c += ZeroPaddingLanesCode("dst_tensor", "total", "S", "float");
  absl::StrAppend(&c,
                  "    args.dst_tensor.Write(ucl::Convert<args.dst_tensor::"
                  "type>(total), ",
                  coords, ");\n");
  c += "  }\n}\n";
  code_ = c;
}

Vec3<int> Cumsum::GetGridSize() const {
  // Without a bound source, the stored grid size stands.
  if (src_tensors_.empty() || src_tensors_[0] == nullptr) return grid_size_;
  return GridWithAxisOne(*src_tensors_[0], axis_);
}

Cumsum CreateCumsum(const OperationDef& definition,
                    const CumsumAttributes& attr) {
  Cumsum op(attr.axis);
  op.GetCumsumCode(definition);
  return op;
}

}  // namespace sorvane
