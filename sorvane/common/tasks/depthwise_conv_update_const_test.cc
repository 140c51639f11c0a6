/*
 * Tests the constant-memory depthwise convolution: schedule numbers, emitted loads and buffer
 * sizes per kernel size and precision, the support predicate and refusals, and the shape of the
 * kernel text. WalkDepthwise replays the schedule over the uploaded weight buffer on the CPU,
 * while DirectDepthwise computes the same output from the attributes alone. A mismatch in layout,
 * offsets or reload points therefore shows up as a numeric difference. The OpenCL test builds
 * every combination of kernel size, storage type and precision.
 */
#include "sorvane/common/tasks/depthwise_conv_update_const.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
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
using update_const_test::Values;

// Square k×k filter with multiplier 1 and the same padding on every side; Values fills the weights
// and biases.
DepthwiseConvolution2DAttributes DwAttr(int k, int channels, int stride = 1,
                                        int pad = 0, int dilation = 1) {
  DepthwiseConvolution2DAttributes attr;
  attr.strides = HW(stride, stride);
  attr.dilations = HW(dilation, dilation);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  attr.weights.shape = OHWI(1, k, k, channels);
  attr.weights.data = Values(k * k * channels, 8);
  attr.bias.shape = Linear(channels);
  attr.bias.data = Values(channels, 2);
  return attr;
}

TEST(DepthwiseConvUpdateConstTest, PositionsLoadsAndReloads) {
  struct Row {
    int k;
    P precision;
    int p, kp;
    std::vector<int> reloads;
  };
  const GpuInfo gpu = Adreno("740");
  // Each row gives kernel size, precision, expected P, Kp and the positions preceded by a reload.
  // For 7x7 at F32, K 49 and P 14 give Kp 56 with reloads before 14, 28 and 42; at F16, P 28 gives
  // one reload at 28.
  for (const Row& r : {Row{3, P::F32, 10, 10, {}}, Row{3, P::F16, 10, 10, {}},
                       Row{5, P::F32, 14, 28, {14}},
                       Row{5, P::F16, 26, 26, {}},
                       Row{5, P::F32_F16, 26, 26, {}},
                       Row{7, P::F32, 14, 56, {14, 28, 42}},
                       Row{7, P::F16, 28, 56, {28}}}) {
    SCOPED_TRACE(absl::StrCat(r.k, "x", r.k, " precision ",
                              static_cast<int>(r.precision)));
    absl::StatusOr<DepthwiseConvUpdateConst> op = CreateDepthwiseConvUpdateConst(
        gpu, Def(r.precision, S::BUFFER), DwAttr(r.k, 8));
    ASSERT_TRUE(op.ok()) << op.status();
    const DepthwiseConvUpdateConst::Schedule& s = op->schedule();
    EXPECT_EQ(op->positions_per_subgroup(), r.p);
    EXPECT_EQ(s.PaddedPositions(), r.kp);
    std::vector<int> reloads;
    for (int k = 0; k < s.Positions(); ++k) {
      if (s.ReloadsBefore(k)) reloads.push_back(k);
    }
    EXPECT_EQ(reloads, r.reloads);
    const int per_unit = r.precision == P::F32 ? 1 : 2;
    // Both arguments are in units, so at half precision Kp 26 becomes 13.
    EXPECT_EQ(IntArg(*op, "filter_offset"), r.kp / per_unit);
    EXPECT_EQ(IntArg(*op, "elements_per_subgroup"), r.p / per_unit);
    // One load at the start and one per reload.
    const std::string load = r.precision == P::F32
                                 ? "qcom_sub_group_constant_load4("
                                 : "qcom_sub_group_constant_load8(";
    size_t loads = 0;
    // Counts every occurrence of the load call in the kernel text.
    for (size_t at = op->code_.find(load); at != std::string::npos;
         at = op->code_.find(load, at + 1)) {
      ++loads;
    }
    EXPECT_EQ(loads, 1 + r.reloads.size());
    // The last group of K not a multiple of 3 holds the rest.
    EXPECT_EQ(s.groups.back().size(), static_cast<size_t>((r.k * r.k - 1) % 3 + 1));
    // Weights: two slices of Kp 4-vectors.
    const BufferDescriptor* w = Buffer(*op, "weights");
    ASSERT_NE(w, nullptr);
    // 8 channels make 2 slices, so 5x5 at F32 gives 2 × 28 × 4 × 4 = 896 bytes.
    EXPECT_EQ(w->size, 2 * r.kp * 4 * (r.precision == P::F32 ? 4 : 2));
  }
  // The scratch area: P units... per wave; float32 with P 14 on 16 waves.
  absl::StatusOr<DepthwiseConvUpdateConst> op = CreateDepthwiseConvUpdateConst(
      gpu, Def(P::F32, S::BUFFER), DwAttr(7, 4));
  ASSERT_TRUE(op.ok());
  const int waves = gpu.adreno_info.GetMaximumWavesCount();
  const BufferDescriptor* xmem = Buffer(*op, "xmem");
  ASSERT_NE(xmem, nullptr);
  // 4 bytes × 14 positions × 4 channels makes 224 bytes per wave.
  EXPECT_EQ(xmem->size, waves * 4 * 14 * 4);
  EXPECT_EQ(xmem->attributes,
            std::vector<std::string>{
                absl::StrCat("max_constant_size((", waves * 224, "))")});
}

