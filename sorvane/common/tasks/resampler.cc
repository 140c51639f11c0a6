/*
 * Builds a bilinear resampler kernel as source text after checking the two inputs. It reads a
 * float coordinate pair from the warp at each output pixel, computes the four integer corners and
 * fractional weights, reads those corners and blends them. The corner reads depend on whether the
 * source storage returns zero off its edges.
 */
#include "sorvane/common/tasks/resampler.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/tasks/elementwise.h"

namespace sorvane {

absl::StatusOr<GPUOperation> CreateResampler(const GpuInfo& gpu_info,
                                             const OperationDef& definition) {
  // Both sources must be present before they are indexed below.
  if (definition.src_tensors.size() != 2 || definition.dst_tensors.empty()) {
    return absl::InvalidArgumentError(
        "resampler: a source, a warp and a destination are needed");
  }
  const BHWDC& warp = definition.src_tensors[1].GetBHWDCShape();
  const BHWDC& dst = definition.dst_tensors[0].GetBHWDCShape();
  // The warp is read at the output's own (X, Y), so the two must share batch, height and width.
  if (warp.c < 2 || warp.b != dst.b || warp.h != dst.h || warp.w != dst.w) {
    return absl::InvalidArgumentError(absl::StrCat(
        "resampler: a warp of ", warp.b, "x", warp.h, "x", warp.w, "x", warp.c,
        " can not address an output of ", dst.b, "x", dst.h, "x", dst.w,
        ": it needs two channels and the output's batch, height and width"));
  }
  GPUOperation op;
  op.AddSrcTensor("src_tensor", definition.src_tensors[0]);
  op.AddSrcTensor("warp_tensor", definition.src_tensors[1]);
  op.AddDstTensor("dst_tensor", definition.dst_tensors[0]);
  std::string c = GetKernelHeadCode(definition.dst_tensors[0],
                                    {"src_tensor", "warp_tensor"});
  c += "  float2 f_coords = args.warp_tensor.Read<float>(X, Y, 0).xy;\n";
  // Inf and NaN sample nothing; huge floors are kept from overflowing the
  // int conversion by the clamp to [-1, size].
  c += "  bool finite = !(isnan(f_coords.x) || isnan(f_coords.y) || "
       "isinf(f_coords.x) || isinf(f_coords.y));\n";
  c += "  if (!finite) f_coords = ucl::Init<float2>(0.0f);\n";
  c += "  float2 f_coords_floor = floor(f_coords);\n";
  c += "  float2 upper = ucl::Init<float2>(ucl::Convert<float>(args.src_tensor."
       "Width()), ucl::Convert<float>(args.src_tensor.Height()));\n";
  c += "  int4 st;\n";
  // The clamp keeps the float-to-int conversion in range. Corners at -1 or at the source's size
  // then fall outside the source and are read as zero.
  c += "  st.xy = ucl::Convert<int2>(clamp(f_coords_floor, "
       "ucl::Init<float2>(-1.0f), upper));\n";
  c += "  st.zw = st.xy + ucl::Init<int2>(1, 1);\n";
  // For coordinates (2.3, 4.7): st is (2, 4, 3, 5) and t is (0.3, 0.7). The x blend weights column
  // 3 by 0.3, and the y blend weights row 5 by 0.7.
  c += "  float2 t = f_coords - f_coords_floor;\n";
  const TensorDescriptor& src = definition.src_tensors[0];
  // When the storage itself returns zero for reads past width and height, the corners are read
  // directly. Otherwise each corner is tested and replaced by zero.
  if (src.SupportsZeroClamp(Axis::WIDTH, gpu_info) &&
      src.SupportsZeroClamp(Axis::HEIGHT, gpu_info)) {
    c += "  float4 src0 = args.src_tensor.Read<float>(st.x, st.y, S);\n";
    c += "  float4 src1 = args.src_tensor.Read<float>(st.z, st.y, S);\n";
    c += "  float4 src2 = args.src_tensor.Read<float>(st.x, st.w, S);\n";
    c += "  float4 src3 = args.src_tensor.Read<float>(st.z, st.w, S);\n";
  } else {
    c += "  bool stx_in = st.x >= 0 && st.x < args.src_tensor.Width();\n";
    c += "  bool stz_in = st.z >= 0 && st.z < args.src_tensor.Width();\n";
    c += "  bool sty_in = st.y >= 0 && st.y < args.src_tensor.Height();\n";
    c += "  bool stw_in = st.w >= 0 && st.w < args.src_tensor.Height();\n";
    for (const auto& [name, x, y] :
         {std::tuple{"src0", "x", "y"}, std::tuple{"src1", "z", "y"},
          std::tuple{"src2", "x", "w"}, std::tuple{"src3", "z", "w"}}) {
      absl::StrAppend(&c, "  float4 ", name, " = (st", x, "_in && st", y,
                      "_in) ? args.src_tensor.Read<float>(st.", x, ", st.", y,
                      ", S) : ucl::Init<float4>(0.0f);\n");
    }
  }
  c += "  float4 result = mix(mix(src0, src1, t.x), mix(src2, src3, t.x), "
       "t.y);\n";
  // The coordinates were zeroed only so that the reads stay valid. This line discards what they
  // sampled.
  c += "  if (!finite) result = ucl::Init<float4>(0.0f);\n";
  c += "  args.dst_tensor::type r0 = "
       "ucl::Convert<args.dst_tensor::type>(result);\n";
  c += ZeroPaddingLanesCode("dst_tensor", "r0", "S",
                            "args.dst_tensor::scalar_type");
  c += "  args.dst_tensor.Write(r0, X, Y, S);\n";
  c += "}\n";
  op.code_ = std::move(c);
  op.grid_mapping_ = GridMapping::kWidthBatchX_HeightDepthY_SlicesZ;
  return op;
}

}  // namespace sorvane
