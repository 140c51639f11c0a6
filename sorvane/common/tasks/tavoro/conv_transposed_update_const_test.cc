/*
 * Checks the stride-2 transposed convolutions from their support predicates to their generated
 * OpenCL text. Most tests build an op through MakeTransposed and read its schedule, arguments,
 * buffers or code. The core check replays each schedule on the CPU over the uploaded weights with
 * WalkTransposed and compares the result with DirectTransposed, a plain reference computed from
 * the attributes. That comparison fails if the schedule, the spatial remap and the upload order
 * disagree. The last test compiles every kernel size, storage, precision and weights source.
 */
#include "sorvane/common/tasks/tavoro/conv_transposed_update_const.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/convolution_transposed_3x3.h"
#include "sorvane/common/tasks/convolution_transposed_4x4.h"
#include "sorvane/common/tasks/tavoro/update_const_test_util.h"

namespace sorvane {
namespace {

using P = CalculationsPrecision;
using S = TensorStorageType;
using update_const_test::Adreno;
using update_const_test::Buffer;
using update_const_test::BufferValues;
using update_const_test::Def;
using update_const_test::ExpectNear;
using update_const_test::IntArg;
using update_const_test::SizedTensor;
using update_const_test::Values;
using Op = ConvolutionTransposedUpdateConst;

// Stride is always 2x2 and the kernel square: weights are OHWI(o, k, k, i) and bias has o values,
// both filled by Values. Appended padding defaults to zero, so rows only name it when testing it.
ConvolutionTransposedAttributes TAttr(int o, int k, int i, HW pad,
                                      HW appended = HW(0, 0)) {
  ConvolutionTransposedAttributes attr;
  attr.stride = HW(2, 2);
  attr.padding.prepended = pad;
  attr.padding.appended = appended;
  attr.weights.shape = OHWI(o, k, k, i);
  attr.weights.data = Values(o * k * k * i, 4);
  attr.bias.shape = Linear(o);
  attr.bias.data = Values(o, 9);
  return attr;
}

// Any of the three factories by kernel size.
absl::StatusOr<std::unique_ptr<Op>> MakeTransposed(int kernel, const GpuInfo& gpu,
                                         const OperationDef& def,
                                         const ConvolutionTransposedAttributes& a,
                                         bool dynamic = false) {
  std::unique_ptr<Op> op;
  // Any kernel other than 2 or 3 falls through to the 4x4 factory.
  if (kernel == 2) {
    auto r = dynamic
                 ? CreateConvolutionTransposedUpdateConst2x2DynamicWeights(
                       gpu, def, a)
                 : CreateConvolutionTransposedUpdateConst2x2(gpu, def, a);
    // Factory errors pass through unchanged, so callers can assert on status codes.
    if (!r.ok()) return r.status();
    // Each result is moved to the heap so all three sizes share the base pointer type Op.
    op = std::make_unique<ConvolutionTransposedUpdateConst2x2>(*std::move(r));
  } else if (kernel == 3) {
    auto r = dynamic
                 ? CreateConvolutionTransposedUpdateConst3x3DynamicWeights(
                       gpu, def, a)
                 : CreateConvolutionTransposedUpdateConst3x3(gpu, def, a);
    if (!r.ok()) return r.status();
    op = std::make_unique<ConvolutionTransposedUpdateConst3x3>(*std::move(r));
  } else {
    auto r = dynamic
                 ? CreateConvolutionTransposedUpdateConst4x4DynamicWeights(
                       gpu, def, a)
                 : CreateConvolutionTransposedUpdateConst4x4(gpu, def, a);
    if (!r.ok()) return r.status();
    op = std::make_unique<ConvolutionTransposedUpdateConst4x4>(*std::move(r));
  }
  return op;
}

TEST(ConvTransposedUpdateConstTest, Predicates) {
  const GpuInfo a740 = Adreno("740");
  const OperationDef def = Def(P::F16, S::BUFFER);
  struct Row {
    std::string name;
    GpuInfo gpu;
    ConvolutionTransposedAttributes attr;
    bool two, three, four;
  };
  GpuInfo vulkan;
  GetGpuInfoFromDeviceDescription("Adreno (TM) 740", GpuApi::kVulkan, &vulkan);
  // Reading the rows: 2x2 ignores appended padding but refuses prepended padding 1, a 5xx GPU and
  // the Vulkan API. 3x3 accepts the uneven padding (2, 1). 4x4 accepts only padding (1, 1). Each
  // row also confirms that the other two predicates refuse it.
  const std::vector<Row> rows = {
      {"2x2 any appended", a740, TAttr(8, 2, 8, HW(0, 0), HW(3, 1)), true,
       false, false},
      {"2x2 padding 1", a740, TAttr(8, 2, 8, HW(0, 1)), false, false, false},
      {"2x2 on 5xx", Adreno("540"), TAttr(8, 2, 8, HW(0, 0)), false, false,
       false},
      {"2x2 on Vulkan", vulkan, TAttr(8, 2, 8, HW(0, 0)), false, false, false},
      {"3x3 any padding", a740, TAttr(8, 3, 8, HW(2, 1)), false, true, false},
      {"4x4 padding 1", a740, TAttr(8, 4, 8, HW(1, 1)), false, false, true},
      {"4x4 padding 0", a740, TAttr(8, 4, 8, HW(0, 0)), false, false, false},
      {"4x4 padding 2", a740, TAttr(8, 4, 8, HW(2, 2)), false, false, false},
      {"4x4 padding (1, 2)", a740, TAttr(8, 4, 8, HW(2, 1)), false, false,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(
        IsConvolutionTransposedUpdateConst2x2Supported(r.gpu, def, r.attr),
        r.two);
    EXPECT_EQ(
        IsConvolutionTransposedUpdateConst3x3Supported(r.gpu, def, r.attr),
        r.three);
    EXPECT_EQ(
        IsConvolutionTransposedUpdateConst4x4Supported(r.gpu, def, r.attr),
        r.four);
  }
  // Stride 1 on either axis is refused. The factory reports the same refusal as InvalidArgument
  // rather than building a wrong kernel.
  ConvolutionTransposedAttributes stride1 = TAttr(8, 2, 8, HW(0, 0));
  stride1.stride = HW(1, 2);
  EXPECT_FALSE(IsConvolutionTransposedUpdateConst2x2Supported(a740, def,
                                                              stride1));
  EXPECT_EQ(CreateConvolutionTransposedUpdateConst2x2(a740, def, stride1)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(ConvTransposedUpdateConstTest, RemapsPaddingsAndSlots) {
  const GpuInfo a640 = Adreno("640");
  const GpuInfo a740 = Adreno("740");
  const OperationDef def = Def(P::F16, S::BUFFER);
  struct Row {
    int kernel;
    HW pad;
    std::vector<int> remap;
    int padding_x, padding_y;
  };
  // -100 marks rows whose padding arguments are not checked. The 3x3 remap follows the parities of
  // the padding: (1, 2) and (3, 0) share a remap but get padding (0, 0) and (-1, 1), so the
  // arguments carry what the parity leaves over.
  for (const Row& r :
       {Row{2, HW(0, 0), {0, 1, 2, 3}, -100, -100},
        Row{3, HW(1, 1), {4, 5, 3, 7, 1, 8, 6, 2, 0}, 0, 0},
        Row{3, HW(1, 2), {5, 3, 4, 8, 6, 2, 0, 7, 1}, 0, 0},
        Row{3, HW(2, 1), {7, 1, 8, 6, 2, 0, 4, 5, 3}, 0, 0},
        Row{3, HW(0, 0), {8, 6, 2, 0, 7, 1, 5, 3, 4}, -1, -1},
        Row{3, HW(3, 0), {5, 3, 4, 8, 6, 2, 0, 7, 1}, -1, 1},
        Row{4, HW(1, 1),
            {10, 11, 14, 15, 8, 9, 12, 13, 2, 3, 6, 7, 0, 1, 4, 5}, -100,
            -100}}) {
    SCOPED_TRACE(absl::StrCat(r.kernel, " padding ", r.pad.h, ",", r.pad.w));
    absl::StatusOr<std::unique_ptr<Op>> op =
        MakeTransposed(r.kernel, a740, def, TAttr(8, r.kernel, 8, r.pad));
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ((*op)->GetSpatialWeightsRemap(), r.remap);
    if (r.padding_x != -100) {
      EXPECT_EQ(IntArg(**op, "padding_x"), r.padding_x);
      EXPECT_EQ(IntArg(**op, "padding_y"), r.padding_y);
    }
    // For F16 this equals the largest batch: 4 taps * 2 units = 8 for 2x2, and 12 for 3x3 and 4x4,
    // whose first batches are 12 units.
    EXPECT_EQ(IntArg(**op, "elements_per_subgroup"), r.kernel == 2 ? 8 : 12);
    const WeightsDescription desc = (*op)->GetWeightsDescription();
    // Run-time weights must follow the same remap as the uploaded ones, or the taps would read the
    // wrong blocks.
    EXPECT_EQ(desc.layout, WeightsLayout::kOICustomSpatialI4O4);
    EXPECT_EQ(desc.spatial_remap, r.remap);
  }
  // The scratch buffer: a slot of 8 units per possible wave.
  for (const auto& [gpu, bytes] :
       {std::pair{a740, 2048}, std::pair{a640, 3840}}) {
    absl::StatusOr<std::unique_ptr<Op>> op =
        MakeTransposed(2, gpu, def, TAttr(8, 2, 8, HW(0, 0)));
    ASSERT_TRUE(op.ok());
    const BufferDescriptor* xmem = Buffer(**op, "xmem");
    ASSERT_NE(xmem, nullptr);
    EXPECT_EQ(xmem->size, bytes);
    EXPECT_EQ(xmem->attributes, std::vector<std::string>{absl::StrCat(
                                    "max_constant_size((", bytes, "))")});
  }
}

TEST(ConvTransposedUpdateConstTest, OffsetsGridsAndWorkGroups) {
  const GpuInfo gpu = Adreno("740");
  struct Row {
    int kernel;
    P precision;
    BHWC src, dst;
    int filter_offset;
    Vec3<int> grid;
  };
  // The filter offset is source slices * e * taps, e.g. 12 channels give 3 slices, F16 gives 2,
  // and there are 4 taps: 24. Grid x is ceil(W / 2) times batch, e.g. 4 * 2 = 8 for the 3x3 row.
  // The 4x4 rows add one along X and Y: width 4 gives 2 + 1 = 3 and width 5 gives 3 + 1 = 4. Grid
  // z is the destination slices: 8 channels give 2.
  for (const Row& r :
       {Row{2, P::F16, BHWC(1, 3, 4, 12), BHWC(1, 6, 8, 8), 3 * 2 * 4,
            Vec3<int>(4, 3, 2)},
        Row{3, P::F32, BHWC(2, 3, 4, 12), BHWC(2, 6, 8, 8), 3 * 4 * 9,
            Vec3<int>(8, 3, 2)},
        Row{4, P::F16, BHWC(1, 2, 2, 4), BHWC(1, 4, 4, 8), 1 * 2 * 16,
            Vec3<int>(3, 3, 2)},
        Row{4, P::F32, BHWC(1, 3, 3, 4), BHWC(1, 5, 5, 8), 1 * 4 * 16,
            Vec3<int>(4, 4, 2)}}) {
    SCOPED_TRACE(r.kernel);
    const OperationDef def = Def(r.precision, S::BUFFER, r.src.b > 1);
    absl::StatusOr<std::unique_ptr<Op>> op = MakeTransposed(
        r.kernel, gpu, def, TAttr(8, r.kernel, 12, HW(r.kernel == 4, r.kernel == 4)));
    ASSERT_TRUE(op.ok()) << op.status();
    // Binding needs the source and destination set first; before that it fails with
    // FailedPrecondition instead of reading absent shapes.
    EXPECT_EQ((*op)->BindArguments(&(*op)->args_).code(),
              absl::StatusCode::kFailedPrecondition);
    SizedTensor src(r.src, def.src_tensors[0]);
    SizedTensor dst(r.dst, def.dst_tensors[0]);
    (*op)->SetSrc(&src);
    (*op)->SetDst(&dst);
    ASSERT_TRUE((*op)->BindArguments(&(*op)->args_).ok());
    EXPECT_EQ(IntArg(**op, "filter_offset"), r.filter_offset);
    EXPECT_EQ((*op)->GetGridSize(), r.grid);
    (*op)->grid_size_ = r.grid;
    KernelInfo info;
    info.max_work_group_size = 1024;
    std::vector<Vec3<int>> groups;
    (*op)->GetPossibleKernelWorkGroups(TuningType::kFast, gpu, info, &groups);
    // Fast tuning yields only the usual XY128 conv group for the grid. The other tuning value
    // yields one fixed 16x8x1 group whatever the grid.
    EXPECT_EQ(groups,
              std::vector<Vec3<int>>{GetWorkGroupXY128Conv(r.grid)});
    groups.clear();
    (*op)->GetPossibleKernelWorkGroups(static_cast<TuningType>(2), gpu, info,
                                       &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{Vec3<int>(16, 8, 1)});
  }
}

// On buffers a tap outside the source is selected away, not multiplied by
// its flag: the clamped edge may hold an Inf, and 0 * Inf is NaN.
TEST(ConvTransposedUpdateConstTest, TapsOutsideTheSourceAreSelectedAway) {
  for (int kernel : {2, 3, 4}) {
    SCOPED_TRACE(kernel);
    absl::StatusOr<std::unique_ptr<Op>> op =
        MakeTransposed(kernel, Adreno("640"), Def(P::F16, S::BUFFER),
                       TAttr(8, kernel, 8, HW(kernel == 4, kernel == 4)));
    ASSERT_TRUE(op.ok()) << op.status();
    const std::string& code = (*op)->code_;
    EXPECT_TRUE(absl::StrContains(
        code, "half4 src0 = in_x0 && in_y0 ? args.src_tensor.Read(addr_0) : "
              "ucl::Init<half4>(0.0f); addr_0 += dz;"))
        << code;
    EXPECT_FALSE(absl::StrContains(code, "ucl::Convert<half>(in_")) << code;
  }
}

TEST(ConvTransposedUpdateConstTest, UploadedWeightsAndBatches) {
  const GpuInfo gpu = Adreno("640");
  // 3 inputs, 5 outputs: two output slices of one input slice, four taps.
  absl::StatusOr<std::unique_ptr<Op>> op =
      MakeTransposed(2, gpu, Def(P::F32, S::BUFFER), TAttr(5, 2, 3, HW(0, 0)));
  ASSERT_TRUE(op.ok()) << op.status();
  const BufferDescriptor* weights = Buffer(**op, "weights");
  ASSERT_NE(weights, nullptr);
  ASSERT_EQ(weights->data.size(), 512u);
  const std::vector<float> v = BufferValues(*weights);
  for (int d = 0; d < 2; ++d) {
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 4; ++i) {
        for (int o = 0; o < 4; ++o) {
          // Blocks run output slice major, then tap; inside a block the input lane is major and
          // the output lane minor.
          const float got = v[(d * 4 + t) * 16 + i * 4 + o];
          // Input lane 3 has no channel (only 3 inputs). In the second output slice only output 4,
          // lane 0, exists. Every padded lane must be zero so it adds nothing.
          if (i == 3 || (d == 1 && o >= 1)) {
            ASSERT_EQ(got, 0.0f);
          }
        }
      }
    }
  }
  // F16 loads 18 units a slice for 9 taps in the 3x3 kernel, F32 36.
  struct Row {
    int kernel;
    P precision;
    std::vector<int> loads;
  };
  // Each total is taps * units per tap, split into batches of at most 12 units: 3x3 F16 gives 9 *
  // 2 = 18 = 12 + 6, and 4x4 F32 gives 16 * 4 = 64 = 4 * 12 + 2 * 8.
  for (const Row& r : {Row{2, P::F16, {8}}, Row{2, P::F32, {8, 8}},
                       Row{3, P::F16, {12, 6}}, Row{3, P::F32, {12, 12, 12}},
                       Row{4, P::F16, {12, 12, 8}},
                       Row{4, P::F32, {12, 12, 12, 12, 8, 8}}}) {
    SCOPED_TRACE(r.kernel);
    absl::StatusOr<std::unique_ptr<Op>> o =
        MakeTransposed(r.kernel, gpu, Def(r.precision, S::BUFFER),
             TAttr(8, r.kernel, 8, HW(r.kernel == 4, r.kernel == 4)));
    ASSERT_TRUE(o.ok()) << o.status();
    std::vector<int> loads;
    for (const Op::Batch& b : (*o)->schedule().batches) {
      loads.push_back((*o)->schedule().CopyUnits(b));
      // Each batch's copy size must appear as the kernel's weight offset step, or the CPU walk
      // would not match the GPU.
      EXPECT_TRUE(absl::StrContains(
          (*o)->code_, absl::StrCat("f_offset += ", loads.back(), ";")));
    }
    EXPECT_EQ(loads, r.loads);
  }
}

// The kernel on the CPU as its schedule says: per source slice and batch
// the slot receives the batch's units from the weights offset, and the
// k-th tap of the batch reads block k of the slot, input lane major.
std::vector<float> WalkTransposed(Op& op, const BHWC& src_shape,
                        const std::vector<float>& x, const BHWC& dst_shape,
                        const std::vector<float>& bias,
                        const TensorDescriptor& desc) {
  SizedTensor src(src_shape, desc), dst(dst_shape, desc);
  op.SetSrc(&src);
  op.SetDst(&dst);
  EXPECT_TRUE(op.BindArguments(&op.args_).ok());
  const Op::Schedule& s = op.schedule();
  const std::vector<float> w = BufferValues(*Buffer(op, "weights"));
  // One 16-byte unit holds 4 F32 or 8 F16 values, and a tap's block takes 4 or 2 units.
  const int values_per_unit = 16 / s.units_per_tap;
  const Vec3<int> grid = op.GetGridSize();
  const int slices = (src_shape.c + 3) / 4;
  // Positions outside the source and channels past c read as zero, like the padded weight lanes.
  const auto at = [&](int b, int y, int xx, int c) {
    if (y < 0 || y >= src_shape.h || xx < 0 || xx >= src_shape.w ||
        c >= src_shape.c) {
      return 0.0f;
    }
    return x[((b * src_shape.h + y) * src_shape.w + xx) * src_shape.c + c];
  };
  // Every output position must be overwritten. A leftover -1000 would stand out against the
  // reference.
  std::vector<float> out(dst_shape.DimensionsProduct(), -1000.0f);
  for (int z = 0; z < grid.z; ++z) {
    for (int b = 0; b < dst_shape.b; ++b) {
      for (int Y = 0; Y < grid.y; ++Y) {
        // Grid x covers the batch too, so each batch walks grid.x / b blocks.
        for (int X = 0; X < grid.x / dst_shape.b; ++X) {
          float r[4][4] = {};
          // Weights of output slice z start after z filter offsets. f then advances by each
          // batch's units across all source slices, in the same order as the copies.
          int f = z * IntArg(op, "filter_offset");
          for (int sl = 0; sl < slices; ++sl) {
            for (const Op::Batch& batch : s.batches) {
              // f counts units; the block index inside the buffer is in values.
              const int cache = f * values_per_unit;
              f += s.CopyUnits(batch);
              for (size_t k = 0; k < batch.taps.size(); ++k) {
                const Op::Tap& t = s.taps[batch.taps[k]];
                // Source number a + 2b means x offset = number % 2 and y offset = number / 2, e.g.
                // source 3 is (1, 1).
                const int sx = X + s.source_shift.x + t.source % 2;
                const int sy = Y + s.source_shift.y + t.source / 2;
                for (int i = 0; i < 4; ++i) {
                  const float v = at(b, sy, sx, sl * 4 + i);
                  for (int o = 0; o < 4; ++o) {
                    r[t.accumulator][o] +=
                        v * w[cache + static_cast<int>(k) * 16 + i * 4 + o];
                  }
                }
              }
            }
          }
          for (int a = 0; a < 4; ++a) {
            // The extra block and output shifts can place a 2x2 block partly outside the
            // destination; those outputs are dropped.
            const int ox = 2 * X + s.output_shift.x + a % 2;
            const int oy = 2 * Y + s.output_shift.y + a / 2;
            if (ox < 0 || ox >= dst_shape.w || oy < 0 || oy >= dst_shape.h) {
              continue;
            }
            for (int o = 0; o < 4; ++o) {
              const int c = z * 4 + o;
              // The last output slice may hold lanes past dst.c, e.g. 7 channels leave lane 3 of
              // slice 1 unused.
              if (c >= dst_shape.c) continue;
              out[((b * dst_shape.h + oy) * dst_shape.w + ox) * dst_shape.c +
                  c] = r[a][o] + bias[c];
            }
          }
        }
      }
    }
  }
  return out;
}

// Reference transposed convolution: output (ox, oy) takes input (ix, iy) through kernel (kx, ky)
// when ox + pad_w - kx = 2 * ix, and likewise for y. For example, with pad 1 and ox 0, kx 1 gives
// nx 0 and ix 0, while kx 0 gives odd nx 1 and is skipped. Sums are kept in double.
std::vector<float> DirectTransposed(const ConvolutionTransposedAttributes& a,
                                    const BHWC& src,
                                    const std::vector<float>& x,
                                    const BHWC& dst, bool half_weights) {
  const OHWI& ws = a.weights.shape;
  std::vector<float> out(dst.DimensionsProduct());
  for (int b = 0; b < dst.b; ++b)
    for (int oy = 0; oy < dst.h; ++oy)
      for (int ox = 0; ox < dst.w; ++ox)
        for (int o = 0; o < ws.o; ++o) {
          double sum = a.bias.data[o];
          for (int ky = 0; ky < ws.h; ++ky)
            for (int kx = 0; kx < ws.w; ++kx) {
              const int ny = oy + a.padding.prepended.h - ky;
              const int nx = ox + a.padding.prepended.w - kx;
              if (ny < 0 || nx < 0 || ny % 2 || nx % 2) continue;
              const int iy = ny / 2, ix = nx / 2;
              if (iy >= src.h || ix >= src.w) continue;
              for (int i = 0; i < ws.i; ++i) {
                float wv = a.weights.data[((o * ws.h + ky) * ws.w + kx) * ws.i +
                                          i];
                // Rounding each weight through half mirrors F16 weights, so the only remaining
                // difference is accumulation error.
                if (half_weights) wv = static_cast<float>(half(wv));
                sum += static_cast<double>(wv) *
                       x[((b * src.h + iy) * src.w + ix) * src.c + i];
              }
            }
          out[((b * dst.h + oy) * dst.w + ox) * dst.c + o] =
              static_cast<float>(sum);
        }
  return out;
}

TEST(ConvTransposedUpdateConstWalkTest, ScheduleOverUploadedWeights) {
  struct Row {
    std::string name;
    int kernel;
    HW pad;
    P precision;
    BHWC src, dst;
  };
  // The rows cover every 3x3 padding parity, odd source and destination sizes, a batch of 2, and
  // all three precisions.
  const std::vector<Row> rows = {
      {"2x2 F32 odd sizes", 2, HW(0, 0), P::F32, BHWC(1, 3, 4, 5),
       BHWC(1, 5, 7, 6)},
      {"2x2 F16 batch", 2, HW(0, 0), P::F16, BHWC(2, 2, 3, 8),
       BHWC(2, 4, 6, 7)},
      {"3x3 odd/odd", 3, HW(1, 1), P::F32, BHWC(1, 3, 4, 6), BHWC(1, 6, 8, 5)},
      {"3x3 even x odd y", 3, HW(1, 2), P::F16, BHWC(1, 3, 4, 6),
       BHWC(1, 5, 7, 5)},
      {"3x3 odd x even y", 3, HW(2, 1), P::F32_F16, BHWC(1, 4, 3, 6),
       BHWC(1, 7, 6, 9)},
      {"3x3 even/even", 3, HW(0, 0), P::F32, BHWC(1, 3, 3, 4),
       BHWC(1, 7, 7, 4)},
      {"4x4", 4, HW(1, 1), P::F32, BHWC(1, 2, 2, 5), BHWC(1, 4, 4, 6)},
      {"4x4 F16 odd", 4, HW(1, 1), P::F16, BHWC(1, 3, 3, 8),
       BHWC(1, 5, 5, 4)},
  };
  const GpuInfo gpu = Adreno("740");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const OperationDef def = Def(r.precision, S::BUFFER, r.src.b > 1);
    const ConvolutionTransposedAttributes attr =
        TAttr(r.dst.c, r.kernel, r.src.c, r.pad);
    absl::StatusOr<std::unique_ptr<Op>> op = MakeTransposed(r.kernel, gpu, def, attr);
    ASSERT_TRUE(op.ok()) << op.status();
    const std::vector<float> x = Values(r.src.DimensionsProduct(), 6);
    // Any precision but F32 is compared against half-rounded weights.
    ExpectNear(WalkTransposed(**op, r.src, x, r.dst, attr.bias.data, def.src_tensors[0]),
               DirectTransposed(attr, r.src, x, r.dst,
                                r.precision != P::F32));
  }
}

using ConvTransposedUpdateConstOpenClTest = update_const_test::OpenClBuildTest;

TEST_F(ConvTransposedUpdateConstOpenClTest, EverySourceFormBuilds) {
  const GpuInfo gpu = Adreno("740");
  for (int kernel : {2, 3, 4}) {
    for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D}) {
      for (P precision : {P::F32, P::F32_F16, P::F16}) {
        for (bool dynamic : {false, true}) {
          // Run-time weights are built only with buffer storage; the other storages run with
          // uploaded weights alone.
          if (dynamic && storage != S::BUFFER) continue;
          const std::string label = absl::StrCat(
              "transposed_update_const ", kernel, "x", kernel, " storage ",
              static_cast<int>(storage), " precision ",
              static_cast<int>(precision), dynamic ? " run-time weights" : "");
          SCOPED_TRACE(label);
          absl::StatusOr<std::unique_ptr<Op>> op =
              MakeTransposed(kernel, gpu, Def(precision, storage, kernel == 3),
                   TAttr(8, kernel, 8, HW(kernel == 4, kernel == 4)),
                   dynamic);
          ASSERT_TRUE(op.ok()) << op.status();
          ExpectBuilds(**op, gpu, label);
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
