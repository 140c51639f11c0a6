/*
 * Tests the fully connected GPU operation in two ways. Some tests inspect what the factory chose
 * and wrote: the work group per vendor, the local array and barrier count in the kernel text, and
 * the recommended position limit. Others run the kernel through a single-op runner and check its
 * numbers: the dequantised 8-bit product within a derived error bound, zero-padded bias, and float
 * sums of half layers on a CPU device. The runner tests also check that a bound source of another
 * shape or slice count, and factory inputs the header names, are refused with the stated status
 * codes.
 */
#include "sorvane/common/tasks/fully_connected.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace {

using S = TensorStorageType;

// A GPU description as a backend would fill it, for the vendor the name
// gives.
GpuInfo DescribedGpu(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  // Fills the vendor and model fields from the name alone, so the factory's vendor-dependent
  // choices can be tested without that device.
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  // The factory refuses weight textures past the GPU's 2D limits, so each API's limit is set to
  // 16384 and the small weights here fit whichever API a case picks.
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  gpu.webgpu_info.max_texture_dimension_2d = 16384;
  return gpu;
}

// Source and destination share batch, height and width and differ only in channels, and both use
// the data type the precision implies.
OperationDef FcDef(CalculationsPrecision precision, S storage,
                   const BHWC& src, int dst_channels) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  TensorDescriptor in(type, storage, Layout::BHWC);
  in.SetBHWCShape(src);
  TensorDescriptor out(type, storage, Layout::BHWC);
  out.SetBHWCShape(BHWC(src.b, src.h, src.w, dst_channels));
  def.src_tensors = {in};
  def.dst_tensors = {out};
  return def;
}

FullyConnectedAttributes FloatAttributes(int o, int i) {
  FullyConnectedAttributes attr;
  attr.weights.shape = OHWI(o, 1, 1, i);
  // n % 13 - 6 runs from -6 to 6, so the weights are multiples of 0.125 between -0.75 and 0.75,
  // exact in half as well as float.
  for (int n = 0; n < o * i; ++n) {
    attr.weights.data.push_back(static_cast<float>(n % 13 - 6) / 8.0f);
  }
  attr.bias.shape = Linear(o);
  // Bias o is 0.25 * o, so a zero source makes output o read exactly 0.25 * o.
  for (int n = 0; n < o; ++n) attr.bias.data.push_back(0.25f * n);
  return attr;
}

FullyConnectedInt8Attributes Int8Attributes(int o, int i, int zero_point) {
  FullyConnectedInt8Attributes attr;
  attr.weights.shape = OHWI(o, 1, 1, i);
  for (int n = 0; n < o * i; ++n) {
    // 37 is odd, so every 256 consecutive n cover each byte from -128 to 127 once.
    attr.weights.data.push_back(static_cast<int8_t>((n * 37) % 256 - 128));
  }
  attr.bias.shape = Linear(o);
  for (int n = 0; n < o; ++n) attr.bias.data.push_back(0.5f - 0.125f * n);
  // A scale of 2^-7 keeps each dequantised weight, scale * (q - zero point), exact in float.
  attr.scale = 0.0078125f;
  attr.zero_point = zero_point;
  return attr;
}

