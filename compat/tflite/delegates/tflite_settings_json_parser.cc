/*
 * Loads a JSON settings file into a `TFLiteSettings` flatbuffer. `TrustedFile` first opens and
 * reads the file. A flatbuffers parser, loaded with the embedded binary schema and rooted at
 * `tflite.TFLiteSettings`, then turns the text into a buffer. The parser object keeps that buffer.
 * Each `Parse` clears `error_` and replaces `parser_`, so a pointer returned by the previous call
 * is invalid once the next call starts.
 */
#include "compat/tflite/delegates/tflite_settings_json_parser.h"

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "compat/tflite/delegates/schema/configuration_bfbs_generated.h"
#include "compat/tflite/delegates/trusted_file.h"
#include "flatbuffers/idl.h"

namespace tflite::delegates::utils {

TfLiteSettingsJsonParser::TfLiteSettingsJsonParser() = default;
TfLiteSettingsJsonParser::~TfLiteSettingsJsonParser() = default;

const TFLiteSettings* TfLiteSettingsJsonParser::Parse(
    const std::string& json_file_path) {
  // Cleared first, so that after a successful call `error()` is empty rather than holding the
  // previous failure.
  error_.clear();
  absl::StatusOr<TrustedFile> file = TrustedFile::Open(json_file_path);
  if (!file.ok()) {
    error_ = std::string(file.status().message());
    return nullptr;
  }
  absl::StatusOr<std::string> json = file->ReadAll();
  if (!json.ok()) {
    error_ = std::string(json.status().message());
    return nullptr;
  }
  // A fresh parser each time: a failed parse leaves a parser unusable.
  parser_ = std::make_unique<flatbuffers::Parser>();
  if (!parser_->Deserialize(ComputeSettingsBinarySchema::data(),
                            ComputeSettingsBinarySchema::size()) ||
      !parser_->SetRootType("tflite.TFLiteSettings")) {
    error_ = "the settings schema does not load: " + parser_->error_;
    return nullptr;
  }
  if (!parser_->Parse(json->c_str())) {
    error_ = absl::StrCat(json_file_path, ": ", parser_->error_);
    return nullptr;
  }
  // The root points into the buffer of `parser_`'s builder, so it lives exactly as long as this
  // `parser_`, which the next `Parse` or the destructor releases.
  return flatbuffers::GetRoot<TFLiteSettings>(
      parser_->builder_.GetBufferPointer());
}

}  // namespace tflite::delegates::utils
