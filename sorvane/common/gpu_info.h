#ifndef SORVANE_COMMON_GPU_INFO_H_
#define SORVANE_COMMON_GPU_INFO_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sorvane/common/data_type.h"

namespace sorvane {

// The values are part of the engine's vocabulary: never renumber them.
enum class GpuVendor : int32_t {
  kApple = 0,
  kQualcomm = 1,
  kMali = 2,
  kPowerVR = 3,
  kNvidia = 4,
  kAMD = 5,
  kIntel = 6,
  kUnknown = 7,
};

enum class GpuApi : int32_t {
  kUnknown = 0,
  kOpenCl = 1,
  kMetal = 2,
  kVulkan = 3,
  kOpenGl = 4,
  kWebGpu = 5,
};

enum class AdrenoGpu : int32_t {
  // 7xx
  kAdreno750 = 0,
  kAdreno740 = 1,
  kAdreno730 = 2,
  kAdreno725 = 3,
  kAdreno720 = 4,
  kAdreno710 = 5,
  // 6xx
  kAdreno690 = 6,
  kAdreno685 = 7,
  kAdreno680 = 8,
  kAdreno675 = 9,
  kAdreno660 = 10,
  kAdreno650 = 11,
  kAdreno644 = 12,
  kAdreno642 = 13,
  kAdreno640 = 14,
  kAdreno630 = 15,
  kAdreno620 = 16,
  kAdreno619 = 17,
  kAdreno618 = 18,
  kAdreno616 = 19,
  kAdreno615 = 20,
  kAdreno612 = 21,
  kAdreno610 = 22,
  kAdreno605 = 23,
  // 5xx
  kAdreno540 = 24,
  kAdreno530 = 25,
  kAdreno512 = 26,
  kAdreno510 = 27,
  kAdreno509 = 28,
  kAdreno508 = 29,
  kAdreno506 = 30,
  kAdreno505 = 31,
  kAdreno504 = 32,
  // 4xx
  kAdreno430 = 33,
  kAdreno420 = 34,
  kAdreno418 = 35,
  kAdreno405 = 36,
  // 3xx
  kAdreno330 = 37,
  kAdreno320 = 38,
  kAdreno308 = 39,
  kAdreno306 = 40,
  kAdreno305 = 41,
  kAdreno304 = 42,
  // 2xx
  kAdreno225 = 43,
  kAdreno220 = 44,
  kAdreno205 = 45,
  kAdreno203 = 46,
  kAdreno200 = 47,
  // 1xx
  kAdreno130 = 48,
  kAdreno120 = 49,
  kUnknown = 50,
};

struct AdrenoInfo {
  AdrenoInfo() = default;
  // `device_version` is a lower-case description.
  explicit AdrenoInfo(const std::string& device_version);

  bool IsAdreno1xx() const;
  bool IsAdreno2xx() const;
  bool IsAdreno3xx() const;
  bool IsAdreno4xx() const;
  bool IsAdreno5xx() const;
  bool IsAdreno7xx() const;
  bool IsAdreno6xxOrHigher() const;

  int GetComputeUnitsCount() const;
  // Bytes of register file per compute unit.
  int GetRegisterMemorySizePerComputeUnit() const;
  int GetMaximumWavesCount() const;
  // The waves that fit into one compute unit's registers, at most the
  // model's maximum; the maximum itself for an unknown (<= 0) footprint.
  int GetMaximumWavesCount(int register_footprint_per_thread,
                           bool full_wave = true) const;
  int GetWaveSize(bool full_wave) const;

