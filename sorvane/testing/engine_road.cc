/*
 * Builds a whole TensorFlow Lite model into one Vulkan inference context and runs it for the
 * oracle. Prepare checks the model and parses it. It creates the single-operation runner on first
 * use and reuses it afterwards. It imports the graph with fusions, builds the context, optionally
 * serializes and restores it, maps the model's inputs and outputs to graph values, and records one
 * command buffer. RunPrepared uploads the inputs, replays that buffer through SubmitAndWait and
 * converts the outputs back to the model's tensor types. ProfileNodes records a second buffer with
 * timestamps. The prepared recording names the context's tensors, so it is always dropped before
 * the context.
 */
#include "sorvane/testing/engine_road.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/gpu_model_util.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/pelkar/unique_handle.h"
#include "sorvane/pelkar/vulkan_inference_context.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/reexport.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using ::orvanta::model_tools::ModelEditor;

// Wall-clock milliseconds as a double, so sub-millisecond builds still show.
double EngineMillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// A reusable recording, as the engine model keeps one.
struct Recording {
  // The buffer is allocated from this pool on the queue's family; it stays VK_NULL_HANDLE until
  // Record allocates it.
  pelkar::UniqueCommandPool pool;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
};

// Makes a fresh pool and one primary buffer and records every dispatch of the context into it.
// With a timestamp pool, AddToCommandBuffer also writes timestamps that ProfileNodes reads as
// nodes + 1 queries.
absl::Status Record(pelkar::Environment* env,
                    pelkar::VulkanInferenceContext* context,
                    Recording* recording,
                    VkQueryPool timestamps = VK_NULL_HANDLE) {
  VkDevice device = env->device.device;
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.queueFamilyIndex = env->device.queue->QueueFamilyIndex();
  RETURN_IF_ERROR(pelkar::VkResultToStatus(pelkar::vkCreateCommandPool(
      device, &pool_info, nullptr, recording->pool.Put(device))));
  VkCommandBufferAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate_info.commandPool = recording->pool.get();
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  RETURN_IF_ERROR(pelkar::VkResultToStatus(pelkar::vkAllocateCommandBuffers(
      device, &allocate_info, &recording->buffer)));
  // Flags stay zero, with no one-time-submit flag, so the same buffer can be submitted again by
  // every Replay.
  VkCommandBufferBeginInfo begin_info = {};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  RETURN_IF_ERROR(pelkar::VkResultToStatus(
      pelkar::vkBeginCommandBuffer(recording->buffer, &begin_info)));
  // Queries must be reset before they are written. The count matches the nodes + 1 that
  // ProfileNodes creates.
  if (timestamps != VK_NULL_HANDLE) {
    pelkar::vkCmdResetQueryPool(
        recording->buffer, timestamps, 0,
        static_cast<uint32_t>(context->nodes().size() + 1));
  }
  RETURN_IF_ERROR(context->AddToCommandBuffer(recording->buffer, timestamps));
  return pelkar::VkResultToStatus(
      pelkar::vkEndCommandBuffer(recording->buffer));
}

// Submits one buffer without a fence and waits for the whole queue to go idle, so the results are
// complete when this returns.
absl::Status SubmitAndWait(pelkar::Environment* env, VkCommandBuffer buffer) {
  return env->device.queue->WithQueue([&](VkQueue queue) -> absl::Status {
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &buffer;
        RETURN_IF_ERROR(pelkar::VkResultToStatus(
            pelkar::vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE)));
        return pelkar::VkResultToStatus(pelkar::vkQueueWaitIdle(queue));
      });
}

}  // namespace

// Everything one Prepare makes. The Value pointers point into graph, so graph must live as long as
// they do.
struct EngineRoad::Prepared {
  std::unique_ptr<ModelEditor> editor;
  // Graph value of each model input and output, in model order.
  std::vector<const Value*> inputs;
  std::vector<const Value*> outputs;
  // The context is built with transforms applied to this graph in place; inputs and outputs are
  // looked up after that.
  GraphFloat32 graph;
  Recording recording;
};

EngineRoad::EngineRoad(EngineRoadOptions options)
    : options_(std::move(options)) {}

// runner_ goes last by member order, after the context built on its environment.
EngineRoad::~EngineRoad() {
  // The recording goes before the context whose tensors it names.
  prepared_.reset();
  context_.reset();
}

oracle::Precision EngineRoad::precision() const {
  // Any precision other than F32 is judged by the F16 bound.
  return options_.precision == CalculationsPrecision::F32
             ? oracle::Precision::kF32
             : oracle::Precision::kF16;
}

