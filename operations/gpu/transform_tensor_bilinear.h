#ifndef OPERATIONS_GPU_TRANSFORM_TENSOR_BILINEAR_H_
#define OPERATIONS_GPU_TRANSFORM_TENSOR_BILINEAR_H_

#include <cstdint>

#include "absl/status/status.h"
#include "compat/tflite/gpu/shape.h"

namespace tflite {
namespace gpu {

inline constexpr char kTransformTensorBilinearType[] =
    "transform_tensor_bilinear";

struct TransformTensorBilinearAttributes {
  HW output_size;
  // The matrix maps pixel centres; its translation is corrected by half a
  // pixel before use.
  bool half_pixel_centers = false;
  int32_t version = 0;
};

// Version 1 reads "mode" (only "bilinear" is accepted) and "output_size"
// [h, w]; version 2 reads "output_height" and "output_width". The output
// shape is (1, h, w, 1).
absl::Status ParseTransformTensorBilinearV1Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape);
absl::Status ParseTransformTensorBilinearV2Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape);

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_TRANSFORM_TENSOR_BILINEAR_H_
