#ifndef OPERATIONS_GPU_LANDMARKS_TO_TRANSFORM_MATRIX_H_
#define OPERATIONS_GPU_LANDMARKS_TO_TRANSFORM_MATRIX_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/gpu/shape.h"

namespace tflite {
namespace gpu {

inline constexpr char kLandmarksToTransformMatrixType[] =
    "landmarks_to_transform_matrix";

struct LandmarksToTransformMatrixV1Attributes {
  int32_t dimensions = 0;
  int32_t landmarks_range = 0;
  int32_t left_rotation_idx = 0;
  int32_t right_rotation_idx = 0;
  float bbox_size_multiplier = 0;
  HW input_hw;
  HW output_hw;
  std::vector<std::pair<int32_t, int32_t>> subset;
};

struct LandmarksToTransformMatrixV2Attributes {
  std::vector<std::pair<int32_t, int32_t>> subset_idxs;
  int32_t left_rotation_idx = 0;
  int32_t right_rotation_idx = 0;
  float target_rotation_radians = 0;
  int32_t output_height = 0;
  int32_t output_width = 0;
  float scale_x = 0;
  float scale_y = 0;
  // Set only by the GPU graph rewrite; the CPU kernel does not apply it.
  float multiplier = 1.0f;
};

// Missing keys read 0 (an empty list for the index lists). The output shape
// is (1, 1, 4, 4).
absl::Status ParseLandmarksToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV1Attributes* attr, BHWC* output_shape);
absl::Status ParseLandmarksToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV2Attributes* attr, BHWC* output_shape);

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_LANDMARKS_TO_TRANSFORM_MATRIX_H_