absl::Status EngineRoad::Prepare(absl::string_view model) {
  // Checked before the old state is dropped, so a model refused here leaves the previous
  // preparation usable.
  RETURN_IF_ERROR(oracle::CheckEngineContract(model));
  // From here on a failure leaves prepared_ null, and RunPrepared and Replay then answer
  // FailedPrecondition.
  prepared_.reset();
  context_.reset();
  auto prepared = std::make_unique<Prepared>();
  ASSIGN_OR_RETURN(ModelEditor editor, ModelEditor::FromBytes(model));
  prepared->editor = std::make_unique<ModelEditor>(std::move(editor));
  // The runner, and with it the device, is made only on the first Prepare; later Prepares reuse
  // it, and options_ are read only then.
  if (runner_ == nullptr) {
    pelkar::SingleOpRunner::Options runner_options;
    runner_options.enable_synchronization_validation =
        options_.synchronization_validation;
    runner_options.disable_explicit_fp16 = options_.packed_fp16;
    runner_options.device_name_override = options_.device_name;
    ASSIGN_OR_RETURN(runner_, pelkar::SingleOpRunner::Create(runner_options));
  }
  pelkar::Environment* env = runner_->environment();
  // build_ms covers the import, the build and the lookup of the model values, but not the restore.
  const auto start = std::chrono::steady_clock::now();
  RETURN_IF_ERROR(ImportModel(model, /*fusions=*/true, &prepared->graph));
  CreateGpuModelInfo info;
  info.precision = options_.precision;
  info.storage_type = options_.storage;
  // As the engine model sets them; the context selects with the default
  // operation selector.
  const GpuInfo& gpu = env->device.gpu_info;
  info.hints.Add(gpu.IsAMD() || gpu.IsNvidia()
                     ? ModelHints::kFastTuning |
                           ModelHints::kAllowSpecialKernels
                     : ModelHints::kFastTuning);
  auto built = std::make_unique<pelkar::VulkanInferenceContext>();
  std::vector<uint8_t> bytes;
  // Only a restored road asks for the serialized bytes; otherwise bytes stays empty and
  // serialized_bytes is 0.
  RETURN_IF_ERROR(built->InitFromGraphWithTransforms(
      info, &prepared->graph, env, options_.restored ? &bytes : nullptr));
  // The model's inputs and outputs as the transformed graph holds them.
  const tflite::SubGraphT& subgraph = prepared->editor->subgraph();
  // One counter runs through inputs and then outputs: with two inputs and one output, the
  // positions are 0, 1 and 2.
  int position = 0;
  for (int index : subgraph.inputs) {
    // An input may map to nullptr; it is kept so the indices still match the model inputs, and
    // RunPrepared skips it.
    prepared->inputs.push_back(FindModelValue(prepared->graph, subgraph, index,
                                              /*input=*/true, position++));
  }
  for (int index : subgraph.outputs) {
    const Value* value = FindModelValue(prepared->graph, subgraph, index,
                                        /*input=*/false, position++);
    if (value == nullptr) {
      return absl::UnimplementedError(
          absl::StrCat("Model output ", index, " is not a graph value"));
    }
    prepared->outputs.push_back(value);
  }
  // Reset, so that no restore_ms is left over from an earlier restored Prepare.
  figures_ = EngineRoadFigures();
  figures_.build_ms = EngineMillisecondsSince(start);
  figures_.serialized_bytes = bytes.size();
  // The built context is destroyed before the restore, so only the restored one is used and
  // measured.
  if (options_.restored) {
    built.reset();
    const auto restore_start = std::chrono::steady_clock::now();
    auto restored = std::make_unique<pelkar::VulkanInferenceContext>();
    RETURN_IF_ERROR(restored->RestoreDeserialized(bytes, env));
    figures_.restore_ms = EngineMillisecondsSince(restore_start);
    built = std::move(restored);
  }
  figures_.shared_allocation = built->use_shared_allocation();
  figures_.shared_memory_bytes = built->shared_memory_size();
  context_ = std::move(built);
  // Recorded once per Prepare; every Replay resubmits this buffer.
  RETURN_IF_ERROR(Record(env, context_.get(), &prepared->recording));
  // prepared_ is set only after every step has succeeded.
  prepared_ = std::move(prepared);
  return absl::OkStatus();
}

absl::Status EngineRoad::Replay() {
  if (prepared_ == nullptr) {
    return absl::FailedPreconditionError("No prepared model");
  }
  return SubmitAndWait(runner_->environment(), prepared_->recording.buffer);
}

