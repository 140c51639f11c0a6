#ifndef OPERATIONS_GPU_TRANSFORM_LANDMARKS_H_
#define OPERATIONS_GPU_TRANSFORM_LANDMARKS_H_

#include <cstdint>

#include "absl/status/status.h"
#include "compat/tflite/gpu/shape.h"

namespace tflite {
namespace gpu {

inline constexpr char kTransformLandmarksType[] = "transform_landmarks";

struct TransformLandmarksAttributes {
  int32_t dimensions = 3;
  float scale = 1.0f;  // applied to the matrix's translation column
  int32_t version = 0;
};

// Version 1 reads "dimensions" and "scale"; absent keys keep the record's
// values. The shape is not used.
absl::Status ParseTransformLandmarksV1Attributes(
    const void* data, uint32_t data_size, TransformLandmarksAttributes* attr,
    BHWC* output_shape);
// Version 2 has no options: `dimensions` is the channel extent of
// `output_shape`, which the caller fills with the output's shape.
absl::Status ParseTransformLandmarksV2Attributes(
    const void* data, uint32_t data_size, TransformLandmarksAttributes* attr,
    BHWC* output_shape);

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_TRANSFORM_LANDMARKS_H_
