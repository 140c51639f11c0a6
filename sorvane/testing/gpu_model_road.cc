/*
 * Runs a model the way the GPU model pipeline builds it, but one node at a time on the host. The
 * model is imported into a float graph, transformed and converted into a GpuModel; then each
 * node's operation runs on a SingleOpRunner with host float vectors keyed by value id. The model
 * outputs are then converted back into oracle tensors. The runner is created on the first Run and
 * reused; model_ and stats_ are reset at the start of every Run.
 */
#include "sorvane/testing/gpu_model_road.h"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/gpu_model_util.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

GpuModelRoad::GpuModelRoad(GpuModelRoadOptions options)
    : options_(std::move(options)) {}

GpuModelRoad::~GpuModelRoad() = default;

oracle::Precision GpuModelRoad::precision() const {
  // Every precision other than F32 is reported as kF16.
  return options_.precision == CalculationsPrecision::F32
             ? oracle::Precision::kF32
             : oracle::Precision::kF16;
}

absl::StatusOr<oracle::Tensors> GpuModelRoad::Run(
    absl::string_view model, const oracle::Tensors& inputs) {
  // The contract check runs before the bytes are parsed or imported, so a refused model fails
  // before any GPU work.
  RETURN_IF_ERROR(oracle::CheckEngineContract(model));
  ASSIGN_OR_RETURN(ModelEditor editor, ModelEditor::FromBytes(model));
  stats_ = GpuModelRoadStats();
  model_ = GpuModel();
  const auto import_start = std::chrono::steady_clock::now();
  GraphFloat32 graph;
  RETURN_IF_ERROR(ImportModel(model, /*fusions=*/true, &graph));
  RETURN_IF_ERROR(RunGraphTransformsForGpuModel(&graph));
  stats_.import_ms = MillisecondsSince(import_start);
  stats_.graph_nodes = static_cast<int>(graph.nodes().size());
  // Created once with the configured device name and kept for later runs; its GpuInfo drives the
  // hints below.
  if (runner_ == nullptr) {
    pelkar::SingleOpRunner::Options runner_options;
    runner_options.device_name_override = options_.device_name;
    ASSIGN_OR_RETURN(runner_, pelkar::SingleOpRunner::Create(runner_options));
  }
  const GpuInfo& gpu = runner_->gpu_info();

  CreateGpuModelInfo create_info;
  create_info.precision = options_.precision;
  create_info.storage_type = TensorStorageType::BUFFER;
  // As the engine model sets them.
  create_info.hints.Add(gpu.IsAMD() || gpu.IsNvidia()
                            ? ModelHints::kFastTuning |
                                  ModelHints::kAllowSpecialKernels
                            : ModelHints::kFastTuning);
  create_info.hints.Add(options_.extra_hints);
  const auto convert_start = std::chrono::steady_clock::now();
  RETURN_IF_ERROR(GraphToGpuModel(graph, create_info, gpu, &model_));
  stats_.convert_ms = MillisecondsSince(convert_start);
  stats_.model_nodes = static_cast<int>(model_.nodes.size());
  stats_.const_tensors = static_cast<int>(model_.const_tensors.size());

  const tflite::SubGraphT& subgraph = editor.subgraph();
  // Values computed or fed so far, as the kernels hold them.
  std::map<ValueId, std::vector<float>> values;
  // position keeps counting across the outputs loop, so with two model inputs the first output is
  // looked up at position 2.
  int position = 0;
  for (size_t i = 0; i < subgraph.inputs.size(); ++i) {
    const int index = subgraph.inputs[i];
    const Value* value = FindModelValue(graph, subgraph, index,
                                        /*input=*/true, position++);
    if (value == nullptr) continue;  // read by no node
    ASSIGN_OR_RETURN(values[value->id],
                     KernelRoadHostValues(inputs.at(i),
                                          *subgraph.tensors.at(index),
                                          value->tensor.shape
                                              .DimensionsProduct()));
  }
  // try_emplace leaves any value already fed from the inputs untouched and zero-fills only the
  // missing states.
  for (const Value* value : KernelRoadUnwrittenStates(graph)) {
    values.try_emplace(value->id, value->tensor.shape.DimensionsProduct(),
                       0.0f);
  }

  // Nodes run in model order, so every non-constant input must have been fed or produced by an
  // earlier node; otherwise Run returns Internal.
  for (GpuNode& node : model_.nodes) {
    std::vector<pelkar::SingleOpRunner::Input> run_inputs;
    for (ValueId id : node.inputs) {
      if (auto c = model_.const_tensors.find(id);
          c != model_.const_tensors.end()) {
        // Constant tensors pass their descriptor with no host data.
        run_inputs.push_back({c->second, {}});
        continue;
      }
      auto v = values.find(id);
      auto t = model_.tensors.find(id);
      if (v == values.end() || t == model_.tensors.end()) {
        return absl::InternalError(absl::StrCat(
            node.name, ": input value ", id, " was never computed"));
      }
      run_inputs.push_back({t->second, v->second});
    }
    std::vector<TensorDescriptor> outputs;
    for (ValueId id : node.outputs) {
      auto t = model_.tensors.find(id);
      if (t == model_.tensors.end()) {
        return absl::InternalError(
            absl::StrCat(node.name, ": output value ", id, " has no tensor"));
      }
      outputs.push_back(t->second);
    }
    // The operation is moved into the runner, so model_'s nodes are spent after a run; the next
    // Run rebuilds model_.
    absl::StatusOr<std::vector<std::vector<float>>> results =
        runner_->RunAssembled(std::move(node.gpu_operation), run_inputs,
                              outputs);
    if (!results.ok()) {
      // Keeps the runner's status code and prefixes the node's name to the message.
      return absl::Status(
          results.status().code(),
          absl::StrCat(node.name, ": ", results.status().message()));
    }
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      // Results are matched to outputs by position, overwriting any earlier value with the same
      // id.
      values[node.outputs[k]] = std::move((*results)[k]);
    }
  }

  oracle::Tensors outputs;
  for (int index : subgraph.outputs) {
    const Value* value = FindModelValue(graph, subgraph, index,
                                        /*input=*/false, position++);
    // A model output that is missing from the graph, or that no node computed, fails the whole
    // run.
    if (value == nullptr || values.count(value->id) == 0) {
      return absl::InternalError(
          absl::StrCat("Model output ", index, " was never computed"));
    }
    ASSIGN_OR_RETURN(oracle::TensorData out,
                     KernelRoadModelValues(*subgraph.tensors.at(index),
                                           values.at(value->id)));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

void RegisterGpuModelRoads() {
  // Both roads register inside one static initializer, so repeated calls do nothing; all is true
  // only if both registrations succeeded.
  static const bool registered = [] {
    bool all = true;
    for (const auto& [name, precision] :
         {std::pair{"gpu_model_f32", CalculationsPrecision::F32},
          std::pair{"gpu_model_f16", CalculationsPrecision::F16}}) {
      GpuModelRoadOptions options;
      options.name = name;
      options.precision = precision;
      all &= oracle::RegisterRoad(name, [options] {
        return std::make_unique<GpuModelRoad>(options);
      });
    }
    return all;
  }();
  (void)registered;
}

}  // namespace sorvane::testing
