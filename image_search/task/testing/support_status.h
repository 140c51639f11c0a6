#ifndef IMAGE_SEARCH_TASK_TESTING_SUPPORT_STATUS_H_
#define IMAGE_SEARCH_TASK_TESTING_SUPPORT_STATUS_H_

#include <string>

#include "absl/status/status.h"
#include "image_search/task/common/tflite_support_status.h"

namespace tflite::task::testing {

// The support-status payload of a failure as text ("" when there is none).
inline std::string SupportStatus(const absl::Status& status) {
  auto payload = status.GetPayload(tflite::support::kTfLiteSupportPayload);
  return payload ? std::string(*payload) : "";
}

}  // namespace tflite::task::testing

#endif  // IMAGE_SEARCH_TASK_TESTING_SUPPORT_STATUS_H_
