/*
 * Checks the tuning by rendering each result as one line of text, so every field of a case is
 * pinned by one comparison. Helpers build a GPU from a device name with an optional API and
 * compute-unit count, a definition with one precision, and a square convolution with centred
 * padding. Further tests cover the width-1 and height-1 folds, the compute-unit clamp, the three
 * group counts with GetRecommendedBlockSize's inclusive thresholds, and the Apple tie rule.
 */
#include "sorvane/common/tasks/conv_generic_params.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

using Access = ConvGenericWeightsAccess;
using P = CalculationsPrecision;

// A positive count overrides the OpenCL compute units; zero leaves whatever the description
// produced.
GpuInfo TunedGpu(const std::string& name, GpuApi api = GpuApi::kVulkan,
            int compute_units = 0) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  if (compute_units > 0) gpu.opencl_info.compute_units_count = compute_units;
  return gpu;
}

OperationDef TunedDef(P precision) {
  OperationDef def;
  def.precision = precision;
  return def;
}

// Padding of kernel / 2 in front makes any kernel above 1 non-trivial for IsTrivialKernelSize.
ConvGenericConvParams TunedConv(int kernel = 1, bool per_height = false) {
  ConvGenericConvParams conv;
  conv.kernel_size = Vec4<int>(kernel, kernel, 1, 1);
  if (kernel > 1) conv.padding = Vec4<int>(kernel / 2, kernel / 2, 0, 0);
  conv.different_weights_for_height = per_height;
  return conv;
}

std::string TunedText(const Vec4<int>& v) {
  return absl::StrCat(v.x, ",", v.y, ",", v.z, ",", v.w);
}
std::string TunedText(const Vec3<int>& v) {
  return absl::StrCat(v.x, ",", v.y, ",", v.z);
}

// Every field in one line, so a table row states the whole result.
std::string TunedDescribe(const ConvGenericKernelParams& p) {
  // Access and layout print as enum integers, each sub-group size gets a trailing space, and loop
  // flags appear only when false, so every expected string ends in a space.
  std::string sizes;
  for (int g : p.sub_group_sizes) absl::StrAppend(&sizes, g, " ");
  return absl::StrCat(
      "block ", TunedText(p.block_size), " wg ", TunedText(p.work_group_size),
      p.fixed_work_group_size ? " fixed" : "", " order ",
      TunedText(p.work_group_launch_order), p.linear_spatial ? " spatial" : "",
      p.linear_all ? " all" : "", " spi ", p.src_slices_per_iteration,
      p.src_loop_needed ? "" : " no-src-loop",
      p.dst_loop_needed ? "" : " no-dst-loop", " access ",
      static_cast<int>(p.weights_access), " layout ",
      static_cast<int>(p.weights_layout), " sub ", sizes);
}

