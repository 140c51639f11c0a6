/*
 * Reads the alignment-points custom options into attributes: output_size_hw as height and width,
 * and five floats for rotation, scales and shifts, each 0 when absent. The output shape is always
 * 1x1x4x4, and options that fail verification return that error before any field is written.
 */
#include "operations/gpu/alignment_points_to_transform_matrix.h"

#include "operations/gpu/flex_options.h"

namespace tflite {
namespace gpu {

absl::Status ParseAlignmentPointsToTransformMatrixAttributes(
    const void* data, uint32_t data_size,
    AlignmentPointsToTransformMatrixAttributes* attr, BHWC* output_shape) {
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  const flexbuffers::Map& m = *map;
  attr->output_size = ReadHW(m["output_size_hw"]);
  attr->target_rotation = ReadFloat(m, "target_rotation");
  attr->scale_x = ReadFloat(m, "scale_x");
  attr->scale_y = ReadFloat(m, "scale_y");
  attr->shift_x = ReadFloat(m, "shift_x");
  attr->shift_y = ReadFloat(m, "shift_y");
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

}  // namespace gpu
}  // namespace tflite
