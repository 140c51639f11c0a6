#ifndef IMAGE_SEARCH_TASK_CORE_TASK_UTILS_H_
#define IMAGE_SEARCH_TASK_CORE_TASK_UTILS_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "compat/tflite/c_api.h"
#include "compat/tflite/interpreter.h"
#include "image_search/task/common/tflite_support_status.h"

namespace tflite::task::core {

// The tensor's name, empty when it has none.
inline const char* TensorName(const TfLiteTensor* tensor) {
  return tensor->name != nullptr ? tensor->name : "";
}

// The tensor's data as T, after checking that it has data of T's type.
template <typename T>
absl::StatusOr<T*> AssertAndReturnTypedTensor(const TfLiteTensor* tensor) {
  if (tensor->data.raw == nullptr) {
    return tflite::support::CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        absl::StrFormat("Tensor (%s) has no raw data.", TensorName(tensor)),
        tflite::support::TfLiteSupportStatus::kError);
  }
  constexpr TfLiteType kType = typeToTfLiteType<T>();
  if (tensor->type != kType) {
    return tflite::support::CreateStatusWithPayload(
        absl::StatusCode::kInternal,
        absl::StrFormat("Type mismatch for tensor %s. Required %d, got %d.",
                        TensorName(tensor), static_cast<int>(kType),
                        static_cast<int>(tensor->type)),
        tflite::support::TfLiteSupportStatus::kError);
  }
  return reinterpret_cast<T*>(tensor->data.raw);
}

// Copies exactly the tensor's byte size of uint8 data into it.
absl::Status PopulateTensor(const uint8_t* data, size_t size,
                            TfLiteTensor* tensor);

}  // namespace tflite::task::core

#endif  // IMAGE_SEARCH_TASK_CORE_TASK_UTILS_H_
