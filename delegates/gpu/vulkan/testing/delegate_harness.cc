/*
 * Runs TFLite models on the Vulkan delegate as an oracle road, so their outputs can be compared
 * with other roads. A run takes three steps, in order: ImportForRoad turns the model bytes and
 * inputs into a float graph with per-value input data, RunOnDelegate compiles, uploads, executes
 * and reads back that graph, and RoadOutputs turns the graph outputs back into named model
 * tensors. A node shader, built by a caller-supplied factory, decides how each node becomes GPU
 * code. The shaders here either try alternatives in order, dispatch by operation type, or rewrite
 * generated source text for one type to plant a known fault. DelegateRoad opens the device and
 * builds its node shader on its first Run, then reuses both for every later Run.
 */
#include "delegates/gpu/vulkan/testing/delegate_harness.h"

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "compat/tflite/gpu/convert.h"
#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/compiler.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/inference_context_builder.h"
#include "delegates/gpu/vulkan/kernels/add.h"
#include "delegates/gpu/vulkan/kernels/concat.h"
#include "delegates/gpu/vulkan/kernels/conv.h"
#include "delegates/gpu/vulkan/kernels/depthwise_conv.h"
#include "delegates/gpu/vulkan/kernels/elementwise.h"
#include "delegates/gpu/vulkan/kernels/fully_connected.h"
#include "delegates/gpu/vulkan/kernels/lstm.h"
#include "delegates/gpu/vulkan/kernels/mean.h"
#include "delegates/gpu/vulkan/kernels/mul.h"
#include "delegates/gpu/vulkan/kernels/pad.h"
#include "delegates/gpu/vulkan/kernels/pooling.h"
#include "delegates/gpu/vulkan/kernels/prelu.h"
#include "delegates/gpu/vulkan/kernels/quantize_and_dequantize.h"
#include "delegates/gpu/vulkan/kernels/relu.h"
#include "delegates/gpu/vulkan/kernels/resampler.h"
#include "delegates/gpu/vulkan/kernels/reshape.h"
#include "delegates/gpu/vulkan/kernels/resize.h"
#include "delegates/gpu/vulkan/kernels/slice.h"
#include "delegates/gpu/vulkan/kernels/softmax.h"
#include "delegates/gpu/vulkan/kernels/tile.h"
#include "delegates/gpu/vulkan/kernels/transpose_conv.h"
#include "delegates/gpu/vulkan/testing/benchmark_timing.h"
#include "delegates/gpu/vulkan/testing/graph_buffer.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// Shaders of one operation type tried in order, as the registry does: the
// first that accepts the node wins; when all refuse, their messages joined.
class TrialNodeShader : public NodeShader {
 public:
  explicit TrialNodeShader(std::vector<std::unique_ptr<NodeShader>> shaders)
      : shaders_(std::move(shaders)) {}

  // Each shader is tried in turn with the same context and output; the first OK status ends the
  // search. When every shader refuses, their messages are joined with ", " into one UnknownError,
  // so the caller sees each reason. An empty list of shaders gives an UnknownError with an empty
  // message.
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    std::vector<std::string> refusals;
    for (const std::unique_ptr<NodeShader>& shader : shaders_) {
      const absl::Status status = shader->GenerateCode(ctx, generated_code);
      if (status.ok()) return status;
      refusals.emplace_back(status.message());
    }
    return absl::UnknownError(absl::StrJoin(refusals, ", "));
  }

 private:
  const std::vector<std::unique_ptr<NodeShader>> shaders_;
};

// The fold expression calls the factories left to right, so argument order is trial order; for
// example, convolution tries the 1x1 shader before the general one.
template <typename... Factories>
std::unique_ptr<NodeShader> Trial(Factories... factories) {
  std::vector<std::unique_ptr<NodeShader>> shaders;
  (shaders.push_back(factories()), ...);
  return std::make_unique<TrialNodeShader>(std::move(shaders));
}