  AdrenoGpu adreno_gpu = AdrenoGpu::kUnknown;
  bool supports_one_layer_image2d_array = true;
  // When set, 6xx models no longer count as 6xx or higher.
  bool adreno_6xx_as_legacy = false;
  // Major number of the OpenCL compiler; 0 when not known.
  int compiler_version = 0;
};

struct AMDInfo {
  int shader_engines = 0;
  // A shader engine's compute units are its arrays times the units of one.
  int shader_arrays_per_engine = 0;
  int compute_units_per_shader_array = 0;
};

enum class AppleGpu : int32_t {
  kUnknown = 0,
  kA7 = 1,
  kA8 = 2,
  kA8X = 3,
  kA9 = 4,
  kA9X = 5,
  kA10 = 6,
  kA10X = 7,
  kA11 = 8,
  kA12 = 9,
  kA12X = 10,
  kA12Z = 11,
  kA13 = 12,
  kA14 = 13,
  kA15 = 14,
  kA16 = 15,
  kA17Pro = 16,
  kM1 = 17,
  kM1Pro = 18,
  kM1Max = 19,
  kM1Ultra = 20,
  kM2 = 21,
  kM2Pro = 22,
  kM2Max = 23,
  kM2Ultra = 24,
  kM3 = 25,
  kM3Pro = 26,
  kM3Max = 27,
};

struct AppleInfo {
  enum class Family : int32_t {
    kApple1 = 1,
    kApple2 = 2,
    kApple3 = 3,
    kApple4 = 4,
    kApple5 = 5,
    kApple6 = 6,
    kApple7 = 7,
    kApple8 = 8,
    kApple9 = 9,
  };

  AppleInfo() = default;
  // `gpu_description` is a lower-case description.
  explicit AppleInfo(const std::string& gpu_description);

  Family GetGpuFamily() const;
  bool IsFamilyApple1() const;
  bool IsFamilyApple9() const;
  bool IsFamilyOrLower(Family family) const;
  bool IsLocalMemoryPreferredOverGlobal() const;
  bool IsBionic() const;
  bool IsSIMDMatMulSupported() const;
  bool IsSIMDMatMulFp32Perf2x() const;
  int GetComputeUnitsCount() const;

  AppleGpu apple_gpu = AppleGpu::kUnknown;
  Family gpu_family = Family::kApple1;
  // -1 when not given; only the A15 consults it.
  int compute_units = -1;
};

enum class MaliGpu : int32_t {
  kUnknown = 0,
  kT604 = 1,
  kT622 = 2,
  kT624 = 3,
  kT628 = 4,
  kT658 = 5,
  kT678 = 6,
  kT720 = 7,
  kT760 = 8,
  kT820 = 9,
  kT830 = 10,
  kT860 = 11,
  kT880 = 12,
  kG31 = 13,
  kG51 = 14,
  kG71 = 15,
  kG52 = 16,
  kG72 = 17,
  kG76 = 18,
  kG57 = 19,
  kG77 = 20,
  kG68 = 21,
  kG78 = 22,
  kG310 = 23,
  kG510 = 24,
  kG610 = 25,
  kG710 = 26,
  kG615 = 27,
  kG715 = 28,
  kG620 = 29,
  kG720 = 30,
};

struct MaliInfo {
  MaliInfo() = default;
  // `gpu_description` is a lower-case description.
  explicit MaliInfo(const std::string& gpu_description);

  bool IsMaliT6xx() const;
  bool IsMaliT7xx() const;
  bool IsMaliT8xx() const;
  bool IsMidgard() const;
  bool IsBifrostGen1() const;
  bool IsBifrostGen2() const;
  bool IsBifrostGen3() const;
  bool IsBifrost() const;
  bool IsValhallGen1() const;
  bool IsValhallGen2() const;
  bool IsValhallGen4() const;
  bool IsValhall() const;
  int GetApproximateComputeUnitsCount() const;

  MaliGpu mali_gpu = MaliGpu::kUnknown;
};

enum class PowerVRGpu : int32_t {
  kUnknown = 0,
  kRogue = 1,
  kAXE = 2,
  kAXM = 3,
  kAXT = 4,
  kBXE = 5,
  kBXM = 6,
  kBXS = 7,
  kBXT = 8,
  kCXT = 9,
  kDXT = 10,
};

struct PowerVRInfo {
  PowerVRInfo() = default;
  // `gpu_description` is a lower-case description.
  explicit PowerVRInfo(const std::string& gpu_description);