TEST(FullyConnectedTest, WorkGroupByVendorAndSourceSlices) {
  struct Case {
    const char* gpu;
    GpuApi api;
    int compute_units;  // OpenCL only; 0 keeps the model's
    bool int8;
    int src_slices;
    int positions;
    Vec3<int> want;
  };
  // Each row fixes the device, the weights' type, the source slices and positions, and the work
  // group the factory must choose; a y above 1 means several rows share one slice and sum in local
  // memory.
  for (const Case& c : std::vector<Case>{
           {"apple a15 gpu", GpuApi::kMetal, 0, false, 40, 1, {1, 64, 1}},
           {"adreno (tm) 740", GpuApi::kOpenCl, 0, true, 600, 1, {32, 8, 1}},
           {"nvidia geforce", GpuApi::kOpenCl, 20, false, 100, 1, {8, 16, 1}},
           {"nvidia geforce", GpuApi::kOpenCl, 40, false, 100, 1, {8, 32, 1}},
           {"nvidia geforce", GpuApi::kOpenCl, 8, false, 100, 1, {16, 8, 1}},
           {"mali-g78", GpuApi::kVulkan, 0, false, 40, 1, {2, 32, 1}},
           {"mali-g78", GpuApi::kVulkan, 0, true, 100, 1, {4, 16, 1}},
           {"amd radeon", GpuApi::kVulkan, 0, false, 40, 1, {2, 32, 1}},
           {"amd radeon", GpuApi::kVulkan, 0, true, 40, 1, {4, 32, 1}},
           {"intel uhd", GpuApi::kOpenCl, 0, false, 100, 1, {4, 32, 1}},
           {"intel uhd", GpuApi::kOpenCl, 0, false, 100, 2, {8, 16, 1}},
           {"adreno (tm) 630", GpuApi::kOpenCl, 0, false, 600, 1, {32, 4, 1}},
           {"adreno (tm) 540", GpuApi::kOpenCl, 0, false, 3000, 1, {64, 1, 1}},
           {"llvmpipe", GpuApi::kVulkan, 0, false, 40, 1, {4, 8, 1}},
           {"llvmpipe", GpuApi::kVulkan, 0, false, 1500, 1, {16, 2, 1}},
           {"llvmpipe", GpuApi::kVulkan, 0, false, 8192, 1, {32, 1, 1}},
           {"llvmpipe", GpuApi::kVulkan, 0, true, 8192, 1, {32, 1, 1}},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, c.int8 ? " int8" : " float", " S ",
                              c.src_slices, " n ", c.positions));
    GpuInfo gpu = DescribedGpu(c.gpu, c.api);
    // Only the OpenCL NVIDIA rows set this; the three counts 20, 40 and 8 give three different
    // groups from the same source.
    if (c.compute_units != 0) gpu.opencl_info.compute_units_count = c.compute_units;
    // The source has 4 * src_slices channels, so exactly src_slices slices, and as many batches as
    // positions.
    const BHWC src(c.positions, 1, 1, 4 * c.src_slices);
    const OperationDef def =
        FcDef(CalculationsPrecision::F32, S::BUFFER, src, 4);
    absl::StatusOr<FullyConnected> op =
        c.int8 ? CreateFullyConnected(gpu, def,
                                      Int8Attributes(4, 4 * c.src_slices, 0),
                                      &src)
               : CreateFullyConnected(gpu, def,
                                      FloatAttributes(4, 4 * c.src_slices),
                                      &src);
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->work_group_size_, c.want)
        << op->work_group_size_.x << "x" << op->work_group_size_.y;
    // Local reduction is on exactly when the group has more than one row.
    EXPECT_EQ(op->use_local_reduction(), c.want.y != 1);
    std::vector<Vec3<int>> candidates;
    op->GetPossibleKernelWorkGroups(TuningType::kExhaustive, gpu, KernelInfo(),
                                    &candidates);
    // Exhaustive tuning must still offer only the chosen group.
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0], c.want);
  }
}