TEST(DepthwiseConvUpdateConstTest, PredicateAndRefusals) {
  const DepthwiseConvolution2DAttributes attr = DwAttr(3, 8);
  DepthwiseConvolution2DAttributes multiplier = attr;
  multiplier.weights.shape.o = 2;
  // The data is resized to fill the new shape, so the refusal comes from the multiplier and not
  // from the weights check.
  multiplier.weights.data.resize(2 * 9 * 8);
  GpuInfo vulkan;
  GetGpuInfoFromDeviceDescription("Adreno (TM) 740", GpuApi::kVulkan, &vulkan);
  EXPECT_TRUE(IsDepthwiseConvUpdateConstSupported(Adreno("640"), attr));
  // Adreno 540 is below the 6xx line.
  EXPECT_FALSE(IsDepthwiseConvUpdateConstSupported(Adreno("540"), attr));
  EXPECT_FALSE(IsDepthwiseConvUpdateConstSupported(vulkan, attr));
  EXPECT_FALSE(IsDepthwiseConvUpdateConstSupported(Adreno("640"), multiplier));
  const OperationDef def = Def(P::F32, S::BUFFER);
  EXPECT_FALSE(CreateDepthwiseConvUpdateConst(Adreno("640"), def, multiplier)
                   .ok());
  // A stride of 0 must be refused.
  EXPECT_FALSE(CreateDepthwiseConvUpdateConst(Adreno("640"), def,
                                              DwAttr(3, 8, 0))
                   .ok());
  EXPECT_FALSE(CreateDepthwiseConvUpdateConst(vulkan, def, attr).ok());
}

TEST(DepthwiseConvUpdateConstTest, OnlyTheSliceTestReturnsEarly) {
  absl::StatusOr<DepthwiseConvUpdateConst> op = CreateDepthwiseConvUpdateConst(
      Adreno("740"), Def(P::F16, S::BUFFER), DwAttr(3, 8));
  ASSERT_TRUE(op.ok());
  const std::string& c = op->code_;
  // The first return in the text must be the one in the slice test.
  EXPECT_EQ(c.find("return"), c.find("if (Z >= args.dst_tensor.Slices()) return;") +
                                  std::string("if (Z >= args.dst_tensor.Slices()) ")
                                      .size());
  // No second return may follow.
  EXPECT_EQ(c.find("return", c.find("return") + 1), std::string::npos);
  // The early return must come before the first load, which every work item of a sub-group joins.
  EXPECT_LT(c.find("return"), c.find("qcom_sub_group_constant_load8("));
  EXPECT_TRUE(absl::StrContains(c, "  if (inside) {\n"));
}

