/*
 * Parses the custom options of the bilinear tensor-transform operation for its two versions and
 * derives the output shape, a single-channel tensor of the parsed height and width. Version 1
 * reads a mode key, which must be bilinear, and an output_size vector. Version 2 reads separate
 * output_height and output_width keys. The versions also differ in half_pixel_centers: it is false
 * for version 1 and true for version 2. Size fields whose keys are absent keep whatever the
 * attributes held on entry.
 */
#include "operations/gpu/transform_tensor_bilinear.h"

#include <string>

#include "operations/gpu/flex_options.h"

namespace tflite {
namespace gpu {

absl::Status ParseTransformTensorBilinearV1Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape) {
  attr->version = 1;
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  const flexbuffers::TypedVector keys = map->Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string key = keys[i].ToString();
    const flexbuffers::Reference value = map->Values()[i];
    if (key == "mode") {
      // Any other mode ends the parse with Unimplemented; version, and any size already read, stay
      // set in attr.
      if (value.ToString() != "bilinear") {
        return absl::UnimplementedError(
            "TransformTensor operation supports only bilinear interpolation.");
      }
    } else if (key == "output_size") {
      const flexbuffers::TypedVector size = value.AsTypedVector();
      // A shorter vector leaves the missing dimension untouched: [64] sets only h, and an empty
      // vector sets neither.
      if (size.size() > 0) {
        attr->output_size.h = static_cast<int32_t>(size[0].AsInt64());
      }
      if (size.size() > 1) {
        attr->output_size.w = static_cast<int32_t>(size[1].AsInt64());
      }
    }
  }
  // This is set after the loop, so no option can change it; with output_size [64, 32] the shape
  // below becomes BHWC(1, 64, 32, 1).
  attr->half_pixel_centers = false;
  *output_shape = BHWC(1, attr->output_size.h, attr->output_size.w, 1);
  return absl::OkStatus();
}

absl::Status ParseTransformTensorBilinearV2Attributes(
    const void* data, uint32_t data_size,
    TransformTensorBilinearAttributes* attr, BHWC* output_shape) {
  attr->version = 2;
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  const flexbuffers::TypedVector keys = map->Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string key = keys[i].ToString();
    if (key == "output_height") {
      attr->output_size.h = static_cast<int32_t>(map->Values()[i].AsInt64());
    } else if (key == "output_width") {
      attr->output_size.w = static_cast<int32_t>(map->Values()[i].AsInt64());
    }
  }
  // This is fixed here, not read from the options; output_height 64 and output_width 32 give
  // BHWC(1, 64, 32, 1).
  attr->half_pixel_centers = true;
  *output_shape = BHWC(1, attr->output_size.h, attr->output_size.w, 1);
  return absl::OkStatus();
}

}  // namespace gpu
}  // namespace tflite
