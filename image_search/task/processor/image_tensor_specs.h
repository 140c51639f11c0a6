#ifndef IMAGE_SEARCH_TASK_PROCESSOR_IMAGE_TENSOR_SPECS_H_
#define IMAGE_SEARCH_TASK_PROCESSOR_IMAGE_TENSOR_SPECS_H_

#include <optional>

#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/interpreter.h"
#include "image_search/task/metadata/metadata_extractor.h"
#include "compat/tflite/schema/metadata_schema_generated.h"

namespace tflite::task::vision {

// Per-channel (or shared) normalisation of input bytes: (x - mean) / std.
struct NormalizationOptions {
  float mean_values[3];
  float std_values[3];
  // 1: the first value serves all channels; 3: one per channel.
  int num_values;
};

// What the model expects of its single image input.
struct ImageTensorSpecs {
  int image_width;
  int image_height;
  tflite::ColorSpaceType color_space;
  TfLiteType tensor_type;
  std::optional<NormalizationOptions> normalization_options;
};

// Checks the model's single 1 x H x W x 3 image input (uint8 or float32)
// against its metadata, when there is any, and describes it.
absl::StatusOr<ImageTensorSpecs> BuildInputImageTensorSpecs(
    const tflite::Interpreter& interpreter,
    const tflite::metadata::ModelMetadataExtractor& metadata_extractor);

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_PROCESSOR_IMAGE_TENSOR_SPECS_H_
