/*
 * Copies raw uint8 input into a tensor after checking that the tensor has data, that its type is
 * uint8, and that its size matches the input exactly.
 */
#include "image_search/task/core/task_utils.h"

#include <cstring>

#include "util/task/status_macros.h"

namespace tflite::task::core {

absl::Status PopulateTensor(const uint8_t* data, size_t size,
                            TfLiteTensor* tensor) {
  ASSIGN_OR_RETURN(uint8_t * destination,
                   AssertAndReturnTypedTensor<uint8_t>(tensor));
  // No partial or oversized copy is made. For example, a 1 x 224 x 224 x 3 uint8 tensor accepts
  // only 150528 bytes.
  if (tensor->bytes != size) {
    return tflite::support::CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        absl::StrFormat("tensor->bytes (%d) != bytes (%d)", tensor->bytes,
                        size),
        tflite::support::TfLiteSupportStatus::kError);
  }
  std::memcpy(destination, data, size);
  return absl::OkStatus();
}

}  // namespace tflite::task::core
