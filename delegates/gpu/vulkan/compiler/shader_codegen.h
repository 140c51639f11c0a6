#ifndef DELEGATES_GPU_VULKAN_COMPILER_SHADER_CODEGEN_H_
#define DELEGATES_GPU_VULKAN_COMPILER_SHADER_CODEGEN_H_

#include "absl/status/status.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "delegates/gpu/vulkan/node_shader.h"
#include "delegates/gpu/vulkan/options.h"
#include "delegates/gpu/vulkan/shader_code.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Turns one node's compile state into a complete GLSL compute shader, less
// the version and local-size lines. The node's inputs are input_data_0,
// input_data_1, ..., its outputs output_data_0, ...; the body runs inside
// main() at gid, behind a bounds check against workload_x/_y/_z unless the
// node has shared variables. The same input always gives the same text.
// Serves every node of a compilation; Build keeps no state.
class ShaderCodegen {
 public:
  ShaderCodegen(const CompilationOptions& options, const GpuInfo& gpu_info);

  // On failure `shader_code` is left as it was.
  absl::Status Build(CompiledNodeAttributes attr,
                     ShaderCode* shader_code) const;

 private:
  const CompilationOptions options_;
  const GpuVendor gpu_type_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_SHADER_CODEGEN_H_
