#ifndef DELEGATES_GPU_VULKAN_VARIABLE_H_
#define DELEGATES_GPU_VULKAN_VARIABLE_H_

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "compat/tflite/gpu/types.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// A named value: a uniform parameter or a work-group shared array.
struct Variable {
  // The alternatives' order is what the accessors and the pipeline builder
  // switch on. The two vectors are arrays; an empty one is sized by the
  // work group when shared and refused as a parameter.
  using ValueType =
      std::variant<int32_t, Vec2<int32_t>, Vec4<int32_t>, uint32_t,
                   Vec4<uint32_t>, float, Vec2<float>, Vec4<float>,
                   std::vector<Vec2<int32_t>>, std::vector<Vec4<float>>>;

  // The identifier in the shader text.
  std::string name;
  ValueType value;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_VARIABLE_H_
