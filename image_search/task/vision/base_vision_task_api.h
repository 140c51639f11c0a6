/*
 * Defines a template base for vision tasks whose inputs are a frame buffer and a bounding box. A
 * subclass must call CheckAndSetInputs at initialization to create an image preprocessor for input
 * position 0, using the engine it owns and the chosen processing engine. Preprocess then refuses
 * to run until that has happened, and otherwise passes each frame and region to the preprocessor,
 * ignoring the raw input tensors it is given.
 */
#ifndef IMAGE_SEARCH_TASK_VISION_BASE_VISION_TASK_API_H_
#define IMAGE_SEARCH_TASK_VISION_BASE_VISION_TASK_API_H_

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "image_search/task/common/tflite_support_status.h"
#include "image_search/task/core/base_task_api.h"
#include "image_search/task/core/tflite_engine.h"
#include "image_search/task/processor/image_preprocessor.h"
#include "image_search/task/proto/bounding_box.pb.h"
#include "image_search/task/vision/core/frame_buffer.h"
#include "image_search/task/vision/utils/frame_buffer_utils.h"
#include "util/task/status_macros.h"

namespace tflite::task::vision {

// A task whose input is a frame and a region of interest, brought into the
// model's single image input by an image preprocessor.
template <class OutputType>
class BaseVisionTaskApi
    : public core::BaseTaskApi<OutputType, const FrameBuffer&,
                               const optarin::BoundingBox&> {
 public:
  // Takes ownership of the engine; the preprocessor later borrows it through engine_.get().
  explicit BaseVisionTaskApi(std::unique_ptr<core::TfLiteEngine> engine)
      : core::BaseTaskApi<OutputType, const FrameBuffer&,
                          const optarin::BoundingBox&>(std::move(engine)) {}

 protected:
  // Creates the preprocessor; the model and interpreter must be built.
  virtual absl::Status CheckAndSetInputs() {
    // A creation error is returned unchanged and leaves preprocessor_ null, which Preprocess then
    // reports.
    ASSIGN_OR_RETURN(preprocessor_,
                     processor::ImagePreprocessor::Create(
                         this->engine_.get(), {0}, process_engine_));
    return absl::OkStatus();
  }

  absl::Status Preprocess(const std::vector<TfLiteTensor*>& /*input_tensors*/,
                          const FrameBuffer& frame_buffer,
                          const optarin::BoundingBox& roi) override {
    if (preprocessor_ == nullptr) {
      return tflite::support::CreateStatusWithPayload(
          absl::StatusCode::kInternal,
          "Uninitialized preprocessor: CheckAndSetInputs must be called at "
          "initialization time.",
          tflite::support::TfLiteSupportStatus::kError);
    }
    // Zero width and height together are taken to mean the specs were never filled in.
    if (preprocessor_->GetInputSpecs().image_height == 0 &&
        preprocessor_->GetInputSpecs().image_width == 0) {
      return tflite::support::CreateStatusWithPayload(
          absl::StatusCode::kInternal,
          "Uninitialized input tensor specs: CheckAndSetInputs must be called "
          "at initialization time.",
          tflite::support::TfLiteSupportStatus::kError);
    }
    return preprocessor_->Preprocess(frame_buffer, roi);
  }

  // Selects the image conversion backend; it is read when CheckAndSetInputs creates the
  // preprocessor.
  FrameBufferUtils::ProcessEngine process_engine_ =
      FrameBufferUtils::ProcessEngine::kLibyuv;
  std::unique_ptr<processor::ImagePreprocessor> preprocessor_;
};

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_BASE_VISION_TASK_API_H_
