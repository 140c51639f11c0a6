#ifndef SEGMENTATION_TFLITE_FLATBUFFER_UTILS_H_
#define SEGMENTATION_TFLITE_FLATBUFFER_UTILS_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "compat/tflite/schema/schema_generated.h"

namespace research::nubrix::api {

// Verifies `model_data` as a TensorFlow Lite model ("TFL3") and returns its
// root, which points into `model_data` and is valid while those bytes are.
absl::StatusOr<const tflite::Model*> VerifyAndGetModel(
    absl::Span<const char> model_data);

// A tensor shape read as [batch, height, width, channels].
struct NhwcShape {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
};

// The shape of the subgraph's tensor `index`; `role` ("input", "output")
// names it in the error. The model verifier checks neither the index nor the
// rank, so both are checked here.
absl::StatusOr<NhwcShape> ReadNhwcShape(const tflite::SubGraph& subgraph,
                                        int32_t index, const char* role);

// The model's primary (first) subgraph; a model without one is an error.
absl::StatusOr<const tflite::SubGraph*> GetPrimarySubgraph(
    const tflite::Model& model);

enum class TensorRole { kInput, kOutput };

// The shape of the subgraph's only input or output; more or fewer are an
// error.
absl::StatusOr<NhwcShape> ReadSoleTensorShape(const tflite::SubGraph& subgraph,
                                              TensorRole role);

}  // namespace research::nubrix::api

#endif  // SEGMENTATION_TFLITE_FLATBUFFER_UTILS_H_