TEST(ConvGenericParamsTest, TuningTable) {
  // Four Intel setups: cl_khr_subgroups alone; the Intel sub-group and required-size extensions
  // with sizes 8, 16 and 32; Metal 2.0; and WebGPU with sub-groups from 8 to 32.
  GpuInfo intel_cl = TunedGpu("Intel(R) UHD Graphics 620", GpuApi::kOpenCl, 24);
  intel_cl.opencl_info.extensions = {"cl_khr_subgroups"};
  GpuInfo intel_cl_sized = intel_cl;
  intel_cl_sized.opencl_info.extensions = {"cl_intel_subgroups",
                                           "cl_intel_required_subgroup_size"};
  intel_cl_sized.supported_subgroup_sizes = {8, 16, 32};
  GpuInfo intel_metal = TunedGpu("Intel(R) Iris", GpuApi::kMetal);
  intel_metal.metal_info.language_version = MetalLanguageVersion::kMetal2_0;
  GpuInfo webgpu_intel = TunedGpu("Intel(R) UHD Graphics", GpuApi::kWebGpu);
  webgpu_intel.webgpu_info.supports_subgroups = true;
  webgpu_intel.webgpu_info.subgroup_min_size = 8;
  webgpu_intel.webgpu_info.subgroup_max_size = 32;
  const BHWC nvidia_shape(1, 6, 8, 32);  // v = 384 / 1 / 8 / 32 = 1.5
  // One pixel: AMD's v falls below every threshold, so all four halvings happen.
  const BHWC wide(1, 1, 1, 32);
  struct Case {
    const char* name;
    GpuInfo gpu;
    P precision;
    int ss, sd;
    ConvGenericConvParams conv;
    const BHWC* shape;
    const char* expected;
  };
  // Some traces: NVIDIA without a shape keeps (2, 1, 1, 4) with LoopSize(8, 4) = 2; PowerVR F32 on
  // OpenCL takes R8(16) = 8 and async copy (0); AMD F32 on OpenCL halves to (2, 2, 1, 2) with
  // constant memory (3); the unknown-vendor case gets R4(5) = 2 and a step of 2; the khr-only
  // Intel device keeps thread staging and so widens to 64.
  const std::vector<Case> cases = {
      {"NVIDIA, no shape", TunedGpu("NVIDIA GeForce RTX 3080"), P::F32, 8, 8,
       TunedConv(), nullptr,
       "block 2,1,1,4 wg 32,1,1 fixed order 1,0,2 spatial spi 2 access 1 "
       "layout 1 sub 1 "},
      {"NVIDIA, v = 1.5 halves twice", TunedGpu("NVIDIA GeForce", GpuApi::kOpenCl, 1),
       P::F32, 8, 8, TunedConv(), &nvidia_shape,
       "block 1,1,1,1 wg 32,1,1 fixed order 1,0,2 spatial spi 4 access 1 "
       "layout 1 sub 1 "},
      {"NVIDIA per height", TunedGpu("NVIDIA GeForce"), P::F32, 8, 8,
       TunedConv(1, true), nullptr,
       "block 2,1,1,4 wg 32,1,1 fixed order 2,0,1 spi 2 access 1 layout 1 "
       "sub 1 "},
      {"PowerVR OpenCL F32: async copy", TunedGpu("PowerVR Rogue GE8320",
                                             GpuApi::kOpenCl, 2),
       P::F32, 8, 16, TunedConv(), nullptr,
       "block 1,1,1,8 wg 32,1,1 fixed order 1,0,2 spatial spi 1 access 0 "
       "layout 1 sub 1 "},
      {"PowerVR Vulkan F16: loop capped by 16 / 8", TunedGpu("PowerVR Rogue GE8320"),
       P::F16, 8, 16, TunedConv(), nullptr,
       "block 2,1,1,4 wg 32,1,1 fixed order 1,0,2 spatial spi 2 access 1 "
       "layout 1 sub 1 "},
      {"AMD OpenCL F32: s halved, constant buffer",
       TunedGpu("AMD Radeon", GpuApi::kOpenCl, 16), P::F32, 8, 8, TunedConv(), nullptr,
       "block 2,2,1,2 wg 8,4,1 order 0,1,2 spi 1 access 3 layout 1 sub 1 "},
      {"AMD Vulkan F16, Sd 3", TunedGpu("AMD Radeon"), P::F16, 4, 3, TunedConv(), nullptr,
       "block 4,4,1,1 wg 8,4,1 order 0,1,2 spi 1 access 2 layout 1 sub 1 "},
      {"AMD F32, per height: y folds into x", TunedGpu("AMD Radeon",
                                                  GpuApi::kOpenCl, 16),
       P::F32, 8, 8, TunedConv(1, true), nullptr,
       "block 4,1,1,2 wg 8,4,1 order 0,1,2 spi 1 access 3 layout 1 sub 1 "},
      {"AMD small task halves s, z, y, x in turn", TunedGpu("AMD Radeon"), P::F16,
       8, 8, TunedConv(), &wide,
       "block 1,1,1,1 wg 8,4,1 order 0,1,2 spi 8 access 2 layout 1 sub 1 "},
      {"Mali Valhall 1x1, no shape", TunedGpu("Mali-G78"), P::F32, 8, 8, TunedConv(),
       nullptr,
       "block 2,1,1,1 wg 4,4,1 order 0,1,2 spi 2 access 2 layout 1 sub 1 "},
      {"Mali Midgard 1x1, no shape", TunedGpu("Mali-T880"), P::F32, 8, 8, TunedConv(),
       nullptr,
       "block 2,1,1,1 wg 4,4,1 order 0,1,2 spi 1 access 2 layout 1 sub 1 "},
      {"Adreno 3xx F32", TunedGpu("Adreno (TM) 330"), P::F32, 8, 8, TunedConv(3),
       &nvidia_shape,
       "block 2,2,1,1 wg 8,2,1 order 0,1,2 spi 1 access 5 layout 8 sub 1 "},
      {"Adreno 6xx small task", TunedGpu("Adreno (TM) 640"), P::F16, 8, 8, TunedConv(3),
       &nvidia_shape,
       "block 1,1,1,1 wg 8,2,1 order 0,1,2 spi 1 access 5 layout 8 sub 1 "},
      {"unknown vendor", TunedGpu("llvmpipe"), P::F32, 6, 5, TunedConv(3), nullptr,
       "block 1,1,1,2 wg 8,2,1 order 0,1,2 spi 2 access 2 layout 1 sub 1 "},
      {"unknown vendor on WebGPU, small", TunedGpu("", GpuApi::kWebGpu), P::F32, 16,
       8, TunedConv(), nullptr,
       "block 1,2,1,2 wg 8,4,1 fixed order 2,0,1 spi 1 access 2 layout 1 "
       "sub 1 "},
      {"unknown vendor on WebGPU, large", TunedGpu("", GpuApi::kWebGpu), P::F32, 17,
       8, TunedConv(), nullptr,
       "block 1,1,1,2 wg 8,4,1 fixed order 2,0,1 spi 1 access 5 layout 8 "
       "sub 1 "},
      {"Intel Vulkan, Sd 6", TunedGpu("Intel(R) UHD Graphics 620"), P::F32, 8, 6,
       TunedConv(), nullptr,
       "block 1,1,1,2 wg 64,1,1 fixed order 0,1,2 spatial spi 4 access 1 "
       "layout 1 sub 1 "},
      {"Intel OpenCL, khr sub-groups only", intel_cl, P::F32, 8, 6, TunedConv(),
       nullptr,
       "block 1,1,1,2 wg 64,1,1 fixed order 0,1,2 spatial spi 4 access 1 "
       "layout 1 sub 1 "},
      {"Intel OpenCL, required size 16", intel_cl_sized, P::F32, 8, 8, TunedConv(),
       nullptr,
       "block 1,1,1,4 wg 16,1,1 fixed order 0,1,2 spatial spi 2 access 4 "
       "layout 1 sub 16 "},
      {"Intel Metal 2.0", intel_metal, P::F16, 8, 8, TunedConv(), nullptr,
       "block 1,1,1,4 wg 16,1,1 fixed order 0,1,2 spatial spi 2 access 4 "
       "layout 1 sub 8 16 "},
      {"Intel WebGPU sub-groups 8 to 32", webgpu_intel, P::F32, 8, 8, TunedConv(),
       nullptr,
       "block 1,1,1,4 wg 32,1,1 fixed order 0,1,2 spatial spi 2 access 4 "
       "layout 1 sub 8 16 32 "},
      {"Apple M1, default shape", TunedGpu("Apple M1", GpuApi::kMetal), P::F32, 8,
       32, TunedConv(), nullptr,
       "block 1,2,1,4 wg 8,4,1 fixed order 2,0,1 spi 1 access 2 layout 2 "
       "sub 1 "},
  };
  for (const Case& c : cases) {
    // Names the failing case, since every row shares one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TunedDescribe(GuessBestParams(c.gpu, TunedDef(c.precision), c.ss, c.sd,
                                       c.conv, c.shape)),
              c.expected);
  }
}