// Picks one shader per node by comparing ctx.op_type with the string names of operation types. A
// type with no shader gives UnimplementedError naming that type, which the compiler sees as a
// refusal.
class ElementwiseMapNodeShader : public NodeShader {
 public:
  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    const NodeShader* shader = Find(ctx.op_type);
    if (shader == nullptr) {
      return absl::UnimplementedError(
          absl::StrCat("No node shader for ", ctx.op_type));
    }
    return shader->GenerateCode(ctx, generated_code);
  }

 private:
  // Fixed shaders are matched by name first. Any other type is parsed and looked up in the
  // elementwise cache, and a miss builds one with NewElementwiseNodeShader. A null result is not
  // cached, so an unsupported type calls the factory again on each lookup. The returned pointers
  // stay valid after the vector grows, because growing moves only the owning unique_ptr and not
  // the shader it points to.
  const NodeShader* Find(const std::string& type) const {
    if (type == ToString(OperationType::ADD)) return add_.get();
    if (type == ToString(OperationType::MUL)) return mul_.get();
    if (type == ToString(OperationType::PRELU)) return prelu_.get();
    if (type == ToString(OperationType::RELU)) return relu_.get();
    if (type == ToString(OperationType::QUANTIZE_AND_DEQUANTIZE)) {
      return quantize_.get();
    }
    // Weight-carrying operations and concatenation.
    if (type == ToString(OperationType::CONVOLUTION_2D)) {
      return convolution_.get();
    }
    if (type == ToString(OperationType::DEPTHWISE_CONVOLUTION)) {
      return depthwise_.get();
    }
    if (type == ToString(OperationType::CONVOLUTION_TRANSPOSED)) {
      return transposed_.get();
    }
    if (type == ToString(OperationType::FULLY_CONNECTED)) {
      return fully_connected_.get();
    }
    if (type == ToString(OperationType::CONCAT)) return concat_.get();
    // Pooling, reductions, layout and resampling.
    if (type == ToString(OperationType::POOLING_2D)) return pooling_.get();
    if (type == ToString(OperationType::MAX_UNPOOLING)) {
      return max_unpooling_.get();
    }
    if (type == ToString(OperationType::LSTM)) return lstm_.get();
    if (type == ToString(OperationType::MEAN)) return mean_.get();
    if (type == ToString(OperationType::SOFTMAX)) return softmax_.get();
    if (type == ToString(OperationType::PAD)) return pad_.get();
    if (type == ToString(OperationType::RESHAPE)) return reshape_.get();
    if (type == ToString(OperationType::RESIZE)) return resize_.get();
    if (type == ToString(OperationType::RESAMPLER)) return resampler_.get();
    if (type == ToString(OperationType::SLICE)) return slice_.get();
    if (type == ToString(OperationType::TILE)) return tile_.get();
    const OperationType operation_type = OperationTypeFromString(type);
    for (const auto& [known, shader] : elementwise_) {
      if (known == operation_type) return shader.get();
    }
    std::unique_ptr<NodeShader> made = NewElementwiseNodeShader(operation_type);
    if (made == nullptr) return nullptr;
    elementwise_.emplace_back(operation_type, std::move(made));
    return elementwise_.back().second.get();
  }

  // Built once when the map is constructed, so every node of a given type in a compile shares one
  // shader object.
  const std::unique_ptr<NodeShader> add_ = NewAddNodeShader();
  const std::unique_ptr<NodeShader> mul_ = NewMultiplyNodeShader();
  const std::unique_ptr<NodeShader> prelu_ = NewPReLUNodeShader();
  const std::unique_ptr<NodeShader> relu_ = NewReLUNodeShader();
  const std::unique_ptr<NodeShader> quantize_ =
      NewQuantizeAndDequantizeNodeShader();
  // The specialised 1x1 shader goes first; it only handles the cases it accepts and leaves the
  // rest to the general shader.
  const std::unique_ptr<NodeShader> convolution_ =
      Trial(NewConvolution1x1NodeShader, NewConvolutionNodeShader);
  const std::unique_ptr<NodeShader> depthwise_ =
      NewDepthwiseConvolutionNodeShader();
  const std::unique_ptr<NodeShader> transposed_ =
      NewConvolutionTransposedNodeShader();
  const std::unique_ptr<NodeShader> fully_connected_ =
      NewFullyConnectedNodeShader();
  // Concat tries the aligned form, then the flat one, then the general one.
  const std::unique_ptr<NodeShader> concat_ =
      Trial(NewAlignedConcatNodeShader, NewFlatConcatNodeShader,
            NewConcatNodeShader);
  const std::unique_ptr<NodeShader> pooling_ = NewPoolingNodeShader();
  const std::unique_ptr<NodeShader> max_unpooling_ =
      NewMaxUnpoolingNodeShader();
  const std::unique_ptr<NodeShader> lstm_ = NewLstmNodeShader();
  const std::unique_ptr<NodeShader> mean_ = NewMeanNodeShader();
  const std::unique_ptr<NodeShader> softmax_ = NewSoftmaxNodeShader();
  const std::unique_ptr<NodeShader> pad_ = NewPadNodeShader();
  const std::unique_ptr<NodeShader> reshape_ = NewReshapeNodeShader();
  const std::unique_ptr<NodeShader> resize_ = NewResizeNodeShader();
  const std::unique_ptr<NodeShader> resampler_ = NewResamplerNodeShader();
  const std::unique_ptr<NodeShader> slice_ = NewSliceNodeShader();
  const std::unique_ptr<NodeShader> tile_ = NewTileNodeShader();
  // Made on first use; one per type, as the registry keeps them.
  mutable std::vector<std::pair<OperationType, std::unique_ptr<NodeShader>>>
      elementwise_;
};

