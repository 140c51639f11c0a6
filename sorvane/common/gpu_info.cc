/*
 * Turns a device description string into a GpuInfo. GetGpuInfoFromDeviceDescription lowercases the
 * text, picks the vendor from an ordered key table and, for Apple, Qualcomm, Mali and PowerVR,
 * builds that vendor's record by substring search over its own model table. The per-vendor records
 * answer generation and size questions by comparing the model's enum value with fixed ranges, so
 * the tables, the enums and those ranges must keep the same order. GpuInfo's limit queries switch
 * on gpu_api and read that interface's record, with fixed fallbacks for interfaces that report
 * nothing.
 */
#include "sorvane/common/gpu_info.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"

namespace sorvane {
namespace {

// One row of the Adreno table, found by its key text in a description; its three numbers are what
// the compute-unit, register-memory and wave-count getters return for that model.
struct AdrenoModel {
  const char* key;
  int compute_units;
  int register_memory;  // bytes per compute unit
  int maximum_waves;
};

// Indexed by AdrenoGpu. Models older than 6xx have the placeholder 1 for the
// register memory and the waves, so wave computations give 0 or 1.
constexpr AdrenoModel kAdrenoModels[] = {
    {"750", 6, 0x30000, 16}, {"740", 6, 0x30000, 16}, {"730", 4, 0x30000, 16},
    {"725", 4, 0x30000, 16}, {"720", 3, 0x30000, 16}, {"710", 2, 0x30000, 16},
    {"690", 4, 0x30000, 16}, {"685", 4, 0x30000, 16}, {"680", 4, 0x30000, 16},
    {"675", 4, 0x30000, 16}, {"660", 3, 0x20000, 16}, {"650", 3, 0x20000, 16},
    {"644", 2, 0x30000, 16}, {"642", 2, 0x30000, 16}, {"640", 2, 0x48000, 30},
    {"630", 2, 0x30000, 16}, {"620", 1, 0x20000, 16}, {"619", 1, 0x30000, 16},
    {"618", 1, 0x30000, 16}, {"616", 1, 0x30000, 16}, {"615", 1, 0x30000, 16},
    {"612", 1, 0x30000, 16}, {"610", 1, 0x30000, 16}, {"605", 1, 0x30000, 16},
    {"540", 4, 1, 1},        {"530", 4, 1, 1},        {"512", 2, 1, 1},
    {"510", 2, 1, 1},        {"509", 2, 1, 1},        {"508", 1, 1, 1},
    {"506", 1, 1, 1},        {"505", 1, 1, 1},        {"504", 1, 1, 1},
    {"430", 4, 1, 1},        {"420", 4, 1, 1},        {"418", 2, 1, 1},
    {"405", 1, 1, 1},        {"330", 4, 1, 1},        {"320", 2, 1, 1},
    {"308", 1, 1, 1},        {"306", 1, 1, 1},        {"305", 1, 1, 1},
    {"304", 1, 1, 1},        {"225", 1, 1, 1},        {"220", 1, 1, 1},
    {"205", 1, 1, 1},        {"203", 1, 1, 1},        {"200", 1, 1, 1},
    {"130", 1, 1, 1},        {"120", 1, 1, 1},        {nullptr, 1, 1, 1},
};
// Each AdrenoGpu value below kUnknown indexes its own row and kUnknown indexes the final null-key
// row, so adding a model to the enum without a row here fails to compile.
static_assert(std::size(kAdrenoModels) ==
              static_cast<size_t>(AdrenoGpu::kUnknown) + 1);

int AdrenoValue(AdrenoGpu gpu) { return static_cast<int>(gpu); }

// Any value outside 0..kUnknown is mapped to the kUnknown row, so the lookup stays inside the
// table.
const AdrenoModel& Model(AdrenoGpu gpu) {
  const int v = AdrenoValue(gpu);
  if (v < 0 || v > AdrenoValue(AdrenoGpu::kUnknown)) {
    return kAdrenoModels[AdrenoValue(AdrenoGpu::kUnknown)];
  }
  return kAdrenoModels[v];
}

// Tried in this order; every four-character key comes before the
// three-character key it begins with.
constexpr std::pair<const char*, MaliGpu> kMaliKeys[] = {
    {"t604", MaliGpu::kT604}, {"t622", MaliGpu::kT622},
    {"t624", MaliGpu::kT624}, {"t628", MaliGpu::kT628},
    {"t658", MaliGpu::kT658}, {"t678", MaliGpu::kT678},
    {"t720", MaliGpu::kT720}, {"t760", MaliGpu::kT760},
    {"t820", MaliGpu::kT820}, {"t830", MaliGpu::kT830},
    {"t860", MaliGpu::kT860}, {"t880", MaliGpu::kT880},
    {"g310", MaliGpu::kG310}, {"g31", MaliGpu::kG31},
    {"g510", MaliGpu::kG510}, {"g51", MaliGpu::kG51},
    {"g52", MaliGpu::kG52},   {"g57", MaliGpu::kG57},
    {"g610", MaliGpu::kG610}, {"g615", MaliGpu::kG615},
    {"g620", MaliGpu::kG620}, {"g68", MaliGpu::kG68},
    {"g710", MaliGpu::kG710}, {"g715", MaliGpu::kG715},
    {"g720", MaliGpu::kG720}, {"g71", MaliGpu::kG71},
    {"g72", MaliGpu::kG72},   {"g76", MaliGpu::kG76},
    {"g77", MaliGpu::kG77},   {"g78", MaliGpu::kG78},
};

// One row of the Apple table: the key searched for in a lowercased description, the GPU family,
// and the compute-unit count, where -1 defers to the count held in AppleInfo.
struct AppleModel {
  const char* key;
  AppleInfo::Family family;
  int compute_units;  // -1: the A15, which may be given
};

using Family = AppleInfo::Family;

// Indexed by AppleGpu.
constexpr AppleModel kAppleModels[] = {
    {nullptr, Family::kApple1, 4},
    {"apple a7", Family::kApple1, 4},
    {"apple a8", Family::kApple2, 4},
    {"apple a8x", Family::kApple2, 8},
    {"apple a9", Family::kApple3, 6},
    {"apple a9x", Family::kApple3, 12},
    {"apple a10", Family::kApple3, 6},
    {"apple a10x", Family::kApple3, 12},
    {"apple a11", Family::kApple4, 3},
    {"apple a12", Family::kApple5, 4},
    {"apple a12x", Family::kApple5, 7},
    {"apple a12z", Family::kApple5, 8},
    {"apple a13", Family::kApple6, 4},
    {"apple a14", Family::kApple7, 4},
    {"apple a15", Family::kApple8, -1},
    {"apple a16", Family::kApple8, 5},
    {"apple a17 pro", Family::kApple9, 6},
    {"apple m1", Family::kApple7, 8},
    {"apple m1 pro", Family::kApple7, 16},
    {"apple m1 max", Family::kApple7, 32},
    {"apple m1 ultra", Family::kApple7, 64},
    {"apple m2", Family::kApple8, 10},
    {"apple m2 pro", Family::kApple8, 19},
    {"apple m2 max", Family::kApple8, 38},
    {"apple m2 ultra", Family::kApple8, 76},
    {"apple m3", Family::kApple9, 10},
    {"apple m3 pro", Family::kApple9, 18},
    {"apple m3 max", Family::kApple9, 40},
};
// Row 0 is the null-key entry the parser skips and the last row is kM3Max, so every AppleGpu value
// up to kM3Max has a row.
static_assert(std::size(kAppleModels) ==
              static_cast<size_t>(AppleGpu::kM3Max) + 1);

// Any value outside the table falls back to row 0, which reports family kApple1 and 4 compute
// units.
const AppleModel& Model(AppleGpu gpu) {
  const int v = static_cast<int>(gpu);
  if (v < 0 || v >= static_cast<int>(std::size(kAppleModels))) {
    return kAppleModels[0];
  }
  return kAppleModels[v];
}

// Tried in this order.
constexpr std::pair<const char*, PowerVRGpu> kPowerVRKeys[] = {
    {"rogue", PowerVRGpu::kRogue}, {"axe", PowerVRGpu::kAXE},
    {"axm", PowerVRGpu::kAXM},     {"axt", PowerVRGpu::kAXT},
    {"bxe", PowerVRGpu::kBXE},     {"bxm", PowerVRGpu::kBXM},
    {"bxs", PowerVRGpu::kBXS},     {"bxt", PowerVRGpu::kBXT},
    {"cxt", PowerVRGpu::kCXT},     {"dxt", PowerVRGpu::kDXT},
    {"powervr g", PowerVRGpu::kRogue},
};

// In ascending byte order of the keys; the first key found decides.
constexpr std::pair<const char*, GpuVendor> kVendorKeys[] = {
    {"adreno", GpuVendor::kQualcomm},
    {"advanced micro devices", GpuVendor::kAMD},
    {"amd", GpuVendor::kAMD},
    {"apple", GpuVendor::kApple},
    {"intel", GpuVendor::kIntel},
    {"mali", GpuVendor::kMali},
    {"nvidia", GpuVendor::kNvidia},
    {"power", GpuVendor::kPowerVR},
    {"powervr", GpuVendor::kPowerVR},
    {"qualcomm", GpuVendor::kQualcomm},
    {"radeon", GpuVendor::kAMD},
    {"xclipse", GpuVendor::kAMD},
};

// Exact whole-string match against one entry, so a prefix of an extension name, or a name with
// different case, does not count.
bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// Of the model numbers in the text, the one that occurs first names the
// model: "adreno 640 (512)" is a 640, whatever else the text mentions.
AdrenoInfo::AdrenoInfo(const std::string& device_version) {
  // npos, the largest size_t, is also what find returns for an absent key. An absent key therefore
  // never beats the best so far, and adreno_gpu keeps its prior value when no key occurs at all.
  size_t best_position = std::string::npos;
  for (int v = 0; v < AdrenoValue(AdrenoGpu::kUnknown); ++v) {
    const size_t position = device_version.find(kAdrenoModels[v].key);
    // Strict < keeps the lower row when two keys start at the same position.
    if (position < best_position) {
      best_position = position;
      adreno_gpu = static_cast<AdrenoGpu>(v);
    }
  }
}

// These ranges follow kAdrenoModels order: 48 and 49 are the 130 and 120 rows, 43..47 run from 225
// to 200, and 37..42 from 330 to 304.
bool AdrenoInfo::IsAdreno1xx() const {
  const int v = AdrenoValue(adreno_gpu);
  return v == 48 || v == 49;
}
bool AdrenoInfo::IsAdreno2xx() const {
  const int v = AdrenoValue(adreno_gpu);
  return v >= 43 && v <= 47;
}
bool AdrenoInfo::IsAdreno3xx() const {
  const int v = AdrenoValue(adreno_gpu);
  return v >= 37 && v <= 42;
}
// Rows 430, 420, 418 and 405.
bool AdrenoInfo::IsAdreno4xx() const {
  const int v = AdrenoValue(adreno_gpu);
  return v >= 33 && v <= 36;
}
// Rows 540 through 504.
bool AdrenoInfo::IsAdreno5xx() const {
  const int v = AdrenoValue(adreno_gpu);
  return v >= 24 && v <= 32;
}
// Rows 750 through 710, the start of the table.
bool AdrenoInfo::IsAdreno7xx() const {
  const int v = AdrenoValue(adreno_gpu);
  return v >= 0 && v <= 5;
}
// Rows 690 through 605 count as 6xx only while adreno_6xx_as_legacy is false; 7xx rows count
// regardless of that flag.
bool AdrenoInfo::IsAdreno6xxOrHigher() const {
  const int v = AdrenoValue(adreno_gpu);
  return IsAdreno7xx() || (!adreno_6xx_as_legacy && v >= 6 && v <= 23);
}

// All three getters go through Model, so an out-of-range value gives the unknown row's placeholder
// 1.
int AdrenoInfo::GetComputeUnitsCount() const {
  return Model(adreno_gpu).compute_units;
}
int AdrenoInfo::GetRegisterMemorySizePerComputeUnit() const {
  return Model(adreno_gpu).register_memory;
}
int AdrenoInfo::GetMaximumWavesCount() const {
  return Model(adreno_gpu).maximum_waves;
}

// Example: the 640 row has 0x48000 = 294912 bytes and 30 waves. A footprint of 128 with full waves
// of 128 threads needs 16384 per wave, so 294912 / 16384 = 18 fit and min(30, 18) gives 18. A
// footprint of 16 fits 144, so the cap of 30 is returned.
int AdrenoInfo::GetMaximumWavesCount(int register_footprint_per_thread,
                                     bool full_wave) const {
  const int maximum = GetMaximumWavesCount();
  // A footprint of zero or less applies no register limit, so the table's wave cap is returned
  // unchanged.
  if (register_footprint_per_thread <= 0) return maximum;
  // The product is formed in 64 bits so a large footprint times a wave of 128 cannot overflow int
  // before the division.
  const int64_t per_wave = static_cast<int64_t>(register_footprint_per_thread) *
                           GetWaveSize(full_wave);
  // For rows older than 6xx the register memory is 1, so this quotient is 0 for any positive
  // footprint and the result is 0.
  const int64_t fitting = GetRegisterMemorySizePerComputeUnit() / per_wave;
  return static_cast<int>(std::min<int64_t>(maximum, fitting));
}

int AdrenoInfo::GetWaveSize(bool full_wave) const {
  const int v = AdrenoValue(adreno_gpu);
  // Rows 0..23 (every 7xx and 6xx model) take 128/64 even when adreno_6xx_as_legacy is set, since
  // this test ignores that flag. The unknown row and every row older than 4xx fall through to the
  // last line.
  if (v >= 0 && v <= 23) return full_wave ? 128 : 64;
  if (IsAdreno5xx() || IsAdreno4xx()) return full_wave ? 64 : 32;
  return full_wave ? 32 : 16;
}

// A longer key found later replaces the choice, so "apple m1 pro" wins over
// "apple m1"; of two found keys of equal length the earlier stays.
AppleInfo::AppleInfo(const std::string& gpu_description) {
  // The loop starts at row 1, skipping the null-key row so no std::string is built from a null
  // pointer.
  size_t best_length = 0;
  for (int v = 1; v < static_cast<int>(std::size(kAppleModels)); ++v) {
    const std::string key = kAppleModels[v].key;
    // Example: "apple a12z" contains both "apple a12" (9 characters) and "apple a12z" (10). The
    // first is taken, then replaced by the second, whose key is longer.
    if (key.size() > best_length && absl::StrContains(gpu_description, key)) {
      best_length = key.size();
      apple_gpu = static_cast<AppleGpu>(v);
    }
  }
  // gpu_family is set after the loop so it matches the chosen apple_gpu, and the Family queries
  // read this field rather than the table; with no match apple_gpu keeps its prior value.
  gpu_family = GetGpuFamily();
}

AppleInfo::Family AppleInfo::GetGpuFamily() const {
  return Model(apple_gpu).family;
}
bool AppleInfo::IsFamilyApple1() const { return gpu_family == Family::kApple1; }
bool AppleInfo::IsFamilyApple9() const { return gpu_family == Family::kApple9; }
// Relies on Family's declared order: any family declared at or before `family` counts.
bool AppleInfo::IsFamilyOrLower(Family family) const {
  return gpu_family <= family;
}
// True only for families declared before kApple3.
bool AppleInfo::IsLocalMemoryPreferredOverGlobal() const {
  return gpu_family < Family::kApple3;
}
// These ranges follow kAppleModels rows: 8..27 runs from "apple a11" to "apple m3 max", M-series
// rows included.
bool AppleInfo::IsBionic() const {
  const int v = static_cast<int>(apple_gpu);
  return v >= 8 && v <= 27;
}
// 13..27 starts at "apple a14"; the next check starts one row later, at "apple a15".
bool AppleInfo::IsSIMDMatMulSupported() const {
  const int v = static_cast<int>(apple_gpu);
  return v >= 13 && v <= 27;
}
bool AppleInfo::IsSIMDMatMulFp32Perf2x() const {
  const int v = static_cast<int>(apple_gpu);
  return v >= 14 && v <= 27;
}
// Only the A15 row holds -1. For it, the compute_units member is used when it is not -1, and 5
// otherwise.
int AppleInfo::GetComputeUnitsCount() const {
  const int units = Model(apple_gpu).compute_units;
  if (units != -1) return units;
  return compute_units != -1 ? compute_units : 5;
}

// The first key in kMaliKeys order that occurs decides, and mali_gpu keeps its prior value when
// none does. Example: "mali-g310" also contains "g31", but "g310" is tried first; "mali-g71" fails
// "g710" and then matches "g71".
MaliInfo::MaliInfo(const std::string& gpu_description) {
  for (const auto& [key, gpu] : kMaliKeys) {
    if (absl::StrContains(gpu_description, key)) {
      mali_gpu = gpu;
      return;
    }
  }
}

namespace {
int MaliValue(MaliGpu gpu) { return static_cast<int>(gpu); }
}  // namespace

// The family checks compare enum values by range (1..6, 9..12, 1..12, 13..18, 19..30), so they
// hold only while MaliGpu keeps its declared order; the two-model checks compare names directly.
bool MaliInfo::IsMaliT6xx() const {
  return MaliValue(mali_gpu) >= 1 && MaliValue(mali_gpu) <= 6;
}
bool MaliInfo::IsMaliT7xx() const {
  return mali_gpu == MaliGpu::kT720 || mali_gpu == MaliGpu::kT760;
}
bool MaliInfo::IsMaliT8xx() const {
  return MaliValue(mali_gpu) >= 9 && MaliValue(mali_gpu) <= 12;
}
bool MaliInfo::IsMidgard() const {
  return MaliValue(mali_gpu) >= 1 && MaliValue(mali_gpu) <= 12;
}
bool MaliInfo::IsBifrostGen1() const {
  return MaliValue(mali_gpu) >= 13 && MaliValue(mali_gpu) <= 15;
}
bool MaliInfo::IsBifrostGen2() const {
  return mali_gpu == MaliGpu::kG52 || mali_gpu == MaliGpu::kG72;
}
bool MaliInfo::IsBifrostGen3() const { return mali_gpu == MaliGpu::kG76; }
bool MaliInfo::IsBifrost() const {
  return MaliValue(mali_gpu) >= 13 && MaliValue(mali_gpu) <= 18;
}
bool MaliInfo::IsValhallGen1() const {
  return mali_gpu == MaliGpu::kG57 || mali_gpu == MaliGpu::kG77;
}
bool MaliInfo::IsValhallGen2() const {
  return mali_gpu == MaliGpu::kG68 || mali_gpu == MaliGpu::kG78;
}
bool MaliInfo::IsValhallGen4() const {
  return mali_gpu == MaliGpu::kG615 || mali_gpu == MaliGpu::kG715;
}
bool MaliInfo::IsValhall() const {
  return MaliValue(mali_gpu) >= 19 && MaliValue(mali_gpu) <= 30;
}

// The Midgard and Bifrost ranges are tested first. The switch then lists the remaining models by
// name, and everything else, unknown included, gets 4.
int MaliInfo::GetApproximateComputeUnitsCount() const {
  if (IsMidgard()) return 8;
  if (IsBifrost()) return 16;
  switch (mali_gpu) {
    case MaliGpu::kG57:
    case MaliGpu::kG68:
    case MaliGpu::kG310:
    case MaliGpu::kG510:
    case MaliGpu::kG610:
    case MaliGpu::kG615:
    case MaliGpu::kG620:
      return 6;
    case MaliGpu::kG710:
    case MaliGpu::kG715:
    case MaliGpu::kG720:
      return 10;
    case MaliGpu::kG77:
    case MaliGpu::kG78:
      return 16;
    default:
      return 4;
  }
}

// The first key in kPowerVRKeys order wins. Example: "powervr rogue ge8320" matches "rogue", and a
// text whose only hit is "powervr g" also maps to kRogue.
PowerVRInfo::PowerVRInfo(const std::string& gpu_description) {
  for (const auto& [key, gpu] : kPowerVRKeys) {
    if (absl::StrContains(gpu_description, key)) {
      powervr_gpu = gpu;
      return;
    }
  }
}

// A range over enum values 5..8, so it depends on PowerVRGpu's declared order.
bool PowerVRInfo::IsImgBxx() const {
  const int v = static_cast<int>(powervr_gpu);
  return v >= 5 && v <= 8;
}

// Both the storage and the arithmetic extension must be listed; either one alone gives false.
bool OpenGlInfo::SupportsExplicitFp16() const {
  return Contains(extensions, "GL_EXT_shader_16bit_storage") &&
         Contains(extensions, "GL_EXT_shader_explicit_arithmetic_types_float16");
}

// Example: 3.1 gives false, while 3.2 and 4.0 give true.
bool OpenGlInfo::IsApiOpenGl32OrHigher() const {
  return major_version > 3 || (major_version == 3 && minor_version >= 2);
}

// From 3.2 the core API suffices; below it, either of the two extensions is required.
bool OpenGlInfo::SupportsTextureBuffer() const {
  return IsApiOpenGl32OrHigher() ||
         Contains(extensions, "GL_EXT_texture_buffer") ||
         Contains(extensions, "GL_OES_texture_buffer");
}

// Same pairing as OpenGL: both extensions must be present.
bool VulkanInfo::SupportsExplicitFp16() const {
  return Contains(extensions, "VK_KHR_16bit_storage") &&
         Contains(extensions, "VK_KHR_shader_float16_int8");
}

namespace {
struct MslVersion {
  int major;
  int minor;
};
// Indexed by MetalLanguageVersion; unknown reads as 1.0.
constexpr MslVersion kMslVersions[] = {{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1},
                                       {2, 2}, {2, 3}, {2, 4}, {3, 0}, {1, 0}};
}  // namespace

// Only these three language versions count; any older or unknown version gives false.
bool MetalInfo::IsSIMDMatMulSupported() const {
  return language_version == MetalLanguageVersion::kMetal2_3 ||
         language_version == MetalLanguageVersion::kMetal2_4 ||
         language_version == MetalLanguageVersion::kMetal3_0;
}

// Values outside the table read as entry 9, the unknown entry, which counts as 1.0. Example: with
// 2.3, asking for (2, 1) gives true because the majors are equal and 3 >= 1, while asking for (3,
// 0) gives false because 2 < 3.
bool MetalInfo::IsMslVersionEqualOrHigher(int major, int minor) const {
  const int v = static_cast<int>(language_version);
  const MslVersion version =
      v >= 0 && v < static_cast<int>(std::size(kMslVersions)) ? kMslVersions[v]
                                                              : kMslVersions[9];
  return version.major > major ||
         (version.major == major && version.minor >= minor);
}

// Channels 1 to 4 select the R, RG, RGB or RGBA set; any other count, 0 included, gives false.
bool OpenClInfo::SupportedImage2dTypes::SupportsImage2D(DataType data_type,
                                                        int channels) const {
  switch (channels) {
    case 1:
      return r_layout.count(data_type) != 0;
    case 2:
      return rg_layout.count(data_type) != 0;
    case 3:
      return rgb_layout.count(data_type) != 0;
    case 4:
      return rgba_layout.count(data_type) != 0;
    default:
      return false;
  }
}

// A case-sensitive substring test, so any platform version string containing "clvk" counts.
bool OpenClInfo::IsCLVK() const {
  return absl::StrContains(platform_version, "clvk");
}

bool GpuInfo::IsDotPreferred() const {
  return IsApple() || (IsPowerVR() && powervr_info.IsImgBxx());
}

// True only when exactly one size is listed and it is 32, so a device listing {16, 32} gives
// false. Apple descriptions get {32} from GetGpuInfoFromDeviceDescription.
bool GpuInfo::IsWaveSizeEqualTo32() const {
  return supported_subgroup_sizes.size() == 1 &&
         supported_subgroup_sizes[0] == 32;
}

bool GpuInfo::SupportsSubGroupWithSize(int sub_group_size) const {
  return std::find(supported_subgroup_sizes.begin(),
                   supported_subgroup_sizes.end(),
                   sub_group_size) != supported_subgroup_sizes.end();
}

// Only OpenCL and WebGPU report FP16 support; every other interface is taken to have it.
bool GpuInfo::SupportsFP16() const {
  if (IsApiOpenCl()) return opencl_info.supports_fp16;
  if (IsApiWebGpu()) return webgpu_info.supports_fp16;
  return true;
}

// Only OpenCL can report that images are missing.
bool GpuInfo::SupportsImages() const {
  return IsApiOpenCl() ? opencl_info.supports_images : true;
}

// OpenCL needs image support and cl_version of at least 2, and OpenGL defers to
// SupportsTextureBuffer. WebGPU gives false and every remaining interface true.
bool GpuInfo::SupportsImageBuffer() const {
  if (IsApiOpenCl()) {
    return opencl_info.supports_images && opencl_info.cl_version >= 2;
  }
  if (IsApiOpenGl()) return opengl_info.SupportsTextureBuffer();
  return !IsApiWebGpu();
}

bool GpuInfo::SupportsPointersInKernels() const {
  return IsApiOpenCl() || IsApiMetal();
}
bool GpuInfo::SupportsZeroClampForImageBuffer() const {
  return IsApiOpenCl() || IsApiMetal();
}
bool GpuInfo::SupportsZeroClampForImages() const {
  return IsApiOpenCl() || IsApiMetal();
}

// Looks only in the active interface's list; Metal, WebGPU and unknown interfaces give false.
bool GpuInfo::SupportsExtension(const std::string& extension) const {
  if (IsApiOpenCl()) return Contains(opencl_info.extensions, extension);
  if (IsApiVulkan()) return Contains(vulkan_info.extensions, extension);
  if (IsApiOpenGl()) return Contains(opengl_info.extensions, extension);
  return false;
}

// Only the OpenCL record keeps an image format table, so every other interface gives false.
bool GpuInfo::SupportsFloatImage2D(DataType data_type, int channels) const {
  return IsApiOpenCl() &&
         opencl_info.supported_image2d_types.SupportsImage2D(data_type,
                                                              channels);
}

bool GpuInfo::IsGlslSupportsExplicitFp16() const {
  if (IsApiVulkan()) return vulkan_info.SupportsExplicitFp16();
  if (IsApiOpenGl()) return opengl_info.SupportsExplicitFp16();
  return false;
}

bool GpuInfo::IsCL20OrHigher() const {
  return IsApiOpenCl() && opencl_info.cl_version >= 3;
}

// The OpenCL count is preferred whenever that interface is active, even on Apple or Adreno;
// otherwise the vendor records are used. An AMD record whose product is 0 falls back to 16.
int GpuInfo::GetComputeUnitsCount() const {
  if (IsApiOpenCl()) return opencl_info.compute_units_count;
  if (IsApple()) return apple_info.GetComputeUnitsCount();
  if (IsAdreno()) return adreno_info.GetComputeUnitsCount();
  if (IsMali()) return mali_info.GetApproximateComputeUnitsCount();
  if (IsAMD()) {
    const int units =
        amd_info.shader_engines * amd_info.compute_units_per_shader_array;
    return units != 0 ? units : 16;
  }
  return 4;
}

namespace {

// The per-axis limit of the interface's record, before the total cap.
int MaxWorkGroupSize(const GpuInfo& info, int axis) {
  // Vulkan and OpenGL keep their three limits in arrays indexed by axis, so `axis` must be 0, 1 or
  // 2. The default gives 256 for x and y and 64 for z.
  switch (info.gpu_api) {
    case GpuApi::kOpenCl:
      return axis == 0   ? info.opencl_info.max_work_group_size_x
             : axis == 1 ? info.opencl_info.max_work_group_size_y
                         : info.opencl_info.max_work_group_size_z;
    case GpuApi::kMetal:
      return axis == 0   ? info.metal_info.max_work_group_size_x
             : axis == 1 ? info.metal_info.max_work_group_size_y
                         : info.metal_info.max_work_group_size_z;
    case GpuApi::kVulkan:
      return info.vulkan_info.max_compute_work_group_size[axis];
    case GpuApi::kOpenGl:
      return info.opengl_info.max_compute_work_group_size[axis];
    case GpuApi::kWebGpu:
      return axis == 0   ? info.webgpu_info.max_compute_workgroup_size_x
             : axis == 1 ? info.webgpu_info.max_compute_workgroup_size_y
                         : info.webgpu_info.max_compute_workgroup_size_z;
    default:
      return axis == 2 ? 64 : 256;
  }
}

}  // namespace

// Example: an OpenCL device allowing 1024 along x but 256 in total gives 256 here.
int GpuInfo::GetMaxWorkGroupSizeForX() const {
  return std::min(MaxWorkGroupSize(*this, 0), GetMaxWorkGroupTotalSize());
}
int GpuInfo::GetMaxWorkGroupSizeForY() const {
  return std::min(MaxWorkGroupSize(*this, 1), GetMaxWorkGroupTotalSize());
}
int GpuInfo::GetMaxWorkGroupSizeForZ() const {
  return std::min(MaxWorkGroupSize(*this, 2), GetMaxWorkGroupTotalSize());
}

// The Metal record has no total, so the largest per-axis limit is used as the total.
int GpuInfo::GetMaxWorkGroupTotalSize() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.max_work_group_total_size;
    case GpuApi::kMetal:
      return std::max({metal_info.max_work_group_size_x,
                       metal_info.max_work_group_size_y,
                       metal_info.max_work_group_size_z});
    case GpuApi::kVulkan:
      return vulkan_info.max_compute_work_group_invocations;
    case GpuApi::kOpenGl:
      return opengl_info.max_compute_work_group_invocations;
    case GpuApi::kWebGpu:
      return webgpu_info.max_compute_invocations_per_workgroup;
    default:
      return 256;
  }
}

