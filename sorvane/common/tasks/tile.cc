/*
 * Generates a tile kernel in which each work item recovers its destination coordinates from the
 * three grid ids and returns if it is outside the destination. Otherwise it reads the source at
 * those coordinates modulo the source's extents. Aligned channels copy whole slices. Otherwise the
 * kernel gathers channel by channel, where lanes past the destination's channels stay as
 * ZeroLanesCode left them.
 */
#include "sorvane/common/tasks/tile.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {

GPUOperation CreateTile(const TensorDescriptor& src_desc,
                        const TensorDescriptor& dst_desc,
                        bool channels_aligned) {
  GPUOperation op;
  op.AddSrcTensor("src_tensor", src_desc);
  op.AddDstTensor("dst_tensor", dst_desc);
  std::string c = "MAIN_FUNCTION($0) {\n";
  if (dst_desc.HasAxis(Axis::BATCH)) {
    c += "  int linear_id = ucl::GetGlobalId<0>();\n";
    // Batch is the fastest index. With batch 2, linear id 5 gives X = 2 and B = 1.
    c += "  int X = linear_id / args.dst_tensor.Batch();\n";
    c += "  int B = linear_id % args.dst_tensor.Batch();\n";
  } else {
    c += "  int X = ucl::GetGlobalId<0>();\n";
  }
  if (dst_desc.HasAxis(Axis::DEPTH)) {
    c += "  int linear_id_1 = ucl::GetGlobalId<1>();\n";
    c += "  int Y = linear_id_1 / args.dst_tensor.Depth();\n";
    c += "  int Z = linear_id_1 % args.dst_tensor.Depth();\n";
  } else {
    c += "  int Y = ucl::GetGlobalId<1>();\n";
  }
  c += "  int S = ucl::GetGlobalId<2>();\n";
  // Only X, Y and S are checked; B and Z come from remainders, so they are in range.
  c += "  if (X >= args.dst_tensor.Width() || Y >= args.dst_tensor.Height() || "
       "S >= args.dst_tensor.Slices()) { \n    return; \n  } \n";
  std::string dst_coords = "X, Y";
  if (dst_desc.HasAxis(Axis::DEPTH)) dst_coords += ", Z";
  dst_coords += ", S";
  if (dst_desc.HasAxis(Axis::BATCH)) dst_coords += ", B";
  std::string src_coords = "src_x, src_y";
  if (src_desc.HasAxis(Axis::DEPTH)) src_coords += ", src_z";
  src_coords += ", src_s";
  if (src_desc.HasAxis(Axis::BATCH)) src_coords += ", src_b";
  // For example, with source width 3, destination X = 7 reads source column 1.
  c += "  int src_x = X % args.src_tensor.Width();\n";
  c += "  int src_y = Y % args.src_tensor.Height();\n";
  if (src_desc.HasAxis(Axis::DEPTH)) {
    c += "  int src_z = Z % args.src_tensor.Depth();\n";
  }
  if (src_desc.HasAxis(Axis::BATCH)) {
    // A destination without a batch axis reads source batch 0.
    absl::StrAppend(&c,
                    "  int src_b = ", dst_desc.HasAxis(Axis::BATCH) ? "B" : "0",
                    " % args.src_tensor.Batch();\n");
  }
  if (channels_aligned) {
    // For example, 8 source channels (2 slices) tiled to 16 give S = 3 reading source slice 1.
    c += "  int src_s = S % args.src_tensor.Slices();\n";
    absl::StrAppend(&c,
                    "  args.src_tensor::type result = args.src_tensor.Read(",
                    src_coords, ");\n");
  } else {
    c += ZeroLanesCode("src_tensor", "tmp");
    c += "  for (int i = 0; i < 4; ++i) {\n";
    // With 3 source channels and 6 destination channels, slice 1 reads source channels 1 and 2
    // into lanes 0 and 1; lanes 2 and 3 fall past channel 6 and are skipped.
    c += "    int dst_c = 4 * S + i;\n";
    c += "    if (dst_c < args.dst_tensor.Channels()) {\n";
    c += "      int src_s = dst_c % args.src_tensor.Channels();\n";
    absl::StrAppend(&c, "      args.src_tensor.ReadPerChannel(tmp[i], ",
                    src_coords, ");\n");
    c += "    }\n  }\n";
    c += ResultFromLanesCode("src_tensor", "tmp");
  }
  absl::StrAppend(&c, "  args.dst_tensor.Write(result, ", dst_coords, ");\n");
  c += "}\n";
  op.code_ = c;
  // One work item per width-and-batch column, height-and-depth row and slice.
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
