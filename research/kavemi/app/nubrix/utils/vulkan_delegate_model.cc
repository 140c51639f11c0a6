/*
 * Runs a TFLite model on Vulkan through the GPU delegate, taking and returning dense float32 BHWC
 * buffers of batch 1. BuildVulkanDelegateGraph imports the model's first subgraph and maps each
 * model output tensor to a graph value, retrying without fusions when one is missing. Create then
 * builds the inference context, finds and checks the delegate's PHWC4 buffer for each input and
 * output, checks dispatch sizes, and builds two compute converters. Each Run checks its inputs,
 * takes the pool's one resource holder, and submits three tasks in turn: BHWC-to-PHWC4 copies into
 * the delegate's buffers, the model's own command buffer, and PHWC4-to-BHWC copies into new output
 * buffers.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_delegate_model.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/memory/memory.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "compat/source_location.h"
#include "compat/tflite/gpu/model_builder.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/api.h"
#include "delegates/gpu/vulkan/object_manager.h"
#include "delegates/gpu/vulkan/options.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_task.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::VulkanBatch;
using ::orvanta::VulkanBuffer;
using ::orvanta::VulkanComputePipeline;
using ::orvanta::VulkanContext;
using ::orvanta::VulkanTask;
using ::orvanta::VulkanTaskResourcePool;
using ::orvanta::VulkanTaskType;
using ::tflite::gpu::BHWC;

// Descriptor sets each layout provides per frame, unless the model has more
// inputs or outputs than that.
constexpr int kMinDescriptorSets = 10;

// Ceiling division: 10 and 4 give 3.
uint32_t DivideRoundUp(uint32_t n, uint32_t divisor) {
  return (n + divisor - 1) / divisor;
}

// Channels in groups of four, as PHWC4 stores them: 3 channels give 1 slice, 5 give 2.
uint32_t Slices(const BHWC& shape) {
  return DivideRoundUp(static_cast<uint32_t>(shape.c), 4);
}

// Bytes of a dense BHWC float tensor.
uint64_t DenseBytes(const BHWC& shape) {
  // The first factor is 64-bit, so the whole product is computed in 64 bits: 1×256×256×3 gives
  // 786,432 bytes.
  return uint64_t{static_cast<uint32_t>(shape.b)} *
         static_cast<uint32_t>(shape.h) * static_cast<uint32_t>(shape.w) *
         static_cast<uint32_t>(shape.c) * sizeof(float);
}

// Bytes of the delegate's PHWC4 float32 buffer of one image.
uint64_t Phwc4Bytes(const BHWC& shape) {
  // Channels are padded to whole slices: 256×256×3 takes one slice, so 256×256×4×4 = 1,048,576
  // bytes, more than the dense 786,432.
  return uint64_t{static_cast<uint32_t>(shape.h)} *
         static_cast<uint32_t>(shape.w) * Slices(shape) * 4 * sizeof(float);
}

std::string ShapeText(const BHWC& shape) {
  return ::sorvane::ToString(shape.ToShape());
}

absl::StatusOr<absl::string_view> FindShader(const FileToc* table,
                                             absl::string_view name) {
  // The table ends at the first entry with a null name; names are compared as whole strings.
  for (const FileToc* entry = table; entry->name != nullptr; ++entry) {
    if (entry->name == name) return absl::string_view(entry->data, entry->size);
  }
  return absl::NotFoundError(
      absl::StrCat("Embedded shader ", name, " not found"));
}

// Compute-shader writes before the barrier are visible to compute-shader
// reads after it: orders the model's command buffer between the copies.
void RecordComputeBarrier(vk::CommandBuffer command_buffer,
                          const vk::DispatchLoaderDynamic& dispatch) {
  const vk::MemoryBarrier barrier(vk::AccessFlagBits::eShaderWrite,
                                  vk::AccessFlagBits::eShaderRead);
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                                 vk::PipelineStageFlagBits::eComputeShader, {},
                                 barrier, {}, {}, dispatch);
}

absl::Status BeginOneTimeSubmit(vk::CommandBuffer command_buffer,
                                const vk::DispatchLoaderDynamic& dispatch) {
  // Each copy task is recorded anew for each frame, so its command buffer is submitted once.
  RET_CHECK_OK(::orvanta::StatusFromVulkan(
      command_buffer.begin(vk::CommandBufferBeginInfo().setFlags(
                               vk::CommandBufferUsageFlagBits::eOneTimeSubmit),
                           dispatch)));
  return absl::OkStatus();
}

absl::Status End(vk::CommandBuffer command_buffer,
                 const vk::DispatchLoaderDynamic& dispatch) {
  RET_CHECK_OK(::orvanta::StatusFromVulkan(command_buffer.end(dispatch)));
  return absl::OkStatus();
}

// Gives the values of float32 model tensors their type back and fills
// `built.output_values` in the model's order; returns the tensor index of
// a model output that is no value of the graph (folded into another
// operation by the import), or -1.
int FindOutputValues(const tflite::SubGraph& subgraph,
                     VulkanDelegateGraph& built) {
  const auto& tensors = *subgraph.tensors();
  for (tflite::gpu::Value* value : built.graph.values()) {
    const int64_t ref = value->tensor.ref;
    // Any value typed INT32 whose model tensor is FLOAT32 is retyped as FLOAT32; refs outside the
    // tensor list's range are skipped.
    if (value->tensor.type == tflite::gpu::DataType::INT32 && ref >= 0 &&
        ref < static_cast<int64_t>(tensors.size()) &&
        tensors.Get(ref)->type() == tflite::TensorType_FLOAT32) {
      value->tensor.type = tflite::gpu::DataType::FLOAT32;
    }
  }
  built.output_values.clear();
  for (const int32_t index : *subgraph.outputs()) {
    // The value that last writes the tensor, or one nothing writes (a model
    // input handed straight out).
    const tflite::gpu::Value* found = nullptr;
    for (const tflite::gpu::Value* value : built.graph.values()) {
      if (value->tensor.ref != index) continue;
      // The first matching value is kept until one with a producer appears; among produced values,
      // the last one wins.
      if (found == nullptr || built.graph.FindProducer(value->id) != nullptr) {
        found = value;
      }
    }
    if (found == nullptr) return index;
    built.output_values.push_back(found->id);
  }
  return -1;
}

}  // namespace

absl::StatusOr<bool> VulkanDelegateAllowsPrecisionLoss(
    const InferenceCalculatorOptions::Delegate& delegate) {
  // Only a GPU delegate, or none, is accepted; with none, gpu() reads as its defaults.
  RET_CHECK(delegate.has_gpu() ||
            delegate.delegate_case() ==
                kavemi::InferenceCalculatorOptions::Delegate::DELEGATE_NOT_SET);
  // GPU settings that this model does not act on are refused instead of being ignored.
  RET_CHECK(!delegate.gpu().has_api());
  RET_CHECK(!delegate.gpu().has_cached_kernel_path());
  RET_CHECK(!delegate.gpu().has_model_token());
  RET_CHECK(!delegate.gpu().has_serialized_model_dir());
  RET_CHECK(!delegate.gpu().has_usage());
  RET_CHECK(!delegate.gpu().has_use_advanced_gpu_api());
  return delegate.gpu().allow_precision_loss();
}

absl::StatusOr<VulkanDelegateGraph> BuildVulkanDelegateGraph(
    const tflite::FlatBufferModel& model, const tflite::OpResolver& resolver,
    bool allow_quant_ops) {
  const tflite::Model* flatbuffer = model.GetModel();
  // Only the first subgraph is run.
  RET_CHECK(flatbuffer != nullptr && flatbuffer->subgraphs() != nullptr &&
            flatbuffer->subgraphs()->size() > 0);
  const tflite::SubGraph& subgraph = *flatbuffer->subgraphs()->Get(0);
  RET_CHECK(subgraph.tensors() != nullptr && subgraph.outputs() != nullptr);
  VulkanDelegateGraph built;
  // Model input and output tensor indices, passed on to the inference context; a tensor that is
  // both is kept once.
  for (const auto* list : {subgraph.inputs(), subgraph.outputs()}) {
    if (list == nullptr) continue;
    for (const int32_t index : *list) built.model_io_tensors.insert(index);
  }
  RETURN_IF_ERROR(tflite::gpu::BuildFromFlatBuffer(
      model, resolver, &built.graph, allow_quant_ops));
  // An output tensor fused into another operation has no value of its own; the model is then
  // imported again, from an empty graph and without fusions.
  int missing = FindOutputValues(subgraph, built);
  if (missing >= 0) {
    built.graph = tflite::gpu::GraphFloat32();
    RETURN_IF_ERROR(tflite::gpu::BuildFromFlatBufferWithoutFusions(
        model, resolver, &built.graph, allow_quant_ops));
    missing = FindOutputValues(subgraph, built);
  }
  // Still missing after the unfused import: the error names the tensor, with an empty name when it
  // has none.
  if (missing >= 0) {
    const flatbuffers::String* name = subgraph.tensors()->Get(missing)->name();
    return absl::FailedPreconditionError(
        absl::StrCat("Model output tensor ", missing, " (\"",
                     name != nullptr ? name->str() : "",
                     "\") is not a value of the delegate's graph"));
  }
  return built;
}

VulkanDelegateModel::VulkanDelegateModel(orvanta::VulkanService& service,
                                         tflite::gpu::GraphFloat32 graph)
    : service_(service), graph_(std::move(graph)) {}

VulkanDelegateModel::~VulkanDelegateModel() {
  // The pool waits for the last frame's holder: its tasks must reach the
  // GPU rather than wait for the runner's stall timeout.
  if (pool_ != nullptr) service_.GetTaskRunner().FlushTasks().IgnoreError();
}

absl::StatusOr<std::unique_ptr<VulkanDelegateModel>>
VulkanDelegateModel::Create(orvanta::VulkanService& service,
                            VulkanDelegateGraph graph, const Options& options) {
  // Only the graph is moved out; Init still reads output_values and model_io_tensors from `graph`.
  auto model = absl::WrapUnique(
      new VulkanDelegateModel(service, std::move(graph.graph)));
  RETURN_IF_ERROR(model->Init(graph, options));
  return model;
}

absl::Status VulkanDelegateModel::Init(const VulkanDelegateGraph& graph,
                                       const Options& options) {
  const VulkanContext& context = service_.GetContext();
  limits_ =
      context.GetPhysicalDevice().getProperties(context.GetDispatch()).limits;
  // With one holder, a frame waits for the previous frame's holder to come back (see
  // AllocateResourceHolder and RunInference).
  pool_ = std::make_unique<VulkanTaskResourcePool>(context,
                                                   /*max_resource_holders=*/1);
  // The SPIR-V disk cache stays off: no directory is ours to write to.
  environment_ =
      std::make_unique<hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl>(
          &service_);

  // The model's outputs, not the values nothing reads: an output that
  // another operation reads is one too, an unused part of a split is none.
  std::vector<tflite::gpu::Value*> outputs;
  // Each id comes from BuildVulkanDelegateGraph and is looked up in the graph that was moved into
  // graph_.
  for (const tflite::gpu::ValueId id : graph.output_values) {
    tflite::gpu::Value* value = graph_.GetValue(id);
    RET_CHECK(value != nullptr) << "Model output value " << id;
    outputs.push_back(value);
  }
  absl::flat_hash_set<int> external_values;
  // Inputs and then outputs get specs in graph order; buffer and size are filled in later by
  // FindDelegateBuffers, and the ids are also passed as external_values.
  for (const auto& [values, specs] :
       {std::pair{graph_.inputs(), &model_input_specs_},
        std::pair{outputs, &model_output_specs_}}) {
    for (const tflite::gpu::Value* value : values) {
      const BHWC& shape = value->tensor.shape;
      // The conversions handle one image; PHWC4 has no batch.
      if (shape.b != 1) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Graph value ", value->id, " has shape ", ShapeText(shape),
            "; the Vulkan inference calculator takes batch 1 only"));
      }
      specs->push_back({shape, static_cast<int32_t>(value->id), nullptr, 0});
      external_values.insert(static_cast<int>(value->id));
    }
  }

  tflite::gpu::vulkan::CompilationOptions compilation_options;
  compilation_options.allow_precision_loss = options.allow_precision_loss;
  compilation_options.fuse_operations = true;
  compilation_options.inline_parameters = true;
  compilation_options.reserved_flag = true;
  compilation_options.preferred_object_type = options.object_type;
  compilation_options.reference_object_type = options.object_type;
  compilation_options.dynamic_batch = false;
  compilation_options.fuse_auto_input = true;
  compilation_options.sampler_textures = true;
  compilation_options.push_constant_parameters = true;
  tflite::gpu::vulkan::RuntimeOptions runtime_options;
  runtime_options.sampler_textures = true;
  runtime_options.reuse_object_memory = false;
  runtime_options.use_copy_buffer = true;
  // Compiles the graph with the external values and the model's I/O tensors; context_ receives the
  // result.
  RETURN_IF_ERROR(tflite::gpu::vulkan::CreateInferenceContext(
      compilation_options, runtime_options, graph_, external_values,
      graph.model_io_tensors, *environment_, &context_,
      /*statistics=*/nullptr));
  // The caller may adjust the specs once the context is built; the buffer lookup, the checks and
  // the converters' set counts below all use the edited specs.
  if (options.edit_specs) {
    options.edit_specs(model_input_specs_, model_output_specs_);
  }
  RETURN_IF_ERROR(FindDelegateBuffers());
  // Checked before Prepare, so a tensor too large to dispatch fails before the context is
  // prepared.
  RETURN_IF_ERROR(CheckDispatchLimits());
  RETURN_IF_ERROR(context_->Prepare());

  // Each conversion takes its own descriptor set per frame, so a layout needs at least one set per
  // input (or output), and never fewer than kMinDescriptorSets.
  RETURN_IF_ERROR(BuildConverter(
      vulkan_convert_bhwc_to_phwc4_spv_files_create(),
      "vulkan_convert_bhwc_to_phwc4.spv",
      std::max<int>(kMinDescriptorSets, model_input_specs_.size()),
      bhwc_to_phwc4_));
  return BuildConverter(
      vulkan_convert_phwc4_to_bhwc_spv_files_create(),
      "vulkan_convert_phwc4_to_bhwc.spv",
      std::max<int>(kMinDescriptorSets, model_output_specs_.size()),
      phwc4_to_bhwc_);
}