TEST(ConvGenericParamsTest, WidthAndHeightOneMoveTheBlockBack) {
  // Adreno 3xx at F16 takes (2, 2, 1, 2) whatever the shape.
  const GpuInfo adreno = TunedGpu("Adreno (TM) 330");
  // column is 9 high and 1 wide; pixel is 1 by 1.
  const BHWC column(1, 9, 1, 32);
  const BHWC pixel(1, 1, 1, 32);
  EXPECT_EQ(TunedText(GuessBestParams(adreno, TunedDef(P::F16), 8, 8,
                                      TunedConv(3), nullptr)
                          .block_size),
            "2,2,1,2");
  // Width 1 moves x into y; height 1 then moves y back into x.
  EXPECT_EQ(TunedText(GuessBestParams(adreno, TunedDef(P::F16), 8, 8,
                                      TunedConv(3), &column)
                          .block_size),
            "1,4,1,2");
  EXPECT_EQ(TunedText(GuessBestParams(adreno, TunedDef(P::F16), 8, 8,
                                      TunedConv(3), &pixel)
                          .block_size),
            "4,1,1,2");
}

TEST(ConvGenericParamsTest, ZeroComputeUnitsCountAsOne) {
  // An OpenCL device that reports no units must not divide by zero.
  const GpuInfo gpu = TunedGpu("NVIDIA GeForce", GpuApi::kOpenCl, 0);
  const BHWC shape(1, 6, 8, 32);
  // ComputeUnits clamps the reported count to at least 1, so the result matches the one-unit
  // NVIDIA case with v = 1.5.
  const ConvGenericKernelParams p =
      GuessBestParams(gpu, TunedDef(P::F32), 8, 8, TunedConv(), &shape);
  EXPECT_EQ(TunedText(p.block_size), "1,1,1,1");
}