// Wraps another node shader and, for one operation type only, replaces every occurrence of `from_`
// with `to_` in the generated source. An empty `to_` deletes that text.
class PlantedFault : public NodeShader {
 public:
  PlantedFault(std::string type, std::string from, std::string to,
               std::unique_ptr<NodeShader> inner)
      : type_(std::move(type)),
        from_(std::move(from)),
        to_(std::move(to)),
        inner_(std::move(inner)) {}

  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    // The inner shader runs first and its errors pass through unchanged, so other operation types
    // behave exactly as they would unwrapped.
    RETURN_IF_ERROR(inner_->GenerateCode(ctx, generated_code));
    if (ctx.op_type != type_) return absl::OkStatus();
    // If the text is absent, this returns an error rather than silently running the unaltered
    // shader; otherwise a test expecting the fault to be caught would be checking nothing.
    if (!absl::StrContains(generated_code->source_code, from_)) {
      return absl::InternalError(
          absl::StrCat("The planted fault's text is not in ", type_));
    }
    generated_code->source_code =
        absl::StrReplaceAll(generated_code->source_code, {{from_, to_}});
    return absl::OkStatus();
  }

 private:
  const std::string type_;
  const std::string from_;
  const std::string to_;
  const std::unique_ptr<NodeShader> inner_;
};

// An oracle road that runs each model through the delegate at one precision and one GPU object
// type.
class DelegateRoad : public oracle::Road {
 public:
  DelegateRoad(std::string name, oracle::Precision precision,
               NodeShaderFactory factory, ObjectType object_type)
      : name_(std::move(name)),
        precision_(precision),
        factory_(std::move(factory)),
        object_type_(object_type) {}

  std::string name() const final { return name_; }
  oracle::Precision precision() const final { return precision_; }

  // The model is imported before the device is opened, so a model the road cannot take fails
  // without touching the GPU. F16 turns on allow_precision_loss. The same object type is set as
  // both preferred and reference, so a road exercises only buffers or only textures.
  absl::StatusOr<oracle::Tensors> Run(absl::string_view model,
                                      const oracle::Tensors& inputs) final {
    ASSIGN_OR_RETURN(RoadGraph road_graph, ImportForRoad(model, inputs));
    if (device_ == nullptr) {
      ASSIGN_OR_RETURN(device_, OpenVulkanDevice());
    }
    if (node_shader_ == nullptr) node_shader_ = factory_();

    CompilationOptions options;
    options.allow_precision_loss = precision_ == oracle::Precision::kF16;
    options.fuse_operations = true;
    options.fuse_auto_input = true;
    options.push_constant_parameters = true;
    options.preferred_object_type = object_type_;
    options.reference_object_type = object_type_;
    ASSIGN_OR_RETURN(DelegateRun run,
                     RunOnDelegate(*device_->environment, road_graph.graph,
                                   *node_shader_, options, road_graph.inputs));
    return RoadOutputs(model, road_graph.output_ids, run.outputs);
  }

 private:
  const std::string name_;
  const oracle::Precision precision_;
  const NodeShaderFactory factory_;
  const ObjectType object_type_;
  // Opened by the first Run and kept for the road's lifetime.
  std::unique_ptr<VulkanDevice> device_;  // opened on first use
  // Made from factory_ on the first Run; later Runs reuse it, including any elementwise shaders it
  // has cached.
  std::unique_ptr<NodeShader> node_shader_;
};

}  // namespace