  bool IsImgBxx() const;

  PowerVRGpu powervr_gpu = PowerVRGpu::kUnknown;
};

struct OpenGlInfo {
  // Both 16-bit storage and explicit float16 arithmetic.
  bool SupportsExplicitFp16() const;
  // GLES 3.2, or a texture-buffer extension.
  bool SupportsTextureBuffer() const;
  bool IsApiOpenGl32OrHigher() const;

  int max_image_units = 0;
  int max_compute_work_group_invocations = 0;
  int max_texture_size = 0;
  int max_array_texture_layers = 0;
  // GL_MAX_SHADER_STORAGE_BLOCK_SIZE, a 64-bit query.
  int64_t max_ssbo_size = 0;
  std::vector<std::string> extensions;
  int max_compute_work_group_size[3] = {0, 0, 0};

  // Filled from a live context by the GL back end; 0 or empty until then.
  int major_version = 0;
  int minor_version = 0;
  std::string renderer_name;
  std::string vendor_name;
  std::string version;
  int max_compute_work_group_count[3] = {0, 0, 0};
  int max_compute_shader_storage_blocks = 0;
  int max_compute_uniform_blocks = 0;
  int64_t max_uniform_block_size = 0;
  int ssbo_offset_alignment = 0;
  int ubo_offset_alignment = 0;
  int max_compute_shared_memory_size = 0;
  int max_compute_texture_image_units = 0;
};

struct VulkanInfo {
  // Both 16-bit storage and explicit float16 arithmetic.
  bool SupportsExplicitFp16() const;

  std::string vendor_name;
  uint32_t api_version = UINT32_MAX;
  int api_version_major = -1;
  int api_version_minor = -1;
  int api_version_patch = -1;
  // Clamped to INT32_MAX by the backend.
  int max_per_stage_descriptor_sampled_images = 0;
  int max_compute_work_group_invocations = 0;
  // Bytes of work-group local memory; 0 when unknown.
  int max_compute_shared_memory_size = 0;
  uint32_t max_image_dimension_1d = 0;
  uint32_t max_image_dimension_2d = 0;
  uint32_t max_image_dimension_3d = 0;
  uint32_t max_image_array_layers = 0;
  uint64_t max_texel_buffer_elements = 0;
  uint64_t max_uniform_buffer_range = 0;
  uint64_t max_storage_buffer_range = 0;
  uint64_t max_push_constants_size = 0;
  // Limits the backend checks an operation's bindings against.
  uint32_t max_bound_descriptor_sets = 0;
  uint32_t max_per_stage_descriptor_storage_buffers = 0;
  uint32_t max_per_stage_descriptor_storage_images = 0;
  uint32_t max_per_stage_descriptor_uniform_buffers = 0;
  // The limit the backend checks its image buffers (uniform texel buffers)
  // against.
  uint32_t max_per_stage_descriptor_uniform_texel_buffers = 0;
  // Filled by the TFLite Vulkan delegate on Vulkan 1.1 and later; the
  // engine's back end makes no sub-group query and keeps the defaults.
  uint32_t subgroup_size = 0;
  bool supports_subgroup_arithmetic = false;
  std::vector<std::string> extensions;
  int max_compute_work_group_size[3] = {0, 0, 0};
  // Work groups one dispatch may launch along x, y and z; 0 when unknown.
  uint32_t max_compute_work_group_count[3] = {0, 0, 0};
};

enum class MetalLanguageVersion : int32_t {
  kMetal1_0 = 0,
  kMetal1_1 = 1,
  kMetal1_2 = 2,
  kMetal2_0 = 3,
  kMetal2_1 = 4,
  kMetal2_2 = 5,
  kMetal2_3 = 6,
  kMetal2_4 = 7,
  kMetal3_0 = 8,
  kUnknown = 9,
};

struct MetalInfo {
  bool IsSIMDMatMulSupported() const;
  bool IsMslVersionEqualOrHigher(int major, int minor = 0) const;

