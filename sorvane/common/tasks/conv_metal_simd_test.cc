/*
 * Tests the SIMD-group-matrix convolution through its free functions and the operation's
 * internals: the support and task-size tables, the choice of g, n and work group, the arguments
 * and refusals of the three factories, the grid and the one work group, fragments of the generated
 * Metal text, and the uploaded weights. The weight tests walk the uploaded buffer with the same
 * address terms (start, step, block offset) the kernel text is built from. A layout that disagrees
 * with the kernel's pointer arithmetic therefore fails at its first misplaced element. Helpers
 * build GPU records from device names, definitions with one source and one destination, and
 * attributes whose weights differ.
 */
#include "sorvane/common/tasks/conv_metal_simd.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/tasks/weights_upload.h"
#include "sorvane/common/tasks/winograd.h"

namespace sorvane {
namespace {

using P = CalculationsPrecision;
using S = TensorStorageType;
using KernelParams = ConvolutionMetalSimd::KernelParams;
using ConvParams = ConvolutionMetalSimd::ConvParams;

// Fills a GPU record from a device-description string, then overrides the Metal language version.
// The API argument lets a test give an Apple device under another API, which the support check and
// the factories must refuse.
GpuInfo MetalGpu(const std::string& name,
                 MetalLanguageVersion version = MetalLanguageVersion::kMetal3_0,
                 GpuApi api = GpuApi::kMetal) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  gpu.metal_info.language_version = version;
  return gpu;
}

OperationDef SimdDef(P precision, S storage = S::BUFFER, bool batch = false) {
  OperationDef def;
  def.precision = precision;
  // One descriptor serves as both source and destination, with the data type the precision
  // implies. BHWC is used only when `batch` is set, so the text's batch form (SetBatchRef) appears
  // only then.
  const TensorDescriptor tensor(DeduceDataTypeFromPrecision(precision), storage,
                                batch ? Layout::BHWC : Layout::HWC);
  def.src_tensors = {tensor};
  def.dst_tensors = {tensor};
  return def;
}

// Every weight distinct (exact in float32): a misplaced one cannot hide.
Convolution2DAttributes SimdConv(int o, int kh, int kw, int i, int stride = 1,
                                 int pad = 0) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, kh, kw, i);
  attr.weights.data.resize(attr.weights.shape.DimensionsProduct());
  for (size_t v = 0; v < attr.weights.data.size(); ++v) {
    // Weight index v holds v + 1 in OHWI order, so OHWI(16, 1, 1, 8) ends at 128. No weight is
    // zero, so a padding zero read where a real weight belongs cannot pass.
    attr.weights.data[v] = static_cast<float>(v + 1);
  }
  attr.bias.shape = Linear(o);
  // A bias of ones for all O channels; the test that checks padding of a short bias replaces it.
  attr.bias.data.assign(o, 1.0f);
  // Stride and padding are the same on both axes, and padding is applied on both sides.
  attr.strides = HW(stride, stride);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

// A bound tensor that reports fixed sizes without GPU memory, so GetGridSize can be checked from
// shapes alone. Its descriptor is a float32 BHWC buffer whatever the operation's definition says.
class SimdBoundShape : public GpuSpatialTensor {
 public:
  SimdBoundShape(int b, int h, int w, int d, int c)
      : b_(b),
        h_(h),
        w_(w),
        d_(d),
        c_(c),
        desc_(DataType::FLOAT32, S::BUFFER, Layout::BHWC) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  int Depth() const override { return d_; }
  int Channels() const override { return c_; }
  // Slices round channels up to whole 4-vectors: c = 40 gives 10, and c = 13 gives 4.
  int Slices() const override { return (c_ + 3) / 4; }
  int Batch() const override { return b_; }
  const TensorDescriptor& GetDescriptor() const override { return desc_; }

 private:
  int b_, h_, w_, d_, c_;
  TensorDescriptor desc_;
};