// The graph's I/O is read before ApplyModelTransforms rewrites the graph, and the builder is set
// up from those values. The compiler is scoped so that it lives only while it hands shaders to the
// builder. When raw_inputs is set, the input data is taken as already laid out in PHWC4.
absl::StatusOr<DelegateRun> RunOnDelegate(ExecutionEnvironment& environment,
                                          GraphFloat32& graph,
                                          const NodeShader& node_shader,
                                          const CompilationOptions& options,
                                          const ValueData& inputs,
                                          bool raw_inputs) {
  const GraphIo io = GraphIoOf(graph);
  GpuInfo gpu_info;
  RETURN_IF_ERROR(RequestGpuInfo(environment, &gpu_info));
  const RuntimeOptions runtime_options;
  std::unique_ptr<InferenceContextBuilder> builder = NewInferenceContextBuilder(
      runtime_options, environment, gpu_info, io.values);
  RETURN_IF_ERROR(ApplyModelTransforms(graph));

  DelegateRun run;
  {
    std::unique_ptr<Compiler> compiler =
        NewCompiler(&node_shader, &gpu_info, options);
    RETURN_IF_ERROR(compiler->Compile(
        graph, io.tensors, [&](ShaderCode code) -> absl::Status {
          std::string name;
          for (uint32_t index : code.node_indices) {
            const Node* node = graph.GetNode(index);
            if (!name.empty()) name.append("+");
            name.append(node != nullptr ? node->operation.type : "unknown");
          }
          ++run.shaders;
          return builder->AddShader(name, std::move(code));
        }));
  }
  std::unique_ptr<InferenceContext> context;
  RETURN_IF_ERROR(builder->Build(&context, nullptr));
  const ObjectManager* objects = context->graph_object_manager();

  // Every graph input must have data, or the run fails. PHWC4 pads channels to a multiple of four:
  // a 1x3x4x5 input takes 96 floats rather than 60. Raw data must already have exactly the padded
  // size; dense data is converted here.
  for (const Value* value : graph.inputs()) {
    const auto it = inputs.find(value->id);
    if (it == inputs.end()) {
      return absl::InvalidArgumentError(
          absl::StrCat("No data for graph input ", value->id));
    }
    const BHWC& shape = value->tensor.shape;
    std::vector<float> phwc4(GetElementsSizeForPHWC4(shape));
    if (raw_inputs) {
      if (it->second.size() != phwc4.size()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Raw data of graph input ", value->id, " has ", it->second.size(),
            " floats, not ", phwc4.size()));
      }
      phwc4 = it->second;
    } else {
      RETURN_IF_ERROR(
          ConvertToPHWC4(it->second, shape, absl::MakeSpan(phwc4)));
    }
    const vk::Buffer* buffer = objects->FindBuffer(value->id);
    if (buffer == nullptr) {
      return absl::NotFoundError(
          absl::StrCat("Graph input ", value->id, " has no buffer"));
    }
    RETURN_IF_ERROR(
        WriteGraphBuffer(environment, *buffer, value->tensor.type, phwc4));
  }
  // Inputs are written before Prepare and Execute, and WaitIdle must finish before any output
  // buffer is read back.
  RETURN_IF_ERROR(context->Prepare());
  RETURN_IF_ERROR(context->Execute());
  RETURN_IF_ERROR(context->WaitIdle());
  for (const Value* value : graph.outputs()) {
    const BHWC& shape = value->tensor.shape;
    const vk::Buffer* buffer = objects->FindBuffer(value->id);
    if (buffer == nullptr) {
      return absl::NotFoundError(
          absl::StrCat("Graph output ", value->id, " has no buffer"));
    }
    // raw_outputs keeps the padded PHWC4 floats as read from the GPU. outputs holds the dense BHWC
    // copy with the padding lanes dropped.
    std::vector<float>& raw = run.raw_outputs[value->id];
    RETURN_IF_ERROR(ReadGraphBuffer(environment, *buffer, value->tensor.type,
                                    GetElementsSizeForPHWC4(shape), &raw));
    std::vector<float>& out = run.outputs[value->id];
    out.resize(shape.DimensionsProduct());
    RETURN_IF_ERROR(ConvertFromPHWC4(raw, shape, absl::MakeSpan(out)));
  }
  return run;
}

