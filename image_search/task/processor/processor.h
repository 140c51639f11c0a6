#ifndef IMAGE_SEARCH_TASK_PROCESSOR_PROCESSOR_H_
#define IMAGE_SEARCH_TASK_PROCESSOR_PROCESSOR_H_

#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/c_api.h"
#include "image_search/task/metadata/metadata_extractor.h"
#include "image_search/task/core/tflite_engine.h"

namespace tflite::task::processor {

// Works on some tensors of an engine's model, named by their positions in
// the interpreter's input (or output) list. The engine is borrowed and must
// outlive the processor.
class Processor {
 public:
  Processor(core::TfLiteEngine* engine, std::vector<int> tensor_indices)
      : engine_(engine), tensor_indices_(std::move(tensor_indices)) {}
  virtual ~Processor() = default;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

 protected:
  // Position `i` must be valid; null for an index outside the tensor table.
  virtual TfLiteTensor* GetTensor(int i) const = 0;
  virtual const tflite::TensorMetadata* GetTensorMetadata(int i) const = 0;
  virtual int GetModelTensorCount() const = 0;
  virtual const char* GetTensorTypeName() const = 0;

  // Checks the count and range of the tensor indices and, when asked, that
  // each tensor has metadata.
  absl::Status SanityCheck(int num_expected_tensors,
                           bool requires_metadata = false);

  core::TfLiteEngine* engine_;
  const std::vector<int> tensor_indices_;
};

// A processor of input tensors.
class Preprocessor : public Processor {
 public:
  using Processor::Processor;

 protected:
  TfLiteTensor* GetTensor(int i) const override;
  const tflite::TensorMetadata* GetTensorMetadata(int i) const override;
  int GetModelTensorCount() const override;
  const char* GetTensorTypeName() const override { return "input"; }
};

}  // namespace tflite::task::processor

#endif  // IMAGE_SEARCH_TASK_PROCESSOR_PROCESSOR_H_
