#ifndef COMPAT_TFLITE_DELEGATES_TFLITE_SETTINGS_JSON_PARSER_H_
#define COMPAT_TFLITE_DELEGATES_TFLITE_SETTINGS_JSON_PARSER_H_

#include <memory>
#include <string>

#include "compat/tflite/schema/configuration_generated.h"

namespace flatbuffers {
class Parser;
}  // namespace flatbuffers

namespace tflite::delegates::utils {

// Reads a JSON text of the acceleration settings table `TFLiteSettings`.
// The file must pass TrustedFile's checks. Not thread-safe.
class TfLiteSettingsJsonParser {
 public:
  TfLiteSettingsJsonParser();
  ~TfLiteSettingsJsonParser();

  // The settings in the file at `json_file_path`, owned by the parser and
  // valid until the next Parse or the parser's end; null on failure, with
  // error() saying why.
  const TFLiteSettings* Parse(const std::string& json_file_path);

  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<flatbuffers::Parser> parser_;
  std::string error_;
};

}  // namespace tflite::delegates::utils

#endif  // COMPAT_TFLITE_DELEGATES_TFLITE_SETTINGS_JSON_PARSER_H_