TEST(FullyConnectedTest, LocalArrayAndPassesFollowThePositions) {
  const GpuInfo unknown = DescribedGpu("llvmpipe");
  GpuInfo webgpu = DescribedGpu("llvmpipe", GpuApi::kWebGpu);
  struct Case {
    const char* name;
    const GpuInfo* gpu;
    int positions;
    int storage_limit;
    const char* array;
    // Nine positions run as nine passes: nine halving barriers plus eight between passes make 17.
    int barriers;  // one in each pass's halving loop, one between passes
  };
  for (const Case& c : std::vector<Case>{
           {"one position", &unknown, 1, 0, "temp[4][8];", 1},
           {"eight in one pass", &unknown, 8, 0, "temp[8][4][8];", 1},
           {"nine, a pass each", &unknown, 9, 0, "temp[4][8];", 9 + 8},
           {"webgpu within its storage", &webgpu, 8, 16384, "temp[8][4][8];", 1},
           {"webgpu past its storage", &webgpu, 8, 2048, "temp[4][8];", 8 + 7},
       }) {
    SCOPED_TRACE(c.name);
    GpuInfo gpu = *c.gpu;
    if (c.storage_limit != 0) {
      gpu.webgpu_info.max_compute_workgroup_storage_size = c.storage_limit;
    }
    const BHWC src(c.positions, 1, 1, 16);
    // The group is forced so that the array's last two sizes, 4 and 8, are the same in every case.
    const Vec3<int> wg(4, 8, 1);
    absl::StatusOr<FullyConnected> op = CreateFullyConnected(
        gpu, FcDef(CalculationsPrecision::F32, S::BUFFER, src, 8),
        FloatAttributes(8, 16), &src, &wg);
    ASSERT_TRUE(op.ok()) << op.status();
    const std::string& code = op->code_;
    EXPECT_TRUE(absl::StrContains(code, absl::StrCat("__local float4 ", c.array)))
        << code;
    int barriers = 0;
    // Counts every occurrence of the barrier call in the kernel text, searching on from just past
    // each hit.
    for (size_t at = code.find("SyncThreads"); at != std::string::npos;
         at = code.find("SyncThreads", at + 1)) {
      ++barriers;
    }
    EXPECT_EQ(barriers, c.barriers);
  }
  // One row: no local memory, no reduction, the early return up front.
  const BHWC src(1, 1, 1, 16);
  const Vec3<int> row(64, 1, 1);
  absl::StatusOr<FullyConnected> op = CreateFullyConnected(
      unknown, FcDef(CalculationsPrecision::F32, S::BUFFER, src, 8),
      FloatAttributes(8, 16), &src, &row);
  ASSERT_TRUE(op.ok());
  EXPECT_FALSE(op->use_local_reduction());
  // With one row there is no row index to test or split by, so "tid" must not appear.
  EXPECT_FALSE(absl::StrContains(op->code_, "tid"));
  EXPECT_FALSE(absl::StrContains(op->code_, "__local"));
}

TEST(FullyConnectedTest, RecommendedPositions) {
  struct Case {
    const char* gpu;
    int f16, f32;
  };
  for (const Case& c : std::vector<Case>{{"mali-g78", 8, 4},
                                         {"adreno (tm) 740", 16, 16},
                                         {"adreno (tm) 640", 16, 8},
                                         {"amd radeon", 16, 8}}) {
    const GpuInfo gpu = DescribedGpu(c.gpu);
    // The 8 or 16 at F16 and the smaller count otherwise follow the header's rule: Mali halves
    // both and Adreno 7xx gives 16 at every precision.
    EXPECT_EQ(GetRecommendedMaxTotalSpatialSize(gpu, CalculationsPrecision::F16),
              c.f16)
        << c.gpu;
    EXPECT_EQ(GetRecommendedMaxTotalSpatialSize(gpu, CalculationsPrecision::F32),
              c.f32)
        << c.gpu;
    // F32_F16 counts as a non-F16 precision, so it must match F32.
    EXPECT_EQ(
        GetRecommendedMaxTotalSpatialSize(gpu, CalculationsPrecision::F32_F16),
        c.f32)
        << c.gpu;
  }
}

