#ifndef IMAGE_SEARCH_TASK_CORE_TFLITE_ENGINE_H_
#define IMAGE_SEARCH_TASK_CORE_TFLITE_ENGINE_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/interpreter.h"
#include "image_search/task/metadata/metadata_extractor.h"
#include "compat/tflite/model.h"
#include "compat/tflite/op_resolver.h"
#include "image_search/task/core/error_reporter.h"
#include "image_search/task/core/external_file_handler.h"
#include "image_search/task/proto/external_file.pb.h"
#include "mobile_acceleration/support_library/tflite_interpreter_wrapper.h"

namespace tflite::task::core {

// Holds one model and its interpreter: verifies and builds the model from
// bytes, builds the interpreter through the interpreter wrapper and gives
// access to the tensors and the model's metadata. Used by one thread at a
// time.
class TfLiteEngine {
 public:
  using Interpreter = tflite::Interpreter;
  using InterpreterWrapper = ::acceleration::regular::TfLiteInterpreterWrapper;

  explicit TfLiteEngine(std::unique_ptr<tflite::OpResolver> resolver =
                            std::make_unique<ops::builtin::BuiltinOpResolver>());
  TfLiteEngine(const TfLiteEngine&) = delete;
  TfLiteEngine& operator=(const TfLiteEngine&) = delete;

  // Copies the bytes, so the caller's buffer need not outlive the engine.
  // May succeed once.
  absl::Status BuildModelFromFlatBuffer(
      const char* buffer_data, size_t buffer_size,
      const ::acceleration::Acceleration& compute_settings =
          ::acceleration::Acceleration());

  absl::Status InitInterpreter(const ::acceleration::Acceleration&
                                   compute_settings =
                                       ::acceleration::Acceleration());

  // The interpreter's input and output tensors in its order; null entries
  // for indices outside the tensor table.
  std::vector<TfLiteTensor*> GetInputs();
  std::vector<TfLiteTensor*> GetOutputs();

  // Null before a successful InitInterpreter.
  Interpreter* interpreter() { return interpreter_.interpreter(); }
  InterpreterWrapper* interpreter_wrapper() { return &interpreter_; }
  // Null before the model is built.
  const tflite::metadata::ModelMetadataExtractor* metadata_extractor() const {
    return model_metadata_extractor_.get();
  }
  const tflite::FlatBufferModel* model() const { return model_.get(); }

 private:
  class Verifier : public tflite::TfLiteVerifier {
   public:
    bool Verify(const char* data, int length,
                tflite::ErrorReporter* reporter) override;
  };

  absl::Status InitializeFromModelFileHandler();

  // Declared so that the resolver goes first and the model bytes last.
  ErrorReporter error_reporter_;
  std::unique_ptr<optarin::ExternalFile> model_file_;
  std::unique_ptr<ExternalFileHandler> model_file_handler_;
  std::unique_ptr<tflite::FlatBufferModel> model_;
  InterpreterWrapper interpreter_;
  std::unique_ptr<const tflite::metadata::ModelMetadataExtractor>
      model_metadata_extractor_;
  std::unique_ptr<tflite::OpResolver> resolver_;
  Verifier verifier_;
};

}  // namespace tflite::task::core

#endif  // IMAGE_SEARCH_TASK_CORE_TFLITE_ENGINE_H_
