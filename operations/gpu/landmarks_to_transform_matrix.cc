/*
 * Parses both versions of the landmarks-to-matrix options from a verified options map; absent keys
 * read 0 or an empty list, and keys neither version knows are ignored. V1 describes the target
 * through separate input and output HW sizes, and V2 through output height, width and scales. Both
 * collect index pairs with ReadIndexPairs, so an odd list ends with a self-pair. Every successful
 * parse fixes the output shape at 1x1x4x4.
 */
#include "operations/gpu/landmarks_to_transform_matrix.h"

#include "operations/gpu/flex_options.h"

namespace tflite {
namespace gpu {
absl::Status ParseLandmarksToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV1Attributes* attr, BHWC* output_shape) {
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  const flexbuffers::Map& m = *map;
  attr->input_hw = ReadHW(m["input_hw"]);
  attr->output_hw = ReadHW(m["output_hw"]);
  attr->dimensions = ReadInt32(m, "dimensions");
  attr->landmarks_range = ReadInt32(m, "landmarks_range");
  attr->bbox_size_multiplier = ReadFloat(m, "bbox_size_multiplier");
  attr->left_rotation_idx = ReadInt32(m, "left_rotation_idx");
  attr->right_rotation_idx = ReadInt32(m, "right_rotation_idx");
  attr->subset = ReadIndexPairs(m["subset"]);
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

absl::Status ParseLandmarksToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size,
    LandmarksToTransformMatrixV2Attributes* attr, BHWC* output_shape) {
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  const flexbuffers::Map& m = *map;
  // V2's pairs come from subset_idxs, not from V1's subset key.
  attr->subset_idxs = ReadIndexPairs(m["subset_idxs"]);
  attr->left_rotation_idx = ReadInt32(m, "left_rotation_idx");
  attr->right_rotation_idx = ReadInt32(m, "right_rotation_idx");
  attr->target_rotation_radians = ReadFloat(m, "target_rotation_radians");
  attr->output_height = ReadInt32(m, "output_height");
  attr->output_width = ReadInt32(m, "output_width");
  attr->scale_x = ReadFloat(m, "scale_x");
  // The multiplier field is not written here, so it keeps whatever value the attributes held
  // before.
  attr->scale_y = ReadFloat(m, "scale_y");
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

}  // namespace gpu
}  // namespace tflite
