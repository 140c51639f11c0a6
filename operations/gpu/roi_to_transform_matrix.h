#ifndef OPERATIONS_GPU_ROI_TO_TRANSFORM_MATRIX_H_
#define OPERATIONS_GPU_ROI_TO_TRANSFORM_MATRIX_H_

#include <cstdint>

#include "absl/status/status.h"
#include "compat/tflite/gpu/shape.h"

namespace tflite {
namespace gpu {

inline constexpr char kRoIToTransformMatrixType[] = "roi_to_transform_matrix";

struct RoIToTransformMatrixAttributes {
  HW output_size;  // (h, w)
  int32_t version = 0;
};

// Version 1 reads "output_size" [h, w], version 2 "output_height" and
// "output_width"; missing values read 0. The output shape is (1, 1, 4, 4).
absl::Status ParseRoiToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape);
absl::Status ParseRoiToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape);

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_ROI_TO_TRANSFORM_MATRIX_H_
