/*
 * Tests for the Winograd 3x3 pieces, from the pure matrix and weights math in double precision up
 * to kernels built on a device. The matrix, weights and predicate tests use only the host-side
 * functions. The kernel-text tests inspect the generated code_ and arguments of operations created
 * for a device built from a description string. WinogradRunTest shares one SingleOpRunner across
 * its suite and chains forward transform, matrix step and backward transform, comparing the result
 * with a CPU convolution. TextsCompile finishes each kernel text as GLSL and compiles it.
 */
#include "sorvane/common/tasks/winograd.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/tasks/conv_generic.h"
#include "sorvane/common/tasks/winograd_tiled.h"
#include "sorvane/common/types.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using P = CalculationsPrecision;
using S = TensorStorageType;

// The device is whatever GetGpuInfoFromDeviceDescription derives from the name and API; the
// kernel-text tests depend on that choice of vendor branches.
GpuInfo WgGpu(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  return gpu;
}

// Deterministic values in the open range (-1, 1): the remainder is 0..22 because i and seed are
// never negative, so the numerator is -11..11 and the largest magnitude is 11 / 11.5. For i = 0
// and seed 3: 33 % 23 = 10, minus 11 is -1, giving -1 / 11.5. Inputs below 1 keep the F16 error
// bound in the run test meaningful.
std::vector<float> WgValues(int count, int seed) {
  std::vector<float> v(count);
  for (int i = 0; i < count; ++i) {
    v[i] = static_cast<float>(((i * 37 + seed * 11) % 23) - 11) / 11.5f;
  }
  return v;
}

// o output and i input channels, a k x k kernel and equal padding on all four sides; strides,
// dilations and groups keep their defaults, so with k = 3 the attributes pass
// IsSuitableForWinograd3x3.
Convolution2DAttributes WgAttributes(int o, int i, int pad, int k = 3) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, k, k, i);
  attr.weights.data = WgValues(o * k * k * i, 3);
  attr.bias.shape = Linear(o);
  attr.bias.data = WgValues(o, 5);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

// Row-major product of an r x k and a k x c matrix, in double precision.
std::vector<double> MatMul(const std::vector<double>& a,
                           const std::vector<double>& b, int r, int k, int c) {
  // Each out[i][j] accumulates a[i][l] * b[l][j] over l, so `a` must hold r * k values and `b` k *
  // c values.
  std::vector<double> out(static_cast<size_t>(r) * c, 0.0);
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      for (int l = 0; l < k; ++l) out[i * c + j] += a[i * k + l] * b[l * c + j];
    }
  }
  return out;
}

// Produces the c x r transpose; entry (i, j) of `a` goes to (j, i).
std::vector<double> Transposed(const std::vector<double>& a, int r, int c) {
  std::vector<double> t(a.size());
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) t[j * r + i] = a[i * c + j];
  }
  return t;
}