absl::Status VulkanDelegateModel::FindDelegateBuffers() {
  const tflite::gpu::vulkan::ObjectManager* objects =
      context_->graph_object_manager();
  for (std::vector<ModelTensorSpecs>* specs :
       {&model_input_specs_, &model_output_specs_}) {
    for (ModelTensorSpecs& spec : *specs) {
      // Looked up by graph value id; a spec whose value has no delegate buffer fails Init.
      spec.delegate_buffer = objects->FindBuffer(spec.value_id);
      const auto* attributes = objects->FindBufferAttributes(spec.value_id);
      if (spec.delegate_buffer == nullptr || attributes == nullptr) {
        return absl::FailedPreconditionError(absl::StrCat(
            "The delegate holds no buffer for graph value ", spec.value_id));
      }
      spec.buffer_size = attributes->size;
      // The conversions write and read whole PHWC4 float32 elements.
      if (spec.buffer_size < Phwc4Bytes(spec.shape)) {
        return absl::FailedPreconditionError(absl::StrCat(
            "The delegate's buffer for graph value ", spec.value_id, " has ",
            spec.buffer_size, " bytes; shape ", ShapeText(spec.shape),
            " needs ", Phwc4Bytes(spec.shape)));
      }
    }
  }
  return absl::OkStatus();
}