  MetalLanguageVersion language_version = MetalLanguageVersion::kUnknown;
  int max_work_group_size_x = 0;
  int max_work_group_size_y = 0;
  int max_work_group_size_z = 0;
  uint64_t buffer_max_size = 0;
  uint64_t image2d_max_width = 0;
  uint64_t image2d_max_height = 0;
  uint64_t image_array_max_layers = 0;
  uint64_t image3d_max_width = 0;
  uint64_t image3d_max_height = 0;
  uint64_t image3d_max_depth = 0;
};

struct OpenClInfo {
  struct SupportedImage2dTypes {
    // False for a channel count outside 1 to 4.
    bool SupportsImage2D(DataType data_type, int channels) const;

    std::set<DataType> r_layout;
    std::set<DataType> rg_layout;
    std::set<DataType> rgb_layout;
    std::set<DataType> rgba_layout;
  };

  // An OpenCL implementation layered on Vulkan.
  bool IsCLVK() const;

  std::string device_name;
  std::string vendor_name;
  std::string opencl_c_version;
  // The implementation's self-description.
  std::string platform_version;
  std::string driver_version;

  // 0 for 1.0, 1 for 1.1, 2 for 1.2, 3 for 2.0, larger for later versions.
  int cl_version = 0;
  std::vector<std::string> extensions;
  bool supports_fp16 = false;
  bool supports_images = false;
  int compute_units_count = 0;
  uint64_t buffer_max_size = 0;
  uint64_t max_allocation_size = 0;
  uint64_t image2d_max_width = 0;
  uint64_t image2d_max_height = 0;
  uint64_t image_buffer_max_size = 0;
  uint64_t image_array_max_layers = 0;
  uint64_t image3d_max_width = 0;
  uint64_t image3d_max_height = 0;
  uint64_t image3d_max_depth = 0;
  int max_work_group_size_x = 0;
  int max_work_group_size_y = 0;
  int max_work_group_size_z = 0;
  int max_work_group_total_size = 0;
  SupportedImage2dTypes supported_image2d_types;
};

// Defaults are the WebGPU standard's default limits.
struct WebGpuInfo {
  int max_compute_workgroup_size_x = 256;
  int max_compute_workgroup_size_y = 256;
  int max_compute_workgroup_size_z = 64;
  int max_compute_invocations_per_workgroup = 256;
  int max_compute_workgroup_storage_size = 16384;
  uint64_t max_storage_buffer_binding_size = 134217728;
  uint64_t max_buffer_size = 268435456;
  uint64_t max_texture_dimension_2d = 8192;
  uint64_t max_texture_dimension_3d = 2048;
  uint64_t max_texture_array_layers = 256;
  bool supports_subgroups = false;
  uint32_t subgroup_min_size = 4;
  uint32_t subgroup_max_size = 128;
  bool supports_fp16 = false;
};

// What kernel generators know of the GPU. Filled once by a backend
// (GetGpuInfoFromDeviceDescription, then the record of its interface) and
// read-only afterwards. A vendor record means something only when `vendor`
// names its vendor.
struct GpuInfo {
  bool IsAdreno() const { return vendor == GpuVendor::kQualcomm; }
  bool IsApple() const { return vendor == GpuVendor::kApple; }
  bool IsMali() const { return vendor == GpuVendor::kMali; }
  bool IsPowerVR() const { return vendor == GpuVendor::kPowerVR; }
  bool IsNvidia() const { return vendor == GpuVendor::kNvidia; }
  bool IsAMD() const { return vendor == GpuVendor::kAMD; }
  bool IsIntel() const { return vendor == GpuVendor::kIntel; }