std::vector<double> ToDouble(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// For n = 6, At's first row is x^0 * y^3 per point: 1 for every finite point and 0 for the point
// at infinity, (1, 0). Its last entry, row 3 at infinity, is x^3 = 1.
TEST(WinogradMatrixTest, RowsOfTileSixAndInverse) {
  absl::StatusOr<std::vector<float>> bt = BtMatrixForWinograd3x3TileNxN(6);
  absl::StatusOr<std::vector<float>> at = AtMatrixForWinograd3x3TileNxN(6);
  ASSERT_TRUE(bt.ok() && at.ok());
  ASSERT_EQ(bt->size(), 36u);
  ASSERT_EQ(at->size(), 24u);
  const std::vector<float> bt0(bt->begin(), bt->begin() + 6);
  const std::vector<float> bt5(bt->begin() + 30, bt->end());
  const std::vector<float> want0 = {1, 0, -2.5f, 0, 1, 0};
  const std::vector<float> want5 = {0, 1, 0, -2.5f, 0, 1};
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(bt0[k], want0[k], 1e-5f) << k;
    EXPECT_NEAR(bt5[k], want5[k], 1e-5f) << k;
  }
  EXPECT_EQ(std::vector<float>(at->begin(), at->begin() + 6),
            (std::vector<float>{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ((*at)[23], 1.0f);
  // Bt is the inverse of V(n, n) for every point set.
  for (int n : {4, 6, 8, 10}) {
    SCOPED_TRACE(n);
    // Bt * V(n, n) is checked against the identity, so Bt must be a left inverse of V for each
    // tile size.
    absl::StatusOr<std::vector<float>> v = GetTransposedMatrixForWinograd(n, n);
    absl::StatusOr<std::vector<float>> inv = BtMatrixForWinograd3x3TileNxN(n);
    ASSERT_TRUE(v.ok() && inv.ok());
    const std::vector<double> product =
        MatMul(ToDouble(*inv), ToDouble(*v), n, n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        // Larger points: larger entries and rounding.
        EXPECT_NEAR(product[i * n + j], i == j ? 1.0 : 0.0,
                    n <= 6 ? 2e-4 : 2e-3)
            << i << "," << j;
      }
    }
  }
}

TEST(WinogradMatrixTest, TileSizesOddOrBelowFourAreRefused) {
  // Each odd size or size below 4 must be refused by every entry point: the matrices, the weights
  // transform, all three factories and the predicate, which returns false instead of an error.
  for (int n : {-2, 0, 2, 3, 5, 7}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(AtMatrixForWinograd3x3TileNxN(n).status().code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(BtMatrixForWinograd3x3TileNxN(n).status().code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(GetTransposedMatrixForWinograd(n, 3).status().code(),
              absl::StatusCode::kInvalidArgument);
    Tensor<OHWI, DataType::FLOAT32> out;
    EXPECT_EQ(RearrangeWeightsToWinograd3x3TileNxN(
                  WgAttributes(4, 4, 1).weights, &out, n)
                  .code(),
              absl::StatusCode::kInvalidArgument);
    const GpuInfo gpu = WgGpu("");
    OperationDef def;
    def.src_tensors = {
        TensorDescriptor(DataType::FLOAT32, S::BUFFER, Layout::BHWC)};
    def.dst_tensors = def.src_tensors;
    EXPECT_FALSE(CreateWinograd3x3TiledXForward(gpu, def, Padding2D(), n).ok());
    EXPECT_FALSE(
        CreateWinograd3x3TiledXBackward(gpu, def, WgAttributes(4, 4, 1).bias, n)
            .ok());
    EXPECT_FALSE(
        CreateConvGenericWinograd3x3(gpu, def, WgAttributes(4, 4, 1), n).ok());
    EXPECT_FALSE(IsRecommendedForWinograd3x3TileNxN(
        WgAttributes(256, 256, 1), gpu, BHWC(1, 64, 64, 256), n));
  }
  // A 5x5 kernel is refused even with a valid tile size, since G only maps 3 taps.
  Tensor<OHWI, DataType::FLOAT32> out;
  EXPECT_EQ(RearrangeWeightsToWinograd3x3TileNxN(
                WgAttributes(4, 4, 1, /*k=*/5).weights, &out, 6)
                .code(),
            absl::StatusCode::kInvalidArgument);
}

// At * [(G w G^T) . (Bt D Bt^T)] * At^T over the input channels equals the
// direct correlation of the n x n tile D: the weights transform checked
// against the CPU convolution, for every tile size the point sets give.
TEST(WinogradWeightsTest, TransformedWeightsGiveTheDirectCorrelation) {
  // For each n the transformed weights are multiplied by Bt D Bt^T per channel, summed over
  // channels, and mapped back with At; the m x m result must equal the plain correlation of the
  // tile with the 3x3 kernel. Seeding the tile with n gives every size its own data.
  for (int n : {4, 6, 8, 10}) {
    SCOPED_TRACE(n);
    const int m = n - 2;
    const int channels = 3;
    Convolution2DAttributes attr = WgAttributes(2, channels, 0);
    Tensor<OHWI, DataType::FLOAT32> transformed;
    ASSERT_TRUE(
        RearrangeWeightsToWinograd3x3TileNxN(attr.weights, &transformed, n)
            .ok());
    // The transformed tensor keeps OHWI with H and W being the n x n transformed positions, so
    // position i of output o and channel c sits at (o * n * n + i) * channels + c.
    ASSERT_EQ(transformed.shape, OHWI(2, n, n, channels));
    ASSERT_EQ(transformed.data.size(), 2u * n * n * channels);
    const std::vector<double> bt = ToDouble(*BtMatrixForWinograd3x3TileNxN(n));
    const std::vector<double> at = ToDouble(*AtMatrixForWinograd3x3TileNxN(n));
    const std::vector<float> tile = WgValues(n * n * channels, n);
    for (int o = 0; o < 2; ++o) {
      std::vector<double> sum(static_cast<size_t>(n) * n, 0.0);
      for (int c = 0; c < channels; ++c) {
        std::vector<double> d(static_cast<size_t>(n) * n);
        for (int i = 0; i < n * n; ++i) d[i] = tile[i * channels + c];
        const std::vector<double> v =
            MatMul(MatMul(bt, d, n, n, n), Transposed(bt, n, n), n, n, n);
        for (int i = 0; i < n * n; ++i) {
          sum[i] += v[i] * transformed.data[(o * n * n + i) * channels + c];
        }
      }
      // At (m x n) * sum (n x n) * At^T (n x m) gives the m x m outputs of one tile; with n = 6
      // that is 4x4.
      const std::vector<double> y =
          MatMul(MatMul(at, sum, m, n, n), Transposed(at, m, n), m, n, m);
      for (int r = 0; r < m; ++r) {
        for (int x = 0; x < m; ++x) {
          // The reference reads the tile without padding: output (r, x) uses inputs (r + a, x + b)
          // for a, b in 0..2.
          double want = 0.0;
          for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
              for (int c = 0; c < channels; ++c) {
                want += tile[((r + a) * n + x + b) * channels + c] *
                        attr.weights.data[((o * 3 + a) * 3 + b) * channels + c];
              }
            }
          }
          // Larger points amplify rounding: a tolerance per tile size.
          EXPECT_NEAR(y[r * m + x], want, n <= 6 ? 1e-4 : 2e-3)
              << "o " << o << " at " << r << "," << x;
        }
      }
    }
  }
  // Points 0 and infinity pass the corner taps through unchanged.
  Convolution2DAttributes attr = WgAttributes(1, 1, 0);
  // G's row for point 0 is [1, 0, 0] and for infinity [0, 0, 1], so transformed (0, 0) is w(0, 0),
  // (0, 5) is w(0, 2) and (5, 5) is w(2, 2), each a product with only ones and zeros and so
  // expected exactly.
  Tensor<OHWI, DataType::FLOAT32> t;
  ASSERT_TRUE(RearrangeWeightsToWinograd3x3TileNxN(attr.weights, &t, 6).ok());
  EXPECT_EQ(t.data[0], attr.weights.data[0]);
  EXPECT_EQ(t.data[5], attr.weights.data[2]);
  EXPECT_EQ(t.data[35], attr.weights.data[8]);
}

TEST(WinogradPredicateTest, SuitableAndRecommended) {
  struct Suitable {
    const char* name;
    int kh, kw, stride, dilation, groups;
    bool want;
  };
  // One case per property: only the first has a 3x3 kernel, stride 1, dilation 1 and one group.
  for (const Suitable& c :
       std::vector<Suitable>{{"3x3", 3, 3, 1, 1, 1, true},
                             {"stride 2", 3, 3, 2, 1, 1, false},
                             {"dilation 2", 3, 3, 1, 2, 1, false},
                             {"groups 2", 3, 3, 1, 1, 2, false},
                             {"1x3", 1, 3, 1, 1, 1, false},
                             {"5x5", 5, 5, 1, 1, 1, false}}) {
    Convolution2DAttributes attr;
    attr.weights.shape = OHWI(8, c.kh, c.kw, 8);
    attr.strides = HW(c.stride, c.stride);
    attr.dilations = HW(c.dilation, c.dilation);
    attr.groups = c.groups;
    EXPECT_EQ(IsSuitableForWinograd3x3(attr), c.want) << c.name;
  }
  struct Recommended {
    const char* gpu;
    int in, out;
    BHWC dst;
    bool want;
  };
  // Tiles count 4x4 outputs per batch: 23x23 gives 6 * 6 = 36, 2 x 16x16 gives 32, and 1 x 16x15
  // rounds its width up to 4 tile columns for 16 tiles. The last two cases differ only in that
  // count.
  for (const Recommended& c : std::vector<Recommended>{
           // 8 * 8 = 64 tiles: below Adreno 6xx's 128, enough for 5xx.
           {"Adreno (TM) 640", 128, 128, BHWC(1, 32, 32, 128), false},
           {"Adreno (TM) 540", 128, 128, BHWC(1, 32, 32, 128), true},
           {"Adreno (TM) 330", 128, 128, BHWC(1, 23, 23, 128), true},
           {"Adreno (TM) 430", 128, 128, BHWC(1, 23, 23, 128), false},
           {"Adreno (TM) 540", 64, 128, BHWC(1, 32, 32, 128), false},
           // 16 and 8 slices, 32 tiles: AMD only.
           {"AMD Radeon Pro 5500M", 64, 32, BHWC(2, 16, 16, 32), true},
           {"Mali-G78", 64, 32, BHWC(2, 16, 16, 32), false},
           {"", 64, 32, BHWC(2, 16, 16, 32), false},
           {"", 64, 64, BHWC(2, 16, 16, 64), true},
           {"", 64, 64, BHWC(1, 16, 15, 64), false}}) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " ", c.in, "->", c.out));
    EXPECT_EQ(IsRecommendedForWinograd3x3TileNxN(WgAttributes(c.out, c.in, 1),
                                                 WgGpu(c.gpu), c.dst, 6),
              c.want);
  }
}

