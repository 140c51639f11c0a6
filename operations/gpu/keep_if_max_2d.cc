/*
 * Reads KeepIfMax2D options key by key, narrowing the kernel sizes to int32 and the replace value
 * to float; keys absent from the map leave their fields as they were. Any other key stops the
 * parse with InvalidArgument whose message is just that key, and fields read before it stay
 * written.
 */
#include "operations/gpu/keep_if_max_2d.h"

#include "operations/gpu/flex_options.h"

namespace tflite {
namespace gpu {

absl::Status ParseKeepIfMax2dOptions(const void* data, uint32_t data_size,
                                     KeepIfMax2dPt2Attributes* attr) {
  auto map = CustomOptionsMap(data, data_size);
  if (!map.ok()) return map.status();
  const flexbuffers::TypedVector keys = map->Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string key = keys[i].ToString();
    const flexbuffers::Reference value = map->Values()[i];
    if (key == "kernel_width") {
      attr->kernel_width = static_cast<int32_t>(value.AsInt64());
    } else if (key == "kernel_height") {
      attr->kernel_height = static_cast<int32_t>(value.AsInt64());
    } else if (key == "replace_value") {
      attr->replace_value = static_cast<float>(value.AsDouble());
    } else {
      return absl::InvalidArgumentError(key);
    }
  }
  return absl::OkStatus();
}

}  // namespace gpu
}  // namespace tflite
