/*
 * Tests that device descriptions are turned into a vendor, an interface and a vendor model, and
 * that GpuInfo's queries read the record of the interface it names. Most tests build a GpuInfo
 * through FromName, then check the vendor record's fields and the figures derived from them, one
 * table row at a time. Others fill interface records by hand and switch gpu_api to show which
 * record each getter reads. They also show the fixed fallback values used when no interface is
 * set.
 */
#include "sorvane/common/gpu_info.h"

#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"

namespace sorvane {
namespace {

// Each call starts from a default GpuInfo, so any field identification leaves alone keeps its
// default. The interface is Vulkan unless a caller passes another.
GpuInfo FromName(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  GpuInfo info;
  GetGpuInfoFromDeviceDescription(name, api, &info);
  return info;
}

// Matching ignores case and looks for keywords, not whole names. "Samsung Xclipse 920" and
// "Advanced Micro Devices" both count as AMD. "nvidia with a mali" gives Mali, so the Mali keyword
// wins over NVIDIA. A llvmpipe renderer names no vendor and stays unknown.
TEST(GpuInfoTest, IdentifiesVendorsByKeyword) {
  struct Case {
    const char* name;
    GpuVendor vendor;
  };
  for (const Case& c : std::vector<Case>{
           {"Adreno (TM) 640", GpuVendor::kQualcomm},
           {"Qualcomm Adreno", GpuVendor::kQualcomm},
           {"Mali-G78", GpuVendor::kMali},
           {"Apple M2 Max", GpuVendor::kApple},
           {"PowerVR B-Series BXM-8-256", GpuVendor::kPowerVR},
           {"NVIDIA GeForce RTX 3060", GpuVendor::kNvidia},
           {"AMD Radeon Pro", GpuVendor::kAMD},
           {"Samsung Xclipse 920", GpuVendor::kAMD},
           {"Advanced Micro Devices, Inc.", GpuVendor::kAMD},
           {"nvidia with a mali", GpuVendor::kMali},
           {"Intel(R) UHD Graphics 620", GpuVendor::kIntel},
           {"llvmpipe (LLVM 15.0.6, 256 bits)", GpuVendor::kUnknown},
           {"", GpuVendor::kUnknown},
       }) {
    SCOPED_TRACE(c.name);
    const GpuInfo info = FromName(c.name, GpuApi::kOpenGl);
    EXPECT_EQ(info.vendor, c.vendor);
    // The interface is stored as given for every row, including the unknown and empty
    // descriptions.
    EXPECT_EQ(info.gpu_api, GpuApi::kOpenGl);
    EXPECT_TRUE(info.IsApiOpenGl());
    EXPECT_TRUE(info.IsGlsl());
  }
}

// Per-model Adreno figures as read back through identification. Wave sizes go by generation: 6xx
// and 7xx give 64 and 128, 4xx and 5xx give 32 and 64, and 3xx, 2xx and unknown give 16 and 32.
// The models below 6xx shown here report 1 byte of registers and 1 wave.
TEST(GpuInfoTest, AdrenoModelsAndFigures) {
  struct Case {
    const char* name;
    AdrenoGpu gpu;
    int compute_units;
    int register_memory;
    int waves;
    int half_wave;
    int full_wave;
  };
  for (const Case& c : std::vector<Case>{
           {"Adreno (TM) 640", AdrenoGpu::kAdreno640, 2, 294912, 30, 64, 128},
           // The model number that occurs first wins.
           {"adreno 640 (512)", AdrenoGpu::kAdreno640, 2, 294912, 30, 64, 128},
           {"Adreno (TM) 512 (640)", AdrenoGpu::kAdreno512, 2, 1, 1, 32, 64},
           {"Adreno 750", AdrenoGpu::kAdreno750, 6, 196608, 16, 64, 128},
           {"Adreno 660", AdrenoGpu::kAdreno660, 3, 131072, 16, 64, 128},
           {"Adreno 430", AdrenoGpu::kAdreno430, 4, 1, 1, 32, 64},
           {"Adreno 330", AdrenoGpu::kAdreno330, 4, 1, 1, 16, 32},
           {"Adreno 225", AdrenoGpu::kAdreno225, 1, 1, 1, 16, 32},
           {"Qualcomm Adreno", AdrenoGpu::kUnknown, 1, 1, 1, 16, 32},
       }) {
    SCOPED_TRACE(c.name);
    const GpuInfo info = FromName(c.name);
    ASSERT_TRUE(info.IsAdreno());
    const AdrenoInfo& adreno = info.adreno_info;
    EXPECT_EQ(adreno.adreno_gpu, c.gpu);
    EXPECT_EQ(adreno.GetComputeUnitsCount(), c.compute_units);
    // On Vulkan, GpuInfo's unit count for an Adreno equals the Adreno table's value.
    EXPECT_EQ(info.GetComputeUnitsCount(), c.compute_units);
    EXPECT_EQ(adreno.GetRegisterMemorySizePerComputeUnit(), c.register_memory);
    EXPECT_EQ(adreno.GetMaximumWavesCount(), c.waves);
    EXPECT_EQ(adreno.GetWaveSize(false), c.half_wave);
    EXPECT_EQ(adreno.GetWaveSize(true), c.full_wave);
    // Identification leaves both flags at their defaults.
    EXPECT_TRUE(adreno.supports_one_layer_image2d_array);
    EXPECT_FALSE(adreno.adreno_6xx_as_legacy);
  }
}

// A single AdrenoInfo is reused; each row only changes adreno_gpu. A 7xx model also counts as 6xx
// or higher, and kUnknown matches no generation.
TEST(GpuInfoTest, AdrenoGenerations) {
  AdrenoInfo info;
  struct Case {
    AdrenoGpu gpu;
    // 1xx, 2xx, 3xx, 4xx, 5xx, 7xx, 6xx or higher
    bool expected[7];
  };
  for (const Case& c : std::vector<Case>{
           {AdrenoGpu::kAdreno120, {1, 0, 0, 0, 0, 0, 0}},
           {AdrenoGpu::kAdreno200, {0, 1, 0, 0, 0, 0, 0}},
           {AdrenoGpu::kAdreno304, {0, 0, 1, 0, 0, 0, 0}},
           {AdrenoGpu::kAdreno405, {0, 0, 0, 1, 0, 0, 0}},
           {AdrenoGpu::kAdreno504, {0, 0, 0, 0, 1, 0, 0}},
           {AdrenoGpu::kAdreno605, {0, 0, 0, 0, 0, 0, 1}},
           {AdrenoGpu::kAdreno710, {0, 0, 0, 0, 0, 1, 1}},
           {AdrenoGpu::kUnknown, {0, 0, 0, 0, 0, 0, 0}},
       }) {
    SCOPED_TRACE(static_cast<int>(c.gpu));
    info.adreno_gpu = c.gpu;
    const bool actual[7] = {info.IsAdreno1xx(),        info.IsAdreno2xx(),
                            info.IsAdreno3xx(),        info.IsAdreno4xx(),
                            info.IsAdreno5xx(),        info.IsAdreno7xx(),
                            info.IsAdreno6xxOrHigher()};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(actual[i], c.expected[i]) << i;
  }
  // The legacy flag removes 6xx models from "6xx or higher" but not 7xx models: the 740 stays true
  // with the flag still set.
  info.adreno_gpu = AdrenoGpu::kAdreno630;
  info.adreno_6xx_as_legacy = true;
  EXPECT_FALSE(info.IsAdreno6xxOrHigher());
  info.adreno_gpu = AdrenoGpu::kAdreno740;
  EXPECT_TRUE(info.IsAdreno6xxOrHigher());
}

// The waves that fit are register bytes / (footprint * wave size), capped at the model's maximum.
TEST(GpuInfoTest, AdrenoWavesFromRegisterFootprint) {
  AdrenoInfo info;
  info.adreno_gpu = AdrenoGpu::kAdreno640;
  // 294912 / (16 * 128) = 144, capped at 30; 294912 / (96 * 128) = 24.
  EXPECT_EQ(info.GetMaximumWavesCount(16, true), 30);
  EXPECT_EQ(info.GetMaximumWavesCount(96, true), 24);
  // A half wave is 64 threads: 294912 / (96 * 64) = 48, which is capped at 30.
  EXPECT_EQ(info.GetMaximumWavesCount(96, false), 30);
  // An unknown footprint gives the maximum instead of dividing by zero.
  EXPECT_EQ(info.GetMaximumWavesCount(0, true), 30);
  EXPECT_EQ(info.GetMaximumWavesCount(-3, true), 30);
  // A footprint that fits no whole wave gives 0. Only a footprint of 0 or less falls back to the
  // maximum.
  info.adreno_gpu = AdrenoGpu::kAdreno530;
  EXPECT_EQ(info.GetMaximumWavesCount(1, true), 0);
}

// Lower-case names are recognised. Prefix names are told apart: "Mali-G31" and "Mali-G310" map to
// different models, and so do G72 and G720. The approximate unit count comes from the model: 16
// for G78, G31 and G76, 10 for G710 and G720, 6 for G310 and G57, 8 for T880, and 4 for an unknown
// Mali, which belongs to no architecture.
TEST(GpuInfoTest, MaliModels) {
  struct Case {
    const char* name;
    MaliGpu gpu;
    int compute_units;
    bool midgard, bifrost, valhall;
  };
  for (const Case& c : std::vector<Case>{
           {"Mali-G78", MaliGpu::kG78, 16, false, false, true},
           {"Mali-G720", MaliGpu::kG720, 10, false, false, true},
           {"mali-g710", MaliGpu::kG710, 10, false, false, true},
           {"Mali-G310", MaliGpu::kG310, 6, false, false, true},
           {"Mali-G31", MaliGpu::kG31, 16, false, true, false},
           {"Mali-G76 MC4", MaliGpu::kG76, 16, false, true, false},
           {"Mali-T880", MaliGpu::kT880, 8, true, false, false},
           {"Mali-G57", MaliGpu::kG57, 6, false, false, true},
           {"Mali", MaliGpu::kUnknown, 4, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    const GpuInfo info = FromName(c.name);
    ASSERT_TRUE(info.IsMali());
    EXPECT_EQ(info.mali_info.mali_gpu, c.gpu);
    EXPECT_EQ(info.GetComputeUnitsCount(), c.compute_units);
    EXPECT_EQ(info.mali_info.IsMidgard(), c.midgard);
    EXPECT_EQ(info.mali_info.IsBifrost(), c.bifrost);
    EXPECT_EQ(info.mali_info.IsValhall(), c.valhall);
  }
  // Generation predicates are checked on a MaliInfo set by hand, without parsing a description.
  MaliInfo mali;
  mali.mali_gpu = MaliGpu::kG78;
  EXPECT_TRUE(mali.IsValhallGen2());
  EXPECT_FALSE(mali.IsValhallGen1());
  mali.mali_gpu = MaliGpu::kG715;
  EXPECT_TRUE(mali.IsValhallGen4());
  mali.mali_gpu = MaliGpu::kG72;
  EXPECT_TRUE(mali.IsBifrostGen2());
  mali.mali_gpu = MaliGpu::kT760;
  EXPECT_TRUE(mali.IsMaliT7xx());
  EXPECT_FALSE(mali.IsMaliT6xx());
}

// Apple identification also sets supported_subgroup_sizes to exactly {32}. Every Apple row, even
// an unknown model, reports a wave size of 32 and prefers dot products. An unknown model falls to
// family Apple1 with 4 units.
TEST(GpuInfoTest, AppleModels) {
  struct Case {
    const char* name;
    AppleGpu gpu;
    AppleInfo::Family family;
    int compute_units;
  };
  for (const Case& c : std::vector<Case>{
           {"Apple M2 Max", AppleGpu::kM2Max, AppleInfo::Family::kApple8, 38},
           {"Apple M1 Pro", AppleGpu::kM1Pro, AppleInfo::Family::kApple7, 16},
           {"Apple A12Z GPU", AppleGpu::kA12Z, AppleInfo::Family::kApple5, 8},
           {"Apple A15 GPU", AppleGpu::kA15, AppleInfo::Family::kApple8, 5},
           {"Apple A17 Pro", AppleGpu::kA17Pro, AppleInfo::Family::kApple9, 6},
           {"Apple GPU", AppleGpu::kUnknown, AppleInfo::Family::kApple1, 4},
       }) {
    SCOPED_TRACE(c.name);
    const GpuInfo info = FromName(c.name, GpuApi::kMetal);
    ASSERT_TRUE(info.IsApple());
    EXPECT_EQ(info.apple_info.apple_gpu, c.gpu);
    EXPECT_EQ(info.apple_info.gpu_family, c.family);
    EXPECT_EQ(info.apple_info.GetComputeUnitsCount(), c.compute_units);
    EXPECT_EQ(info.supported_subgroup_sizes, std::vector<int>{32});
    EXPECT_TRUE(info.IsWaveSizeEqualTo32());
    EXPECT_TRUE(info.IsDotPreferred());
  }
  // A bare "apple gpu" still counts as Apple1 and prefers local memory over global.
  AppleInfo apple("apple gpu");
  EXPECT_TRUE(apple.IsLocalMemoryPreferredOverGlobal());
  EXPECT_TRUE(apple.IsFamilyApple1());
  apple = AppleInfo("apple a15 gpu");
  // For the A15, a compute_units value that has been set replaces its table figure of 5 units.
  apple.compute_units = 4;
  EXPECT_EQ(apple.GetComputeUnitsCount(), 4);
  EXPECT_TRUE(apple.IsBionic());
  EXPECT_TRUE(apple.IsSIMDMatMulFp32Perf2x());
  // The A15 is family Apple8, so it is at or below Apple8 but not at or below Apple7.
  EXPECT_TRUE(apple.IsFamilyOrLower(AppleInfo::Family::kApple8));
  EXPECT_FALSE(apple.IsFamilyOrLower(AppleInfo::Family::kApple7));
  // The A14 has SIMD matrix multiply, but not the doubled fp32 rate the A15 reports.
  apple = AppleInfo("apple a14 gpu");
  EXPECT_TRUE(apple.IsSIMDMatMulSupported());
  EXPECT_FALSE(apple.IsSIMDMatMulFp32Perf2x());
}

// A description with "GE8320" but no "Rogue" still maps to kRogue. Of the models shown, only the
// B-Series one is Bxx, and for PowerVR the dot-product preference follows IsImgBxx.
TEST(GpuInfoTest, PowerVRModels) {
  struct Case {
    const char* name;
    PowerVRGpu gpu;
    bool bxx;
  };
  for (const Case& c : std::vector<Case>{
           {"PowerVR B-Series BXM-8-256", PowerVRGpu::kBXM, true},
           {"PowerVR Rogue GE8320", PowerVRGpu::kRogue, false},
           {"PowerVR GE8320", PowerVRGpu::kRogue, false},
           {"PowerVR D-Series DXT-48-1536", PowerVRGpu::kDXT, false},
       }) {
    SCOPED_TRACE(c.name);
    const GpuInfo info = FromName(c.name);
    ASSERT_TRUE(info.IsPowerVR());
    EXPECT_EQ(info.powervr_info.powervr_gpu, c.gpu);
    EXPECT_EQ(info.powervr_info.IsImgBxx(), c.bxx);
    EXPECT_EQ(info.IsDotPreferred(), c.bxx);
  }
}

// Identification only replaces the vendor, the interface and that vendor's record. Another
// vendor's record and the subgroup sizes keep what they held before.
TEST(GpuInfoTest, IdentificationLeavesOtherVendorRecords) {
  GpuInfo info;
  info.adreno_info.adreno_gpu = AdrenoGpu::kAdreno630;
  info.supported_subgroup_sizes = {16, 32};
  GetGpuInfoFromDeviceDescription("NVIDIA GeForce RTX 3060", GpuApi::kVulkan,
                                  &info);
  EXPECT_TRUE(info.IsNvidia());
  EXPECT_EQ(info.adreno_info.adreno_gpu, AdrenoGpu::kAdreno630);
  EXPECT_TRUE(info.SupportsSubGroupWithSize(32));
  // Although 32 is in the list, an NVIDIA device does not report a wave size of 32. That answer
  // does not come from the list alone.
  EXPECT_FALSE(info.IsWaveSizeEqualTo32());
  // "620" in an Intel name is no Adreno model.
  GetGpuInfoFromDeviceDescription("Intel(R) UHD Graphics 620", GpuApi::kVulkan,
                                  &info);
  EXPECT_TRUE(info.IsIntel());
  EXPECT_EQ(info.adreno_info.adreno_gpu, AdrenoGpu::kAdreno630);
  // An empty list supports no sub-group size.
  EXPECT_FALSE(GpuInfo().SupportsSubGroupWithSize(32));
}

// With no interface, every getter returns a fixed fallback. Work groups default to 256, 256 and 64
// with 256 in total, buffers and allocations to 134217728 bytes, and the unit count to 4. FP16 and
// image buffers count as supported, but explicit GLSL fp16 does not.
TEST(GpuInfoTest, DefaultsWithoutInterface) {
  const GpuInfo info;
  EXPECT_EQ(info.GetMaxWorkGroupSizeForX(), 256);
  EXPECT_EQ(info.GetMaxWorkGroupSizeForY(), 256);
  EXPECT_EQ(info.GetMaxWorkGroupSizeForZ(), 64);
  EXPECT_EQ(info.GetMaxWorkGroupTotalSize(), 256);
  EXPECT_EQ(info.GetMaxImage2DWidth(), 2048u);
  EXPECT_EQ(info.GetMaxImage2DHeight(), 2048u);
  EXPECT_EQ(info.GetMaxImage2DArrayLayers(), 256u);
  EXPECT_EQ(info.GetMaxImage3DWidth(), 256u);
  EXPECT_EQ(info.GetMaxImage3DDepth(), 256u);
  EXPECT_EQ(info.GetMaxBufferSize(), 134217728u);
  EXPECT_EQ(info.GetMaxMemoryAllocationSize(), 134217728u);
  EXPECT_EQ(info.GetMaxImageBufferWidth(), 65536u);
  EXPECT_EQ(info.GetMaxImageArguments(), 1);
  EXPECT_TRUE(info.SupportsFP16());
  EXPECT_TRUE(info.SupportsImageBuffer());
  EXPECT_FALSE(info.SupportsPointersInKernels());
  EXPECT_FALSE(info.SupportsExtension("VK_KHR_16bit_storage"));
  EXPECT_FALSE(info.IsGlslSupportsExplicitFp16());
  EXPECT_EQ(info.GetComputeUnitsCount(), 4);
  EXPECT_EQ(info.vulkan_info.subgroup_size, 0u);
  EXPECT_FALSE(info.vulkan_info.supports_subgroup_arithmetic);
  EXPECT_EQ(info.vulkan_info.api_version, UINT32_MAX);
}

TEST(GpuInfoTest, VulkanLimitsAndExtensions) {
  // The vendor stays unknown, so every limit below comes from vulkan_info alone.
  GpuInfo info = FromName("llvmpipe (LLVM 15.0.6, 256 bits)");
  VulkanInfo& vk = info.vulkan_info;
  vk.max_compute_work_group_size[0] = 1024;
  vk.max_compute_work_group_size[1] = 1024;
  vk.max_compute_work_group_size[2] = 64;
  vk.max_compute_work_group_invocations = 256;
  vk.max_per_stage_descriptor_sampled_images = 2147483647;
  vk.max_image_dimension_2d = 4000000000u;
  vk.max_image_dimension_3d = 2048;
  vk.max_image_array_layers = 2048;
  vk.max_storage_buffer_range = 4294967295u;
  vk.max_texel_buffer_elements = 134217728;
  // X and Y are held to the 256-invocation total even though each axis allows 1024.
  EXPECT_EQ(info.GetMaxWorkGroupSizeForX(), 256);
  EXPECT_EQ(info.GetMaxWorkGroupSizeForY(), 256);
  EXPECT_EQ(info.GetMaxWorkGroupSizeForZ(), 64);
  EXPECT_EQ(info.GetMaxWorkGroupTotalSize(), 256);
  // On Vulkan the image-argument limit is the sampled-image descriptor count.
  EXPECT_EQ(info.GetMaxImageArguments(), 2147483647);
  // Unsigned limits widen without sign.
  EXPECT_EQ(info.GetMaxImage2DWidth(), 4000000000u);
  EXPECT_EQ(info.GetMaxImage3DHeight(), 2048u);
  EXPECT_EQ(info.GetMaxBufferSize(), 4294967295u);
  EXPECT_EQ(info.GetMaxImageBufferWidth(), 134217728u);
  EXPECT_FALSE(info.SupportsZeroClampForImages());
  vk.extensions = {"VK_KHR_16bit_storage"};
  // 16-bit storage alone is not enough: explicit fp16 also needs the float16 arithmetic extension.
  EXPECT_FALSE(info.IsGlslSupportsExplicitFp16());
  EXPECT_TRUE(info.SupportsExtension("VK_KHR_16bit_storage"));
  // Extension names must match exactly; a prefix does not count.
  EXPECT_FALSE(info.SupportsExtension("VK_KHR_16bit"));
  vk.extensions.push_back("VK_KHR_shader_float16_int8");
  EXPECT_TRUE(info.IsGlslSupportsExplicitFp16());
  // The same record asked through OpenGL says nothing.
  info.gpu_api = GpuApi::kOpenGl;
  EXPECT_FALSE(info.IsGlslSupportsExplicitFp16());
  info.opengl_info.extensions = {
      "GL_EXT_shader_16bit_storage",
      "GL_EXT_shader_explicit_arithmetic_types_float16"};
  // A 2D image width of -1 becomes UINT64_MAX. The 3D width stays 256, so it is not taken from
  // max_texture_size.
  info.opengl_info.max_texture_size = -1;
  EXPECT_TRUE(info.IsGlslSupportsExplicitFp16());
  // Signed OpenGL values widen with their sign.
  EXPECT_EQ(info.GetMaxImage2DWidth(), UINT64_MAX);
  EXPECT_EQ(info.GetMaxImage3DWidth(), 256u);
}

// cl_version counts 0 for 1.0 up to 3 for 2.0. So 3 passes the 2.0 check and 2, meaning 1.2, fails
// it. Image-buffer support follows supports_images.
TEST(GpuInfoTest, OpenClMetalAndWebGpuQueries) {
  GpuInfo cl;
  cl.gpu_api = GpuApi::kOpenCl;
  cl.opencl_info.supports_images = false;
  cl.opencl_info.cl_version = 3;
  EXPECT_FALSE(cl.SupportsImageBuffer());
  EXPECT_TRUE(cl.IsCL20OrHigher());
  cl.opencl_info.supports_images = true;
  cl.opencl_info.cl_version = 2;
  EXPECT_TRUE(cl.SupportsImageBuffer());
  EXPECT_FALSE(cl.IsCL20OrHigher());
  EXPECT_EQ(cl.GetMaxImageArguments(), 128);
  // Image support is looked up per channel layout. FLOAT16 is listed only for RGBA, so the
  // one-channel form fails, and channel counts of 0 or 5 are rejected outright.
  cl.opencl_info.supported_image2d_types.rgba_layout = {DataType::FLOAT16};
  EXPECT_TRUE(cl.SupportsFloatImage2D(DataType::FLOAT16, 4));
  EXPECT_FALSE(cl.SupportsFloatImage2D(DataType::FLOAT16, 1));
  EXPECT_FALSE(cl.opencl_info.supported_image2d_types.SupportsImage2D(
      DataType::FLOAT16, 5));
  EXPECT_FALSE(cl.opencl_info.supported_image2d_types.SupportsImage2D(
      DataType::FLOAT16, 0));
  // CLVK is recognised from the platform's self-description.
  cl.opencl_info.platform_version = "OpenCL 3.0 clvk";
  EXPECT_TRUE(cl.opencl_info.IsCLVK());
  // On OpenCL the record's unit count wins over the vendor's table.
  GetGpuInfoFromDeviceDescription("Mali-G78", GpuApi::kOpenCl, &cl);
  // The OpenCL record already holds 7 units, so the Mali table's 16 for a G78 is not used.
  cl.opencl_info.compute_units_count = 7;
  EXPECT_EQ(cl.GetComputeUnitsCount(), 7);

  GpuInfo metal;
  metal.gpu_api = GpuApi::kMetal;
  metal.metal_info.max_work_group_size_x = 1024;
  metal.metal_info.max_work_group_size_y = 512;
  metal.metal_info.max_work_group_size_z = 64;
  // The total of 1024 equals the x limit here, not the product of the three axes.
  EXPECT_EQ(metal.GetMaxWorkGroupTotalSize(), 1024);
  EXPECT_EQ(metal.GetMaxWorkGroupSizeForX(), 1024);
  EXPECT_EQ(metal.GetMaxWorkGroupSizeForY(), 512);
  EXPECT_EQ(metal.GetMaxImageArguments(), 32);
  MetalInfo& msl = metal.metal_info;
  // Each row sets the language version and asks whether it reaches major.minor. kUnknown never
  // passes, and 2.3 falls short of 2.4.
  for (const auto& [version, major, minor, expected] :
       std::vector<std::tuple<MetalLanguageVersion, int, int, bool>>{
           {MetalLanguageVersion::kUnknown, 2, 0, false},
           {MetalLanguageVersion::kMetal1_2, 2, 0, false},
           {MetalLanguageVersion::kMetal2_1, 2, 0, true},
           {MetalLanguageVersion::kMetal2_3, 2, 4, false},
           {MetalLanguageVersion::kMetal3_0, 2, 4, true},
       }) {
    msl.language_version = version;
    EXPECT_EQ(msl.IsMslVersionEqualOrHigher(major, minor), expected)
        << static_cast<int>(version);
  }
  // Here the version is still 3.0 from the last row. Version 2.2 does not qualify.
  EXPECT_TRUE(msl.IsSIMDMatMulSupported());
  msl.language_version = MetalLanguageVersion::kMetal2_2;
  EXPECT_FALSE(msl.IsSIMDMatMulSupported());

  // With nothing set, WebGPU answers from the WebGpuInfo defaults. The buffer size is the
  // 134217728-byte storage binding limit, while the allocation size is the larger 268435456-byte
  // maximum buffer size. FP16 follows supports_fp16, which is false by default.
  GpuInfo web;
  web.gpu_api = GpuApi::kWebGpu;
  EXPECT_EQ(web.GetMaxBufferSize(), 134217728u);
  EXPECT_EQ(web.GetMaxMemoryAllocationSize(), 268435456u);
  EXPECT_FALSE(web.SupportsFP16());
  EXPECT_FALSE(web.SupportsImageBuffer());
  EXPECT_EQ(web.GetMaxImageArguments(), 1);
  EXPECT_EQ(web.GetMaxImage2DWidth(), 8192u);
}

// With every AMD field at 0 the count falls back to 16. The case of 4 engines with 4 units each
// also gives 16, so on its own it cannot show the record is used. Changing to 10 units per array
// gives 40, which does show it. With shader_arrays_per_engine still 0, that 0 does not zero the
// product.
TEST(GpuInfoTest, AmdComputeUnits) {
  GpuInfo info = FromName("AMD Radeon RX 6800");
  EXPECT_EQ(info.GetComputeUnitsCount(), 16);
  info.amd_info.shader_engines = 4;
  info.amd_info.compute_units_per_shader_array = 4;
  EXPECT_EQ(info.GetComputeUnitsCount(), 16);
  info.amd_info.compute_units_per_shader_array = 10;
  EXPECT_EQ(info.GetComputeUnitsCount(), 40);
}

}  // namespace
}  // namespace sorvane