// Uses a recording of its own and leaves the prepared one untouched. timestampPeriod is
// nanoseconds per tick, so 2000 ticks at a period of 1.0 make 0.002 ms.
absl::StatusOr<std::vector<double>> EngineRoad::ProfileNodes(int runs) {
  if (prepared_ == nullptr) {
    return absl::FailedPreconditionError("No prepared model");
  }
  pelkar::Environment* env = runner_->environment();
  const VkDevice device = env->device.device;
  const size_t nodes = context_->nodes().size();
  VkPhysicalDeviceProperties properties;
  pelkar::vkGetPhysicalDeviceProperties(env->device.physical_device,
                                        &properties);
  const double ns_per_tick = properties.limits.timestampPeriod;
  // The negated comparison also rejects a NaN period.
  if (!properties.limits.timestampComputeAndGraphics || !(ns_per_tick > 0)) {
    return absl::UnimplementedError("The device does not time dispatches");
  }
  VkQueryPoolCreateInfo query_info = {};
  query_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  query_info.queryCount = static_cast<uint32_t>(nodes + 1);
  pelkar::UniqueQueryPool queries;
  RETURN_IF_ERROR(pelkar::VkResultToStatus(pelkar::vkCreateQueryPool(
      device, &query_info, nullptr, queries.Put(device))));
  // Declared after queries, so it is destroyed first at return.
  Recording recording;
  RETURN_IF_ERROR(Record(env, context_.get(), &recording, queries.get()));
  std::vector<std::vector<double>> ms(nodes);
  std::vector<uint64_t> ticks(nodes + 1);
  for (int r = 0; r < runs; ++r) {
    RETURN_IF_ERROR(SubmitAndWait(env, recording.buffer));
    RETURN_IF_ERROR(pelkar::VkResultToStatus(pelkar::vkGetQueryPoolResults(
        device, queries.get(), 0, query_info.queryCount,
        ticks.size() * sizeof(uint64_t), ticks.data(), sizeof(uint64_t),
        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT)));
    // Node i is timed from timestamp i to timestamp i + 1.
    for (size_t i = 0; i < nodes; ++i) {
      ms[i].push_back(static_cast<double>(ticks[i + 1] - ticks[i]) *
                      ns_per_tick * 1e-6);
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& node : ms) {
    std::sort(node.begin(), node.end());
    // This takes the upper median: with runs = 2 it is the larger of the two. With runs <= 0 every
    // node reports 0.0.
    medians.push_back(node.empty() ? 0.0 : node[node.size() / 2]);
  }
  return medians;
}

absl::StatusOr<oracle::Tensors> EngineRoad::RunPrepared(
    const oracle::Tensors& inputs, int runs) {
  if (prepared_ == nullptr) {
    return absl::FailedPreconditionError("No prepared model");
  }
  const tflite::SubGraphT& subgraph = prepared_->editor->subgraph();
  // inputs must hold one entry per model input, in model order; at throws when one is missing.
  for (size_t i = 0; i < prepared_->inputs.size(); ++i) {
    const Value* value = prepared_->inputs[i];
    if (value == nullptr) continue;  // read by no node
    const BHWC& shape = value->tensor.shape;
    // The values are converted from the model tensor's type to floats, as many as the graph
    // value's shape holds.
    ASSIGN_OR_RETURN(std::vector<float> host,
                     KernelRoadHostValues(
                         inputs.at(i), *subgraph.tensors.at(subgraph.inputs[i]),
                         shape.DimensionsProduct()));
    pelkar::TensorFloat32 tensor;
    tensor.shape = shape;
    tensor.data = std::move(host);
    RETURN_IF_ERROR(context_->SetInputTensor(value->id, tensor));
  }
  // With runs <= 0 no replay happens, and the outputs read are whatever the context last held.
  for (int i = 0; i < runs; ++i) RETURN_IF_ERROR(Replay());
  oracle::Tensors outputs;
  for (size_t i = 0; i < prepared_->outputs.size(); ++i) {
    pelkar::TensorFloat32 tensor;
    RETURN_IF_ERROR(
        context_->GetOutputTensor(prepared_->outputs[i]->id, &tensor));
    // Floats are converted back to the type of the model's output tensor, so the oracle compares
    // like with like.
    ASSIGN_OR_RETURN(
        oracle::TensorData out,
        KernelRoadModelValues(*subgraph.tensors.at(subgraph.outputs[i]),
                              tensor.data));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

absl::StatusOr<oracle::Tensors> EngineRoad::Run(absl::string_view model,
                                                const oracle::Tensors& inputs) {
  // Each Run rebuilds the context and the recording from scratch.
  RETURN_IF_ERROR(Prepare(model));
  return RunPrepared(inputs);
}

void RegisterEngineRoads() {
  // The lambda runs once, even across threads. Each factory captures its options by value, and the
  // third one restores from TEXTURE_2D storage.
  static const bool registered = [] {
    bool all = true;
    for (const EngineRoadOptions& road :
         {EngineRoadOptions{"engine_vulkan_f32", CalculationsPrecision::F32},
          EngineRoadOptions{"engine_vulkan_f16", CalculationsPrecision::F16},
          EngineRoadOptions{"engine_vulkan_restored_f32",
                            CalculationsPrecision::F32,
                            TensorStorageType::TEXTURE_2D, true}}) {
      all &= oracle::RegisterRoad(
          road.name, [road] { return std::make_unique<EngineRoad>(road); });
    }
    // The result only marks that the lambda has run; it is not checked.
    return all;
  }();
  (void)registered;
}

}  // namespace sorvane::testing