absl::Status VulkanDelegateModel::CheckDispatchLimits() const {
  // Groups of 4 along each axis: x from width, y from height, z from the depth the copy dispatches
  // (slices for inputs, channels for outputs). A tensor 1920 wide needs 480 groups in x.
  const auto check = [&](const ModelTensorSpecs& spec, uint32_t z) {
    const uint32_t groups[3] = {
        DivideRoundUp(static_cast<uint32_t>(spec.shape.w), 4),
        DivideRoundUp(static_cast<uint32_t>(spec.shape.h), 4),
        DivideRoundUp(z, 4)};
    for (int axis = 0; axis < 3; ++axis) {
      // Any axis over the device's maxComputeWorkGroupCount fails Init before any frame is
      // recorded.
      if (groups[axis] > limits_.maxComputeWorkGroupCount[axis]) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Converting graph value ", spec.value_id, " of shape ",
            ShapeText(spec.shape),
            " needs more work groups than the Vulkan device allows"));
      }
    }
    return absl::OkStatus();
  };
  for (const ModelTensorSpecs& spec : model_input_specs_) {
    RETURN_IF_ERROR(check(spec, Slices(spec.shape)));
  }
  for (const ModelTensorSpecs& spec : model_output_specs_) {
    RETURN_IF_ERROR(check(spec, static_cast<uint32_t>(spec.shape.c)));
  }
  return absl::OkStatus();
}

