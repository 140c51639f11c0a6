#ifndef DELEGATES_GPU_VULKAN_TESTING_DELEGATE_HARNESS_H_
#define DELEGATES_GPU_VULKAN_TESTING_DELEGATE_HARNESS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "compat/tflite/gpu/model.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/node_shader.h"
#include "delegates/gpu/vulkan/options.h"
#include "sorvane/testing/oracle/road.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Floats of graph values in BHWC order, by value id.
using ValueData = std::map<ValueId, std::vector<float>>;

struct DelegateRun {
  // Every graph output, BHWC.
  ValueData outputs;
  // The same as the GPU holds them (PHWC4), padding lanes included.
  ValueData raw_outputs;
  // Shaders handed to the builder.
  int shaders = 0;
};

// Runs `graph` as the delegate entry does, with `node_shader` in place of
// the registry: device description, builder, model transforms, compiler,
// build; then writes `inputs` (one per graph input), runs once and reads
// every graph output. The graph is transformed in place. `raw_inputs`:
// `inputs` are already as the GPU holds them (PHWC4), padding lanes
// included, and are written as they stand.
absl::StatusOr<DelegateRun> RunOnDelegate(ExecutionEnvironment& environment,
                                          GraphFloat32& graph,
                                          const NodeShader& node_shader,
                                          const CompilationOptions& options,
                                          const ValueData& inputs,
                                          bool raw_inputs = false);

// Stands in for the registry in tests: the element-wise node shaders by
// operation type. Unimplemented naming the type for any other.
// Also the convolution, depthwise, transposed, fully connected and
// concatenation shaders, those of one type tried in the registry's order.
std::unique_ptr<NodeShader> NewElementwiseMapNodeShader();

using NodeShaderFactory = std::function<std::unique_ptr<NodeShader>()>;

// `inner` with the generated text of operation type `type` rewritten, each
// `from` replaced by `to`, as a faulty shader would have it. A text without
// `from` is an internal error, so a fault that no longer applies is seen.
std::unique_ptr<NodeShader> NewPlantedFaultNodeShader(
    std::string type, std::string from, std::string to,
    std::unique_ptr<NodeShader> inner);

// A model as the delegate roads import it (BuildFromFlatBuffer with the
// project's custom operations, float32 tensors kept float32), with the
// floats of its used inputs by value id, its outputs' value ids in model
// order, and the tensor indices of the model's inputs and outputs.
struct RoadGraph {
  GraphFloat32 graph;
  ValueData inputs;
  std::vector<ValueId> output_ids;
  std::unordered_set<int> model_io_tensors;
};
absl::StatusOr<RoadGraph> ImportForRoad(
    absl::string_view model, const orvanta::engine_oracle::Tensors& inputs);

// The model's outputs from the floats of `values` under `output_ids`;
// outputs that are not float32 are unimplemented.
absl::StatusOr<orvanta::engine_oracle::Tensors> RoadOutputs(
    absl::string_view model, const std::vector<ValueId>& output_ids,
    const ValueData& values);

// An oracle road over RunOnDelegate on the machine's Vulkan device: models
// are imported with BuildFromFlatBuffer, float32 inputs and outputs only.
// F16 allows precision loss; `object_type` is where inner values and
// constants live.
std::unique_ptr<orvanta::engine_oracle::Road> MakeDelegateRoad(
    const std::string& name, orvanta::engine_oracle::Precision precision,
    NodeShaderFactory node_shader_factory,
    ObjectType object_type = ObjectType::BUFFER);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_DELEGATE_HARNESS_H_
