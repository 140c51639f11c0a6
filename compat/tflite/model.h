#ifndef COMPAT_TFLITE_MODEL_H_
#define COMPAT_TFLITE_MODEL_H_

#include <cstddef>
#include <memory>
#include <string>

#include "compat/tflite/c_api.h"
#include "compat/tflite/error_reporter.h"

namespace tflite {

// The schema's root table; its accessors come with
// compat/tflite/schema/schema_generated.h, which few users of models need.
struct Model;

// An extra check run on model bytes before they are accepted.
class TfLiteVerifier {
 public:
  virtual ~TfLiteVerifier() = default;
  virtual bool Verify(const char* data, int length,
                      ErrorReporter* reporter) = 0;
};

// True when the bytes are a structurally valid "TFL3" model FlatBuffer.
// Reports "The model is not a valid Flatbuffer buffer" otherwise.
bool Verify(const void* buf, size_t len, ErrorReporter* reporter);

namespace impl {

class InterpreterBuilder;

// A read-only model over FlatBuffer bytes. Every model is verified before it
// is handed to the runtime, so malformed bytes are refused with a report
// instead of being read out of bounds. Buffers passed in stay owned by the
// caller and must outlive the model and every interpreter built from it.
class FlatBufferModel {
 public:
  static std::unique_ptr<FlatBufferModel> BuildFromFile(
      const char* filename, ErrorReporter* error_reporter = DefaultErrorReporter());
  static std::unique_ptr<FlatBufferModel> VerifyAndBuildFromFile(
      const char* filename, TfLiteVerifier* extra_verifier = nullptr,
      ErrorReporter* error_reporter = DefaultErrorReporter());
  static std::unique_ptr<FlatBufferModel> BuildFromBuffer(
      const char* caller_owned_buffer, size_t buffer_size,
      ErrorReporter* error_reporter = DefaultErrorReporter());
  static std::unique_ptr<FlatBufferModel> VerifyAndBuildFromBuffer(
      const char* caller_owned_buffer, size_t buffer_size,
      TfLiteVerifier* extra_verifier = nullptr,
      ErrorReporter* error_reporter = DefaultErrorReporter());

  FlatBufferModel(const FlatBufferModel&) = delete;
  FlatBufferModel& operator=(const FlatBufferModel&) = delete;
  ~FlatBufferModel();

  const ::tflite::Model* GetModel() const { return model_; }
  ErrorReporter* error_reporter() const { return error_reporter_; }
  bool initialized() const { return model_ != nullptr; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend class InterpreterBuilder;

  FlatBufferModel(std::string owned, const char* data, size_t size,
                  ErrorReporter* error_reporter);
  static std::unique_ptr<FlatBufferModel> Build(
      std::string owned, const char* data, size_t size,
      TfLiteVerifier* extra_verifier, ErrorReporter* error_reporter,
      const char* what);

  std::string owned_;  // file contents; empty for caller-owned buffers
  const char* data_;
  size_t size_;
  ErrorReporter* error_reporter_;
  const ::tflite::Model* model_ = nullptr;
  // Shared with interpreters, which keep the runtime's model alive.
  std::shared_ptr<TfLiteModel> c_model_;
};

}  // namespace impl

using FlatBufferModel = impl::FlatBufferModel;

}  // namespace tflite

#endif  // COMPAT_TFLITE_MODEL_H_
