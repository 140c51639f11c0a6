#ifndef SORVANE_COMMON_TAVORO_ALIGNMENT_POINTS_TO_TRANSFORM_MATRIX_H_
#define SORVANE_COMMON_TAVORO_ALIGNMENT_POINTS_TO_TRANSFORM_MATRIX_H_

// "AlignmentPointsToTransformMatrix": a centre and a scale point to the
// matrix of a rotated, scaled crop.

#include <cstdint>

#include "absl/status/status.h"
#include "sorvane/common/shape.h"

namespace sorvane {

inline constexpr char kAlignmentPointsToTransformMatrixType[] =
    "alignment_points_to_transform_matrix";

struct AlignmentPointsToTransformMatrixAttributes {
  HW output_size;
  float target_rotation = 0;  // radians
  float scale_x = 0;
  float scale_y = 0;
  float shift_x = 0;  // output pixels
  float shift_y = 0;
};

// Missing keys read 0. The output shape is (1, 1, 4, 4).
absl::Status ParseAlignmentPointsToTransformMatrixAttributes(
    const void* data, uint32_t data_size,
    AlignmentPointsToTransformMatrixAttributes* attr, BHWC* output_shape);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TAVORO_ALIGNMENT_POINTS_TO_TRANSFORM_MATRIX_H_
