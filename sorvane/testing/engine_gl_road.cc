/*
 * Runs a whole model through the GL inference engine as an oracle road. Prepare checks the model,
 * imports it into a graph and maps each model input and output to its runner port. It then builds
 * an InferenceRunner, doing all GL work through context_->Run. RunPrepared converts the oracle
 * tensors to host float buffers by port, runs, and converts the outputs back in model order.
 * Prepare must succeed before RunPrepared, and the import and build timings describe the last
 * Prepare.
 */
#include "sorvane/testing/engine_gl_road.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "gpu/gl_context.h"
#include "sorvane/gl/api.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

// Uses the steady clock in fractional milliseconds, so short steps do not round to zero.
double GlRoadMillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// Exists only while a model is prepared. Both the destructor and each new Prepare destroy it
// inside context_->Run.
struct EngineGlRoad::Prepared {
  std::unique_ptr<ModelEditor> editor;
  // Runner port of each model input and output, in model order; -1 for an
  // input no node reads.
  std::vector<int> input_ports;
  std::vector<int> output_ports;
  std::unique_ptr<InferenceRunner> runner;
  std::vector<TensorObjectDef> input_defs;
  std::vector<TensorObjectDef> output_defs;
};

EngineGlRoad::EngineGlRoad() = default;

EngineGlRoad::~EngineGlRoad() {
  if (context_ != nullptr && prepared_ != nullptr) {
    // The runner is released through context_->Run, the same context it was built on. With no
    // context or nothing prepared there is nothing to release.
    context_->Run([this] { prepared_.reset(); });
  }
}

absl::Status EngineGlRoad::Prepare(absl::string_view model) {
  RETURN_IF_ERROR(oracle::CheckEngineContract(model));
  if (context_ == nullptr) {
    ASSIGN_OR_RETURN(context_, orvanta::GlContext::Create(
                                   EGL_NO_CONTEXT, /*create_thread=*/false));
  }
  // The old model is dropped first. A Prepare that fails later therefore leaves nothing prepared,
  // and RunPrepared answers FailedPrecondition.
  context_->Run([this] { prepared_.reset(); });
  auto prepared = std::make_unique<Prepared>();
  ASSIGN_OR_RETURN(ModelEditor editor, ModelEditor::FromBytes(model));
  prepared->editor = std::make_unique<ModelEditor>(std::move(editor));
  figures_ = EngineGlRoadFigures();
  const auto import_start = std::chrono::steady_clock::now();
  GraphFloat32 graph;
  RETURN_IF_ERROR(ImportModel(model, /*fusions=*/true, &graph));
  figures_.import_ms = GlRoadMillisecondsSince(import_start);
  std::map<ValueId, int> input_port, output_port;
  // Ports are numbered from 0 in the order the graph lists its inputs and outputs.
  for (const Value* value : graph.inputs()) {
    input_port.emplace(value->id, static_cast<int>(input_port.size()));
  }
  for (const Value* value : graph.outputs()) {
    output_port.emplace(value->id, static_cast<int>(output_port.size()));
  }
  const tflite::SubGraphT& subgraph = prepared->editor->subgraph();
  // position keeps counting from the inputs into the outputs, so the first output gets the
  // position after the last input.
  int position = 0;
  for (int index : subgraph.inputs) {
    const Value* value =
        FindModelValue(graph, subgraph, index, /*input=*/true, position++);
    auto it = value == nullptr ? input_port.end() : input_port.find(value->id);
    prepared->input_ports.push_back(it == input_port.end() ? -1 : it->second);
  }
  for (int index : subgraph.outputs) {
    const Value* value =
        FindModelValue(graph, subgraph, index, /*input=*/false, position++);
    auto it =
        value == nullptr ? output_port.end() : output_port.find(value->id);
    // An unmatched input is kept as -1, but every model output must be a graph output or the model
    // is refused as Unimplemented.
    if (it == output_port.end()) {
      return absl::UnimplementedError(
          absl::StrCat("Model output ", index, " is not a graph output"));
    }
    prepared->output_ports.push_back(it->second);
  }
  RETURN_IF_ERROR(context_->Run([&]() -> absl::Status {
    std::unique_ptr<gl::InferenceEnvironment> environment;
    RETURN_IF_ERROR(gl::NewInferenceEnvironment({}, &environment, nullptr));
    std::unique_ptr<InferenceBuilder> builder;
    RETURN_IF_ERROR(environment->NewInferenceBuilder(
        InferenceOptions(), std::move(graph), &builder));
    // Every runner input and output is set to user-provided FLOAT32 BHWC CPU memory, which
    // RunPrepared supplies as plain float vectors.
    ObjectDef host;
    host.data_type = DataType::FLOAT32;
    host.data_layout = DataLayout::BHWC;
    host.object_type = ObjectType::CPU_MEMORY;
    host.user_provided = true;
    for (size_t i = 0; i < builder->inputs().size(); ++i) {
      RETURN_IF_ERROR(builder->SetInputObjectDef(static_cast<int>(i), host));
    }
    for (size_t i = 0; i < builder->outputs().size(); ++i) {
      RETURN_IF_ERROR(builder->SetOutputObjectDef(static_cast<int>(i), host));
    }
    prepared->input_defs = builder->inputs();
    prepared->output_defs = builder->outputs();
    const auto build_start = std::chrono::steady_clock::now();
    RETURN_IF_ERROR(builder->Build(&prepared->runner));
    figures_.build_ms = GlRoadMillisecondsSince(build_start);
    return absl::OkStatus();
  }));
  prepared_ = std::move(prepared);
  return absl::OkStatus();
}