int CountOf(const std::string& text, const std::string& piece) {
  int count = 0;
  // The search resumes one character past each match rather than past its end, so overlapping
  // occurrences are each counted.
  for (size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

// Kernel params for n destination slices per SIMD group and g SIMD groups. In the 3D form the 32
// threads are 8 x 4 and g sits in z. In the linear form they are 32 x 1 and g sits in y, which
// matches the text reading slice_id from local id 2 or 1. The launch order keeps its default.
KernelParams Shape(int n, int g, bool linear = false) {
  KernelParams k;
  k.dst_slices_per_simdgroup = n;
  k.linear_spatial = linear;
  k.work_group_size = linear ? Vec3<int>(32, g, 1) : Vec3<int>(8, 4, g);
  return k;
}

// Each case changes one condition of a supported baseline: 16 in, 16 out, F16, one group. I = 14
// passes because 14 channels round up to 2 slices, an even count, while I = 12 gives 3. O = 13
// rounds up to 4 destination slices, a multiple of 4, while O = 24 gives 6.
TEST(ConvMetalSimdTest, SupportTable) {
  const GpuInfo m1 = MetalGpu("apple m1");
  struct Case {
    const char* name;
    GpuInfo gpu;
    P precision;
    int groups, i, o;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{
           {"I = O = 16 on M1", m1, P::F16, 1, 16, 16, true},
           {"F32 on M1", m1, P::F32, 1, 16, 16, true},
           {"F32_F16", m1, P::F32_F16, 1, 16, 16, false},
           {"groups 2", m1, P::F16, 2, 16, 16, false},
           {"I = 12: three source slices", m1, P::F16, 1, 12, 16, false},
           {"I = 14: two slices, the last partial", m1, P::F16, 1, 14, 16,
            true},
           {"O = 24: six destination slices", m1, P::F16, 1, 16, 24, false},
           {"O = 13: four slices, the last partial", m1, P::F16, 1, 16, 13,
            true},
           {"Vulkan",
            MetalGpu("apple m1", MetalLanguageVersion::kMetal3_0,
                     GpuApi::kVulkan),
            P::F16, 1, 16, 16, false},
           {"not Apple", MetalGpu("amd radeon pro 5500m"), P::F16, 1, 16, 16,
            false},
           {"A13 (Apple6): no SIMD-group matrices", MetalGpu("apple a13"),
            P::F16, 1, 16, 16, false},
           {"A14 (Apple7)", MetalGpu("apple a14"), P::F16, 1, 16, 16, true},
           {"M3 (Apple9)", MetalGpu("apple m3"), P::F16, 1, 16, 16, true},
           {"Metal 2.2 on M1",
            MetalGpu("apple m1", MetalLanguageVersion::kMetal2_2), P::F16, 1,
            16, 16, false},
           {"Metal 2.3 on M1",
            MetalGpu("apple m1", MetalLanguageVersion::kMetal2_3), P::F16, 1,
            16, 16, true},
       }) {
    SCOPED_TRACE(c.name);
    // A 1x1 kernel, so only the channel counts, the group count, the precision and the GPU decide
    // support.
    Convolution2DAttributes attr = SimdConv(c.o, 1, 1, c.i);
    attr.groups = c.groups;
    EXPECT_EQ(
        IsConvolutionMetalSimdSupported(c.gpu, SimdDef(c.precision), attr),
        c.supported);
  }
}

// With C a multiple of 8, work = 16 * I * kernel positions whatever the
// positions and compute units; load = C / 8 * positions / units / 32.
TEST(ConvMetalSimdTest, GoodTaskSizeTable) {
  const GpuInfo m1 = MetalGpu("apple m1");   // Apple7, 8 units
  const GpuInfo m3 = MetalGpu("apple m3");   // Apple9, 10 units
  GpuInfo a14 = MetalGpu("apple a14");       // Apple7, 4 units, no fp32 2x
  GpuInfo no_units = MetalGpu("apple a15");  // units from the record
  no_units.apple_info.compute_units = 0;
  GpuInfo negative_units = no_units;
  negative_units.apple_info.compute_units = -2;
  struct Case {
    const char* name;
    GpuInfo gpu;
    P precision;
    BHWC dst;
    OHWI weights;
    bool good;
  };
  // The case names trace the thresholds. 30 positions fill 30 / 32 = 0.9375 of a tile, below 0.95
  // outside Apple9; 28 fill 0.875, at least Apple9's 0.75. F32 load with C 256 is 256 / 8 * 64
  // positions / 8 units / 32 = 8, which passes, while C 248 gives 7.75. F16 needs 16. Work with I
  // 128 is 16 * 128 = 2048, which passes outside Apple9, while 127 gives 2032.
  for (const Case& c : std::vector<Case>{
           {"30 positions outside Apple9: fill 0.9375 < 0.95", m1, P::F16,
            BHWC(1, 5, 6, 4096), OHWI(4096, 1, 1, 256), false},
           {"32 positions outside Apple9", m1, P::F16, BHWC(1, 4, 8, 4096),
            OHWI(4096, 1, 1, 256), true},
           {"28 positions on Apple9: fill 0.875 >= 0.75", m3, P::F16,
            BHWC(1, 4, 7, 4096), OHWI(4096, 1, 1, 256), true},
           {"22 positions on Apple9: fill 0.6875 < 0.75", m3, P::F16,
            BHWC(1, 2, 11, 8192), OHWI(8192, 1, 1, 256), false},
           {"22 positions, F32 with doubled fp32: 0.6875 >= 0.6", m3, P::F32,
            BHWC(1, 2, 11, 8192), OHWI(8192, 1, 1, 256), true},
           {"19 positions, F32 with doubled fp32: 0.59 < 0.6", m3, P::F32,
            BHWC(1, 1, 19, 8192), OHWI(8192, 1, 1, 256), false},
           {"22 positions, F32 without doubled fp32: 0.95 holds", a14, P::F32,
            BHWC(1, 2, 11, 8192), OHWI(8192, 1, 1, 256), false},
           {"F32 load 8", m1, P::F32, BHWC(1, 8, 8, 256), OHWI(256, 1, 1, 128),
            true},
           {"F32 load 7.75", m1, P::F32, BHWC(1, 8, 8, 248),
            OHWI(248, 1, 1, 128), false},
           {"F16 load 16", m1, P::F16, BHWC(1, 8, 8, 512), OHWI(512, 1, 1, 128),
            true},
           {"F16 load 15.75", m1, P::F16, BHWC(1, 8, 8, 504),
            OHWI(504, 1, 1, 128), false},
           {"work 2048 outside Apple9", m1, P::F16, BHWC(1, 8, 8, 512),
            OHWI(512, 1, 1, 128), true},
           {"work 2032 outside Apple9", m1, P::F16, BHWC(1, 8, 8, 512),
            OHWI(512, 1, 1, 127), false},
           {"work 512 on Apple9", m3, P::F16, BHWC(1, 16, 20, 512),
            OHWI(512, 1, 1, 32), true},
           {"work 496 on Apple9", m3, P::F16, BHWC(1, 16, 20, 512),
            OHWI(512, 1, 1, 31), false},
           {"work counts kernel positions", m3, P::F16, BHWC(1, 16, 20, 512),
            OHWI(512, 3, 3, 4), true},
           {"0 compute units count as 1", no_units, P::F16, BHWC(1, 8, 8, 64),
            OHWI(64, 1, 1, 128), true},
           {"-2 compute units count as 1", negative_units, P::F16,
            BHWC(1, 8, 8, 64), OHWI(64, 1, 1, 128), true},
           {"no positions", m1, P::F16, BHWC(1, 0, 8, 512),
            OHWI(512, 1, 1, 128), false},
           {"no batch", m1, P::F16, BHWC(0, 8, 8, 512), OHWI(512, 1, 1, 128),
            false},
       }) {
    // The two unit-less records both count as 1 unit. Their load is 64 / 8 * 64 / 1 / 32 = 16,
    // which meets F16's 16, and their work is 16 * 128 = 2048. With zero height or zero batch
    // there are no positions, so the size is refused.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        IsGoodTaskSizeForAppleConvSimd(c.dst, c.weights, c.precision, c.gpu),
        c.good);
  }
}

TEST(ConvMetalSimdTest, InitParamsTable) {
  const GpuInfo m1 = MetalGpu("apple m1");
  const GpuInfo m3 = MetalGpu("apple m3");  // 10 units
  struct Case {
    const char* name;
    GpuInfo gpu;
    OHWI weights;
    BHWC dst;
    bool per_row;
    int n;
    Vec3<int> work_group;
    bool linear;
  };
  // In the names, 8 source slices give g 4 and 6 give g 2. n follows the destination slices: 4
  // give 2, 8 give 4 and 32 give 8. A one-row destination takes (32, 1) and a one-column
  // destination takes (1, 32). On Apple9, x is 32-position tiles * 16 / 10 units: 32x32 in 8x4
  // tiles is 32 tiles, 51.2, so n is 2. A linear 36x33 is ceil(1188 / 32) = 38 tiles, 60.8.
  for (const Case& c : std::vector<Case>{
           {"S_dst 32, S_src 8: g 4, q 8, n 8; the (8, 4) tie", m1,
            OHWI(128, 1, 1, 32), BHWC(1, 16, 16, 128), false, 8,
            Vec3<int>(8, 4, 4), false},
           {"S_dst 32, S_src 6: g 2, q 16, n 8", m1, OHWI(128, 1, 1, 24),
            BHWC(1, 16, 16, 128), false, 8, Vec3<int>(8, 4, 2), false},
           {"S_dst 4, S_src 2: g 2, q 2, n 2", m1, OHWI(16, 1, 1, 8),
            BHWC(1, 16, 16, 16), false, 2, Vec3<int>(8, 4, 2), false},
           {"S_dst 8: q 4, n 4", m1, OHWI(32, 1, 1, 8), BHWC(1, 16, 16, 32),
            false, 4, Vec3<int>(8, 4, 2), false},
           {"B * W = 33, H = 3: linear", m1, OHWI(16, 1, 1, 8),
            BHWC(3, 3, 11, 16), false, 2, Vec3<int>(32, 2, 1), true},
           {"a single row: (32, 1) beats (8, 4)", m1, OHWI(16, 1, 1, 8),
            BHWC(1, 1, 64, 16), false, 2, Vec3<int>(32, 1, 2), false},
           {"a single column: (1, 32)", m1, OHWI(16, 1, 1, 8),
            BHWC(1, 64, 1, 16), false, 2, Vec3<int>(1, 32, 2), false},
           {"per row", m1, OHWI(128, 1, 1, 32), BHWC(1, 36, 5, 128), true, 8,
            Vec3<int>(32, 1, 4), false},
           {"Apple9, x = 32 rows * 16 / 10 < 64: n 2", m3, OHWI(128, 1, 1, 32),
            BHWC(1, 32, 32, 128), false, 2, Vec3<int>(8, 4, 4), false},
           {"Apple9, x = 102.4: n 4", m3, OHWI(128, 1, 1, 32),
            BHWC(1, 64, 32, 128), false, 4, Vec3<int>(8, 4, 4), false},
           {"Apple9, x = 204.8: n stays 8", m3, OHWI(128, 1, 1, 32),
            BHWC(1, 64, 64, 128), false, 8, Vec3<int>(8, 4, 4), false},
           {"Apple9, x = 60.8 from ceil(1188 / 32) rows: n 2", m3,
            OHWI(128, 1, 1, 32), BHWC(1, 36, 33, 128), false, 2,
            Vec3<int>(32, 4, 1), true},
           {"Apple9 per row, x = 2 * 36 * 16 / 10 = 115.2: n 4", m3,
            OHWI(128, 1, 1, 32), BHWC(1, 36, 33, 128), true, 4,
            Vec3<int>(32, 1, 4), false},
       }) {
    SCOPED_TRACE(c.name);
    ConvParams conv;
    conv.weights_per_row = c.per_row;
    const KernelParams k = InitParamsForTaskSize(c.gpu, c.weights, c.dst, conv);
    EXPECT_EQ(k.dst_slices_per_simdgroup, c.n);
    EXPECT_EQ(k.work_group_size, c.work_group);
    EXPECT_EQ(k.linear_spatial, c.linear);
    EXPECT_EQ(k.launch_order, Vec3<int>(0, 1, 2));
  }
  // -2 units count as 1, so x is large and n stays (a negative x would
  // give n 2).
  GpuInfo no_units = MetalGpu("apple m3");
  // The record keeps an Apple9 family so the Apple9 rule for n applies while the unit count is -2.
  // Counted as 1 unit, 128 tiles give x = 128 * 16 = 2048, far above the 204.8 that already keeps
  // n at 8.
  no_units.apple_info.apple_gpu = AppleGpu::kA15;
  no_units.apple_info.gpu_family = AppleInfo::Family::kApple9;
  no_units.apple_info.compute_units = -2;
  EXPECT_EQ(InitParamsForTaskSize(no_units, OHWI(128, 1, 1, 32),
                                  BHWC(1, 64, 64, 128), ConvParams())
                .dst_slices_per_simdgroup,
            8);
}

TEST(ConvMetalSimdTest, WeightOSlicesRoundUpToWholeGroups) {
  struct Case {
    int o, n, expected;
  };
  // O = 13 is ceil(13 / 8) = 2 blocks, already whole groups of n / 2 = 1. O = 40 is 5 blocks,
  // rounded to 6 for groups of 2. O = 48 with n 8 is 6 blocks, rounded to 8 for groups of 4, and O
  // = 8 with n 8 is 1 block, rounded to 4.
  for (const Case& c : std::vector<Case>{{16, 2, 2},
                                         {13, 2, 2},
                                         {48, 4, 6},
                                         {40, 4, 6},
                                         {48, 8, 8},
                                         {96, 8, 12},
                                         {8, 8, 4}}) {
    EXPECT_EQ(ConvMetalSimdWeightOSlicesX8(OHWI(c.o, 1, 1, 8), Shape(c.n, 2)),
              c.expected)
        << c.o << " channels, n " << c.n;
  }
}

bool HasInt(const GPUOperation& op, const std::string& name) {
  return op.args_.int_values().count(name) != 0;
}
int IntArg(const GPUOperation& op, const std::string& name) {
  return op.args_.int_values().at(name).value;
}

TEST(ConvMetalSimdTest, FactoryArguments) {
  const GpuInfo gpu = MetalGpu("apple m1");
  // The eight per-axis loop arguments. A 1x1 kernel with stride 1 and no padding gets none of
  // them.
  const char* kAxisArgs[] = {"stride_x",      "padding_x", "kernel_size_x",
                             "dilation_x",    "stride_y",  "padding_y",
                             "kernel_size_y", "dilation_y"};
  {
    SCOPED_TRACE("1x1");
    auto op = CreateConvolutionMetalSimd(SimdDef(P::F16), BHWC(1, 8, 8, 16),
                                         SimdConv(16, 1, 1, 8), gpu);
    ASSERT_TRUE(op.ok()) << op.status();
    for (const char* name : kAxisArgs) EXPECT_FALSE(HasInt(*op, name)) << name;
    // O = 16 is two 8-channel blocks, already whole groups for the n this small task is given.
    EXPECT_EQ(IntArg(*op, "weight_o_slices_x8"), 2);
    EXPECT_EQ(op->args_.objects().count("weights"), 1);
    EXPECT_EQ(op->args_.objects().count("biases"), 1);
  }
  {
    SCOPED_TRACE("a bias shorter than O");
    Convolution2DAttributes attr = SimdConv(16, 1, 1, 8);
    attr.bias.shape = Linear(3);
    attr.bias.data = {1.0f, 2.0f, 3.0f};
    auto op = CreateConvolutionMetalSimd(SimdDef(P::F32), BHWC(1, 8, 8, 16),
                                         attr, gpu);
    ASSERT_TRUE(op.ok()) << op.status();
    const auto* biases = dynamic_cast<const TensorDescriptor*>(
        op->args_.objects().at("biases").get());
    ASSERT_NE(biases, nullptr);
    // The buffer starts at -1, so a channel the download leaves unwritten shows up as -1. Channels
    // 3 to 15 must read 0, the padding of a 3-value bias.
    std::vector<float> values(16, -1.0f);
    ASSERT_TRUE(biases->DownloadData(absl::MakeSpan(values)).ok());
    std::vector<float> expected(16, 0.0f);
    expected[0] = 1.0f;
    expected[1] = 2.0f;
    expected[2] = 3.0f;
    EXPECT_EQ(values, expected);
  }
  {
    SCOPED_TRACE("3x3, stride 2, padding 1");
    Convolution2DAttributes attr = SimdConv(16, 3, 3, 8, 2, 1);
    attr.dilations = HW(1, 1);
    auto op = CreateConvolutionMetalSimd(SimdDef(P::F16), BHWC(1, 4, 4, 16),
                                         attr, gpu);
    ASSERT_TRUE(op.ok()) << op.status();
    for (const char* axis : {"x", "y"}) {
      EXPECT_EQ(IntArg(*op, absl::StrCat("stride_", axis)), 2);
      // Padding is stored negated: prepended 1 gives -1, so DST * stride + padding in the text
      // starts one input position before the output's own.
      EXPECT_EQ(IntArg(*op, absl::StrCat("padding_", axis)), -1);
      EXPECT_EQ(IntArg(*op, absl::StrCat("kernel_size_", axis)), 3);
      EXPECT_EQ(IntArg(*op, absl::StrCat("dilation_", axis)), 1);
    }
  }
  {
    SCOPED_TRACE("1x3 with padding only in width");
    Convolution2DAttributes attr = SimdConv(16, 1, 3, 8);
    // Height keeps kernel 1, stride 1 and no padding, so it gets no loop and no arguments, while
    // width loops over its 3 taps.
    attr.padding.prepended = HW(0, 1);
    attr.padding.appended = HW(0, 1);
    auto op = CreateConvolutionMetalSimd(SimdDef(P::F16), BHWC(1, 8, 8, 16),
                                         attr, gpu);
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_TRUE(HasInt(*op, "kernel_size_x"));
    EXPECT_FALSE(HasInt(*op, "kernel_size_y"));
    EXPECT_TRUE(op->conv_params().y_kernel_is_1);
    EXPECT_FALSE(op->conv_params().x_kernel_is_1);
  }
  {
    SCOPED_TRACE("Winograd");
    // A 6x6 tile has 36 transformed positions, so the destination height is 36 and each row has
    // its own weights. Like the per-row case in the parameter table, rows get the (32, 1) spatial
    // shape.
    auto op = CreateConvMetalSimdWinograd3x3(
        SimdDef(P::F32), BHWC(1, 36, 16, 32), SimdConv(32, 3, 3, 16), gpu, 6);
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->args_.objects().count("biases"), 0);
    EXPECT_EQ(op->args_.objects().count("weights"), 1);
    EXPECT_FALSE(absl::StrContains(op->code_, "biases"));
    EXPECT_TRUE(op->conv_params().weights_per_row);
    EXPECT_EQ(op->kernel_params().work_group_size, Vec3<int>(32, 1, 2));
  }
  {
    SCOPED_TRACE("run-time weights of a matrix product");
    Convolution2DAttributes attr;
    // Only the weights' shape is given. O = 128 is 32 destination slices, for which n is 8, so
    // output groups hold 8 / 2 = 4 blocks and weight_o_slices_x8 is 128 / 8 = 16.
    attr.weights.shape = OHWI(128, 1, 1, 32);
    auto op = CreateConvMetalSimdExternalWeights(
        SimdDef(P::F16), BHWC(1, 16, 16, 128), attr, gpu, nullptr, nullptr,
        true, ConvRuntimeCheckDesc());
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->args_.objects().count("weights"), 0);
    // Run-time weights and the absent bias appear as references to outside tensors, not as objects
    // the operation owns.
    EXPECT_EQ(op->args_.object_refs().count("weights"), 1);
    EXPECT_EQ(op->args_.object_refs().count("biases"), 0);
    EXPECT_FALSE(absl::StrContains(op->code_, "biases"));
    const WeightsDescription desc = op->GetWeightsDescription();
    EXPECT_EQ(desc.type, DataType::FLOAT16);
    EXPECT_EQ(desc.layout, WeightsLayout::kOSpatialIOGroupI8O8);
    EXPECT_EQ(desc.output_group_size,
              op->kernel_params().dst_slices_per_simdgroup / 2);
    EXPECT_EQ(desc.output_group_size, 4);
    EXPECT_EQ(IntArg(*op, "weight_o_slices_x8"), 16);
  }
  {
    SCOPED_TRACE("run-time weights of a convolution with a bias");
    Convolution2DAttributes attr = SimdConv(16, 3, 3, 8, 1, 1);
    // Clearing the data shows that the run-time factory reads only the shape, strides, paddings
    // and dilations: a 3x3 with padding 1 still gets kernel_size_y 3 and padding_x -1.
    attr.weights.data.clear();
    const TensorDescriptor bias(DataType::FLOAT32, S::BUFFER, Layout::LINEAR);
    auto op = CreateConvMetalSimdExternalWeights(
        SimdDef(P::F32), BHWC(1, 8, 8, 16), attr, gpu, &bias, nullptr, false,
        ConvRuntimeCheckDesc());
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->args_.object_refs().count("biases"), 1);
    EXPECT_EQ(IntArg(*op, "kernel_size_y"), 3);
    EXPECT_EQ(IntArg(*op, "padding_x"), -1);
    EXPECT_EQ(op->GetWeightsDescription().type, DataType::FLOAT32);
  }
}