// An axis outside 0..2 gives 0 before any array is read. Only Vulkan and OpenGL report counts, and
// OpenGL's signed value is clamped at 0 before the unsigned conversion.
uint32_t GpuInfo::GetMaxWorkGroupCount(int axis) const {
  if (axis < 0 || axis > 2) return 0;
  switch (gpu_api) {
    case GpuApi::kVulkan:
      return vulkan_info.max_compute_work_group_count[axis];
    case GpuApi::kOpenGl:
      return static_cast<uint32_t>(
          std::max(opengl_info.max_compute_work_group_count[axis], 0));
    default:
      return 0;
  }
}

// Vulkan and OpenGL each have one 2D limit, used for both width and height here and in the next
// method; the default is 2048.
uint64_t GpuInfo::GetMaxImage2DWidth() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.image2d_max_width;
    case GpuApi::kMetal:
      return metal_info.image2d_max_width;
    case GpuApi::kVulkan:
      return vulkan_info.max_image_dimension_2d;
    case GpuApi::kOpenGl:
      return static_cast<int64_t>(opengl_info.max_texture_size);
    case GpuApi::kWebGpu:
      return webgpu_info.max_texture_dimension_2d;
    default:
      return 2048;
  }
}

uint64_t GpuInfo::GetMaxImage2DHeight() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.image2d_max_height;
    case GpuApi::kMetal:
      return metal_info.image2d_max_height;
    case GpuApi::kVulkan:
      return vulkan_info.max_image_dimension_2d;
    case GpuApi::kOpenGl:
      return static_cast<int64_t>(opengl_info.max_texture_size);
    case GpuApi::kWebGpu:
      return webgpu_info.max_texture_dimension_2d;
    default:
      return 2048;
  }
}