absl::StatusOr<oracle::Tensors> EngineGlRoad::RunPrepared(
    const oracle::Tensors& inputs, int runs) {
  if (prepared_ == nullptr) {
    return absl::FailedPreconditionError("No prepared model");
  }
  const tflite::SubGraphT& subgraph = prepared_->editor->subgraph();
  // Counts elements in 64 bits so that b*h*w*c cannot overflow int; a 1x257x257x3 tensor has
  // 198147 elements.
  const auto elements = [](const TensorObjectDef& def) {
    const Dimensions& d = def.dimensions;
    return static_cast<int64_t>(d.b) * d.h * d.w * d.c;
  };
  // Buffers are indexed by runner port, and a model input mapped to -1 is not converted.
  std::vector<std::vector<float>> in(prepared_->input_defs.size());
  for (size_t i = 0; i < prepared_->input_ports.size(); ++i) {
    const int port = prepared_->input_ports[i];
    if (port < 0) continue;
    ASSIGN_OR_RETURN(
        in[port],
        KernelRoadHostValues(inputs.at(i),
                             *subgraph.tensors.at(subgraph.inputs[i]),
                             elements(prepared_->input_defs[port])));
  }
  std::vector<std::vector<float>> out(prepared_->output_defs.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].assign(elements(prepared_->output_defs[i]), 0.0f);
  }
  RETURN_IF_ERROR(context_->Run([&]() -> absl::Status {
    InferenceRunner& runner = *prepared_->runner;
    for (size_t i = 0; i < in.size(); ++i) {
      RETURN_IF_ERROR(runner.SetInputObject(
          static_cast<int>(i), CpuMemory{in[i].data(), in[i].size() * 4}));
    }
    for (size_t i = 0; i < out.size(); ++i) {
      RETURN_IF_ERROR(runner.SetOutputObject(
          static_cast<int>(i), CpuMemory{out[i].data(), out[i].size() * 4}));
    }
    // Runs runs times on the same buffers; with runs of 0 the outputs stay zero-filled.
    for (int r = 0; r < runs; ++r) RETURN_IF_ERROR(runner.Run());
    return absl::OkStatus();
  }));
  oracle::Tensors outputs;
  // Outputs are gathered in model output order, each read from its own runner port.
  for (size_t i = 0; i < prepared_->output_ports.size(); ++i) {
    ASSIGN_OR_RETURN(
        oracle::TensorData data,
        KernelRoadModelValues(*subgraph.tensors.at(subgraph.outputs[i]),
                              out[prepared_->output_ports[i]]));
    outputs.push_back(std::move(data));
  }
  return outputs;
}

absl::StatusOr<oracle::Tensors> EngineGlRoad::Run(
    absl::string_view model, const oracle::Tensors& inputs) {
  RETURN_IF_ERROR(Prepare(model));
  return RunPrepared(inputs);
}

void RegisterEngineGlRoads() {
  // A function-local static, so the road is registered once however often this is called.
  static const bool registered = oracle::RegisterRoad(
      "engine_gl_f32", [] { return std::make_unique<EngineGlRoad>(); });
  (void)registered;
}

}  // namespace sorvane::testing