  bool IsApiOpenCl() const { return gpu_api == GpuApi::kOpenCl; }
  bool IsApiMetal() const { return gpu_api == GpuApi::kMetal; }
  bool IsApiVulkan() const { return gpu_api == GpuApi::kVulkan; }
  bool IsApiOpenGl() const { return gpu_api == GpuApi::kOpenGl; }
  bool IsApiWebGpu() const { return gpu_api == GpuApi::kWebGpu; }
  // Vulkan and OpenGL ES both get GLSL text.
  bool IsGlsl() const { return IsApiVulkan() || IsApiOpenGl(); }

  // A software device: work groups run on CPU threads, their invocations as
  // the SIMD lanes of one vector, so every load gathers lane by lane and
  // local memory, barriers and sub-group operations cost loops over the
  // lanes. Set by the back ends (a Vulkan device of the CPU type, a GL
  // renderer named llvmpipe); kernels pick their CPU forms by it.
  // GetGpuInfoFromDeviceDescription clears it: a faked vendor takes that
  // vendor's branches on whatever device runs them.
  bool IsCpuDevice() const { return cpu_device; }
  bool IsDotPreferred() const;
  bool IsWaveSizeEqualTo32() const;
  bool SupportsSubGroupWithSize(int sub_group_size) const;

  bool SupportsFP16() const;
  bool SupportsImages() const;
  bool SupportsImageBuffer() const;
  bool SupportsPointersInKernels() const;
  bool SupportsZeroClampForImageBuffer() const;
  bool SupportsZeroClampForImages() const;
  bool SupportsExtension(const std::string& extension) const;
  bool SupportsFloatImage2D(DataType data_type, int channels) const;
  bool IsGlslSupportsExplicitFp16() const;
  bool IsCL20OrHigher() const;

  int GetComputeUnitsCount() const;

  int GetMaxWorkGroupSizeForX() const;
  int GetMaxWorkGroupSizeForY() const;
  int GetMaxWorkGroupSizeForZ() const;
  int GetMaxWorkGroupTotalSize() const;
  // Work groups one dispatch may launch along axis 0, 1 or 2 (x, y, z); 0
  // where the interface's record does not hold it.
  uint32_t GetMaxWorkGroupCount(int axis) const;
  uint64_t GetMaxImage2DWidth() const;
  uint64_t GetMaxImage2DHeight() const;
  uint64_t GetMaxImage2DArrayLayers() const;
  uint64_t GetMaxImage3DWidth() const;
  uint64_t GetMaxImage3DHeight() const;
  uint64_t GetMaxImage3DDepth() const;
  uint64_t GetMaxBufferSize() const;
  uint64_t GetMaxMemoryAllocationSize() const;
  uint64_t GetMaxImageBufferWidth() const;
  int GetMaxImageArguments() const;

  GpuVendor vendor = GpuVendor::kUnknown;
  GpuApi gpu_api = GpuApi::kUnknown;
  std::vector<int> supported_subgroup_sizes;
  // See IsCpuDevice.
  bool cpu_device = false;

  AdrenoInfo adreno_info;
  AMDInfo amd_info;
  AppleInfo apple_info;
  MaliInfo mali_info;
  PowerVRInfo powervr_info;

  OpenGlInfo opengl_info;
  VulkanInfo vulkan_info;
  MetalInfo metal_info;
  OpenClInfo opencl_info;
  WebGpuInfo webgpu_info;
};

// Sets `gpu_info`'s interface, its vendor (by keywords of the lower-cased
// description) and, for Apple, Qualcomm, Mali and PowerVR, the vendor record;
// leaves everything else as it was.
void GetGpuInfoFromDeviceDescription(const std::string& gpu_description,
                                     GpuApi gpu_api, GpuInfo* gpu_info);

}  // namespace sorvane

#endif  // SORVANE_COMMON_GPU_INFO_H_