TEST(ConvMetalSimdTest, FactoriesRefuse) {
  const GpuInfo gpu = MetalGpu("apple m1");
  const BHWC dst(1, 8, 8, 16);
  // Each lambda fixes the destination shape and keeps only the status. Every factory call runs
  // while the case vector is built, before any expectation is checked.
  const auto plain = [&](const OperationDef& def,
                         const Convolution2DAttributes& attr,
                         const GpuInfo& info) {
    return CreateConvolutionMetalSimd(def, dst, attr, info).status();
  };
  const auto winograd = [&](const OperationDef& def,
                            const Convolution2DAttributes& attr,
                            const GpuInfo& info, int tile = 6) {
    return CreateConvMetalSimdWinograd3x3(def, dst, attr, info, tile).status();
  };
  const auto external = [&](const OperationDef& def,
                            const Convolution2DAttributes& attr,
                            const TensorDescriptor* src_exp, bool per_row,
                            const ConvRuntimeCheckDesc& check) {
    return CreateConvMetalSimdExternalWeights(def, dst, attr, gpu, nullptr,
                                              src_exp, per_row, check)
        .status();
  };
  Convolution2DAttributes groups = SimdConv(16, 1, 1, 8);
  groups.groups = 2;
  Convolution2DAttributes short_data = SimdConv(16, 1, 1, 8);
  // One weight fewer than the 16 * 8 the shape asks for.
  short_data.weights.data.pop_back();
  Convolution2DAttributes stride0 = SimdConv(16, 1, 1, 8);
  // Stride 0 on height only; width keeps stride 1.
  stride0.strides = HW(0, 1);
  OperationDef no_dst = SimdDef(P::F16);
  no_dst.dst_tensors.clear();
  const TensorDescriptor exp_desc(DataType::FLOAT16, S::BUFFER, Layout::HWC);
  ConvRuntimeCheckDesc src_check;
  src_check.src_runtime = true;
  ConvRuntimeCheckDesc dst_check;
  dst_check.dst_runtime = true;
  const GpuInfo vulkan =
      MetalGpu("apple m1", MetalLanguageVersion::kMetal3_0, GpuApi::kVulkan);
  struct Case {
    const char* name;
    absl::Status status;
    absl::StatusCode code;
  };
  // Unimplemented marks what the support check rejects or what the text does not offer (an
  // exponent source, run-time channel checks). InvalidArgument marks malformed input: no
  // destination, short weights, stride 0, a per-row 3x3, an empty shape. The Winograd cases show
  // that the support check applies there too (odd source slices, Vulkan), beside the refusals of
  // the Winograd re-layout.
  for (const Case& c : std::vector<Case>{
           {"Vulkan", plain(SimdDef(P::F16), SimdConv(16, 1, 1, 8), vulkan),
            absl::StatusCode::kUnimplemented},
           {"A13",
            plain(SimdDef(P::F16), SimdConv(16, 1, 1, 8),
                  MetalGpu("apple a13")),
            absl::StatusCode::kUnimplemented},
           {"F32_F16", plain(SimdDef(P::F32_F16), SimdConv(16, 1, 1, 8), gpu),
            absl::StatusCode::kUnimplemented},
           {"groups 2", plain(SimdDef(P::F16), groups, gpu),
            absl::StatusCode::kUnimplemented},
           {"odd source slices",
            plain(SimdDef(P::F16), SimdConv(16, 1, 1, 12), gpu),
            absl::StatusCode::kUnimplemented},
           {"destination slices not a multiple of 4",
            plain(SimdDef(P::F16), SimdConv(24, 1, 1, 8), gpu),
            absl::StatusCode::kUnimplemented},
           {"no destination", plain(no_dst, SimdConv(16, 1, 1, 8), gpu),
            absl::StatusCode::kInvalidArgument},
           {"weights short of their shape",
            plain(SimdDef(P::F16), short_data, gpu),
            absl::StatusCode::kInvalidArgument},
           {"stride 0", plain(SimdDef(P::F16), stride0, gpu),
            absl::StatusCode::kInvalidArgument},
           {"Winograd, odd source slices",
            winograd(SimdDef(P::F16), SimdConv(16, 3, 3, 12), gpu),
            absl::StatusCode::kUnimplemented},
           {"Winograd of a 1x1",
            winograd(SimdDef(P::F16), SimdConv(16, 1, 1, 8), gpu),
            absl::StatusCode::kInvalidArgument},
           {"Winograd with stride 2",
            winograd(SimdDef(P::F16), SimdConv(16, 3, 3, 8, 2), gpu),
            absl::StatusCode::kInvalidArgument},
           {"Winograd tile 5",
            winograd(SimdDef(P::F16), SimdConv(16, 3, 3, 8), gpu, 5),
            absl::StatusCode::kInvalidArgument},
           {"Winograd on Vulkan",
            winograd(SimdDef(P::F16), SimdConv(16, 3, 3, 8), vulkan),
            absl::StatusCode::kUnimplemented},
           {"run-time, exponent source",
            external(SimdDef(P::F16), SimdConv(16, 1, 1, 8), &exp_desc, false,
                     ConvRuntimeCheckDesc()),
            absl::StatusCode::kUnimplemented},
           {"run-time, source check",
            external(SimdDef(P::F16), SimdConv(16, 1, 1, 8), nullptr, false,
                     src_check),
            absl::StatusCode::kUnimplemented},
           {"run-time, destination check",
            external(SimdDef(P::F16), SimdConv(16, 1, 1, 8), nullptr, false,
                     dst_check),
            absl::StatusCode::kUnimplemented},
           {"run-time, per row with a 3x3",
            external(SimdDef(P::F16), SimdConv(16, 3, 3, 8), nullptr, true,
                     ConvRuntimeCheckDesc()),
            absl::StatusCode::kInvalidArgument},
           {"run-time, O = 24",
            external(SimdDef(P::F16), SimdConv(24, 1, 1, 8), nullptr, false,
                     ConvRuntimeCheckDesc()),
            absl::StatusCode::kUnimplemented},
           {"run-time, empty shape",
            external(SimdDef(P::F16), Convolution2DAttributes(), nullptr, false,
                     ConvRuntimeCheckDesc()),
            absl::StatusCode::kInvalidArgument},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.code(), c.code) << c.status;
  }
}

