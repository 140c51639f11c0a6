#ifndef CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_H_
#define CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_H_

#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "framework/formats/image.h"
#include "framework/formats/tensor.h"

namespace orvanta {

// Turns the first tensor, {1, h, w, c} or {h, w, c} float32, into a mask
// image of the output size. One converter serves one node.
class TensorsToSegmentationConverter {
 public:
  virtual ~TensorsToSegmentationConverter() = default;

  virtual absl::StatusOr<std::unique_ptr<Image>> Convert(
      const std::vector<Tensor> &input_tensors, int output_width,
      int output_height) = 0;
};

}  // namespace orvanta

#endif  // CALCULATORS_TENSOR_TENSORS_TO_SEGMENTATION_CONVERTER_H_
