#ifndef EFFECTS_PIPELINE_EFFECTS_EFFECTS_CONFIG_UTIL_H_
#define EFFECTS_PIPELINE_EFFECTS_EFFECTS_CONFIG_UTIL_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "absl/status/statusor.h"
#include "effects_pipeline/effects/effects_config.h"

namespace quelvin {

// How a blur level is rendered.
struct BlurSettings {
  int8_t samples;
  int32_t resolution;
};

// InvalidArgument for a level outside kLowest..kMaximum: the value comes
// from the host.
absl::StatusOr<BlurSettings> BlurLevelToConfig(BlurLevel level);

// A flag of the host's structure as 1 or 0. The host's bytes are not trusted
// to be 0 or 1, and loading another value as a bool is undefined.
int FlagValue(const bool& flag);

// Printed names; "unknown" for values without one.
std::string AbslUnparseFlag(BlurLevel level);
std::string AbslUnparseFlag(SegmentationModelType type);

// One line, for the log. Independent of the stream's formatting flags.
std::ostream& operator<<(std::ostream& os, const EffectsConfig& config);

}  // namespace quelvin

namespace quelvin_effect_utils {

// The GPU inference API number of the graph (0 any, 1 OpenGL, 2 OpenCL).
// Vulkan maps to 0: the Vulkan road does not use it. A value outside the
// enumeration is logged and treated as OpenGL.
int GpuApiToApi(quelvin::GpuApi api);

}  // namespace quelvin_effect_utils

#endif  // EFFECTS_PIPELINE_EFFECTS_EFFECTS_CONFIG_UTIL_H_
