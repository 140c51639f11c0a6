/*
 * Reads the custom options of the alignment-points node from a FlexBuffers map into its
 * attributes, and sets its output shape to a single 4x4 matrix, BHWC(1, 1, 4, 4).
 */
#include "sorvane/common/tavoro/alignment_points_to_transform_matrix.h"

#include "sorvane/common/tavoro/flex_options.h"
#include "util/task/status_macros.h"

namespace sorvane {

absl::Status ParseAlignmentPointsToTransformMatrixAttributes(
    const void* data, uint32_t data_size,
    AlignmentPointsToTransformMatrixAttributes* attr, BHWC* output_shape) {
  // If the bytes cannot be opened as a map, that status returns here and neither attr nor
  // output_shape is written.
  ASSIGN_OR_RETURN(const flexbuffers::Map m, CustomOptionsMap(data, data_size));
  attr->output_size = ReadHW(m["output_size_hw"]);
  attr->target_rotation = ReadFloat(m, "target_rotation");
  attr->scale_x = ReadFloat(m, "scale_x");
  attr->scale_y = ReadFloat(m, "scale_y");
  attr->shift_x = ReadFloat(m, "shift_x");
  attr->shift_y = ReadFloat(m, "shift_y");
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

}  // namespace sorvane