// The 8-bit kernel against a CPU computation on the dequantised weights.
// Error bound: the float sum's k * u * A (k = I + 2 for the products, the
// sum and the bias), plus the dequantisation, which rounds q0 and q1 into
// the kernel's type and rounds u8 * q0 and the sum with q1: at most
// 4 u (255 |q0| + |q1|) per weight, times |x|.
TEST(FullyConnectedTest, EightBitWeightsMatchTheDequantisedProduct) {
  // 37 inputs leave a partial last slice (10 slices, one holding a single channel), and 3 batches
  // give three positions in one kernel.
  constexpr int kIn = 37, kOut = 10, kBatch = 3;
  struct Road {
    // The empty name keeps the device the runner found, so that road runs without a
    // vendor-specific choice.
    const char* device;  // empty: the device's own (no vendor)
    CalculationsPrecision precision;
    S storage;
  };
  for (const Road& road : std::vector<Road>{
           {"", CalculationsPrecision::F32, S::TEXTURE_2D},
           {"AMD Radeon RX 6800", CalculationsPrecision::F32, S::BUFFER},
           {"AMD Radeon RX 6800", CalculationsPrecision::F16, S::BUFFER}}) {
    pelkar::SingleOpRunner::Options options;
    options.device_name_override = road.device;
    absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
        pelkar::SingleOpRunner::Create(options);
    ASSERT_TRUE(runner.ok()) << runner.status();
    const GpuInfo& gpu = (*runner)->gpu_info();
    // The unit roundoff of the kernel's type: 2^-24 for float, 2^-11 for half.
    const double u = road.precision == CalculationsPrecision::F32
                         ? std::ldexp(1.0, -24)
                         : std::ldexp(1.0, -11);
    // Zero points at both ends and the middle of the int8 range: with the 128 shift, q1 runs from
    // 0 at -128 to -255 * 2^-7 at 127.
    for (int zero_point : {-128, 0, 127}) {
      SCOPED_TRACE(absl::StrCat(road.device, " precision ",
                                static_cast<int>(road.precision), " zero point ",
                                zero_point));
      const BHWC src(kBatch, 1, 1, kIn);
      const OperationDef def = FcDef(road.precision, road.storage, src, kOut);
      const FullyConnectedInt8Attributes attr =
          Int8Attributes(kOut, kIn, zero_point);
      absl::StatusOr<FullyConnected> op =
          CreateFullyConnected(gpu, def, attr, &src);
      ASSERT_TRUE(op.ok()) << op.status();
      std::vector<float> x(kBatch * kIn);
      for (size_t n = 0; n < x.size(); ++n) {
        // Inputs run from -11/16 to 11/16 in steps of 1/16, exact in half.
        x[n] = static_cast<float>(static_cast<int>(n * 29 % 23) - 11) / 16.0f;
      }
      absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
          std::make_unique<FullyConnected>(std::move(*op)),
          {{def.src_tensors[0], x}}, def.dst_tensors);
      ASSERT_TRUE(got.ok()) << got.status();
      // The kernel's form of a weight: with u8 = q + 128, scale * (q - zero point) = q0 * u8 + q1.
      const double q0 = attr.scale, q1 = -attr.scale * (zero_point + 128.0);
      for (int b = 0; b < kBatch; ++b) {
        for (int o = 0; o < kOut; ++o) {
          double want = attr.bias.data[o], a = std::abs(want), xs = 0;
          for (int i = 0; i < kIn; ++i) {
            const double w =
                attr.scale * (attr.weights.data[o * kIn + i] - zero_point);
            want += x[b * kIn + i] * w;
            a += std::abs(x[b * kIn + i] * w);
            xs += std::abs(x[b * kIn + i]);
          }
          // The 1e-30 keeps the bound above zero when a and xs are both zero.
          const double bound = (kIn + 2) * u * a +
                               4 * u * xs * (255 * q0 + std::abs(q1)) + 1e-30;
          // The runner returns one vector per destination, laid out by batch then output, so
          // output o of batch b is at b * kOut + o.
          const double value = (*got)[0][b * kOut + o];
          ASSERT_LE(std::abs(value - want), bound)
              << "at batch " << b << ", output " << o << ": got " << value
              << ", want " << want;
        }
      }
    }
  }
}

