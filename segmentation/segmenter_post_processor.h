#ifndef SEGMENTATION_SEGMENTER_POST_PROCESSOR_H_
#define SEGMENTATION_SEGMENTER_POST_PROCESSOR_H_

#include <memory>
#include <utility>

#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"

namespace kavemi::nubrix {

// Turns a segmentation model's output tensor into a mask: activation, an
// optional mix with another mask where the new one is uncertain, and a
// resize. `mix` and `output_size` (width, height) may be null.
class SegmenterPostProcessor {
 public:
  virtual ~SegmenterPostProcessor() = default;

  virtual absl::StatusOr<std::unique_ptr<orvanta::GpuBuffer>> Process(
      const TfLiteTensor& tensor, const orvanta::GpuBuffer* mix,
      const std::pair<int, int>* output_size) = 0;
  virtual absl::StatusOr<std::unique_ptr<orvanta::GpuBuffer>> Process(
      const orvanta::Tensor& tensor, const orvanta::GpuBuffer* mix,
      const std::pair<int, int>* output_size) = 0;
};

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_SEGMENTER_POST_PROCESSOR_H_
