#ifndef SEGMENTATION_SEGMENTER_UTILS_H_
#define SEGMENTATION_SEGMENTER_UTILS_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "compat/tflite/schema/schema_generated.h"
#include "segmentation/tflite_flatbuffer_utils.h"

namespace research::nubrix::api {

// Numbered as the tensors-to-segmentation activation, which takes the value
// unchanged.
enum ActivationFn : int32_t {
  kActivationNone = 0,
  kActivationSigmoid = 1,
  kActivationSoftmax = 2,
};

// What a segmentation graph needs to know of its model.
struct SegmentationSpecV0 {
  using Shape = NhwcShape;
  Shape input_shape;
  Shape output_shape;
  int32_t output_layer_index = 0;
  // Whether the previous mask is fed back as the input's fourth channel.
  bool set_previous_mask_as_alpha = false;
  ActivationFn activation = kActivationNone;
};

// Reads the layout of a segmentation model with "SEMD" segmenter metadata.
absl::StatusOr<SegmentationSpecV0> ReadSegmentationSpec(
    absl::Span<const char> model_data);
absl::StatusOr<SegmentationSpecV0> ReadSegmentationSpec(
    const tflite::Model& model);

}  // namespace research::nubrix::api

#endif  // SEGMENTATION_SEGMENTER_UTILS_H_