absl::Status VulkanDelegateModel::BuildConverter(const FileToc* table,
                                                 const char* name, int max_sets,
                                                 Converter& converter) {
  // Binding 0 is the source buffer and binding 1 the target, matching the writes in
  // RecordConversion.
  const std::array<vk::DescriptorSetLayoutBinding, 2> bindings = {
      vk::DescriptorSetLayoutBinding(0, vk::DescriptorType::eStorageBuffer, 1,
                                     vk::ShaderStageFlagBits::eCompute),
      vk::DescriptorSetLayoutBinding(1, vk::DescriptorType::eStorageBuffer, 1,
                                     vk::ShaderStageFlagBits::eCompute)};
  ASSIGN_OR_RETURN(
      converter.layout,
      pool_->CreateDescriptorSetLayout(
          vk::DescriptorSetLayoutCreateInfo({}, bindings), max_sets));
  ASSIGN_OR_RETURN(const absl::string_view shader, FindShader(table, name));
  // Workgroup size is set through specialization constants; the 16 bytes of push constants match
  // the four uint32 sizes that RecordConversion pushes.
  ASSIGN_OR_RETURN(
      VulkanComputePipeline pipeline,
      VulkanComputePipeline::Create(
          service_.GetContext(), service_.GetPipelineCache(), converter.layout,
          shader,
          VulkanComputePipeline::SpecializationConstants(
              converter.workgroup_size[0], converter.workgroup_size[1],
              converter.workgroup_size[2]),
          /*push_constant_size=*/4 * sizeof(uint32_t)));
  converter.pipeline.emplace(std::move(pipeline));
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
VulkanDelegateModel::AllocateResourceHolder() {
  // The task runner keeps its newest batch open for later tasks: a frame
  // that has to wait submits it, instead of waiting for the stall timeout.
  absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
      holder = pool_->AllocateResourceHolderWithTimeout(absl::ZeroDuration());
  if (holder.ok()) return holder;
  RETURN_IF_ERROR(service_.GetTaskRunner().FlushTasks());
  return pool_->AllocateResourceHolder();
}

absl::Status VulkanDelegateModel::CheckInputs(
    const std::vector<VulkanTensor>& input_tensors) const {
  // Counts and shapes must match the specs in order, since CopyInputs pairs inputs with specs by
  // position.
  RET_CHECK(input_tensors.size() == model_input_specs_.size());
  for (size_t i = 0; i < input_tensors.size(); ++i) {
    RET_CHECK(input_tensors[i].shape == model_input_specs_[i].shape)
        << "Input " << i << " has shape " << ShapeText(input_tensors[i].shape)
        << "; the model takes " << ShapeText(model_input_specs_[i].shape);
    const std::shared_ptr<VulkanBuffer>& buffer = input_tensors[i].buffer;
    const uint64_t needed = DenseBytes(input_tensors[i].shape);
    // A buffer must hold at least the dense BHWC bytes, and larger ones are accepted; a
    // 1×256×256×3 input needs 786,432.
    if (buffer == nullptr || buffer->size() < needed) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Input ", i, " of shape ", ShapeText(input_tensors[i].shape),
          " needs a buffer of ", needed, " bytes; it has ",
          buffer == nullptr ? 0 : buffer->size()));
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<VulkanTensor>> VulkanDelegateModel::Run(
    const std::vector<VulkanTensor>& inputs) {
  // Nothing is recorded for inputs the shaders would read past.
  RETURN_IF_ERROR(CheckInputs(inputs));
  ASSIGN_OR_RETURN(
      std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder,
      AllocateResourceHolder());
  // Both copy tasks and their descriptor sets come from this batch, which uses the frame's holder.
  VulkanBatch batch(service_.GetContext(), holder);
  RETURN_IF_ERROR(CopyInputs(batch, inputs));
  // Submitted after the input copies and before the output copies; the barriers recorded in the
  // copies order their memory accesses around the model.
  RETURN_IF_ERROR(RunInference(holder));

  std::vector<VulkanTensor> outputs;
  outputs.reserve(model_output_specs_.size());
  for (const ModelTensorSpecs& spec : model_output_specs_) {
    // A new device-local buffer of the dense size for each output and frame, usable as a storage
    // buffer or a transfer source.
    ASSIGN_OR_RETURN(
        std::shared_ptr<VulkanBuffer> buffer,
        service_.CreateBuffer(vk::MemoryPropertyFlagBits::eDeviceLocal, {},
                              vk::BufferUsageFlagBits::eStorageBuffer |
                                  vk::BufferUsageFlagBits::eTransferSrc,
                              DenseBytes(spec.shape)));
    // Paired with the specs by position, as CopyOutputs reads them.
    outputs.push_back({std::move(buffer), spec.shape});
  }
  RETURN_IF_ERROR(CopyOutputs(batch, outputs));
  return outputs;
}

absl::Status VulkanDelegateModel::RecordConversion(
    VulkanBatch& batch, const Converter& converter, vk::Buffer source,
    vk::Buffer target, const std::array<uint32_t, 4>& sizes, uint32_t depth,
    vk::CommandBuffer command_buffer) {
  const VulkanContext& context = service_.GetContext();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  // One descriptor set per conversion, taken from the frame's holder; the layout's set count
  // limits how many conversions a frame can record.
  ASSIGN_OR_RETURN(
      const vk::DescriptorSet set,
      batch.resource_holder().AllocateDescriptorSet(converter.layout));
  const vk::DescriptorBufferInfo source_info(source, 0, VK_WHOLE_SIZE);
  const vk::DescriptorBufferInfo target_info(target, 0, VK_WHOLE_SIZE);
  const std::array<vk::WriteDescriptorSet, 2> writes = {
      vk::WriteDescriptorSet(set, 0, 0, 1, vk::DescriptorType::eStorageBuffer,
                             nullptr, &source_info),
      vk::WriteDescriptorSet(set, 1, 0, 1, vk::DescriptorType::eStorageBuffer,
                             nullptr, &target_info)};
  context.GetDevice().updateDescriptorSets(writes, {}, dispatch);
  command_buffer.bindPipeline(vk::PipelineBindPoint::eCompute,
                              converter.pipeline->pipeline(), dispatch);
  command_buffer.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                                    converter.pipeline->pipeline_layout(), 0,
                                    set, {}, dispatch);
  command_buffer.pushConstants(converter.pipeline->pipeline_layout(),
                               vk::ShaderStageFlagBits::eCompute, 0,
                               sizeof(sizes), sizes.data(), dispatch);
  // Each axis is rounded up to whole groups: 250 with a workgroup size of 8 gives 32 groups.
  command_buffer.dispatch(DivideRoundUp(sizes[0], converter.workgroup_size[0]),
                          DivideRoundUp(sizes[1], converter.workgroup_size[1]),
                          DivideRoundUp(depth, converter.workgroup_size[2]),
                          dispatch);
  return absl::OkStatus();
}

