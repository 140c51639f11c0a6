#ifndef DELEGATES_GPU_VULKAN_COMPILER_H_
#define DELEGATES_GPU_VULKAN_COMPILER_H_

#include <functional>
#include <memory>
#include <unordered_set>

#include "absl/status/status.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/model.h"
#include "delegates/gpu/vulkan/node_shader.h"
#include "delegates/gpu/vulkan/options.h"
#include "delegates/gpu/vulkan/shader_code.h"

namespace tflite {
namespace gpu {
namespace vulkan {

using ShaderCodeCallback = std::function<absl::Status(ShaderCode code)>;

// Turns a graph into finished shaders: every node's code from the node
// shader, fused with its neighbours' where the options allow, every value
// and constant placed in a texture or a buffer, bindings numbered.
class Compiler {
 public:
  virtual ~Compiler() = default;

  // Hands each shader to `callback` as soon as it is finished, in node
  // order; the first failure (a node shader's, the code generator's or the
  // callback's) ends the compilation and is returned. Refused, naming the
  // value or node: a value whose batch is not 1 (the shaders address one
  // batch), a node with an empty output or, with no output, an empty
  // workload, and a node left without code.
  virtual absl::Status Compile(const GraphFloat32& graph,
                               const std::unordered_set<int>& tflite_graph_io,
                               const ShaderCodeCallback& callback) = 0;
};

// `node_shader` and `gpu_info` are not owned and must outlive the
// compiler. Unknown object types in `options` are resolved for the GPU.
std::unique_ptr<Compiler> NewCompiler(const NodeShader* node_shader,
                                      const GpuInfo* gpu_info,
                                      const CompilationOptions& options);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_H_