TEST(ConvGenericParamsTest, GroupsCountsAndAppleBlockSize) {
  const BHWC shape(2, 5, 7, 48);  // X = 4 * 2 = 8, Y = 3, Z = 3 (bs 4)
  const Vec4<int> block(2, 2, 1, 4);
  // 3D with (4, 2, 1): ceil(8 / 4) × ceil(3 / 2) × 3 = 12; linear spatial with (16, 2, 1): ceil(24
  // / 16) × ceil(3 / 2) = 4; linear all with (32, 1, 1): ceil(72 / 32) = 3.
  EXPECT_EQ(GetGroupsCount(shape, Vec3<int>(4, 2, 1), block), 2 * 2 * 3);
  EXPECT_EQ(GetGroupsCountForLinearWH(shape, Vec3<int>(16, 2, 1), block),
            2 * 2);
  EXPECT_EQ(GetGroupsCountForLinearWHS(shape, Vec3<int>(32, 1, 1), block), 3);
  // Counts past 2^31 stay exact.
  const BHWC huge(1, 65536, 65536, 64);
  // 65536 × 65536 × 16 slices, at one item per group, is 2^36 groups, well beyond int.
  EXPECT_EQ(GetGroupsCountForLinearWHS(huge, Vec3<int>(1, 1, 1),
                                       Vec4<int>(1, 1, 1, 1)),
            int64_t{65536} * 65536 * 16);

  GpuInfo apple = TunedGpu("Apple M1", GpuApi::kMetal);
  const int units = apple.apple_info.GetComputeUnitsCount();
  // Without the local-memory preference the block size counts on the linear-all grid, which the
  // shape helper below relies on.
  ASSERT_FALSE(apple.apple_info.IsLocalMemoryPreferredOverGlobal());
  // Linear over everything with (32, 1, 1): 32 x W x H x S items / 32.
  const auto shape_for_groups = [](int64_t groups) {
    // Width groups × 32, height 1 and one slice give exactly `groups` 32-wide groups.
    return BHWC(1, 1, static_cast<int>(groups * 32), 4);
  };
  EXPECT_EQ(GetRecommendedBlockSize(apple.apple_info,
                                    shape_for_groups(64 * units)),
            8);
  // One group fewer than 64 per unit still reaches 32 per unit, so the result is 4.
  EXPECT_EQ(GetRecommendedBlockSize(apple.apple_info,
                                    shape_for_groups(64 * units - 1)),
            4);
  EXPECT_EQ(GetRecommendedBlockSize(apple.apple_info,
                                    shape_for_groups(16 * units - 1)),
            1);
}

TEST(ConvGenericParamsTest, AppleLocalMemoryTiesKeepTheFirstCandidate) {
  GpuInfo apple = TunedGpu("Apple A8", GpuApi::kMetal);
  ASSERT_TRUE(apple.apple_info.IsLocalMemoryPreferredOverGlobal());
  // 32 x 32 outputs of one slice: (8, 4, 1) on the 3D grid and (32, 1, 1)
  // linear spatial both cost 1024; the 3D one is listed first.
  const BHWC shape(1, 32, 32, 4);
  // Calls the Apple routine directly, so none of GuessBestParams's later rewrites apply.
  const ConvGenericKernelParams p =
      GuessBestParamsApple(apple, 4, TunedConv(), shape);
  EXPECT_EQ(TunedText(p.work_group_size), "8,4,1");
  EXPECT_FALSE(p.linear_spatial);
  EXPECT_EQ(TunedText(p.work_group_launch_order), "2,0,1");
  // One step takes all 4 source slices and the block all destination
  // slices: no loops, and the 1x1 weights go to constant memory.
  EXPECT_FALSE(p.src_loop_needed);
  EXPECT_FALSE(p.dst_loop_needed);
  // ss 4 at one output per item steps by 4, which equals ss, and a slice block of 1 equals sd 1,
  // so both loops drop.
  EXPECT_EQ(p.weights_access, Access::kConstantBuffer);
}

}  // namespace
}  // namespace sorvane
