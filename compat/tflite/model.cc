/*
 * Turns model bytes into a FlatBufferModel, either borrowing a caller's buffer or owning bytes
 * read from a file. Both paths go through Build, which checks the minimum size, the identifier, an
 * optional extra verifier and flatbuffers verification, in that order, then creates the runtime's
 * C model. Each failure reports to the given reporter, or to the default one when none is given,
 * and returns null. The resulting object holds the parsed schema view, the C model under shared
 * ownership, and the reporter that later builders use.
 */
#include "compat/tflite/model.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "compat/tflite/schema/schema_generated.h"
#include "flatbuffers/flatbuffers.h"

namespace tflite {

// Reports only a generic message and does not check the identifier or create anything.
bool Verify(const void* buf, size_t len, ErrorReporter* reporter) {
  flatbuffers::Verifier verifier(static_cast<const uint8_t*>(buf), len);
  if (!VerifyModelBuffer(verifier)) {
    reporter->Report("The model is not a valid Flatbuffer buffer");
    return false;
  }
  return true;
}

namespace impl {

// data_ reads owned_ after the move, so owned_ must be declared before data_; an empty owned_
// means the caller's buffer is used.
FlatBufferModel::FlatBufferModel(std::string owned, const char* data,
                                 size_t size, ErrorReporter* error_reporter)
    : owned_(std::move(owned)),
      data_(owned_.empty() ? data : owned_.data()),
      size_(size),
      error_reporter_(error_reporter) {}

FlatBufferModel::~FlatBufferModel() = default;

std::unique_ptr<FlatBufferModel> FlatBufferModel::Build(
    std::string owned, const char* data, size_t size,
    TfLiteVerifier* extra_verifier, ErrorReporter* error_reporter,
    const char* what) {
  if (error_reporter == nullptr) error_reporter = DefaultErrorReporter();
  std::unique_ptr<FlatBufferModel> model(
      new FlatBufferModel(std::move(owned), data, size, error_reporter));
  // For files the bytes now live in owned_, so data is taken from the model and not from the
  // argument, which is null there.
  data = model->data_;
  // Eight bytes hold at least the root offset and the 4-byte identifier read below.
  if (data == nullptr || size < 8) {
    error_reporter->Report("The model is not a valid Flatbuffer %s", what);
    return nullptr;
  }
  if (!ModelBufferHasIdentifier(data)) {
    error_reporter->Report(
        "Model provided has model identifier '%c%c%c%c', should be '%s'\n",
        data[4], data[5], data[6], data[7], ModelIdentifier());
    return nullptr;
  }
  // The extra verifier receives the size as int.
  if (extra_verifier != nullptr &&
      !extra_verifier->Verify(data, static_cast<int>(size), error_reporter)) {
    return nullptr;
  }
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(data), size);
  if (!VerifyModelBuffer(verifier)) {
    error_reporter->Report("The model is not a valid Flatbuffer %s", what);
    return nullptr;
  }
  TfLiteModel* c_model = TfLiteModelCreate(data, size);
  if (c_model == nullptr) {
    error_reporter->Report("Error loading model from %s", what);
    return nullptr;
  }
  // The C model is shared, so interpreters holding c_model_ keep it alive even if this object goes
  // first.
  model->c_model_.reset(c_model, TfLiteModelDelete);
  model->model_ = ::tflite::GetModel(data);
  return model;
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(
    const char* caller_owned_buffer, size_t buffer_size,
    ErrorReporter* error_reporter) {
  return Build({}, caller_owned_buffer, buffer_size, nullptr, error_reporter,
               "buffer");
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::VerifyAndBuildFromBuffer(
    const char* caller_owned_buffer, size_t buffer_size,
    TfLiteVerifier* extra_verifier, ErrorReporter* error_reporter) {
  return Build({}, caller_owned_buffer, buffer_size, extra_verifier,
               error_reporter, "buffer");
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromFile(
    const char* filename, ErrorReporter* error_reporter) {
  return VerifyAndBuildFromFile(filename, nullptr, error_reporter);
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::VerifyAndBuildFromFile(
    const char* filename, TfLiteVerifier* extra_verifier,
    ErrorReporter* error_reporter) {
  if (error_reporter == nullptr) error_reporter = DefaultErrorReporter();
  std::ifstream in(filename, std::ios::binary);
  std::ostringstream contents;
  // Streaming an empty file inserts nothing, which sets failbit, so an empty file is reported as
  // not openable.
  if (!in || !(contents << in.rdbuf())) {
    error_reporter->Report("Could not open '%s'.", filename);
    return nullptr;
  }
  // Moving out of the stream avoids copying the file contents.
  std::string bytes = std::move(contents).str();
  const size_t size = bytes.size();
  return Build(std::move(bytes), nullptr, size, extra_verifier, error_reporter,
               "file");
}

}  // namespace impl
}  // namespace tflite