uint64_t GpuInfo::GetMaxImage2DArrayLayers() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.image_array_max_layers;
    case GpuApi::kMetal:
      return metal_info.image_array_max_layers;
    case GpuApi::kVulkan:
      return vulkan_info.max_image_array_layers;
    case GpuApi::kOpenGl:
      return static_cast<int64_t>(opengl_info.max_array_texture_layers);
    case GpuApi::kWebGpu:
      return webgpu_info.max_texture_array_layers;
    default:
      return 256;
  }
}

// OpenGL has no case in the three 3D queries, so it takes the default of 256 like an unknown
// interface; Vulkan's single 3D limit serves width, height and depth.
uint64_t GpuInfo::GetMaxImage3DWidth() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.image3d_max_width;
    case GpuApi::kMetal:
      return metal_info.image3d_max_width;
    case GpuApi::kVulkan:
      return vulkan_info.max_image_dimension_3d;
    case GpuApi::kWebGpu:
      return webgpu_info.max_texture_dimension_3d;
    default:
      return 256;
  }
}

uint64_t GpuInfo::GetMaxImage3DHeight() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.image3d_max_height;
    case GpuApi::kMetal:
      return metal_info.image3d_max_height;
    case GpuApi::kVulkan:
      return vulkan_info.max_image_dimension_3d;
    case GpuApi::kWebGpu:
      return webgpu_info.max_texture_dimension_3d;
    default:
      return 256;
  }
}