TEST(ConvMetalSimdTest, GridsAndTheOnlyWorkGroup) {
  const GpuInfo gpu = MetalGpu("apple m1");
  struct Case {
    const char* name;
    KernelParams kernel;
    SimdBoundShape dst;
    Vec3<int> grid;
    int dimensions;
  };
  // 3D grids are (W * B, H * D, ceil(S / n)): 7 * 2 = 14, 5, and 64 channels = 16 slices / 4 = 4;
  // with depth, 7, 5 * 3 = 15 and 32 / 8 = 4. Linear grids are (W * B * H * D, ceil(S / n), 1): 11
  // * 3 * 3 = 99 and 4 / 2 = 2; with depth, 4 * 2 * 3 * 2 = 48 and ceil(10 / 4) = 3.
  for (const Case& c : std::vector<Case>{
           {"3D", Shape(4, 2), SimdBoundShape(2, 5, 7, 1, 64), Vec3<int>(14, 5, 4),
            3},
           {"3D with depth", Shape(8, 4), SimdBoundShape(1, 5, 7, 3, 128),
            Vec3<int>(7, 15, 4), 3},
           {"linear", Shape(2, 2, true), SimdBoundShape(3, 3, 11, 1, 16),
            Vec3<int>(99, 2, 1), 2},
           {"linear with depth", Shape(4, 2, true), SimdBoundShape(2, 3, 4, 2, 40),
            Vec3<int>(48, 3, 1), 2},
       }) {
    SCOPED_TRACE(c.name);
    ConvParams conv;
    conv.weights_data_type = DataType::FLOAT16;
    ConvolutionMetalSimd op(SimdDef(P::F16), gpu, conv, c.kernel);
    // No tensor is bound yet, so the grid is zeros.
    EXPECT_EQ(op.GetGridSize(), Vec3<int>(0, 0, 0));
    // Local copies outlive every use of the operation in this iteration; the operation keeps
    // pointers to them.
    SimdBoundShape src = c.dst;
    SimdBoundShape dst = c.dst;
    op.SetSrc(&src);
    op.SetDst(&dst);
    EXPECT_EQ(op.GetGridSize(), c.grid);
    EXPECT_EQ(op.grid_dimension_, c.dimensions);
    // Both tuning types offer only the work group the text was written for.
    for (TuningType tuning : {TuningType::kExhaustive, TuningType::kFast}) {
      std::vector<Vec3<int>> groups;
      op.GetPossibleKernelWorkGroups(tuning, gpu, KernelInfo(), &groups);
      EXPECT_EQ(groups, std::vector<Vec3<int>>{c.kernel.work_group_size});
    }
  }
}