absl::Status VulkanDelegateModel::CopyInputs(
    VulkanBatch& batch, const std::vector<VulkanTensor>& input_tensors) {
  const VulkanContext& context = service_.GetContext();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  ASSIGN_OR_RETURN(VulkanTask task,
                   batch.AllocateTask(VulkanTaskType::kCompute));
  const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
  RETURN_IF_ERROR(BeginOneTimeSubmit(command_buffer, dispatch));
  const Converter& converter = bhwc_to_phwc4_;
  for (size_t i = 0; i < input_tensors.size(); ++i) {
    const VulkanTensor& input = input_tensors[i];
    const ModelTensorSpecs& spec = model_input_specs_[i];
    task.DeclareReadDependency(input.buffer,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderRead);
    const uint32_t slices = Slices(spec.shape);
    // Pushes width, height, slices and channels, and dispatches one z per slice: three channels
    // give depth 1.
    RETURN_IF_ERROR(RecordConversion(
        batch, converter, input.buffer->buffer(), *spec.delegate_buffer,
        {static_cast<uint32_t>(spec.shape.w),
         static_cast<uint32_t>(spec.shape.h), slices,
         static_cast<uint32_t>(spec.shape.c)},
        slices, command_buffer));
  }
  // Placed after all input conversions, so the model's reads of the delegate buffers see every
  // write.
  RecordComputeBarrier(command_buffer, dispatch);
  RETURN_IF_ERROR(End(command_buffer, dispatch));
  return service_.GetTaskRunner().SubmitTask(std::move(task));
}

