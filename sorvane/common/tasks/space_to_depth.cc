/*
 * Builds the space-to-depth and depth-to-space operations, which share argument setup and a
 * closing step that packs four per-channel values into a slice and writes it at (X, Y, S). Each
 * work item fills the lanes of destination slice S. For every channel below the destination's
 * count, it computes from block_size which source pixel and channel to read. Lanes past that count
 * stay zero.
 */
#include "sorvane/common/tasks/space_to_depth.h"

#include <string>

#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {
namespace {

GPUOperation SpaceDepthBegin(const OperationDef& definition,
                             const SpaceToDepthAttributes& attr) {
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  op.args_.AddInt("block_size", attr.block_size);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

std::string SpaceDepthEnd() {
  std::string c = ResultFromLanesCode("dst_tensor", "tmp");
  c += "  args.dst_tensor.Write(result, X, Y, S);\n";
  c += "}\n";
  return c;
}

}  // namespace

GPUOperation CreateSpaceToDepth(const OperationDef& definition,
                                const SpaceToDepthAttributes& attr) {
  GPUOperation op = SpaceDepthBegin(definition, attr);
  std::string c = KernelHead(definition.dst_tensors[0], "S", {"src_tensor"});
  // Lanes start at zero, so channels skipped by the bound test below are written as zero.
  c += ZeroLanesCode("dst_tensor", "tmp");
  c += "  for (int i = 0; i < 4; ++i) {\n";
  c += "    int dst_c = 4 * S + i;\n";
  // A tail lane would name a block row below the source.
  c += "    if (dst_c < args.dst_tensor.Channels()) {\n";
  // A destination channel splits into a block index and a source channel. With block_size 2, 3
  // source channels and dst_c 7: block_id 2, so src_x = 2X, src_y = 2Y + 1, src_c = 1.
  c += "      int block_id = dst_c / args.src_tensor.Channels();\n";
  c += "      int src_x = X * args.block_size + block_id % args.block_size;\n";
  c += "      int src_y = Y * args.block_size + block_id / args.block_size;\n";
  c += "      int src_c = dst_c % args.src_tensor.Channels();\n";
  c += "      args.src_tensor.ReadPerChannel(tmp[i], src_x, src_y, src_c);\n";
  c += "    }\n  }\n";
  op.code_ = c + SpaceDepthEnd();
  return op;
}

GPUOperation CreateDepthToSpace(const OperationDef& definition,
                                const SpaceToDepthAttributes& attr) {
  GPUOperation op = SpaceDepthBegin(definition, attr);
  std::string c = RuntimeBatchHeadCode("S");
  c += ZeroLanesCode("dst_tensor", "tmp");
  c += "  for (int i = 0; i < 4; ++i) {\n";
  c += "    int dst_c = 4 * S + i;\n";
  c += "    if (dst_c < args.dst_tensor.Channels()) {\n";
  // This is the inverse mapping. With block_size 2, 3 destination channels, X 5, Y 2 and dst_c 1:
  // block_x 1, src_x 2, block_y 0, src_y 1, block_id 1, src_c 4.
  c += "      int block_x = X % args.block_size;\n";
  c += "      int src_x = X / args.block_size;\n";
  c += "      int block_y = Y % args.block_size;\n";
  c += "      int src_y = Y / args.block_size;\n";
  c += "      int block_id = block_y * args.block_size + block_x;\n";
  c += "      int src_c = block_id * args.dst_tensor.Channels() + dst_c;\n";
  c += "      src_c = min(src_c, args.src_tensor.Channels() - 1);\n";
  c += "      args.src_tensor.ReadPerChannel(tmp[i], src_x, src_y, src_c);\n";
  c += "    }\n  }\n";
  op.code_ = c + SpaceDepthEnd();
  return op;
}

}  // namespace sorvane
