#include "segmentation/tflite_flatbuffer_utils.h"

#include <cstdint>

#include "flatbuffers/flatbuffers.h"
#include "util/task/status_macros.h"

namespace research::nubrix::api {

absl::StatusOr<const tflite::Model*> VerifyAndGetModel(
    absl::Span<const char> model_data) {
  RET_CHECK(!model_data.empty()) << "Model data is empty.";
  flatbuffers::Verifier verifier(
      reinterpret_cast<const uint8_t*>(model_data.data()), model_data.size());
  RET_CHECK(tflite::VerifyModelBuffer(verifier))
      << "Model verification failed.";
  const tflite::Model* model = tflite::GetModel(model_data.data());
  RET_CHECK(model != nullptr)
      << "Can't parse the model file as a TFLite model.";
  return model;
}

}  // namespace research::nubrix::api
