#ifndef DELEGATES_GPU_VULKAN_NODE_SHADER_H_
#define DELEGATES_GPU_VULKAN_NODE_SHADER_H_

#include <any>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/types.h"
#include "delegates/gpu/vulkan/object.h"
#include "delegates/gpu/vulkan/options.h"
#include "delegates/gpu/vulkan/variable.h"

namespace tflite {
namespace gpu {
namespace vulkan {

enum class IoMode : int32_t {
  // Every input's value_i is declared as zero; the code stores its outputs
  // itself.
  DECLARE_ONLY = 0,
  // Inputs are loaded into value_i at gid before the code and outputs are
  // stored from value_i after it.
  AUTO = 1,
};

// What a node shader produces. Its `source_code` refers to parameters and
// objects by name inside "$" placeholders, to the i-th input/output value as
// value_i and to the invocation position as gid.
struct GeneratedCode {
  std::vector<Variable> parameters;
  std::vector<std::pair<std::string, Object>> objects;
  // Work-group shared arrays; their presence drops the workload bounds check.
  std::vector<Variable> shared_variables;
  // (0, 0, 0): derived from the output shape.
  Vec3<uint32_t> workload;
  // (0, 0, 0): chosen by the work-group calculator.
  Vec3<uint32_t> workgroup;
  std::string source_code;
  IoMode input = IoMode::DECLARE_ONLY;
  IoMode output = IoMode::DECLARE_ONLY;
};

// A per-operation code generator.
class NodeShader {
 public:
  struct GenerationContext {
    // Not owned.
    const GpuInfo* gpu_info;
    CompilationOptions compiler_options;
    const std::string& op_type;
    // The engine's attribute struct of the operation.
    const std::any& op_attr;
    // One (batch, height, width, channels) per input / output, in order.
    std::vector<std::array<int64_t, 4>> input_shapes;
    std::vector<std::array<int64_t, 4>> output_shapes;
  };

  virtual ~NodeShader() = default;

  // `generated_code` arrives value-initialised; on success it holds what the
  // node needs. A refused node leaves it untouched.
  virtual absl::Status GenerateCode(const GenerationContext& ctx,
                                    GeneratedCode* generated_code) const = 0;
};

using GenerationContext = NodeShader::GenerationContext;

// The compile state of one node; replaces its operation attributes in the
// compiler's working graph once its code is generated.
struct CompiledNodeAttributes {
  // The objects of the node's values, filled just before code generation.
  std::vector<Object> inputs;
  std::vector<Object> outputs;
  GeneratedCode code;
  // The graph nodes whose code this node carries: one, more after fusion.
  std::vector<uint32_t> node_indices;
  // The channel count of each output, set by the compiler: every store
  // writes zero to the lanes past it in the last slice. Empty: every lane
  // is stored as computed.
  std::vector<int32_t> output_channels;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_NODE_SHADER_H_
