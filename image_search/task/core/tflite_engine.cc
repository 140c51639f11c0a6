/*
 * Implements TfLiteEngine, which turns model bytes into a verified FlatBufferModel and then into
 * an interpreter. BuildModelFromFlatBuffer copies the bytes into an owned ExternalFile, wraps it
 * in a handler, then verifies and loads the model; it fails if a model already exists.
 * InitInterpreter must come after it and builds the interpreter through the wrapper's fallback
 * initialization. Both classify failures by the text the engine's ErrorReporter captured and
 * attach a TfLiteSupportStatus. GetInputs and GetOutputs return empty lists while the wrapper has
 * no interpreter.
 */
#include "image_search/task/core/tflite_engine.h"

#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/interpreter_builder.h"
#include "image_search/task/common/tflite_support_status.h"
#include "util/task/status_macros.h"

namespace tflite::task::core {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

// Same text as kTfLiteSupportPayload.
constexpr char kPayloadKey[] = "tflite::support::TfLiteSupportStatus";

// Looks up each index in order, so the result lines up with the interpreter's input or output
// order.
std::vector<TfLiteTensor*> Tensors(tflite::Interpreter* interpreter,
                                   const std::vector<int>& indices) {
  std::vector<TfLiteTensor*> tensors;
  tensors.reserve(indices.size());
  for (int index : indices) tensors.push_back(interpreter->tensor(index));
  return tensors;
}

}  // namespace

bool TfLiteEngine::Verifier::Verify(const char* data, int length,
                                    tflite::ErrorReporter* reporter) {
  // Delegates to the flatbuffer verifier, which reports through the given reporter.
  return tflite::Verify(data, length, reporter);
}

// model_file_ starts as an empty ExternalFile; the model itself is built later.
TfLiteEngine::TfLiteEngine(std::unique_ptr<tflite::OpResolver> resolver)
    : model_file_(std::make_unique<optarin::ExternalFile>()),
      interpreter_(::acceleration::EventType{1}),
      resolver_(std::move(resolver)) {}

absl::Status TfLiteEngine::BuildModelFromFlatBuffer(
    const char* buffer_data, size_t buffer_size,
    const ::acceleration::Acceleration& /*compute_settings*/) {
  // A model is built only once, and a second call fails without touching the first model.
  if (model_) {
    return CreateStatusWithPayload(absl::StatusCode::kInternal,
                                   "Model already built",
                                   TfLiteSupportStatus::kError);
  }
  // A null buffer is rejected only when its size is nonzero. A null buffer with size 0 leaves the
  // ExternalFile empty, and the handler then fails with its invalid-argument error.
  if (buffer_data == nullptr && buffer_size > 0) {
    return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument,
                                   "Model buffer is null.",
                                   TfLiteSupportStatus::kInvalidArgumentError);
  }
  auto model_file = std::make_unique<optarin::ExternalFile>();
  if (buffer_size > 0) {
    // The bytes are copied into the message, so the caller's buffer need not outlive the engine.
    model_file->set_file_content(std::string(buffer_data, buffer_size));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<ExternalFileHandler> handler,
                   ExternalFileHandler::CreateFromExternalFile(model_file.get()));
  // The handler refers to the file, so both are replaced together.
  model_file_handler_ = std::move(handler);
  model_file_ = std::move(model_file);
  return InitializeFromModelFileHandler();
}