// F32 on float32 HWC buffers.
OperationDef BufferDef() {
  OperationDef def;
  def.precision = P::F32;
  TensorDescriptor desc(DataType::FLOAT32, S::BUFFER, Layout::HWC);
  def.src_tensors = {desc};
  def.dst_tensors = {desc};
  return def;
}

// On a source without zero clamp (a buffer), a tap outside it is selected
// away in both forward transforms, not multiplied by its flag (nor its
// weight): the clamped edge may hold an Inf, and 0 * Inf is NaN.
TEST(WinogradKernelTest, TapsOutsideTheSourceAreSelectedAway) {
  // Padding 1 on every side makes the first tile reach one row and one column before the source,
  // so both transforms must emit the guarded read.
  const GpuInfo gpu = WgGpu("");
  const OperationDef def = BufferDef();
  Padding2D padding;
  padding.prepended = HW(1, 1);
  padding.appended = HW(1, 1);
  absl::StatusOr<Winograd4x4To36> fixed =
      CreateWinograd4x4To36(def, padding, gpu);
  ASSERT_TRUE(fixed.ok()) << fixed.status();
  EXPECT_TRUE(absl::StrContains(
      fixed->code_,
      "float4 src = in_y && in_x ? args.src_tensor.Read(coord_x, coord_y, S) : "
      "ucl::Init<float4>(0.0f);"))
      << fixed->code_;
  absl::StatusOr<Winograd3x3TiledXForward> tiled =
      CreateWinograd3x3TiledXForward(gpu, def, padding, 6);
  ASSERT_TRUE(tiled.ok()) << tiled.status();
  EXPECT_TRUE(absl::StrContains(
      tiled->code_,
      "float4 src0 = inx0 && iny ? args.src_tensor.Read(xc0, yc, DST_Z) : "
      "ucl::Init<float4>(0.0f);"))
      << tiled->code_;
  // No flag is converted to a float to multiply the read, which would turn an Inf at the clamped
  // edge into NaN.
  for (const std::string* code : {&fixed->code_, &tiled->code_}) {
    EXPECT_FALSE(absl::StrContains(*code, "ucl::Convert<float>(in")) << *code;
  }
}

