#ifndef CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_H_
#define CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_H_

#include "absl/status/status.h"
#include "calculators/tensor/image_to_tensor_utils.h"
#include "framework/formats/image.h"
#include "framework/formats/tensor.h"

namespace orvanta {

// Resamples a rotated region of an image into a {batch, height, width,
// channels} tensor, mapping pixel values linearly onto [range_min,
// range_max]. One converter serves one node.
class ImageToTensorConverter {
 public:
  virtual ~ImageToTensorConverter() = default;

  // `tensor_buffer_offset` is the byte offset in the tensor at which this
  // image's data starts. On failure the tensor's content is unspecified.
  virtual absl::Status Convert(const Image &input, const RotatedRect &roi,
                               float range_min, float range_max,
                               int tensor_buffer_offset,
                               Tensor &output_tensor) = 0;
};

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_IMAGE_TO_TENSOR_CONVERTER_H_