absl::Status TfLiteEngine::InitializeFromModelFileHandler() {
  const absl::string_view bytes = model_file_handler_->GetFileContent();
  // Verification and loading report through error_reporter_, and its last message decides the kind
  // of failure below.
  model_ = tflite::FlatBufferModel::VerifyAndBuildFromBuffer(
      bytes.data(), bytes.size(), &verifier_, &error_reporter_);
  if (model_ != nullptr) {
    // The metadata extractor reads the same bytes, and a failure to build it is returned as the
    // result.
    ASSIGN_OR_RETURN(
        model_metadata_extractor_,
        tflite::metadata::ModelMetadataExtractor::CreateFromModelBuffer(
            bytes.data(), bytes.size()));
    return absl::OkStatus();
  }
  const std::string message = error_reporter_.message();
  if (absl::StrContains(message, "The model is not a valid Flatbuffer")) {
    return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument,
                                   message,
                                   TfLiteSupportStatus::kInvalidFlatBufferError);
  }
  // This message is replaced by the standard invalid-Flatbuffer text, so both cases read alike to
  // callers.
  if (absl::StrContains(message, "Error loading model from buffer")) {
    return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument,
                                   "The model is not a valid Flatbuffer",
                                   TfLiteSupportStatus::kInvalidFlatBufferError);
  }
  // Any other failure keeps the reporter's text in the message, under the generic kError kind.
  return CreateStatusWithPayload(
      absl::StatusCode::kUnknown,
      absl::StrCat(
          "Could not build model from the provided pre-loaded flatbuffer: ",
          message),
      TfLiteSupportStatus::kError);
}

absl::Status TfLiteEngine::InitInterpreter(
    const ::acceleration::Acceleration& compute_settings) {
  // A precondition: one of the BuildModelFrom methods must have succeeded first.
  if (model_ == nullptr) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        "TF Lite FlatBufferModel is null. Please make sure to call one of the "
        "BuildModelFrom methods before calling InitInterpreter.",
        TfLiteSupportStatus::kError);
  }
  auto initializer =
      [this](const ::acceleration::regular::InterpreterCreationResources&
                 resources,
             std::unique_ptr<Interpreter>* interpreter) -> absl::Status {
    // Builds from the verified model with the resolver given at construction. The resources
    // supplied by the fallback wrapper are applied to the builder first.
    tflite::InterpreterBuilder builder(*model_, *resolver_);
    resources.ApplyTo(&builder);
    // The failure text is read from error_reporter_ here, before later reports overwrite it.
    if (builder(interpreter) != kTfLiteOk) {
      return CreateStatusWithPayload(
          absl::StatusCode::kUnknown,
          absl::StrCat("Could not build the TF Lite interpreter: ",
                       error_reporter_.message()),
          TfLiteSupportStatus::kError);
    }
    if (*interpreter == nullptr) {
      return CreateStatusWithPayload(absl::StatusCode::kInternal,
                                     "TF Lite interpreter is null.",
                                     TfLiteSupportStatus::kError);
    }
    return absl::OkStatus();
  };
  absl::Status status =
      interpreter_.InitializeWithFallback(initializer, compute_settings);
  if (status.ok()) return status;

  // The runtime reports the missing operator just before its final report.
  const std::string previous = error_reporter_.previous_message();
  // Custom ops are checked before builtins. In either case the runtime's own text becomes the
  // message and the code is kInvalidArgument.
  if (absl::StrContains(previous, "Encountered unresolved custom op")) {
    return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument,
                                   previous,
                                   TfLiteSupportStatus::kUnsupportedCustomOp);
  }
  if (absl::StrContains(previous, "Didn't find op for builtin opcode")) {
    return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument,
                                   previous,
                                   TfLiteSupportStatus::kUnsupportedBuiltinOp);
  }
  // A status built by the initializer already has a payload and is kept; any other status is
  // tagged kError.
  if (status.GetPayload(kPayloadKey).has_value()) return status;
  return CreateStatusWithPayload(status.code(), status.message(),
                                 TfLiteSupportStatus::kError);
}

std::vector<TfLiteTensor*> TfLiteEngine::GetInputs() {
  Interpreter* interpreter = this->interpreter();
  if (interpreter == nullptr) return {};
  return Tensors(interpreter, interpreter->inputs());
}

std::vector<TfLiteTensor*> TfLiteEngine::GetOutputs() {
  Interpreter* interpreter = this->interpreter();
  if (interpreter == nullptr) return {};
  return Tensors(interpreter, interpreter->outputs());
}

}  // namespace tflite::task::core