// The text with its placeholder types replaced, as the operation keeps it.
std::string Text(const OperationDef& def, ConvParams conv,
                 const KernelParams& kernel) {
  // The weight type follows the precision, as the factories set it. The constructor alone
  // generates the text, so no factory is needed to inspect it.
  conv.weights_data_type = DeduceDataTypeFromPrecision(def.precision);
  return ConvolutionMetalSimd(def, MetalGpu("apple m1"), conv, kernel).code_;
}

TEST(ConvMetalSimdTextTest, OneByOneClampsWithMin) {
  // Without kernel loops, reads clamp with min instead of being bounds-checked. Every thread, even
  // one past the destination's edge in a partial tile, then stages an in-range element before the
  // barriers.
  const std::string c = Text(SimdDef(P::F16), ConvParams(), Shape(2, 2));
  EXPECT_TRUE(absl::StrContains(
      c,
      "  int src_y = min(DST_Y, args.src_tensor.Height() - 1);\n"
      "  int src_x = min(DST_X, args.src_tensor.Width() - 1);\n"));
  EXPECT_FALSE(absl::StrContains(c, "for (int ky"));
  EXPECT_FALSE(absl::StrContains(c, "for (int kx"));
  EXPECT_FALSE(absl::StrContains(c, "in_x"));
  EXPECT_TRUE(absl::StrContains(
      c, "    tmp_src[tid2] = args.src_tensor.Read(src_address);\n"));
}

TEST(ConvMetalSimdTextTest, KernelLoopsGuardReadsAsTheStorageNeeds) {
  ConvParams conv;
  conv.x_kernel_is_1 = false;
  conv.y_kernel_is_1 = false;
  // A Metal texture reads zero past its border; a buffer needs the flags
  // and a clamped address.
  const std::string texture =
      Text(SimdDef(P::F16, S::TEXTURE_2D), conv, Shape(2, 2));
  // The texture form loops over kernel positions without in-range flags, because the texture
  // itself supplies zero past its border.
  EXPECT_TRUE(absl::StrContains(
      texture,
      "  for (int ky = 0; ky < args.kernel_size_y; ++ky) {\n"
      "  int temp_y = DST_Y * args.stride_y + args.padding_y;\n"
      "  int src_y = ky * args.dilation_y + temp_y;\n"
      "  for (int kx = 0; kx < args.kernel_size_x; ++kx) {\n"));
  EXPECT_TRUE(absl::StrContains(
      texture,
      "    tmp_src[tid2] = args.src_tensor.Read(src_x, src_y, s + "
      "slice_id);\n"));
  EXPECT_FALSE(absl::StrContains(texture, "in_x"));
  // Slice loop, kx loop, ky loop.
  EXPECT_TRUE(absl::StrContains(texture, "  }\n  }\n  }\n  half4 r0 = "));

  const std::string buffer = Text(SimdDef(P::F16), conv, Shape(2, 2));
  EXPECT_TRUE(absl::StrContains(
      buffer,
      "  bool in_x = src_x >= 0 && src_x < args.src_tensor.Width();\n"
      "  src_x = clamp(src_x, 0, args.src_tensor.Width() - 1);\n"
      "  int src_address = args.src_tensor.GetAddress(src_x, src_y, "
      "slice_id);\n"));
  // A tap outside is selected away: the clamped edge may hold an Inf.
  EXPECT_TRUE(absl::StrContains(
      buffer,
      "    tmp_src[tid2] = in_x && in_y ? args.src_tensor.Read(src_address) "
      ": ucl::Init<half4>(0.0f);\n"));
  // The flags select the value instead of multiplying it by 0 or 1; by IEEE rules an Inf times 0
  // would give NaN.
  EXPECT_FALSE(absl::StrContains(buffer, "ucl::Convert<half>(in_")) << buffer;
  // The buffer address advances by two slices per slice step here (g = 2) rather than being
  // recomputed from coordinates.
  EXPECT_TRUE(absl::StrContains(
      buffer, "    src_address += args.src_tensor.SliceStride() * 2;\n"));
}