uint64_t GpuInfo::GetMaxImage3DDepth() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.image3d_max_depth;
    case GpuApi::kMetal:
      return metal_info.image3d_max_depth;
    case GpuApi::kVulkan:
      return vulkan_info.max_image_dimension_3d;
    case GpuApi::kWebGpu:
      return webgpu_info.max_texture_dimension_3d;
    default:
      return 256;
  }
}

// WebGPU takes the smaller of its binding limit and its buffer size limit, so the result satisfies
// both.
uint64_t GpuInfo::GetMaxBufferSize() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.buffer_max_size;
    case GpuApi::kMetal:
      return metal_info.buffer_max_size;
    case GpuApi::kVulkan:
      return vulkan_info.max_storage_buffer_range;
    case GpuApi::kOpenGl:
      return static_cast<int64_t>(opengl_info.max_ssbo_size);
    case GpuApi::kWebGpu:
      return std::min(webgpu_info.max_storage_buffer_binding_size,
                      webgpu_info.max_buffer_size);
    default:
      return 134217728;
  }
}

// Unlike GetMaxBufferSize, WebGPU here uses only max_buffer_size, while Metal and Vulkan report
// the same values as their buffer limit.
uint64_t GpuInfo::GetMaxMemoryAllocationSize() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return opencl_info.max_allocation_size;
    case GpuApi::kMetal:
      return metal_info.buffer_max_size;
    case GpuApi::kVulkan:
      return vulkan_info.max_storage_buffer_range;
    case GpuApi::kOpenGl:
      return static_cast<int64_t>(opengl_info.max_ssbo_size);
    case GpuApi::kWebGpu:
      return webgpu_info.max_buffer_size;
    default:
      return 134217728;
  }
}

