#ifndef DELEGATES_GPU_VULKAN_API_H_
#define DELEGATES_GPU_VULKAN_API_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/model.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/options.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Compiles a graph into shaders and hands each, named, to a builder.
class CompilationDelegate {
 public:
  // Compiles `graph` with the node-shader registry and adds every finished
  // shader to `builder` under the operation types of the nodes it carries,
  // joined by "+". The first failure (a node's refusal, the compiler's or
  // the builder's) is returned unchanged.
  virtual absl::Status Compile(
      const GraphFloat32& graph, const std::unordered_set<int>& tflite_graph_io,
      const CompilationOptions& options,
      const std::unique_ptr<InferenceContextBuilder>& builder) = 0;
  virtual ~CompilationDelegate() = default;
};

// `gpu_info` is not owned and must outlive the delegate.
std::unique_ptr<CompilationDelegate> NewCompilationDelegate(
    const GpuInfo& gpu_info);

// The name a shader carrying `node_indices` is built under: each node's
// operation type in `graph`, "unknown" for an id the graph lacks, joined by
// "+".
std::string ShaderName(const GraphFloat32& graph,
                       const std::vector<uint32_t>& node_indices);

// Turns `graph` (rewritten in place by the model transforms) into a ready
// inference context on the environment's device: device description,
// builder, transforms, compilation, build, each failure returned unchanged.
// `graph_io_values`: value ids whose buffers the caller looks up in the
// context; `tflite_graph_io`: tensor indices kept as float32 buffers.
// `statistics` may be null. Runs on the caller's thread; not reentrant for
// one graph.
absl::Status CreateInferenceContext(
    const CompilationOptions& compilation_options,
    const RuntimeOptions& runtime_options, GraphFloat32& graph,
    const absl::flat_hash_set<int>& graph_io_values,
    const std::unordered_set<int>& tflite_graph_io,
    ExecutionEnvironment& environment,
    std::unique_ptr<InferenceContext>* context,
    std::vector<MemoryUsageStatistics>* statistics);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_API_H_