TEST(ConvMetalSimdTextTest, FourGroupsStageFourBranchesAndTwoInputBlocks) {
  // With g 4 the threads split into four ranges of SPATIAL_THREADS. The third and fourth write
  // tid2 from SPATIAL_THREADS * 2 on, even then odd, so each pair of slices interleaves into
  // staged rows of 8 channels and the second pair fills a second block.
  const std::string four = Text(SimdDef(P::F16), ConvParams(), Shape(2, 4));
  EXPECT_TRUE(absl::StrContains(
      four,
      "  } else if (tid < SPATIAL_THREADS * 3) {\n"
      "    tid2 = (tid - SPATIAL_THREADS * 2) * 2 + 0 + SPATIAL_THREADS * 2;\n"
      "  } else if (tid < SPATIAL_THREADS * 4) {\n"
      "    tid2 = (tid - SPATIAL_THREADS * 3) * 2 + 1 + SPATIAL_THREADS * 2;\n"
      "  }\n"));
  // For n 2 there is one output block. Input block k = 1 sits 64 scalars (one 8x8 block) after k =
  // 0, and its staged source sits 256 scalars on, that is 2 * 32 four-vectors.
  EXPECT_TRUE(absl::StrContains(
      four, "    simdgroup_load(w_o0_8_i0_8, f_offseted_x1 + 0, 8);\n"));
  EXPECT_TRUE(absl::StrContains(
      four, "    simdgroup_load(w_o0_8_i8_16, f_offseted_x1 + 64, 8);\n"));
  EXPECT_TRUE(absl::StrContains(
      four,
      "    simdgroup_load(mat_src, tmp_src_x1 + 256, 8);  // loading "
      "sp[0_8] src_ch[8_16]\n"));
  EXPECT_TRUE(absl::StrContains(
      four, "threadgroup half4 tmp_src[SPATIAL_THREADS * 4];"));
  // The step for g 4 and n 2 is g / 2 * n / 2 = 2 blocks of 64 scalars.
  EXPECT_TRUE(absl::StrContains(four, "    f_offseted_x1 += 64 * 2;\n"));

  // With g 2 there are only two thread ranges and one input block per step.
  const std::string two = Text(SimdDef(P::F16), ConvParams(), Shape(2, 2));
  EXPECT_FALSE(absl::StrContains(two, "SPATIAL_THREADS * 3"));
  EXPECT_FALSE(absl::StrContains(two, "_i8_16"));
  EXPECT_TRUE(absl::StrContains(
      two,
      "  if (tid < SPATIAL_THREADS) {\n    tid2 = tid * 2 + 0;\n"
      "  } else if (tid < SPATIAL_THREADS * 2) {\n"
      "    tid2 = (tid - SPATIAL_THREADS) * 2 + 1;\n  }\n"));
}

TEST(ConvMetalSimdTextTest, EightSlicesGiveSixteenAccumulatorsAndFourRounds) {
  const std::string c = Text(SimdDef(P::F32), ConvParams(), Shape(8, 2));
  // n 8 is 32 output channels, 4 blocks of 8, for each of the 4 spatial blocks of 8 positions, so
  // there are 16 accumulators. Each thread later holds r0 to r7, one 4-vector per destination
  // slice.
  EXPECT_EQ(CountOf(c, "  simdgroup_matrix<float, 8, 8> dst_sp"), 16);
  EXPECT_TRUE(absl::StrContains(c, "dst_sp24_32_ch24_32(0.0f);\n"));
  EXPECT_TRUE(absl::StrContains(c, "  float4 r7 = ucl::Init<float4>(0.0);\n"));
  EXPECT_FALSE(absl::StrContains(c, " r8 "));
  EXPECT_EQ(CountOf(c, "  simdgroup_store(dst_sp0_8_"), 4);
  EXPECT_TRUE(absl::StrContains(
      c, "  simdgroup_store(dst_sp24_32_ch24_32, tmp_out_x1 + 64 * 3, 8);\n"));
  EXPECT_TRUE(
      absl::StrContains(c,
                        "    MMA(dst_sp16_24_ch24_32, mat_src, w_o24_32_i0_8, "
                        "dst_sp16_24_ch24_32);\n"));
  // The last pair is guarded by DST_S + 6 alone. DST_S is a multiple of 8 and the slice count a
  // multiple of 4, so if slice DST_S + 6 exists, DST_S + 7 does too.
  EXPECT_TRUE(absl::StrContains(
      c,
      "  if (DST_S + 6 < args.dst_tensor.Slices()) {\n"
      "    r6 += args.biases.Read(DST_S + 6);\n"
      "    r7 += args.biases.Read(DST_S + 7);\n"
      "    args.dst_tensor.Write(r6, DST_X, DST_Y, DST_S + 6);\n"
      "    args.dst_tensor.Write(r7, DST_X, DST_Y, DST_S + 7);\n  }\n"));
  // The grid index counts slice groups; times n = 8 it becomes the first slice of the group.
  EXPECT_TRUE(absl::StrContains(c, "  DST_S *= 8;\n"));
  EXPECT_FALSE(absl::StrContains(c, "ScalarType"));
}

TEST(ConvMetalSimdTextTest, WeightsPointerIsTheAddressFunction) {
  ConvParams per_row;
  per_row.weights_per_row = true;
  per_row.use_bias = false;
  const KernelParams kernel = Shape(4, 2);
  const std::string c = Text(SimdDef(P::F16), per_row, kernel);
  // Per-row start: (slice group clamped to the last weight group) * rows + row, times the pairs of
  // source slices * 2 * 8, in units of 8 scalars. The final * 2 turns it into half4 vectors.
  EXPECT_TRUE(absl::StrContains(
      c,
      "  device half4* f_offseted = args.weights.GetPtr() + "
      "(min(DST_S, args.weight_o_slices_x8 - 1) * args.src_tensor.Height() "
      "+ DST_Y) * (args.src_tensor.Slices() / 2) * 2 * 8 * 2;\n"));
  EXPECT_FALSE(absl::StrContains(c, "biases"));

  ConvParams loops;
  loops.x_kernel_is_1 = false;
  loops.y_kernel_is_1 = false;
  // The inputs are all default, so only the text is compared, not the value.
  const ConvMetalSimdAddressTerm start =
      ConvMetalSimdWeightsStart(loops, kernel, {});
  EXPECT_EQ(start.text,
            "min(DST_S, args.weight_o_slices_x8 - 1) * args.kernel_size_x * "
            "args.kernel_size_y * (args.src_tensor.Slices() / 2) * 2 * 8");
  // The same term text appears in the kernel, so the pointer and the test walk come from one
  // expression.
  EXPECT_TRUE(
      absl::StrContains(Text(SimdDef(P::F16), loops, kernel),
                        "args.weights.GetPtr() + " + start.text + " * 2;\n"));
}

TEST(ConvMetalSimdTextTest, LinearFormTakesSlicesFromGridY) {
  // Batch varies fastest in grid X, then width, then height. Slices come from grid Y and slice_id
  // from local Y, and the batch reference is set on both tensors.
  const std::string c =
      Text(SimdDef(P::F16, S::BUFFER, true), ConvParams(), Shape(2, 4, true));
  EXPECT_TRUE(absl::StrContains(
      c,
      "  int linear_spatial = ucl::GetGlobalId<0>();\n"
      "  int B = linear_spatial % args.dst_tensor.Batch();\n"
      "  linear_spatial = linear_spatial / args.dst_tensor.Batch();\n"
      "  int DST_Y = linear_spatial / args.dst_tensor.Width();\n"
      "  int DST_X = linear_spatial % args.dst_tensor.Width();\n"
      "  int DST_S = ucl::GetGlobalId<1>();\n"));
  EXPECT_TRUE(absl::StrContains(c, "  int slice_id = ucl::GetLocalId<1>();\n"));
  EXPECT_TRUE(absl::StrContains(c, "#define SPATIAL_THREADS 32\n"));
  EXPECT_TRUE(absl::StrContains(c,
                                "  args.src_tensor.SetBatchRef(B);\n"
                                "  args.dst_tensor.SetBatchRef(B);\n"));

  // The 3D form takes slices from grid Z and local Z, and without a batch layout it sets no batch
  // reference.
  const std::string plain = Text(SimdDef(P::F16), ConvParams(), Shape(2, 2));
  EXPECT_TRUE(
      absl::StrContains(plain, "  int DST_S = ucl::GetGlobalId<2>();\n"));
  EXPECT_TRUE(
      absl::StrContains(plain, "  int slice_id = ucl::GetLocalId<2>();\n"));
  EXPECT_FALSE(absl::StrContains(plain, "SetBatchRef"));
}

