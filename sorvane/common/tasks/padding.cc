/*
 * Generates a padding kernel. CreatePadding binds the leading pad of each axis as an integer
 * argument, and GetPaddingCode emits text that maps each destination pixel back to a source
 * coordinate by subtracting those pads. In reflect mode the text carries a reflect_coord helper
 * and clamps every coordinate. In zero mode it tests bounds and leaves the result zero outside.
 * When channels are padded, the text reads whole shifted slices or assembles each lane from a
 * single channel, depending on slice alignment.
 */
#include "sorvane/common/tasks/padding.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/movement_util.h"

namespace sorvane {
namespace {

std::string GetPaddingCode(const OperationDef& definition,
                           const PadAttributes& attr) {
  const TensorDescriptor& src = definition.src_tensors[0];
  const TensorDescriptor& dst = definition.dst_tensors[0];
  const bool reflect = attr.type == PaddingContentType::REFLECT;
  const bool channel_padding = attr.prepended.c != 0 || attr.appended.c != 0;
  std::string c;
  if (reflect) {
    // reflect_coord mirrors without repeating the edge. With size 4: x = -1 gives t = -2 and
    // returns 1; x = 4 gives t = 1 and returns 2; x = 0 returns 0.
    c += "int reflect_coord(int x, int size) {\n";
    c += "  int t = abs(x) - size + 1;\n";
    c += "  return size - 1 - abs(t);\n";
    c += "}\n\n";
  }
  c += KernelHead(dst, "Z", {});
  c += "  args.src_tensor::type result = args.src_tensor::zero_value;\n";
  c += "  int s_x = X - args.prepended_x;\n";
  c += "  int s_y = Y - args.prepended_y;\n";
  if (src.HasAxis(Axis::BATCH)) {
    // When the destination has no batch axis, the batch coordinate starts at 0 before the leading
    // batch pad is subtracted.
    absl::StrAppend(&c, "  int s_b = ", dst.HasAxis(Axis::BATCH) ? "B" : "0",
                    " - args.prepended_w;\n");
    // The batch is selected once here, so every later read passes only x, y and channel or slice.
    c += "  args.src_tensor.SetBatchRef(s_b);\n";
  }
  // A lane past the destination's channels reads nothing and stays zero.
  const auto per_channel = [&](const std::string& read_guard) {
    // per_channel emits four blocks, one per lane of slice Z. Each block reads one source channel
    // into result.x, .y, .z or .w.
    std::string p = "  int start_channel = Z * 4;\n";
    for (int i = 0; i < 4; ++i) {
      p += "  {\n";
      absl::StrAppend(&p, "    int channel = start_channel + ", i, ";\n");
      p += "    int s_z = channel - args.prepended_z;\n";
      if (reflect) {
        p += "    s_z = clamp(reflect_coord(s_z, args.src_tensor.Channels()), "
             "0, args.src_tensor.Channels() - 1);\n";
      }
      // read_guard adds the source channel bounds in zero mode. In reflect mode it is empty,
      // because s_z is already clamped.
      absl::StrAppend(&p, "    if (channel < args.dst_tensor.Channels()",
                      read_guard, ") {\n");
      absl::StrAppend(&p, "      args.src_tensor.ReadPerChannel(result.",
                      LaneSuffix(i).substr(1), ", s_x, s_y, s_z);\n");
      p += "    }\n  }\n";
    }
    return p;
  };
  if (reflect) {
    // Clamped after reflection: paddings not below the size, extents of 1
    // and negative counts all stay inside the source.
    c += "  s_x = clamp(reflect_coord(s_x, args.src_tensor.Width()), 0, "
         "args.src_tensor.Width() - 1);\n";
    c += "  s_y = clamp(reflect_coord(s_y, args.src_tensor.Height()), 0, "
         "args.src_tensor.Height() - 1);\n";
    if (src.HasAxis(Axis::BATCH)) {
      c += "  s_b = clamp(reflect_coord(s_b, args.src_tensor.Batch()), 0, "
           "args.src_tensor.Batch() - 1);\n";
    }
    if (channel_padding) {
      c += per_channel("");
    } else {
      // Without channel padding, destination slice Z maps straight onto source slice Z.
      c += "  result = args.src_tensor.Read(s_x, s_y, Z);\n";
    }
  } else {
    c += "  bool inside_x = s_x >= 0 && s_x < args.src_tensor.Width();\n";
    c += "  bool inside_y = s_y >= 0 && s_y < args.src_tensor.Height();\n";
    if (src.HasAxis(Axis::BATCH)) {
      // The batch bounds are folded into inside_y so a single test guards the read.
      c += "  inside_y = inside_y && (s_b >= 0 && s_b < "
           "args.src_tensor.Batch());\n";
    }
    c += "  if (inside_x && inside_y) {\n";
    // Whole slices only when both the shift and the source's channels are
    // whole slices: otherwise the source's padding lanes would land in real
    // channels.
    const bool whole_slices =
        attr.prepended.c % 4 == 0 && src.GetBHWDCShape().c % 4 == 0;
    if (!channel_padding) {
      c += "    result = args.src_tensor.Read(s_x, s_y, Z);\n";
    } else if (whole_slices) {
      // Example: prepended.c = 8 shifts by two slices, so destination slice 3 reads source slice
      // 1.
      c += "    int s_z = Z - args.prepended_z / 4;\n";
      c += "    if (s_z >= 0 && s_z < args.src_tensor.Slices()) {\n";
      c += "      result = args.src_tensor.Read(s_x, s_y, s_z);\n";
      c += "    }\n";
    } else {
      c += per_channel(" && s_z >= 0 && s_z < args.src_tensor.Channels()");
    }
    c += "  }\n";
  }
  // Every pixel writes; a pixel outside the source writes the zero value set at the start.
  c += "  args.dst_tensor.Write(result, X, Y, Z);\n";
  c += "}\n";
  return c;
}

}  // namespace

GPUOperation CreatePadding(const OperationDef& definition,
                           const PadAttributes& attr) {
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  // The x, y, z and w arguments carry the leading pads of width, height, channels and batch.
  // Appended amounts only affect which code path is chosen, not any argument.
  op.args_.AddInt("prepended_x", attr.prepended.w);
  op.args_.AddInt("prepended_y", attr.prepended.h);
  op.args_.AddInt("prepended_z", attr.prepended.c);
  op.args_.AddInt("prepended_w", attr.prepended.b);
  op.code_ = GetPaddingCode(definition, attr);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
