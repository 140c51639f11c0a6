/*
 * Turns the host's configuration values into names, text and blur settings without assuming they
 * lie in range. Every enumeration lookup goes through NameOf, which gives "unknown" for any index
 * outside its table, and each fixed-size char array goes through AsText, which stops at the first
 * NUL or after 512 bytes. operator<< combines these with FlagValue to build one log line in its
 * own stream. BlurLevelToConfig and GpuApiToApi map enumerations to pipeline settings, answering a
 * bad value with an error status or a logged fallback.
 */
#include "effects_pipeline/effects/effects_config_util.h"

#include <cstring>
#include <iterator>
#include <sstream>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "compat/log/log.h"

namespace quelvin {
namespace {

// Indexed by BlurLevel value, so the order must follow the enumeration: kLowest gives {8, 600} and
// kMaximum {8, 100}.
constexpr BlurSettings kBlurSettings[] = {
    {8, 600}, {8, 400}, {8, 300}, {8, 200}, {8, 100}};
constexpr const char* kBlurNames[] = {"Lowest", "Light", "Medium", "Heavy",
                                      "Maximum"};
// Value 3 has no enumerator but keeps its slot, so that index 4 still names kEffnet384.
constexpr const char* kSegmentationNames[] = {"Auto", "HD", "Full", "unknown",
                                              "Effnet384"};
// Order follows GpuApi values, where kAny is 2 and kVulkan 3.
constexpr const char* kGpuApiNames[] = {"OpenCL", "OpenGL", "Any", "Vulkan"};
constexpr const char* kDelegateNames[] = {"Gpu", "Stable"};

// N comes from the array type, so the bound follows the table: NameOf(kGpuApiNames, 9) gives
// "unknown", NameOf(kDelegateNames, 1) gives "Stable".
template <size_t N>
const char* NameOf(const char* const (&names)[N], int32_t value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value]
                                                      : "unknown";
}

// The host's arrays are not trusted to hold a NUL.
absl::string_view AsText(const char (&text)[512]) {
  // With no NUL, strnlen stops at 512, so the view covers the whole array and nothing past it.
  return absl::string_view(text, strnlen(text, sizeof(text)));
}

}  // namespace

// Copies the raw byte instead of reading the bool, so a stored 7 yields 1 without loading it as a
// bool.
int FlagValue(const bool& flag) {
  unsigned char byte;
  std::memcpy(&byte, &flag, 1);
  return byte != 0 ? 1 : 0;
}

absl::StatusOr<BlurSettings> BlurLevelToConfig(BlurLevel level) {
  const int32_t value = static_cast<int32_t>(level);
  // std::size gives 5, so 5 and every negative fail before indexing, with the raw value in the
  // message, e.g. "Unexpected value for blur_level: 5".
  if (value < 0 || value >= static_cast<int32_t>(std::size(kBlurSettings))) {
    return absl::InvalidArgumentError(
        absl::StrCat("Unexpected value for blur_level: ", value));
  }
  return kBlurSettings[value];
}

std::string AbslUnparseFlag(BlurLevel level) {
  return NameOf(kBlurNames, static_cast<int32_t>(level));
}

std::string AbslUnparseFlag(SegmentationModelType type) {
  return NameOf(kSegmentationNames, static_cast<int32_t>(type));
}

std::ostream& operator<<(std::ostream& os, const EffectsConfig& config) {
  // Compared as plain integers, so stored values such as 5 or -1 match neither kGpu nor kStable
  // and add no optional part.
  const int32_t seg_delegate =
      static_cast<int32_t>(config.segmentation_delegate);
  const int32_t relight_delegate =
      static_cast<int32_t>(config.relighting_delegate);
  // A private stream with default flags keeps the caller's formatting out of the text; only the
  // finished string goes to `os`.
  std::ostringstream s;
  s << "Segmentation Delegate: " << NameOf(kDelegateNames, seg_delegate)
    << ", Relighting Delegate: " << NameOf(kDelegateNames, relight_delegate);
  if (seg_delegate == kGpu) {
    s << ", Segmentation GPU API: "
      << NameOf(kGpuApiNames,
                static_cast<int32_t>(config.segmentation_gpu_api));
  }
  if (relight_delegate == kGpu) {
    s << ", Relighting GPU API: "
      << NameOf(kGpuApiNames, static_cast<int32_t>(config.relighting_gpu_api));
  }
  if (seg_delegate == kStable || relight_delegate == kStable) {
    s << ", Stable delegate settings file: "
      << AsText(config.stable_delegate_settings_file);
  }
  s << ", Blur Level: " << AbslUnparseFlag(config.blur_level)
    << ", Max Frames In Flight: " << config.max_frames_in_flight
    << ", Profiling: " << FlagValue(config.enable_profiling)
    << ", Auto Light Pos: " << FlagValue(config.auto_light_pos)
    << ", Blur Enabled: " << FlagValue(config.blur_enabled)
    << ", Replace Enabled: " << FlagValue(config.replace_enabled)
    << ", Relight Enabled: " << FlagValue(config.relight_enabled)
    << ", Relight interleave: " << FlagValue(config.relight_interleave)
    << ", Relight use last mask: " << FlagValue(config.relight_use_last_mask)
    << ", Segmentation model: "
    << AbslUnparseFlag(config.segmentation_model_type)
    << ", BG image: " << AsText(config.background_image_asset)
    << ", Light intensity: " << config.light_intensity;
  return os << s.str();
}

}  // namespace quelvin

namespace quelvin_effect_utils {

int GpuApiToApi(quelvin::GpuApi api) {
  // Switching on the integer lets values outside the enumeration reach the default branch, which
  // logs the raw number and returns 1, the OpenGL code.
  switch (static_cast<int32_t>(api)) {
    case quelvin::kOpenCL:
      return 2;
    case quelvin::kOpenGL:
      return 1;
    case quelvin::kAny:
    case quelvin::kVulkan:
      return 0;
    default:
      LOG(ERROR) << "Unexpected value for gpu_api: "
                 << static_cast<int32_t>(api);
      return 1;
  }
}

}  // namespace quelvin_effect_utils
