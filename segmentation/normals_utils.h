#ifndef SEGMENTATION_NORMALS_UTILS_H_
#define SEGMENTATION_NORMALS_UTILS_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "compat/tflite/schema/schema_generated.h"

namespace research::nubrix::api {

// The input and output geometry of a normals model.
struct NormalsSpecV0 {
  int32_t input_width = 0;
  int32_t input_height = 0;
  int32_t input_channels = 0;  // Always 3.
  int32_t output_width = 0;
  int32_t output_height = 0;
  int32_t output_channels = 0;  // 1 or 3.
};

// Reads the layout of a plain (not enciphered) normals model: one [1, h, w, 3]
// input and one [1, h', w', 1 or 3] output.
absl::StatusOr<NormalsSpecV0> ReadNormalsSpec(
    absl::Span<const char> model_data);
absl::StatusOr<NormalsSpecV0> ReadNormalsSpec(const tflite::Model& model);

}  // namespace research::nubrix::api

#endif  // SEGMENTATION_NORMALS_UTILS_H_