// On buffers a tap outside the source is selected away, not multiplied by
// its flag: the clamped edge may hold an Inf, and 0 * Inf is NaN.
TEST(DepthwiseConvUpdateConstTest, TapsOutsideTheSourceAreSelectedAway) {
  absl::StatusOr<DepthwiseConvUpdateConst> op = CreateDepthwiseConvUpdateConst(
      Adreno("740"), Def(P::F16, S::BUFFER), DwAttr(3, 8, 1, 1));
  ASSERT_TRUE(op.ok()) << op.status();
  EXPECT_TRUE(absl::StrContains(
      op->code_,
      "half4 s0 = (x0_in && y0_in) ? args.src_tensor.Read(gidx0, gidy0, Z) : "
      "ucl::Init<half4>(0.0f);"))
      << op->code_;
  EXPECT_FALSE(absl::StrContains(op->code_, "ucl::Convert<half>(")) << op->code_;
}

// The kernel on the CPU as its schedule says: a load brings P positions of
// the slice from the weights offset, position k reads entry k % P of the
// region, and a reload precedes every k that is a non-zero multiple of P.
std::vector<float> WalkDepthwise(const DepthwiseConvUpdateConst& op,
                        const DepthwiseConvolution2DAttributes& a,
                        const BHWC& src, const std::vector<float>& x,
                        const BHWC& dst) {
  const DepthwiseConvUpdateConst::Schedule& s = op.schedule();
  const std::vector<float> w = BufferValues(*Buffer(op, "weights"));
  // Floats per unit: 4 at F32 (float4) and 8 otherwise (a half8 of two positions).
  const int values_per_unit = 4 * s.positions_per_unit;
  std::vector<float> out(dst.DimensionsProduct());
  for (int z = 0; z < (dst.c + 3) / 4; ++z)
    for (int b = 0; b < dst.b; ++b)
      for (int Y = 0; Y < dst.h; ++Y)
        for (int X = 0; X < dst.w; ++X) {
          float r[4] = {};
          // f is in units, like f_offset in the kernel, while region is the float index where the
          // current load's P positions begin.
          int f = z * IntArg(op, "filter_offset");
          int region = f * values_per_unit;
          // Consumes the first load, as the kernel does before its first group.
          f += s.UnitsPerLoad();
          for (const std::vector<int>& group : s.groups) {
            for (int k : group) {
              // Mirrors the kernel's reload: the region moves to the next P positions of the same
              // slice.
              if (s.ReloadsBefore(k)) {
                region = f * values_per_unit;
                f += s.UnitsPerLoad();
              }
              const int m = k % s.positions_per_subgroup;
              const int sx = X * IntArg(op, "stride_x") +
                             IntArg(op, "padding_x") +
                             (k % s.kernel_w) * IntArg(op, "dilation_x");
              const int sy = Y * IntArg(op, "stride_y") +
                             IntArg(op, "padding_y") +
                             (k / s.kernel_w) * IntArg(op, "dilation_y");
              // Taps outside the source add nothing, as the kernel's zero selection does.
              if (sx < 0 || sx >= src.w || sy < 0 || sy >= src.h) continue;
              for (int c = 0; c < 4; ++c) {
                const int ch = z * 4 + c;
                // Channels past src.c have no source values and only zeros in the weights.
                if (ch >= src.c) continue;
                r[c] += x[((b * src.h + sy) * src.w + sx) * src.c + ch] *
                        w[region + m * 4 + c];
              }
            }
          }
          for (int c = 0; c < 4; ++c) {
            const int ch = z * 4 + c;
            if (ch >= dst.c) continue;
            out[((b * dst.h + Y) * dst.w + X) * dst.c + ch] =
                r[c] + a.bias.data[ch];
          }
        }
  return out;
}

