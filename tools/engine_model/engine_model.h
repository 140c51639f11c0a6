#ifndef TOOLS_ENGINE_MODEL_ENGINE_MODEL_H_
#define TOOLS_ENGINE_MODEL_ENGINE_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "sorvane/common/precision.h"

namespace orvanta::engine_model {

// Whether a Vulkan device name is the software rasterizer's, the only device
// stored models are made on: its kernels are vendor-neutral and its bytes
// the same from build to build.
bool IsLavapipe(absl::string_view device_name);

// Imports the TensorFlow Lite `model` with the GPU resolver and builds it on
// lavapipe (any other device is refused, FailedPrecondition) into a stored
// inference context: buffer storage, fast tuning only, no fused patterns, so
// that its work groups do not depend on timing.
absl::StatusOr<std::vector<uint8_t>> BuildEngineModel(
    absl::string_view model, sorvane::CalculationsPrecision precision);

// What `check` prints of a stored inference context.
struct EngineModelSummary {
  uint32_t nodes = 0;
  uint32_t programs = 0;
  uint64_t bytes = 0;
  uint32_t format_version = 0;
  std::string gpu_description;
  sorvane::CalculationsPrecision precision =
      sorvane::CalculationsPrecision::F32;
};

// Checks `bytes` as the effects pipeline does before it restores them on
// lavapipe (FailedPrecondition where lavapipe is missing), without making
// the model, and summarises them.
absl::StatusOr<EngineModelSummary> CheckEngineModel(
    absl::Span<const uint8_t> bytes);

// One "key: value" line per field.
std::string FormatSummary(const EngineModelSummary& summary);

}  // namespace orvanta::engine_model

#endif  // TOOLS_ENGINE_MODEL_ENGINE_MODEL_H_