TEST(FullyConnectedTest, RefusesPositionsItWasNotWrittenFor) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  const GpuInfo& gpu = (*runner)->gpu_info();
  // Two batches of 8 channels: the text is written for two positions and two source slices.
  const BHWC written(2, 1, 1, 8);
  absl::StatusOr<FullyConnected> op = CreateFullyConnected(
      gpu, FcDef(CalculationsPrecision::F32, S::BUFFER, written, 4),
      FloatAttributes(4, 8), &written);
  ASSERT_TRUE(op.ok()) << op.status();
  // A source of three batches: the text writes two.
  const OperationDef bound =
      FcDef(CalculationsPrecision::F32, S::BUFFER, BHWC(3, 1, 1, 8), 4);
  absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
      std::make_unique<FullyConnected>(std::move(*op)),
      {{bound.src_tensors[0], std::vector<float>(24, 1.0f)}},
      bound.dst_tensors);
  // The bound source's batch differs from the two written into the text, and the message names the
  // shape it was written for.
  EXPECT_EQ(got.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StrContains(got.status().message(), "2x1x1"))
      << got.status();

  // The weights take two source slices: a source of three would read past
  // them.
  absl::StatusOr<FullyConnected> narrow = CreateFullyConnected(
      gpu, FcDef(CalculationsPrecision::F32, S::BUFFER, written, 4),
      FloatAttributes(4, 8), &written);
  ASSERT_TRUE(narrow.ok());
  const OperationDef wide =
      FcDef(CalculationsPrecision::F32, S::BUFFER, BHWC(2, 1, 1, 12), 4);
  // Same two positions, but 12 channels give three slices against the weights' two.
  got = (*runner)->Run(std::make_unique<FullyConnected>(std::move(*narrow)),
                       {{wide.src_tensors[0], std::vector<float>(24, 1.0f)}},
                       wide.dst_tensors);
  EXPECT_EQ(got.status().code(), absl::StatusCode::kFailedPrecondition);

  // 8-bit weights stop at 64 positions.
  const BHWC many(65, 1, 1, 8);
  // 65 positions are one past the 64 that 8-bit weights allow; the next call shows 64 is accepted.
  EXPECT_EQ(CreateFullyConnected(
                gpu, FcDef(CalculationsPrecision::F32, S::BUFFER, many, 4),
                Int8Attributes(4, 8, 0), &many)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
  const BHWC most(64, 1, 1, 8);
  EXPECT_TRUE(CreateFullyConnected(
                  gpu, FcDef(CalculationsPrecision::F32, S::BUFFER, most, 4),
                  Int8Attributes(4, 8, 0), &most)
                  .ok());
  // Weights whose data does not fill their shape.
  FullyConnectedAttributes short_weights = FloatAttributes(4, 8);
  // 31 values for a 4 x 8 shape.
  short_weights.weights.data.pop_back();
  EXPECT_EQ(CreateFullyConnected(
                gpu, FcDef(CalculationsPrecision::F32, S::BUFFER, written, 4),
                short_weights, &written)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(FullyConnectedTest, ShortBiasReadsZeros) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  FullyConnectedAttributes attr = FloatAttributes(6, 4);
  // Two bias values for six outputs.
  attr.bias.data.resize(2);
  attr.bias.shape = Linear(2);
  const BHWC src(1, 1, 1, 4);
  const OperationDef def =
      FcDef(CalculationsPrecision::F32, S::BUFFER, src, 6);
  absl::StatusOr<FullyConnected> op =
      CreateFullyConnected((*runner)->gpu_info(), def, attr, &src);
  ASSERT_TRUE(op.ok()) << op.status();
  absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
      std::make_unique<FullyConnected>(std::move(*op)),
      {{def.src_tensors[0], {0.0f, 0.0f, 0.0f, 0.0f}}}, def.dst_tensors);
  ASSERT_TRUE(got.ok()) << got.status();
  // A zero source leaves only the bias: its two values, 0 and 0.25, then zeros for the four
  // missing entries.
  EXPECT_EQ((*got)[0], std::vector<float>({0.0f, 0.25f, 0, 0, 0, 0}));
}

// On a CPU device (lavapipe) a half layer sums in float, as the device's
// other kernels do: 4096 products of 1 make 4096, where a half sum stops
// at 2048, past which its spacing of 2 swallows every further 1.
TEST(FullyConnectedTest, CpuDeviceSumsHalfLayersInFloat) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  // The half-in-float rule applies only to CPU devices, so the test requires the default runner to
  // be one.
  ASSERT_TRUE((*runner)->gpu_info().IsCpuDevice());
  constexpr int kIn = 4096, kOut = 5;
  FullyConnectedAttributes attr;
  attr.weights.shape = OHWI(kOut, 1, 1, kIn);
  attr.weights.data.assign(kOut * kIn, 1.0f);
  attr.bias.shape = Linear(kOut);
  attr.bias.data.assign(kOut, 0.0f);
  // Both storages must sum in float, not only one kernel layout.
  for (S storage : {S::TEXTURE_2D, S::BUFFER}) {
    SCOPED_TRACE(storage == S::BUFFER ? "buffer" : "texture");
    const BHWC src(2, 1, 1, kIn);
    const OperationDef def =
        FcDef(CalculationsPrecision::F16, storage, src, kOut);
    absl::StatusOr<FullyConnected> op =
        CreateFullyConnected((*runner)->gpu_info(), def, attr, &src);
    ASSERT_TRUE(op.ok()) << op.status();
    absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
        std::make_unique<FullyConnected>(std::move(*op)),
        {{def.src_tensors[0], std::vector<float>(2 * kIn, 1.0f)}},
        def.dst_tensors);
    ASSERT_TRUE(got.ok()) << got.status();
    // Both batches and all five outputs reach 4096.
    EXPECT_EQ((*got)[0], std::vector<float>(2 * kOut, 4096.0f));
  }
}

}  // namespace
}  // namespace sorvane
