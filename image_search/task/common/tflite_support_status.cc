/*
 * Builds statuses that carry a TfLiteSupportStatus as a decimal-text payload, so callers can tell
 * kinds of failure apart by number rather than by message.
 */
#include "image_search/task/common/tflite_support_status.h"

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"

namespace tflite {
namespace support {

absl::Status CreateStatusWithPayload(absl::StatusCode code,
                                     absl::string_view message,
                                     TfLiteSupportStatus tfls_code) {
  // An OK code returns a plain OkStatus, and both the message and tfls_code are dropped.
  if (code == absl::StatusCode::kOk) return absl::OkStatus();
  absl::Status status(code, message);
  // For example, kImageProcessingBackendError is stored as the text "502".
  status.SetPayload(kTfLiteSupportPayload,
                    absl::Cord(absl::StrCat(static_cast<int>(tfls_code))));
  return status;
}

}  // namespace support
}  // namespace tflite
