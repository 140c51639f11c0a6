/*
 * Reads the flexbuffer custom options of the RoI-to-transform-matrix operation into its
 * attributes, with one parser per operation version. Version 1 reads the output size as one entry,
 * while version 2 reads height and width as separate keys. Both versions fix the output as a
 * single 4 x 4 matrix.
 */
#include "operations/gpu/roi_to_transform_matrix.h"

#include "operations/gpu/flex_options.h"

namespace tflite {
namespace gpu {

absl::Status ParseRoiToTransformMatrixV1Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape) {
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  // Version 1 keeps the size in one entry decoded by ReadHW; version 2 below reads output_height
  // and output_width as two int32 keys instead.
  attr->output_size = ReadHW((*map)["output_size"]);
  attr->version = 1;
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

absl::Status ParseRoiToTransformMatrixV2Attributes(
    const void* data, uint32_t data_size, RoIToTransformMatrixAttributes* attr,
    BHWC* output_shape) {
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  attr->output_size =
      HW(ReadInt32(*map, "output_height"), ReadInt32(*map, "output_width"));
  attr->version = 2;
  *output_shape = BHWC(1, 1, 4, 4);
  return absl::OkStatus();
}

}  // namespace gpu
}  // namespace tflite
