#ifndef DELEGATES_GPU_VULKAN_SHADER_CODE_H_
#define DELEGATES_GPU_VULKAN_SHADER_CODE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compat/tflite/gpu/types.h"
#include "delegates/gpu/vulkan/object.h"
#include "delegates/gpu/vulkan/variable.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// One finished compute shader.
struct ShaderCode {
  ShaderCode() = default;
  ShaderCode(std::vector<Variable> in_parameters,
             std::vector<Object> in_objects, const Vec3<uint32_t>& in_workload,
             const Vec3<uint32_t>& in_recommended_workgroup,
             std::string in_source_code, std::vector<uint32_t> in_node_indices)
      : parameters(std::move(in_parameters)),
        objects(std::move(in_objects)),
        workload(in_workload),
        recommended_workgroup(in_recommended_workgroup),
        source_code(std::move(in_source_code)),
        node_indices(std::move(in_node_indices)) {}

  // The parameters not inlined, in name order: push constants and
  // specialization constants in the order the shader declares them.
  std::vector<Variable> parameters;
  // Every bound object with its final binding, in name order.
  std::vector<Object> objects;
  Vec3<uint32_t> workload;
  // May be (0, 0, 0).
  Vec3<uint32_t> recommended_workgroup;
  // The GLSL text less the version and local-size lines, which the shader
  // compiler prepends. Also the key of the shader caches.
  std::string source_code;
  std::vector<uint32_t> node_indices;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_SHADER_CODE_H_
