/*
 * Connects a graph to the Vulkan inference-context builder. CreateInferenceContext describes the
 * device, makes a builder, applies the model transforms, compiles through a CompilationDelegate
 * and builds, stopping at the first failure. The delegate makes a fresh node-shader registry and
 * compiler for each Compile and forwards each finished shader to the builder under its ShaderName.
 */
#include "delegates/gpu/vulkan/api.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "delegates/gpu/vulkan/compiler.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/kernels/registry.h"
#include "delegates/gpu/vulkan/shader_code.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

class CompilationDelegateImpl : public CompilationDelegate {
 public:
  explicit CompilationDelegateImpl(const GpuInfo* gpu_info)
      : gpu_info_(gpu_info) {}

  absl::Status Compile(
      const GraphFloat32& graph, const std::unordered_set<int>& tflite_graph_io,
      const CompilationOptions& options,
      const std::unique_ptr<InferenceContextBuilder>& builder) final {
    // Declared before the compiler, so the registry outlives the compiler that holds its pointer.
    const std::unique_ptr<NodeShader> registry = NewNodeShaderRegistry();
    const std::unique_ptr<Compiler> compiler =
        NewCompiler(registry.get(), gpu_info_, options);
    // Names come from the graph given here, not the compiler's copy.
    return compiler->Compile(
        graph, tflite_graph_io, [&graph, &builder](ShaderCode code) {
          // With nodes add, mul and relu, node_indices {0, 2} gives the name "add+relu".
          const std::string name = ShaderName(graph, code.node_indices);
          return builder->AddShader(name, std::move(code));
        });
  }

 private:
  // Not owned; whoever calls NewCompilationDelegate keeps it alive.
  const GpuInfo* const gpu_info_;
};

}  // namespace

std::unique_ptr<CompilationDelegate> NewCompilationDelegate(
    const GpuInfo& gpu_info) {
  return std::make_unique<CompilationDelegateImpl>(&gpu_info);
}

std::string ShaderName(const GraphFloat32& graph,
                       const std::vector<uint32_t>& node_indices) {
  // The formatter appends one name per id; an empty list gives an empty string.
  return absl::StrJoin(node_indices, "+",
                       [&graph](std::string* out, uint32_t id) {
                         const Node* node = graph.GetNode(id);
                         out->append(node == nullptr ? "unknown"
                                                     : node->operation.type);
                       });
}

absl::Status CreateInferenceContext(
    const CompilationOptions& compilation_options,
    const RuntimeOptions& runtime_options, GraphFloat32& graph,
    const absl::flat_hash_set<int>& graph_io_values,
    const std::unordered_set<int>& tflite_graph_io,
    ExecutionEnvironment& environment,
    std::unique_ptr<InferenceContext>* context,
    std::vector<MemoryUsageStatistics>* statistics) {
  GpuInfo gpu_info;
  // The device description comes first: if it fails, no builder is made and the graph is left
  // untransformed.
  if (absl::Status s = RequestGpuInfo(environment, &gpu_info); !s.ok()) {
    return s;
  }
  const std::unique_ptr<InferenceContextBuilder> builder =
      NewInferenceContextBuilder(runtime_options, environment, gpu_info,
                                 graph_io_values);
  // The transforms rewrite the caller's graph in place after the builder exists; on failure, the
  // builder is released unbuilt.
  if (absl::Status s = ApplyModelTransforms(graph); !s.ok()) return s;
  const std::unique_ptr<CompilationDelegate> delegate =
      NewCompilationDelegate(gpu_info);
  if (absl::Status s = delegate->Compile(graph, tflite_graph_io,
                                         compilation_options, builder);
      !s.ok()) {
    return s;
  }
  // Build fills context, and statistics when it is not null, only after every shader has been
  // added.
  return builder->Build(context, statistics);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
