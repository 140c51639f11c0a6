/*
 * Defines the base of a task runtime. BaseUntypedTaskApi owns the TfLiteEngine, and BaseTaskApi
 * runs one inference through it. A subclass supplies Preprocess, which writes its arguments into
 * the engine's input tensors, and Postprocess, which turns the output tensors into the result.
 * InferWithFallback calls them in that order around the interpreter run and passes the same
 * arguments to both. A failed invocation always comes back with a TfLiteSupportStatus payload.
 */
#ifndef IMAGE_SEARCH_TASK_CORE_BASE_TASK_API_H_
#define IMAGE_SEARCH_TASK_CORE_BASE_TASK_API_H_

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/tflite/c_api.h"
#include "image_search/task/common/tflite_support_status.h"
#include "image_search/task/core/tflite_engine.h"
#include "util/task/status_macros.h"

namespace tflite::task::core {

// Owns the engine of a task.
class BaseUntypedTaskApi {
 public:
  explicit BaseUntypedTaskApi(std::unique_ptr<TfLiteEngine> engine)
      : engine_(std::move(engine)) {}
  virtual ~BaseUntypedTaskApi() = default;
  BaseUntypedTaskApi(const BaseUntypedTaskApi&) = delete;
  BaseUntypedTaskApi& operator=(const BaseUntypedTaskApi&) = delete;

  // This pointer does not own the engine and is valid only while the task lives.
  TfLiteEngine* GetTfLiteEngine() { return engine_.get(); }

 protected:
  std::unique_ptr<TfLiteEngine> engine_;
};

// The flow of one inference: preprocess the inputs into the input tensors,
// invoke (with the wrapper's fallback), postprocess the output tensors.
template <class OutputType, class... InputTypes>
class BaseTaskApi : public BaseUntypedTaskApi {
 public:
  using BaseUntypedTaskApi::BaseUntypedTaskApi;

 protected:
  virtual absl::Status Preprocess(const std::vector<TfLiteTensor*>& input_tensors,
                                  InputTypes... args) = 0;
  virtual absl::StatusOr<OutputType> Postprocess(
      const std::vector<const TfLiteTensor*>& output_tensors,
      InputTypes... args) = 0;

  absl::StatusOr<OutputType> InferWithFallback(InputTypes... args) {
    // A Preprocess failure is returned unchanged, before the interpreter runs.
    RETURN_IF_ERROR(Preprocess(engine_->GetInputs(), args...));
    // The input tensors were filled above.
    const absl::Status status =
        engine_->interpreter_wrapper()->InvokeWithFallback(
            [](tflite::Interpreter*) { return absl::OkStatus(); });
    if (!status.ok()) {
      // A status that already carries a support kind is passed through as it is. Any other status
      // is tagged kError (1), so callers can always read a kind.
      if (status.GetPayload(tflite::support::kTfLiteSupportPayload)) {
        return status;
      }
      return tflite::support::CreateStatusWithPayload(
          status.code(), status.message(),
          tflite::support::TfLiteSupportStatus::kError);
    }
    // Outputs are read only after a successful invocation. They are converted to const pointers
    // because Postprocess takes them as const.
    const std::vector<TfLiteTensor*> outputs = engine_->GetOutputs();
    return Postprocess(
        std::vector<const TfLiteTensor*>(outputs.begin(), outputs.end()),
        args...);
  }
};

}  // namespace tflite::task::core

#endif  // IMAGE_SEARCH_TASK_CORE_BASE_TASK_API_H_
