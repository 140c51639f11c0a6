#ifndef IMAGE_SEARCH_TASK_PROCESSOR_IMAGE_PREPROCESSOR_H_
#define IMAGE_SEARCH_TASK_PROCESSOR_IMAGE_PREPROCESSOR_H_

#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "image_search/task/core/tflite_engine.h"
#include "image_search/task/processor/image_tensor_specs.h"
#include "image_search/task/processor/processor.h"
#include "image_search/task/proto/bounding_box.pb.h"
#include "image_search/task/vision/core/frame_buffer.h"
#include "image_search/task/vision/utils/frame_buffer_utils.h"

namespace tflite::task::processor {

// Fills the model's single image input from a frame and a region of
// interest: crop, orient, convert to RGB, resize, then copy (uint8) or
// normalise (float32). Inputs with a dynamic height or width are resized to
// the region. One Preprocess at a time.
class ImagePreprocessor : public Preprocessor {
 public:
  static absl::StatusOr<std::unique_ptr<ImagePreprocessor>> Create(
      core::TfLiteEngine* engine, const std::vector<int>& input_indices,
      vision::FrameBufferUtils::ProcessEngine process_engine =
          vision::FrameBufferUtils::ProcessEngine::kLibyuv);

  bool IsImagePreprocessingNeeded(const vision::FrameBuffer& frame_buffer,
                                  const optarin::BoundingBox& roi) const;

  absl::Status Preprocess(const vision::FrameBuffer& frame_buffer,
                          const optarin::BoundingBox& roi);

  const vision::ImageTensorSpecs& GetInputSpecs() const { return input_specs_; }

 private:
  using Preprocessor::Preprocessor;

  absl::Status Init(vision::FrameBufferUtils::ProcessEngine process_engine);

  vision::ImageTensorSpecs input_specs_{};
  std::unique_ptr<vision::FrameBufferUtils> frame_buffer_utils_;
  bool is_height_mutable_ = false;
  bool is_width_mutable_ = false;
};

}  // namespace tflite::task::processor

#endif  // IMAGE_SEARCH_TASK_PROCESSOR_IMAGE_PREPROCESSOR_H_