TEST(WinogradKernelTest, MatricesAsConstantsAndTexts) {
  // Three float32 values take 4 bytes each, 12 in all; the float16 form below takes 2 bytes each,
  // 6 in all.
  std::vector<float> values = {1.0f, -2.5f, 0.1f};
  BufferDescriptor f32;
  VectorToKernelBufferDesc(values, DataType::FLOAT32, &f32);
  EXPECT_TRUE(f32.IsInlinedConstant());
  EXPECT_EQ(f32.size, 12);
  ASSERT_EQ(f32.data.size(), 12u);
  BufferDescriptor f16;
  VectorToKernelBufferDesc({1.0f, std::nanf(""), 0.1f}, DataType::FLOAT16,
                           &f16);
  EXPECT_TRUE(f16.IsInlinedConstant());
  EXPECT_EQ(f16.size, 6);
  ASSERT_EQ(f16.data.size(), 6u);
  // Reassembles element i from two bytes, low byte first; the expected patterns are the IEEE
  // half-precision forms of 1, NaN and 0.1, so a NaN must stay a NaN.
  const auto bits = [&](int i) {
    return static_cast<uint16_t>(f16.data[2 * i] | (f16.data[2 * i + 1] << 8));
  };
  EXPECT_EQ(bits(0), 0x3C00);
  EXPECT_EQ(bits(1), 0x7E00);
  EXPECT_EQ(bits(2), 0x2E66);

  const GpuInfo gpu = WgGpu("");
  const OperationDef def = BufferDef();
  // n = 6: two vectors per row, so 48 values with zeros at 6, 7, 14, 15...
  absl::StatusOr<Winograd3x3TiledXForward> forward =
      CreateWinograd3x3TiledXForward(gpu, def, Padding2D(), 6);
  ASSERT_TRUE(forward.ok()) << forward.status();
  const std::string& text = forward->code_;
  // Each Bt row is read as two float4 from the row index, lane 5 being the second vector's y; a
  // third vector must not appear, and the row guard and the tile size are written into the text as
  // numbers.
  EXPECT_TRUE(absl::StrContains(text,
                                "float4 t0 = args.bt_non_uniform.Read("
                                "DST_Y * 2 + 0);"));
  EXPECT_TRUE(absl::StrContains(text, "float4 t1 = "));
  EXPECT_FALSE(absl::StrContains(text, "t2"));
  EXPECT_TRUE(absl::StrContains(text, "bt_ar[5] = t1.y;"));
  EXPECT_TRUE(absl::StrContains(text, "DST_Y >= 6 "));
  EXPECT_FALSE(absl::StrContains(text, "TILE_SIZE"));
  GPUObjectDescriptor* rows = nullptr;
  ASSERT_TRUE(forward->args_.GetDescriptor("bt_non_uniform", &rows).ok());
  // The padded rows hold 8 values each: 6 from Bt and 2 zeros. For r = 1, k = 7 the expected value
  // is 0; for r = 1, k = 2 it is Bt's element 8.
  std::vector<float> padded(48);
  ASSERT_TRUE(static_cast<TensorDescriptor*>(rows)
                  ->DownloadData(absl::MakeSpan(padded))
                  .ok());
  const std::vector<float> bt = *BtMatrixForWinograd3x3TileNxN(6);
  for (int r = 0; r < 6; ++r) {
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(padded[r * 8 + k], k < 6 ? bt[r * 6 + k] : 0.0f) << r << k;
    }
  }
  // The loop form on Mali at F32 only.
  const GpuInfo mali = WgGpu("Mali-G78");
  EXPECT_TRUE(absl::StrContains(Winograd3x3TiledXForward::GetCode(def, mali, 6),
                                "for (int y = 0; y < 6; ++y)"));
  EXPECT_TRUE(
      absl::StrContains(Winograd3x3TiledXBackward::GetCode(def, mali, 6),
                        "for (int y = 0; y < 6; ++y)"));
  // The same definition on the device built from the empty description takes the unrolled form.
  EXPECT_FALSE(absl::StrContains(Winograd3x3TiledXForward::GetCode(def, gpu, 6),
                                 "for (int y"));

  // Work groups: Intel keeps its fixed sizes whatever the tuning; a kernel
  // maximum of 64 takes the first candidate that fits.
  absl::StatusOr<Winograd3x3TiledXBackward> backward =
      CreateWinograd3x3TiledXBackward(gpu, def, WgAttributes(4, 4, 1).bias, 6);
  ASSERT_TRUE(backward.ok());
  // With a maximum of 64 the forward transform gets 4 * 6 * 2 = 48 work items and the backward 16
  // * 4 * 1 = 64; with a maximum of 0 no candidate fits and the 1x1x1 group is chosen.
  KernelInfo info;
  info.max_work_group_size = 64;
  EXPECT_EQ(forward->SelectBestWorkGroup(info), Vec3<int>(4, 6, 2));
  EXPECT_EQ(backward->SelectBestWorkGroup(info), Vec3<int>(16, 4, 1));
  info.max_work_group_size = 0;
  EXPECT_EQ(forward->SelectBestWorkGroup(info), Vec3<int>(1, 1, 1));
  info.max_work_group_size = 64;
  const GpuInfo intel = WgGpu("Intel(R) UHD Graphics 620");
  for (TuningType tuning : {TuningType::kExhaustive, TuningType::kFast}) {
    std::vector<Vec3<int>> groups;
    forward->GetPossibleKernelWorkGroups(tuning, intel, info, &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{Vec3<int>(4, 6, 1)});
    groups.clear();
    backward->GetPossibleKernelWorkGroups(tuning, intel, info, &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{Vec3<int>(8, 4, 1)});
  }
  // Fast tuning on the device built from the empty description yields a single candidate, the same
  // one that SelectBestWorkGroup picks at 64.
  std::vector<Vec3<int>> fast;
  forward->GetPossibleKernelWorkGroups(TuningType::kFast, gpu, info, &fast);
  EXPECT_EQ(fast, std::vector<Vec3<int>>{Vec3<int>(4, 6, 2)});

  // The matrix step carries no bias: the output transform adds it.
  absl::StatusOr<ConvGeneric> step =
      CreateConvGenericWinograd3x3(gpu, def, WgAttributes(8, 5, 1), 6);
  ASSERT_TRUE(step.ok()) << step.status();
  GPUObjectDescriptor* found = nullptr;
  // Each of the 36 transformed positions is a height row with its own weights, so the step must
  // use different weights per height.
  EXPECT_FALSE(step->args_.GetDescriptor("biases", &found).ok());
  EXPECT_TRUE(step->conv_params().different_weights_for_height);
  // Strides of 2 make the attributes unsuitable, and the factory refuses them instead of building
  // a wrong step.
  Convolution2DAttributes strided = WgAttributes(8, 5, 1);
  strided.strides = HW(2, 2);
  EXPECT_EQ(CreateConvGenericWinograd3x3(gpu, def, strided, 6).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// The CPU convolution of a BHWC source, in double precision.
std::vector<float> DirectConvolution(const std::vector<float>& src,
                                     const BHWC& s,
                                     const Convolution2DAttributes& attr,
                                     const BHWC& d) {
  // Accumulates in double starting from the bias; taps outside the source are skipped, which
  // equals zero padding. Only 3x3 kernels are handled, and the caller supplies the output shape.
  const OHWI& w = attr.weights.shape;
  std::vector<float> out(d.DimensionsProduct());
  for (int b = 0; b < d.b; ++b) {
    for (int y = 0; y < d.h; ++y) {
      for (int x = 0; x < d.w; ++x) {
        for (int o = 0; o < d.c; ++o) {
          double sum = attr.bias.data[o];
          for (int ky = 0; ky < 3; ++ky) {
            for (int kx = 0; kx < 3; ++kx) {
              const int sy = y - attr.padding.prepended.h + ky;
              const int sx = x - attr.padding.prepended.w + kx;
              if (sy < 0 || sy >= s.h || sx < 0 || sx >= s.w) continue;
              for (int i = 0; i < w.i; ++i) {
                sum += double{src[((b * s.h + sy) * s.w + sx) * s.c + i]} *
                       attr.weights.data[((o * 3 + ky) * 3 + kx) * w.i + i];
              }
            }
          }
          out[((b * d.h + y) * d.w + x) * d.c + o] = static_cast<float>(sum);
        }
      }
    }
  }
  return out;
}

class WinogradRunTest : public ::testing::Test {
 protected:
  // The runner is created once for the suite and owned through runner_ until TearDownTestSuite
  // deletes it, so every test shares one device.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
        pelkar::SingleOpRunner::Create();
    ASSERT_TRUE(runner.ok()) << runner.status();
    runner_ = runner->release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }

  // Forward transform, matrix step and backward transform, each on the
  // device; the intermediates {B, 36, tiles, C} in `storage`.
  static absl::StatusOr<std::vector<float>> RunWinograd(
      const std::vector<float>& src, const BHWC& src_shape,
      const Convolution2DAttributes& attr, const BHWC& dst_shape, P precision,
      S storage, bool tiled) {
    const GpuInfo& gpu = runner_->gpu_info();
    const DataType type = DeduceDataTypeFromPrecision(precision);
    // Tiles of 4x4 outputs, rounded up per side: a 7x5 output gives 2 * 2 = 4 tiles.
    const int tiles = ((dst_shape.h + 3) / 4) * ((dst_shape.w + 3) / 4);
    const auto describe = [&](const BHWC& shape) {
      TensorDescriptor desc(type, storage, Layout::BHWC);
      desc.SetBHWCShape(shape);
      return desc;
    };
    // The transformed source keeps the source's channels and the matrix step's output takes the
    // destination's; def0, def1 and def2 chain these shapes so that each kernel's output tensor is
    // the next one's input.
    const BHWC shape0(src_shape.b, 36, tiles, src_shape.c);
    const BHWC shape1(src_shape.b, 36, tiles, dst_shape.c);
    OperationDef def0{precision, {describe(src_shape)}, {describe(shape0)}};
    OperationDef def1{precision, {describe(shape0)}, {describe(shape1)}};
    OperationDef def2{precision, {describe(shape1)}, {describe(dst_shape)}};
    std::unique_ptr<GPUOperation> forward, backward;
    if (tiled) {
      absl::StatusOr<Winograd3x3TiledXForward> f =
          CreateWinograd3x3TiledXForward(gpu, def0, attr.padding, 6);
      absl::StatusOr<Winograd3x3TiledXBackward> b =
          CreateWinograd3x3TiledXBackward(gpu, def2, attr.bias, 6);
      // Both transforms are created before either status is checked, so the first failure returned
      // is the forward one.
      if (!f.ok()) return f.status();
      if (!b.ok()) return b.status();
      forward = std::make_unique<Winograd3x3TiledXForward>(std::move(*f));
      backward = std::make_unique<Winograd3x3TiledXBackward>(std::move(*b));
    } else {
      absl::StatusOr<Winograd4x4To36> f =
          CreateWinograd4x4To36(def0, attr.padding, gpu);
      absl::StatusOr<Winograd36To4x4> b =
          CreateWinograd36To4x4(def2, attr.bias);
      if (!f.ok()) return f.status();
      if (!b.ok()) return b.status();
      forward = std::make_unique<Winograd4x4To36>(std::move(*f));
      backward = std::make_unique<Winograd36To4x4>(std::move(*b));
    }
    absl::StatusOr<ConvGeneric> step =
        CreateConvGenericWinograd3x3(gpu, def1, attr, 6, &shape1);
    if (!step.ok()) return step.status();
    // Each Run returns the downloaded outputs; element 0, the only destination, is uploaded as the
    // next kernel's source.
    absl::StatusOr<std::vector<std::vector<float>>> v0 = runner_->Run(
        std::move(forward), {{def0.src_tensors[0], src}}, def0.dst_tensors);
    if (!v0.ok()) return v0.status();
    absl::StatusOr<std::vector<std::vector<float>>> v1 =
        runner_->Run(std::make_unique<ConvGeneric>(std::move(*step)),
                     {{def1.src_tensors[0], (*v0)[0]}}, def1.dst_tensors);
    if (!v1.ok()) return v1.status();
    absl::StatusOr<std::vector<std::vector<float>>> v2 =
        runner_->Run(std::move(backward), {{def2.src_tensors[0], (*v1)[0]}},
                     def2.dst_tensors);
    if (!v2.ok()) return v2.status();
    return std::move((*v2)[0]);
  }

  static pelkar::SingleOpRunner* runner_;
};
pelkar::SingleOpRunner* WinogradRunTest::runner_ = nullptr;

