/*
 * Implements the shared tensor-index check of processors, plus the input-side lookups that
 * Preprocessor supplies through the engine's interpreter and metadata extractor. SanityCheck works
 * only through the virtual hooks, so for a Preprocessor it counts inputs and names them "input" in
 * its messages.
 */
#include "image_search/task/processor/processor.h"

#include "absl/strings/str_format.h"
#include "image_search/task/common/tflite_support_status.h"

namespace tflite::task::processor {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

absl::Status Processor::SanityCheck(int num_expected_tensors,
                                    bool requires_metadata) {
  const int given = static_cast<int>(tensor_indices_.size());
  // The count is checked first, so the loop below only reads positions that exist in
  // tensor_indices_.
  if (given != num_expected_tensors) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        absl::StrFormat("Processor can handle %d tensors, got: %d tensors.",
                        num_expected_tensors, given),
        TfLiteSupportStatus::kError);
  }
  const int model_count = GetModelTensorCount();
  for (int i = 0; i < given; ++i) {
    const int index = tensor_indices_[i];
    // Each index is a position in the model's tensor list and must be below the model count; with
    // one input, only index 0 passes.
    if (index < 0 || index >= model_count) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Invalid tensor_index: %d. Model has %d %s tensors.",
                          index, model_count, GetTensorTypeName()),
          TfLiteSupportStatus::kError);
    }
    // GetTensorMetadata takes the position i in tensor_indices_, not the tensor index itself.
    if (requires_metadata && GetTensorMetadata(i) == nullptr) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("%s tensor %d is missing TensorMetadata.",
                          GetTensorTypeName(), index),
          TfLiteSupportStatus::kMetadataTensorMetadataMissingError);
    }
  }
  return absl::OkStatus();
}

TfLiteTensor* Preprocessor::GetTensor(int i) const {
  tflite::Interpreter* interpreter = engine_->interpreter();
  if (interpreter == nullptr) return nullptr;
  // tensor_indices_[i] selects a slot in the interpreter's input list, and that slot gives the
  // tensor-table index; i must be a valid position.
  return interpreter->tensor(interpreter->inputs()[tensor_indices_[i]]);
}

const tflite::TensorMetadata* Preprocessor::GetTensorMetadata(int i) const {
  const tflite::metadata::ModelMetadataExtractor* extractor =
      engine_->metadata_extractor();
  // No extractor means no metadata, which SanityCheck treats as missing when metadata is required.
  if (extractor == nullptr) return nullptr;
  return extractor->GetInputTensorMetadata(tensor_indices_[i]);
}

int Preprocessor::GetModelTensorCount() const {
  tflite::Interpreter* interpreter = engine_->interpreter();
  // Without an interpreter the count is 0, so SanityCheck rejects every index.
  if (interpreter == nullptr) return 0;
  return static_cast<int>(interpreter->inputs().size());
}

}  // namespace tflite::task::processor
