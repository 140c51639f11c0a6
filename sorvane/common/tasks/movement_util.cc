/*
 * Builds pieces of kernel text and grid sizes for kernels that move data. ZeroLanesCode and
 * ResultFromLanesCode work as a pair: the first declares a zeroed four-element scalar array, the
 * kernel's own code fills lanes, and the second copies those lanes into a vector named result.
 * RuntimeBatchHeadCode opens a kernel whose batch is unpacked from global id 0. GridWithAxisOne
 * sizes a grid that leaves one axis for each work item to walk.
 */
#include "sorvane/common/tasks/movement_util.h"

#include "absl/strings/str_cat.h"

namespace sorvane {

// The & 3 keeps the index inside the four lanes, so lane 5 gives ".y".
std::string LaneSuffix(int lane) {
  const char lanes[] = "xyzw";
  return std::string(".") + lanes[lane & 3];
}

// Emits five lines indented by two spaces: for tensor "src_tensor" and array "v", the first is
// "args.src_tensor::scalar_type v[4];", followed by v[0] to v[3] each set to the scalar zero.
std::string ZeroLanesCode(const std::string& tensor, const std::string& array) {
  std::string c =
      absl::StrCat("  args.", tensor, "::scalar_type ", array, "[4];\n");
  for (int i = 0; i < 4; ++i) {
    absl::StrAppend(&c, "  ", array, "[", i, "] = args.", tensor,
                    "::scalar_zero_value;\n");
  }
  return c;
}

// The vector is always named result, and lane i takes array[i], so x, y, z, w follow array order 0
// to 3.
std::string ResultFromLanesCode(const std::string& tensor,
                                const std::string& array) {
  std::string c = absl::StrCat("  args.", tensor, "::type result;\n");
  const char lanes[] = "xyzw";
  for (int i = 0; i < 4; ++i) {
    absl::StrAppend(&c, "  result.", std::string(1, lanes[i]), " = ", array,
                    "[", i, "];\n");
  }
  return c;
}

// With more than one batch, B varies fastest in global id 0. For a destination batch of 3,
// linear_id 7 gives X 2 and B 1. With batch 1, X is linear_id and B is 0. Both tensors are bound
// to B before the bounds check.
std::string RuntimeBatchHeadCode(const std::string& z) {
  std::string c = "MAIN_FUNCTION($0) {\n";
  c += "  int linear_id = ucl::GetGlobalId<0>();\n";
  c += "  int X = linear_id;\n";
  c += "  int B = 0;\n";
  c += "  if (args.dst_tensor.Batch() != 1) {\n";
  c += "    X = linear_id / args.dst_tensor.Batch();\n";
  c += "    B = linear_id % args.dst_tensor.Batch();\n";
  c += "  }\n";
  c += "  args.dst_tensor.SetBatchRef(B);\n";
  c += "  args.src_tensor.SetBatchRef(B);\n";
  c += "  int Y = ucl::GetGlobalId<1>();\n";
  absl::StrAppend(&c, "  int ", z, " = ucl::GetGlobalId<2>();\n");
  absl::StrAppend(&c,
                  "  if (X >= args.dst_tensor.Width() || Y >= "
                  "args.dst_tensor.Height() || ",
                  z, " >= args.dst_tensor.Slices()) { \n    return; \n  } \n");
  return c;
}

// Channels map to Slices, so that extent counts 4-channel slices, not channels.
std::map<Axis, std::string> SourceSizeCode() {
  return {{Axis::WIDTH, "args.src_tensor.Width()"},
          {Axis::HEIGHT, "args.src_tensor.Height()"},
          {Axis::DEPTH, "args.src_tensor.Depth()"},
          {Axis::CHANNELS, "args.src_tensor.Slices()"},
          {Axis::BATCH, "args.src_tensor.Batch()"}};
}

// For a shape of 3x2x5x6 with depth 1 and 2 slices, WIDTH gives (3, 2, 2) and CHANNELS gives (15,
// 2, 1).
Vec3<int> GridWithAxisOne(const GpuSpatialTensor& s, Axis axis) {
  const int w = axis == Axis::WIDTH ? 1 : s.Width();
  const int h = axis == Axis::HEIGHT ? 1 : s.Height();
  const int d = axis == Axis::DEPTH ? 1 : s.Depth();
  const int b = axis == Axis::BATCH ? 1 : s.Batch();
  const int slices = axis == Axis::CHANNELS ? 1 : s.Slices();
  return Vec3<int>(w * b, h * d, slices);
}

}  // namespace sorvane