TEST_F(WinogradRunTest, ThreeKernelsMatchTheDirectConvolution) {
  struct Case {
    const char* name;
    BHWC src;
    int cout, pad;
  };
  // Output widths 5, 6 and 7 with padding (a last tile of 1, 2 and 3
  // columns), odd heights, channels off the 4-lane slice, batch 2.
  const std::vector<Case> cases = {
      {"width 5", BHWC(1, 7, 5, 5), 6, 1},
      {"width 6, batch 2", BHWC(2, 5, 6, 4), 8, 1},
      {"width 7, c 3", BHWC(1, 9, 7, 3), 5, 1},
      {"valid 9x10", BHWC(1, 9, 10, 13), 7, 0},
  };
  const S storages[] = {S::BUFFER, S::TEXTURE_2D, S::IMAGE_BUFFER};
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    const Convolution2DAttributes attr = WgAttributes(c.cout, c.src.c, c.pad);
    // A 3x3 kernel with padding p yields h + 2p - 2 rows: the 7x5 source with padding 1 gives a
    // 7x5 output whose last tile column holds 1 of 4 columns.
    const BHWC dst(c.src.b, c.src.h + 2 * c.pad - 2, c.src.w + 2 * c.pad - 2,
                   c.cout);
    const std::vector<float> src = WgValues(c.src.DimensionsProduct(), 7);
    const std::vector<float> want = DirectConvolution(src, c.src, attr, dst);
    // Storages and precisions rotate over the cases and both transforms.
    for (int tiled = 0; tiled < 2; ++tiled) {
      // For case 0 the fixed transforms run on BUFFER at F32 and the tiled ones on TEXTURE_2D at
      // F16; case 1 shifts both by one.
      const S storage = storages[(ci + tiled) % 3];
      const P precision = (ci + tiled) % 2 == 0 ? P::F32 : P::F16;
      SCOPED_TRACE(absl::StrCat(c.name, tiled ? " tiled" : " fixed",
                                " storage ", static_cast<int>(storage),
                                " precision ", static_cast<int>(precision)));
      absl::StatusOr<std::vector<float>> got =
          RunWinograd(src, c.src, attr, dst, precision, storage, tiled == 1);
      ASSERT_TRUE(got.ok()) << got.status();
      ASSERT_EQ(got->size(), want.size());
      // Inputs and weights below 1: the F16 bound covers rounding of the
      // 9 * I products and of the transforms' gains.
      const float bound = precision == P::F32 ? 2e-4f : 0.1f;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR((*got)[i], want[i], bound) << "at " << i;
      }
    }
  }
}

