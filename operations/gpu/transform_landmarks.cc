/*
 * Fills the landmark-transform attributes for the two operation versions. Version 1 reads
 * dimensions and scale from the flexbuffer custom options, and fields whose key is absent keep
 * whatever they held on entry. Version 2 reads no options: it takes dimensions from the channel
 * count of the output shape it is given and fixes scale at 1.
 */
#include "operations/gpu/transform_landmarks.h"

#include "operations/gpu/flex_options.h"

namespace tflite {
namespace gpu {

absl::Status ParseTransformLandmarksV1Attributes(
    const void* data, uint32_t data_size, TransformLandmarksAttributes* attr,
    BHWC*) {
  attr->version = 1;
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  // Keys and values of a flexbuffer map are parallel vectors, so Values()[i] belongs to key i;
  // keys other than the two below are ignored.
  const flexbuffers::TypedVector keys = map->Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string key = keys[i].ToString();
    if (key == "dimensions") {
      attr->dimensions = static_cast<int32_t>(map->Values()[i].AsInt64());
    } else if (key == "scale") {
      attr->scale = static_cast<float>(map->Values()[i].AsDouble());
    }
  }
  return absl::OkStatus();
}

absl::Status ParseTransformLandmarksV2Attributes(
    const void*, uint32_t, TransformLandmarksAttributes* attr,
    BHWC* output_shape) {
  attr->version = 2;
  // Here output_shape is read rather than written, so it must already hold the operation's output
  // shape when this is called.
  attr->dimensions = output_shape->c;
  attr->scale = 1.0f;
  return absl::OkStatus();
}

}  // namespace gpu
}  // namespace tflite