TEST(ConvMetalSimdTextTest, BarriersComeBeforeTheBoundsReturn) {
  // Metal needs every thread of a group to reach each threadgroup barrier. Threads past the
  // destination's edge therefore return only after the last barrier, through the one return.
  for (int n : {2, 4, 8}) {
    const std::string c = Text(SimdDef(P::F16), ConvParams(), Shape(n, 2));
    const size_t last_barrier = c.rfind("threadgroup_barrier(");
    const size_t bounds = c.find(
        "  if (DST_X >= args.dst_tensor.Width() || "
        "DST_Y >= args.dst_tensor.Height()) {\n"
        "    return;\n");
    ASSERT_NE(bounds, std::string::npos);
    EXPECT_LT(last_barrier, bounds) << n;
    EXPECT_EQ(CountOf(c, "return;"), 1);
  }
}

TEST(ConvMetalSimdTextTest, EveryFormAssemblesForMetal) {
  const GpuInfo gpu = MetalGpu("apple m1");
  std::vector<absl::StatusOr<ConvolutionMetalSimd>> ops;
  // A batched buffer 3x3 with stride 2 and padding 1, then an F32 texture 1x1, then Winograd, then
  // run-time weights with a bias: one of each factory and storage form.
  ops.push_back(CreateConvolutionMetalSimd(SimdDef(P::F16, S::BUFFER, true),
                                           BHWC(2, 8, 8, 16),
                                           SimdConv(16, 3, 3, 8, 2, 1), gpu));
  ops.push_back(CreateConvolutionMetalSimd(SimdDef(P::F32, S::TEXTURE_2D),
                                           BHWC(1, 3, 33, 128),
                                           SimdConv(128, 1, 1, 32), gpu));
  ops.push_back(CreateConvMetalSimdWinograd3x3(
      SimdDef(P::F16), BHWC(1, 36, 16, 32), SimdConv(32, 3, 3, 16), gpu, 6));
  Convolution2DAttributes shape_only;
  shape_only.weights.shape = OHWI(128, 1, 1, 32);
  const TensorDescriptor bias(DataType::FLOAT16, S::BUFFER, Layout::LINEAR);
  ops.push_back(CreateConvMetalSimdExternalWeights(
      SimdDef(P::F16), BHWC(1, 16, 16, 128), shape_only, gpu, &bias, nullptr,
      false, ConvRuntimeCheckDesc()));
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ops[i].ok()) << ops[i].status();
    ASSERT_TRUE(ops[i]->AssembleCode(gpu).ok());
    // Every selector resolved: objects are left only as the fields of the
    // Metal argument struct.
    for (const char* object :
         {"src_tensor", "dst_tensor", "weights", "biases"}) {
      EXPECT_FALSE(
          absl::StrContains(ops[i]->code_, absl::StrCat("args.", object, ".")))
          << object;
    }
    // Only case 1 is F32, so its pointer is float4. The buffer field of the argument struct
    // replaces GetPtr.
    EXPECT_TRUE(absl::StrContains(
        ops[i]->code_, "device " + std::string(i == 1 ? "float4" : "half4") +
                           "* f_offseted = args.weights_buffer + "));
    EXPECT_FALSE(absl::StrContains(ops[i]->code_, "ucl::"));
    EXPECT_FALSE(absl::StrContains(ops[i]->code_, "SetBatchRef"));
  }
}