// The transforms and the matrix step compile with shaderc and SPIR-V Tools
// at every precision form and storage; F32 and packed F16 also as ES 3.10
// on llvmpipe. Mali takes the loop forms, Intel, Adreno and Apple their
// own matrix-step tuning.
TEST(WinogradKernelTest, TextsCompile) {
  // One probe serves all GLES links; the Vulkan compile and the ES validation are static.
  absl::StatusOr<std::unique_ptr<testing::GlslProbe>> probe =
      testing::GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  enum class Form { kF32, kF32F16, kExplicitF16, kPackedF16 };
  using Make = std::function<absl::StatusOr<std::unique_ptr<GPUOperation>>(
      const GpuInfo&, const OperationDef&, const OperationDef&)>;
  // Wraps any StatusOr of a concrete operation into an owning GPUOperation pointer, deducing the
  // type from value_type and passing an error status through.
  const auto wrap =
      [](auto made) -> absl::StatusOr<std::unique_ptr<GPUOperation>> {
    if (!made.ok()) return made.status();
    using K = typename decltype(made)::value_type;
    return std::unique_ptr<GPUOperation>(new K(std::move(*made)));
  };
  const Convolution2DAttributes attr = WgAttributes(6, 5, 1);
  // `to` is the transformed tensor's definition, `from` the one back.
  const std::vector<std::pair<std::string, Make>> kernels = {
      {"fixed forward",
       [&](const GpuInfo& g, const OperationDef& to, const OperationDef&) {
         return wrap(CreateWinograd4x4To36(to, attr.padding, g));
       }},
      {"fixed backward",
       [&](const GpuInfo&, const OperationDef&, const OperationDef& from) {
         return wrap(CreateWinograd36To4x4(from, attr.bias));
       }},
      {"tiled forward",
       [&](const GpuInfo& g, const OperationDef& to, const OperationDef&) {
         return wrap(CreateWinograd3x3TiledXForward(g, to, attr.padding, 6));
       }},
      {"tiled backward",
       [&](const GpuInfo& g, const OperationDef&, const OperationDef& from) {
         return wrap(CreateWinograd3x3TiledXBackward(g, from, attr.bias, 6));
       }},
      {"matrix step",
       [&](const GpuInfo& g, const OperationDef& to, const OperationDef&) {
         OperationDef step = to;
         step.src_tensors = to.dst_tensors;
         // The matrix step takes the forward transform's output as its source; the shape given is
         // the backward transform's source shape.
         const BHWC shape(2, 36, 4, 6);
         return wrap(CreateConvGenericWinograd3x3(g, step, attr, 6, &shape));
       }},
  };
  const Form forms[] = {Form::kF32, Form::kF32F16, Form::kExplicitF16,
                        Form::kPackedF16};
  const S storages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};
  // turn counts every compiled combination and picks the storage, and off the generic device also
  // the form. After the llvmpipe device's 20 combinations, the first tiled kernel of the next
  // device takes form 20 % 4 = 0, F32, and storage 20 % 3 = 2, TEXTURE_2D.
  int turn = 0;
  for (const char* vendor :
       {"llvmpipe", "mali-g78", "intel(r) uhd graphics 620",
        "adreno (tm) 640", "apple m1"}) {
    for (const auto& [name, make] : kernels) {
      const bool generic = std::string(vendor) == "llvmpipe";
      // Off the llvmpipe device, only the tiled transforms and the matrix step are built.
      if (!generic && !absl::StrContains(name, "tiled") &&
          name != "matrix step") {
        continue;
      }
      // Every form on the unknown vendor, one in turn elsewhere; the
      // storages in turn (compiling is slow on a loaded machine).
      for (int f = 0; f < 4; ++f) {
        if (!generic && f != turn % 4) continue;
        const Form form = forms[f];
        {
          const S storage = storages[turn++ % 3];
          SCOPED_TRACE(absl::StrCat(vendor, " ", name, " form ",
                                    static_cast<int>(form), " storage ",
                                    static_cast<int>(storage)));
          // Both F16 forms share the F16 precision; they differ only in whether the 16-bit storage
          // and float16 extensions are declared below.
          const P precision = form == Form::kF32      ? P::F32
                              : form == Form::kF32F16 ? P::F32_F16
                                                      : P::F16;
          std::vector<GpuApi> apis = {GpuApi::kVulkan};
          // Only F32 and packed F16 are also built for OpenGL, as ES 3.10 shaders.
          if (generic && (form == Form::kF32 || form == Form::kPackedF16)) {
            apis.push_back(GpuApi::kOpenGl);
          }
          for (GpuApi api : apis) {
            GpuInfo gpu = WgGpu(vendor, api);
            gpu.vulkan_info.max_image_dimension_2d = 16384;
            if (form != Form::kPackedF16 && api == GpuApi::kVulkan) {
              gpu.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                            "VK_KHR_shader_float16_int8"};
            }
            const DataType type = DeduceDataTypeFromPrecision(precision);
            const auto describe = [&](const BHWC& shape) {
              TensorDescriptor desc(type, storage, Layout::BHWC);
              desc.SetBHWCShape(shape);
              return desc;
            };
            // A 7x6 output gives 2 * 2 = 4 tiles, so the transformed tensors have width 4 and
            // height 36.
            const OperationDef to{precision,
                                  {describe(BHWC(2, 7, 6, 5))},
                                  {describe(BHWC(2, 36, 4, 5))}};
            const OperationDef from{precision,
                                    {describe(BHWC(2, 36, 4, 6))},
                                    {describe(BHWC(2, 7, 6, 6))}};
            absl::StatusOr<std::unique_ptr<GPUOperation>> op =
                make(gpu, to, from);
            ASSERT_TRUE(op.ok()) << op.status();
            // AssembleCode has to run before code_, args_ and work_group_size_ describe the final
            // kernel that FinishGlslShader turns into a shader.
            ASSERT_TRUE((*op)->AssembleCode(gpu).ok());
            const bool vulkan = api == GpuApi::kVulkan;
            absl::StatusOr<GlslShader> shader = FinishGlslShader(
                gpu, vulkan ? GlslTarget::kVulkan : GlslTarget::kGles31,
                (*op)->args_, (*op)->work_group_size_, (*op)->code_);
            ASSERT_TRUE(shader.ok()) << shader.status();
            if (vulkan) {
              const absl::Status compiled =
                  testing::GlslProbe::CompileForVulkan(shader->text);
              EXPECT_TRUE(compiled.ok()) << compiled << "\n" << shader->text;
            } else {
              const absl::Status es =
                  testing::GlslProbe::ValidateEs310(shader->text);
              EXPECT_TRUE(es.ok()) << es << "\n" << shader->text;
              const absl::Status linked =
                  (*probe)->CompileAndLinkOnGles(shader->text);
              EXPECT_TRUE(linked.ok()) << linked;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
