/*
 * Builds a GPU operation that sums several source tensors into one destination, where a source may
 * have fewer channels than the destination. Arguments are checked first. If the destination's
 * channel count equals the first source's, source 0 becomes the elementwise input and each further
 * source is read, lane-masked and added in a generated fragment. Otherwise a standalone kernel
 * starts from zero and adds every source, including source 0, under the same slice guard and lane
 * mask.
 */
#include "sorvane/common/tasks/add.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/task/util.h"
#include "sorvane/common/tasks/elementwise.h"

namespace sorvane {
namespace {

// Sets the lanes of `value` past `channels` at slice `slice` to zero, by
// selection: a multiplication would keep an Inf or NaN there.
std::string MaskLanes(const std::string& value, const std::string& slice,
                      int channels, const std::string& scalar_type) {
  const std::string zero = absl::StrCat("ucl::Init<", scalar_type, ">(0)");
  std::string c =
      absl::StrCat("  { int lanes_left = ", channels, " - ", slice, " * 4;\n");
  // Lane x survives while at least one channel is left, y while two are, and so on. Example:
  // channels 6 at slice 1 gives lanes_left 2, so z and w become zero and x and y are kept; at
  // slice 2 lanes_left is -2 and all four lanes are zeroed.
  for (const auto& [lane, bound] :
       {std::pair{"x", 1}, std::pair{"y", 2}, std::pair{"z", 3},
        std::pair{"w", 4}}) {
    absl::StrAppend(&c, "  if (lanes_left < ", bound, ") ", value, ".", lane,
                    " = ", zero, ";\n");
  }
  return c + "  }\n";
}

}  // namespace

absl::StatusOr<GPUOperation> CreateAdd(const OperationDef& definition,
                                       const std::vector<int>& channels,
                                       int dst_channels) {
  const size_t sources = definition.src_tensors.size();
  // There must be at least one source and one destination, and one channel count per source,
  // because source 0 and the destination shape are read below.
  if (sources == 0 || channels.size() != sources ||
      definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("add: ", channels.size(), " channel counts for ", sources,
                     " sources"));
  }
  const BHWDC& dst = definition.dst_tensors[0].GetBHWDCShape();
  for (size_t i = 0; i < sources; ++i) {
    const BHWDC& src = definition.src_tensors[i].GetBHWDCShape();
    // Only width, height and batch are compared; differing channel counts are handled by the slice
    // guards and lane masks in the generated code.
    if (src.w != dst.w || src.h != dst.h || src.b != dst.b) {
      return absl::InvalidArgumentError(absl::StrCat(
          "add: source ", i, " of ", src.b, "x", src.h, "x", src.w,
          " (batch x height x width) differs from the destination's ", dst.b,
          "x", dst.h, "x", dst.w));
    }
  }
  // On this path source 0 is taken as in_value with no mask, so the path is chosen only when the
  // destination has source 0's channel count.
  if (dst_channels == channels[0]) {
    ElementwiseDescriptor desc;
    desc.code = "  out_value = in_value;\n";
    for (size_t i = 1; i < sources; ++i) {
      const std::string name = absl::StrCat("src_tensor_", i);
      const TensorDescriptor& src = definition.src_tensors[i];
      std::string coords = "X_COORD, Y_COORD";
      if (src.HasAxis(Axis::DEPTH)) coords += ", Z_COORD";
      coords += ", S_COORD";
      if (src.HasAxis(Axis::BATCH)) coords += ", B_COORD";
      const std::string value = absl::StrCat("add_value_", i);
      // A source with fewer slices than the destination adds nothing to the higher slices; a
      // 6-channel source has 2 slices and is skipped for S_COORD 2 and up.
      absl::StrAppend(&desc.code, "if (S_COORD < args.", name, ".Slices()) {\n",
                      "  args.", name, "::type ", value, " = args.", name,
                      ".Read(", coords, ");\n",
                      MaskLanes(value, "S_COORD", channels[i],
                                absl::StrCat("args.", name, "::scalar_type")),
                      "  out_value += ", value, ";\n}\n");
    }
    return CreateGpuOperation(definition, std::move(desc));
  }
  GPUOperation op;
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  for (size_t i = 0; i < sources; ++i) {
    op.AddSrcTensor(absl::StrCat("src_tensor_", i), definition.src_tensors[i]);
  }
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  std::vector<std::string> names;
  for (size_t i = 0; i < sources; ++i) {
    names.push_back(absl::StrCat("src_tensor_", i));
  }
  std::string c = GetKernelHeadCode(definition.dst_tensors[0], names);
  // The accumulator starts at zero, so slices that no source reaches are written as zero.
  c += "  args.src_tensor_0::type src = args.src_tensor_0::zero_value;\n";
  for (size_t i = 0; i < sources; ++i) {
    const std::string name = absl::StrCat("src_tensor_", i);
    const std::string value = absl::StrCat("add_value_", i);
    absl::StrAppend(&c, "  if (S < args.", name, ".Slices()) {\n", "  args.",
                    name, "::type ", value, " = args.", name,
                    ".Read(X, Y, S);\n",
                    MaskLanes(value, "S", channels[i],
                              absl::StrCat("args.", name, "::scalar_type")),
                    "  src += ", value, ";\n  }\n");
  }
  c += "  args.dst_tensor.Write(src, X, Y, S);\n";
  c += "}\n";
  op.code_ = std::move(c);
  return op;
}

}  // namespace sorvane