std::vector<float> AsFloats(const std::vector<uint8_t>& bytes, DataType type) {
  std::vector<float> values;
  // The bytes are read in host byte order. Any type other than FLOAT32 is read as 16-bit halves
  // widened through half::FromBits.
  if (type == DataType::FLOAT32) {
    values.resize(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
  } else {
    // A trailing odd byte is ignored.
    for (size_t b = 0; b + 1 < bytes.size(); b += 2) {
      uint16_t bits;
      std::memcpy(&bits, bytes.data() + b, 2);
      values.push_back(half::FromBits(bits));
    }
  }
  return values;
}

// The buffer "weights" as float values.
std::vector<float> UploadedValues(const ConvolutionMetalSimd& op) {
  const auto* buffer = dynamic_cast<const BufferDescriptor*>(
      op.args_.objects().at("weights").get());
  // A failed cast records one failure and yields no values, so the walk stops at its first bounds
  // check.
  EXPECT_NE(buffer, nullptr);
  if (buffer == nullptr) return {};
  return AsFloats(buffer->data, buffer->element_type);
}

// Follows the kernel's weights pointer as the text moves it (start, block
// offsets, one advance per slice step, never reset between kernel
// positions) over the uploaded values, for every slice group and, with
// per-row weights, every row. `expected(o, position, i)` is the weight the
// convolution needs for output channel o, input channel i at kernel
// position (or row) `position`. Returns the blocks visited.
int WalkWeights(const ConvolutionMetalSimd& op,
                const std::vector<float>& values, const OHWI& shape, int rows,
                const std::function<float(int, int, int)>& expected) {
  const ConvParams& conv = op.conv_params();
  const KernelParams& kernel = op.kernel_params();
  const int n = kernel.dst_slices_per_simdgroup;
  // g is read from where Shape puts it: y in the linear form, z otherwise.
  const int g = kernel.linear_spatial ? kernel.work_group_size.y
                                      : kernel.work_group_size.z;
  const int src_slices = (shape.i + 3) / 4;
  const int dst_slices = (shape.o + 3) / 4;
  // Per-row weights hold one position per row. An axis without a loop contributes one position.
  const int positions = conv.weights_per_row
                            ? 1
                            : (conv.x_kernel_is_1 ? 1 : shape.w) *
                                  (conv.y_kernel_is_1 ? 1 : shape.h);
  int blocks = 0;
  // There are ceil(S_dst / n) slice groups: O = 125 is 32 slices, 4 groups at n 8.
  for (int group = 0; group < (dst_slices + n - 1) / n; ++group) {
    for (int row = 0; row < (conv.weights_per_row ? rows : 1); ++row) {
      ConvMetalSimdAddressInputs in;
      in.slice_group = group;
      in.weight_o_slices_x8 = ConvMetalSimdWeightOSlicesX8(shape, kernel);
      in.kernel_size_x = shape.w;
      in.kernel_size_y = shape.h;
      in.src_height = rows;
      in.dst_y = row;
      in.src_slices = src_slices;
      // The start value is in units of 8 scalars, so times 8 gives scalars. The pointer is not
      // reset between positions or slice steps, so the weights of one group and row lie back to
      // back.
      int64_t pointer = ConvMetalSimdWeightsStart(conv, kernel, in).value * 8;
      for (int p = 0; p < positions; ++p) {
        for (int s = 0; s < src_slices; s += g) {
          for (int k = 0; k < g / 2; ++k) {
            for (int m = 0; m < n / 2; ++m) {
              const int64_t at =
                  pointer + ConvMetalSimdWeightsBlockOffset(kernel, k, m).value;
              // The block must end inside the buffer. The walk stops before reading past it.
              EXPECT_LE(at + 64, static_cast<int64_t>(values.size()));
              if (at + 64 > static_cast<int64_t>(values.size())) return blocks;
              ++blocks;
              for (int r = 0; r < 8; ++r) {
                for (int col = 0; col < 8; ++col) {
                  // Step s covers slices s to s + g - 1, that is 8-channel blocks s / 2 to s / 2 +
                  // g / 2 - 1. With g 4, s = 4, k = 1 and r = 3, the input channel is 8 * 3 + 3 =
                  // 27.
                  const int i = 8 * (s / 2 + k) + r;
                  // A group spans 4n output channels. With n 8, group 1, m 2 and col 5, the
                  // channel is 32 + 16 + 5 = 53. Rows are inputs and columns are outputs within a
                  // block.
                  const int o = 4 * n * group + 8 * m + col;
                  const float want =
                      i < shape.i && o < shape.o
                          ? expected(o, conv.weights_per_row ? row : p, i)
                          : 0.0f;
                  const float got = values[at + r * 8 + col];
                  if (got != want) {
                    ADD_FAILURE()
                        << "group " << group << " row " << row << " position "
                        << p << " slice " << s << " block (" << k << ", " << m
                        << ") element (" << r << ", " << col << "): " << got
                        << " instead of " << want;
                    return blocks;
                  }
                }
              }
            }
          }
          // Each slice step moves the pointer by the full step, covering all g / 2 by n / 2 blocks
          // visited just above.
          pointer += ConvMetalSimdWeightsStep(kernel).value;
        }
      }
    }
  }
  return blocks;
}

TEST(ConvMetalSimdWalkTest, UploadedWeightsMatchTheAddressing) {
  const GpuInfo gpu = MetalGpu("apple m1");
  struct Case {
    const char* name;
    int o, kh, kw, i, stride, pad;
    int n, g;
    P precision;
  };
  for (const Case& c : std::vector<Case>{
           {"1x1, n 2, g 2", 16, 1, 1, 8, 1, 0, 2, 2, P::F32},
           {"1x1, n 4, g 4, three slice groups", 48, 1, 1, 16, 1, 0, 4, 4,
            P::F32},
           {"1x1, n 8, g 2, three slice groups, three input blocks", 96, 1, 1,
            24, 1, 0, 8, 2, P::F32},
           {"3x3 stride 2 padding 1, n 4, g 2", 32, 3, 3, 16, 2, 1, 4, 2,
            P::F32},
           {"3x3, n 8, g 4, partial channels past O and I", 125, 3, 3, 30, 1, 1,
            8, 4, P::F32},
           {"1x3, n 2, g 2, I 14, O 13", 13, 1, 3, 14, 1, 1, 2, 2, P::F32},
           {"3x3 in half, n 4, g 4", 32, 3, 3, 16, 1, 1, 4, 4, P::F16},
       }) {
    SCOPED_TRACE(c.name);
    Convolution2DAttributes attr =
        SimdConv(c.o, c.kh, c.kw, c.i, c.stride, c.pad);
    if (c.precision == P::F16) {
      // Integers up to 2048 are exact in half.
      for (size_t v = 0; v < attr.weights.data.size(); ++v) {
        attr.weights.data[v] = static_cast<float>(v % 2048);
      }
    }
    ConvParams conv;
    conv.weights_data_type = DeduceDataTypeFromPrecision(c.precision);
    // An axis drops its loop only with kernel 1, stride 1 and no padding, as the factories decide.
    conv.x_kernel_is_1 = c.kw == 1 && c.stride == 1 && c.pad == 0;
    conv.y_kernel_is_1 = c.kh == 1 && c.stride == 1 && c.pad == 0;
    ConvolutionMetalSimd op(SimdDef(c.precision), gpu, conv, Shape(c.n, c.g));
    // The operation is built directly, so the walk covers the chosen n and g rather than what the
    // factory would pick.
    ASSERT_TRUE(op.UploadWeights(attr.weights).ok());
    const OHWI& w = attr.weights.shape;
    const int blocks =
        WalkWeights(op, UploadedValues(op), w, 1, [&](int o, int p, int i) {
          // Positions run row-major over the kernel: in a 3x3, p = 5 is height tap 5 / 3 = 1 and
          // width tap 5 % 3 = 2.
          return attr.weights.data[w.LinearIndex({o, p / w.w, p % w.w, i})];
        });
    // Every block of the buffer is visited once.
    EXPECT_EQ(blocks * 64, static_cast<int>(UploadedValues(op).size()));
  }
}

TEST(ConvMetalSimdWalkTest, FactoryWeightsMatchTheAddressing) {
  const GpuInfo m3 = MetalGpu("apple m3");
  struct Case {
    const char* name;
    BHWC dst;
    int n;
  };
  // Apple9 moves n with the task size; the upload follows.
  for (const Case& c :
       std::vector<Case>{{"small task", BHWC(1, 8, 8, 128), 2},
                         {"middle task", BHWC(1, 64, 32, 128), 4},
                         {"large task", BHWC(1, 64, 64, 128), 8}}) {
    SCOPED_TRACE(c.name);
    const Convolution2DAttributes attr = SimdConv(128, 3, 3, 32, 1, 1);
    // The three destination sizes make the Apple9 rule pick n 2, 4 and 8, and the upload must
    // follow each choice.
    auto op = CreateConvolutionMetalSimd(SimdDef(P::F32), c.dst, attr, m3);
    ASSERT_TRUE(op.ok()) << op.status();
    ASSERT_EQ(op->kernel_params().dst_slices_per_simdgroup, c.n);
    const OHWI& w = attr.weights.shape;
    WalkWeights(*op, UploadedValues(*op), w, 1, [&](int o, int p, int i) {
      return attr.weights.data[w.LinearIndex({o, p / w.w, p % w.w, i})];
    });
  }
}

TEST(ConvMetalSimdWalkTest, WinogradRowsReadTheirTransformedWeights) {
  const GpuInfo gpu = MetalGpu("apple m1");
  for (int o : {32, 128}) {
    SCOPED_TRACE(o);
    // O = 32 is 8 destination slices and O = 128 is 32, so the walk covers different slice-group
    // counts. The source has 24 channels, 6 slices.
    const Convolution2DAttributes attr = SimdConv(o, 3, 3, 24);
    auto op = CreateConvMetalSimdWinograd3x3(SimdDef(P::F32),
                                             BHWC(1, 36, 16, o), attr, gpu, 6);
    ASSERT_TRUE(op.ok()) << op.status();
    Tensor<OHWI, DataType::FLOAT32> transformed;
    ASSERT_TRUE(
        RearrangeWeightsToWinograd3x3TileNxN(attr.weights, &transformed, 6)
            .ok());
    const OHWI& t = transformed.shape;
    // The transformed weights have one 6x6 set per output-input pair. The walk treats them as 1x1
    // with 36 rows, and row r reads position (r / 6, r % 6).
    const int blocks = WalkWeights(
        *op, UploadedValues(*op), OHWI(o, 1, 1, 24), 36,
        [&](int oc, int row, int i) {
          return transformed.data[t.LinearIndex({oc, row / 6, row % 6, i})];
        });
    EXPECT_EQ(blocks * 64, static_cast<int>(UploadedValues(*op).size()));
  }
}

TEST(ConvMetalSimdWalkTest, RuntimeDescriptionLaysOutWhatTheKernelReads) {
  // The converter writes run-time weights as GetWeightsDescription says;
  // the CPU re-layout of that description must meet the addressing.
  const GpuInfo gpu = MetalGpu("apple m1");
  Convolution2DAttributes shape_only;
  shape_only.weights.shape = OHWI(128, 1, 1, 32);
  auto op = CreateConvMetalSimdExternalWeights(
      SimdDef(P::F32), BHWC(1, 16, 16, 128), shape_only, gpu, nullptr, nullptr,
      false, ConvRuntimeCheckDesc());
  ASSERT_TRUE(op.ok()) << op.status();
  const Convolution2DAttributes attr = SimdConv(128, 1, 1, 32);
  const WeightsDescription desc = op->GetWeightsDescription();
  // The CPU re-layout of the operation's own description stands in for the converter's output, so
  // the walk checks that the description and the kernel addressing agree.
  auto bytes = RelayWeights(attr.weights, desc);
  ASSERT_TRUE(bytes.ok()) << bytes.status();
  const OHWI& w = attr.weights.shape;
  // The position argument is ignored: a 1x1 has only position 0.
  WalkWeights(*op, AsFloats(*bytes, desc.type), w, 1, [&](int o, int, int i) {
    return attr.weights.data[w.LinearIndex({o, 0, 0, i})];
  });
}

}  // namespace
}  // namespace sorvane