// Only OpenCL and Vulkan report this limit; all others get 65536.
uint64_t GpuInfo::GetMaxImageBufferWidth() const {
  if (IsApiOpenCl()) return opencl_info.image_buffer_max_size;
  if (IsApiVulkan()) return vulkan_info.max_texel_buffer_elements;
  return 65536;
}

// OpenCL and Metal use fixed counts and Vulkan and OpenGL read their records; anything else gets
// 1.
int GpuInfo::GetMaxImageArguments() const {
  switch (gpu_api) {
    case GpuApi::kOpenCl:
      return 128;
    case GpuApi::kMetal:
      return 32;
    case GpuApi::kVulkan:
      return vulkan_info.max_per_stage_descriptor_sampled_images;
    case GpuApi::kOpenGl:
      return opengl_info.max_image_units;
    default:
      return 1;
  }
}

void GetGpuInfoFromDeviceDescription(const std::string& gpu_description,
                                     GpuApi gpu_api, GpuInfo* gpu_info) {
  gpu_info->gpu_api = gpu_api;
  // A description names a GPU: the back ends mark their CPU device after
  // classifying it, and a faked vendor takes that vendor's branches.
  gpu_info->cpu_device = false;
  // Matching runs on the lowercased text, and every key in the tables is lowercase, so the
  // description's case does not matter.
  const std::string lowered = absl::AsciiStrToLower(gpu_description);
  // Reset first so a reused GpuInfo does not keep an earlier vendor when no key matches.
  gpu_info->vendor = GpuVendor::kUnknown;
  // Example: a description mentioning both "intel" and "nvidia" is classified as Intel, because
  // "intel" comes first in the table.
  for (const auto& [key, vendor] : kVendorKeys) {
    if (absl::StrContains(lowered, key)) {
      gpu_info->vendor = vendor;
      break;
    }
  }
  // Only the matched vendor's record is rebuilt, and the other per-vendor records keep whatever
  // they held. Apple also gets a single subgroup size of 32, which makes IsWaveSizeEqualTo32 true.
  switch (gpu_info->vendor) {
    case GpuVendor::kApple:
      gpu_info->apple_info = AppleInfo(lowered);
      gpu_info->supported_subgroup_sizes = {32};
      break;
    case GpuVendor::kQualcomm:
      gpu_info->adreno_info = AdrenoInfo(lowered);
      break;
    case GpuVendor::kMali:
      gpu_info->mali_info = MaliInfo(lowered);
      break;
    case GpuVendor::kPowerVR:
      gpu_info->powervr_info = PowerVRInfo(lowered);
      break;
    default:
      break;
  }
}

}  // namespace sorvane
