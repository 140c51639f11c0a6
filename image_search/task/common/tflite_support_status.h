#ifndef IMAGE_SEARCH_TASK_COMMON_TFLITE_SUPPORT_STATUS_H_
#define IMAGE_SEARCH_TASK_COMMON_TFLITE_SUPPORT_STATUS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace tflite {
namespace support {

// The payload key under which failures of the classification task runtime
// carry their TfLiteSupportStatus, as decimal text.
inline constexpr char kTfLiteSupportPayload[] =
    "tflite::support::TfLiteSupportStatus";

// Kinds of failure of the classification task runtime; callers tell failures
// apart by these numbers rather than by their messages.
enum class TfLiteSupportStatus {
  kOk = 0,
  kError = 1,
  kInvalidArgumentError = 2,
  kInvalidFlatBufferError = 3,
  kUnsupportedBuiltinOp = 4,
  kUnsupportedCustomOp = 5,
  kFileNotFoundError = 100,
  kFilePermissionDeniedError = 101,
  kFileReadError = 102,
  kFileMmapError = 103,
  kMetadataInvalidSchemaVersionError = 200,
  kMetadataAssociatedFileNotFoundError = 201,
  kMetadataAssociatedFileZipError = 202,
  kMetadataInconsistencyError = 203,
  kMetadataInvalidProcessUnitsError = 204,
  kMetadataNumLabelsMismatchError = 205,
  kMetadataMalformedScoreCalibrationError = 206,
  kMetadataNotFoundError = 208,
  kMetadataInvalidContentPropertiesError = 209,
  kMetadataTensorMetadataMissingError = 210,
  kMetadataMissingLabelsError = 211,
  kInvalidNumInputTensorsError = 300,
  kInvalidInputTensorDimensionsError = 301,
  kInvalidInputTensorTypeError = 302,
  kImageProcessingError = 500,
  kImageProcessingBackendError = 502,
};

// A status with `code` and `message` carrying `tfls_code` as payload; plain
// OK (no message, no payload) when `code` is OK.
absl::Status CreateStatusWithPayload(
    absl::StatusCode code, absl::string_view message,
    TfLiteSupportStatus tfls_code = TfLiteSupportStatus::kError);

}  // namespace support
}  // namespace tflite

#endif  // IMAGE_SEARCH_TASK_COMMON_TFLITE_SUPPORT_STATUS_H_