absl::Status VulkanDelegateModel::RunInference(
    std::shared_ptr<VulkanTaskResourcePool::ResourceHolder> holder) {
  // Recorded by the inference context, not here; this task only wraps it for the compute queue
  // family.
  ASSIGN_OR_RETURN(const vk::CommandBuffer command_buffer,
                   context_->GetCommandBuffer());
  VulkanTask task(command_buffer, service_.GetContext().GetQueueFamilyIndex(
                                      VulkanTaskType::kCompute));
  // The frame's holder comes back only once the model has run too: the
  // next frame resubmits this command buffer.
  task.AttachResource(std::move(holder));
  return service_.GetTaskRunner().SubmitTask(std::move(task));
}

absl::Status VulkanDelegateModel::CopyOutputs(
    VulkanBatch& batch, const std::vector<VulkanTensor>& outputs) {
  const VulkanContext& context = service_.GetContext();
  const vk::DispatchLoaderDynamic& dispatch = context.GetDispatch();
  ASSIGN_OR_RETURN(VulkanTask task,
                   batch.AllocateTask(VulkanTaskType::kCompute));
  const vk::CommandBuffer command_buffer = task.GetCommandBuffer();
  RETURN_IF_ERROR(BeginOneTimeSubmit(command_buffer, dispatch));
  // Placed first, so the model's writes to its output buffers are visible to the conversions
  // below.
  RecordComputeBarrier(command_buffer, dispatch);
  const Converter& converter = phwc4_to_bhwc_;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const VulkanTensor& output = outputs[i];
    const ModelTensorSpecs& spec = model_output_specs_[i];
    task.DeclareWriteDependency(output.buffer,
                                vk::PipelineStageFlagBits::eComputeShader,
                                vk::AccessFlagBits::eShaderWrite);
    // Pushes width, height and channels with a zero fourth size, and dispatches one z per channel,
    // where the input copy uses one per slice.
    const uint32_t c = static_cast<uint32_t>(spec.shape.c);
    RETURN_IF_ERROR(RecordConversion(
        batch, converter, *spec.delegate_buffer, output.buffer->buffer(),
        {static_cast<uint32_t>(spec.shape.w),
         static_cast<uint32_t>(spec.shape.h), c, 0},
        c, command_buffer));
  }
  RETURN_IF_ERROR(End(command_buffer, dispatch));
  return service_.GetTaskRunner().SubmitTask(std::move(task));
}

}  // namespace kavemi::nubrix
