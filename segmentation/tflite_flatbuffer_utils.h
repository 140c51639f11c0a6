#ifndef SEGMENTATION_TFLITE_FLATBUFFER_UTILS_H_
#define SEGMENTATION_TFLITE_FLATBUFFER_UTILS_H_

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "compat/tflite/schema/schema_generated.h"

namespace research::nubrix::api {

// Verifies `model_data` as a TensorFlow Lite model ("TFL3") and returns its
// root, which points into `model_data` and is valid while those bytes are.
absl::StatusOr<const tflite::Model*> VerifyAndGetModel(
    absl::Span<const char> model_data);

}  // namespace research::nubrix::api

#endif  // SEGMENTATION_TFLITE_FLATBUFFER_UTILS_H_