// Reference convolution straight from the attributes and OHWI weights, with no schedule or
// buffers, summed in double.
std::vector<float> DirectDepthwise(const DepthwiseConvolution2DAttributes& a,
                                   const BHWC& src, const std::vector<float>& x,
                                   const BHWC& dst, bool half_weights) {
  const OHWI& ws = a.weights.shape;
  std::vector<float> out(dst.DimensionsProduct());
  for (int b = 0; b < dst.b; ++b)
    for (int y = 0; y < dst.h; ++y)
      for (int xx = 0; xx < dst.w; ++xx)
        for (int c = 0; c < dst.c; ++c) {
          double sum = a.bias.data[c];
          for (int ky = 0; ky < ws.h; ++ky)
            for (int kx = 0; kx < ws.w; ++kx) {
              const int sy = y * a.strides.h - a.padding.prepended.h +
                             ky * a.dilations.h;
              const int sx = xx * a.strides.w - a.padding.prepended.w +
                             kx * a.dilations.w;
              if (sy < 0 || sy >= src.h || sx < 0 || sx >= src.w) continue;
              float wv = a.weights.data[(ky * ws.w + kx) * ws.i + c];
              // When the operation keeps half weights, each weight is rounded through half so that
              // the two sides differ only in accumulation.
              if (half_weights) wv = static_cast<float>(half(wv));
              sum += static_cast<double>(wv) *
                     x[((b * src.h + sy) * src.w + sx) * src.c + c];
            }
          out[((b * dst.h + y) * dst.w + xx) * dst.c + c] =
              static_cast<float>(sum);
        }
  return out;
}

TEST(DepthwiseConvUpdateConstWalkTest, ScheduleOverUploadedWeights) {
  struct Row {
    int k, stride, pad, dilation;
    P precision;
    BHWC src;
  };
  const GpuInfo gpu = Adreno("640");
  // The rows cover strides of 2, a batch of 2 and, in the last row, dilation 2 with a 7x7 filter
  // and padding 6.
  for (const Row& r : {Row{3, 1, 1, 1, P::F32, BHWC(1, 5, 6, 7)},
                       Row{3, 2, 1, 1, P::F16, BHWC(2, 6, 5, 8)},
                       Row{5, 1, 2, 1, P::F32, BHWC(1, 6, 6, 5)},
                       Row{5, 2, 2, 1, P::F16, BHWC(1, 7, 6, 4)},
                       Row{7, 1, 3, 1, P::F32, BHWC(1, 8, 7, 6)},
                       Row{7, 1, 6, 2, P::F32_F16, BHWC(1, 7, 8, 9)}}) {
    SCOPED_TRACE(absl::StrCat(r.k, "x", r.k, " precision ",
                              static_cast<int>(r.precision)));
    const DepthwiseConvolution2DAttributes attr =
        DwAttr(r.k, r.src.c, r.stride, r.pad, r.dilation);
    // A 7x7 filter at dilation 2 spans 13; with an 8-wide source and padding 6, the output width
    // is (8 + 12 - 13) / 1 + 1 = 8.
    const int span = (r.k - 1) * r.dilation + 1;
    const BHWC dst(r.src.b, (r.src.h + 2 * r.pad - span) / r.stride + 1,
                   (r.src.w + 2 * r.pad - span) / r.stride + 1, r.src.c);
    absl::StatusOr<DepthwiseConvUpdateConst> op = CreateDepthwiseConvUpdateConst(
        gpu, Def(r.precision, S::BUFFER, r.src.b > 1), attr);
    ASSERT_TRUE(op.ok()) << op.status();
    const std::vector<float> x = Values(r.src.DimensionsProduct(), 3);
    ExpectNear(WalkDepthwise(*op, attr, r.src, x, dst),
               DirectDepthwise(attr, r.src, x, dst, r.precision != P::F32));
  }
}

using DepthwiseConvUpdateConstOpenClTest = update_const_test::OpenClBuildTest;

TEST_F(DepthwiseConvUpdateConstOpenClTest, EveryFormBuilds) {
  const GpuInfo gpu = Adreno("740");
  for (int k : {3, 5, 7}) {
    for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D}) {
      for (P precision : {P::F32, P::F32_F16, P::F16}) {
        const std::string label = absl::StrCat(
            "depthwise_update_const ", k, "x", k, " storage ",
            static_cast<int>(storage), " precision ",
            static_cast<int>(precision));
        SCOPED_TRACE(label);
        absl::StatusOr<DepthwiseConvUpdateConst> op =
            CreateDepthwiseConvUpdateConst(
                gpu, Def(precision, storage, k == 5), DwAttr(k, 12, 1, k / 2));
        ASSERT_TRUE(op.ok()) << op.status();
        ExpectBuilds(*op, gpu, label);
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