// The model is checked against the engine contract before it is imported. The editor's copy of the
// subgraph supplies tensor types and the order of inputs and outputs, which the imported graph
// does not carry.
absl::StatusOr<RoadGraph> ImportForRoad(absl::string_view model,
                                        const oracle::Tensors& inputs) {
  RETURN_IF_ERROR(oracle::CheckEngineContract(model));
  ASSIGN_OR_RETURN(orvanta::model_tools::ModelEditor editor,
                   orvanta::model_tools::ModelEditor::FromBytes(model));
  RoadGraph road_graph;
  GraphFloat32& graph = road_graph.graph;
  RETURN_IF_ERROR(
      ::sorvane::testing::ImportModel(model, /*fusions=*/true, &graph));

  const tflite::SubGraphT& subgraph = editor.subgraph();
  // Values keep their tensors' float32: the importer marks the pooling's
  // indices int32, and the delegate stores them as floats (offset + 0.1).
  for (Value* value : graph.values()) {
    // The bounds check leaves values without a valid model tensor reference untouched, including
    // negative references.
    const int64_t ref = value->tensor.ref;
    if (value->tensor.type == DataType::INT32 && ref >= 0 &&
        ref < static_cast<int64_t>(subgraph.tensors.size()) &&
        subgraph.tensors[ref]->type == tflite::TensorType_FLOAT32) {
      value->tensor.type = DataType::FLOAT32;
    }
  }
  // A single position counter runs through inputs and then outputs, so FindModelValue sees each
  // model I/O tensor at a distinct position.
  int position = 0;
  for (size_t i = 0; i < subgraph.inputs.size(); ++i) {
    const int index = subgraph.inputs[i];
    road_graph.model_io_tensors.insert(index);
    const Value* value = ::sorvane::testing::FindModelValue(
        graph, subgraph, index, /*input=*/true, position++);
    if (value == nullptr) continue;  // read by no node
    // Inputs are matched to model inputs by index; if fewer tensors are passed than the model has
    // inputs, at() throws.
    const oracle::TensorData& data = inputs.at(i);
    if (data.type != kTfLiteFloat32 ||
        data.elements() != value->tensor.shape.DimensionsProduct()) {
      return absl::UnimplementedError(absl::StrCat(
          "The delegate road takes float32 inputs of the imported shape; '",
          data.name, "' is not one"));
    }
    // Data is keyed by graph value id, the key RunOnDelegate uses to look up each graph input.
    std::vector<float>& floats = road_graph.inputs[value->id];
    floats.resize(data.elements());
    std::memcpy(floats.data(), data.bytes.data(), data.bytes.size());
  }
  for (int index : subgraph.outputs) {
    road_graph.model_io_tensors.insert(index);
    const Value* value = ::sorvane::testing::FindModelValue(
        graph, subgraph, index, /*input=*/false, position++);
    // Unlike an unused input, an output the graph lacks is an error, because its result could not
    // be returned.
    if (value == nullptr) {
      return absl::InternalError(
          absl::StrCat("Model output ", index, " is not in the graph"));
    }
    road_graph.output_ids.push_back(value->id);
  }
  return road_graph;
}

// Pairs output_ids[i] with the model's i-th output, relying on ImportForRoad having pushed them in
// that order. Each tensor takes its name and shape from the model and its bytes from the dense
// BHWC floats.
absl::StatusOr<oracle::Tensors> RoadOutputs(
    absl::string_view model, const std::vector<ValueId>& output_ids,
    const ValueData& values) {
  ASSIGN_OR_RETURN(orvanta::model_tools::ModelEditor editor,
                   orvanta::model_tools::ModelEditor::FromBytes(model));
  const tflite::SubGraphT& subgraph = editor.subgraph();
  oracle::Tensors outputs;
  for (size_t i = 0; i < output_ids.size(); ++i) {
    const tflite::TensorT& tensor = *subgraph.tensors.at(subgraph.outputs[i]);
    if (tensor.type != tflite::TensorType_FLOAT32) {
      return absl::UnimplementedError(
          absl::StrCat("The delegate road gives float32 outputs; '",
                       tensor.name, "' is not one"));
    }
    const auto it = values.find(output_ids[i]);
    if (it == values.end()) {
      return absl::InternalError(
          absl::StrCat("No data for graph output ", output_ids[i]));
    }
    const std::vector<float>& floats = it->second;
    oracle::TensorData out;
    out.name = tensor.name;
    out.type = kTfLiteFloat32;
    out.shape = tensor.shape;
    out.bytes.assign(reinterpret_cast<const char*>(floats.data()),
                     floats.size() * sizeof(float));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// `inner` is owned by the returned shader; only nodes whose op_type equals `type` are rewritten.
std::unique_ptr<NodeShader> NewPlantedFaultNodeShader(
    std::string type, std::string from, std::string to,
    std::unique_ptr<NodeShader> inner) {
  return std::make_unique<PlantedFault>(std::move(type), std::move(from),
                                        std::move(to), std::move(inner));
}

std::unique_ptr<NodeShader> NewElementwiseMapNodeShader() {
  return std::make_unique<ElementwiseMapNodeShader>();
}

// Creating a road does no GPU work; the device is opened only on its first Run.
std::unique_ptr<oracle::Road> MakeDelegateRoad(const std::string& name,
                                               oracle::Precision precision,
                                               NodeShaderFactory factory,
                                               ObjectType object_type) {
  return std::make_unique<DelegateRoad>(name, precision, std::move(factory),
                                        object_type);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
