/*
 * Bridges the engine to a Vulkan device built by the framework. It loads the Vulkan dispatcher
 * once per process and adds the engine's recommended instance and device extensions, with their
 * features, to a context builder. A PelkarModel is built either from a TFLite flatbuffer or from
 * stored context bytes. Both routes first make a compute queue and an Environment around the
 * framework's device, then build or restore the inference context, and last record the whole model
 * once into a single command buffer. Tests can replace the loader and the device-extension query
 * through mutex-guarded hooks.
 */
#include "sorvane/pelkar/orvanta/pelkar_model.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "flatbuffers/flatbuffers.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model_builder.h"
#include "sorvane/pelkar/gpu_info.h"
#include "sorvane/pelkar/serialization_generated.h"
#include "sorvane/pelkar/vulkan_device.h"
#include "sorvane/pelkar/vulkan_wrapper.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

// Test hooks: an empty function means the real loader or extension query is used.
struct Seams {
  absl::Mutex mutex;
  std::function<absl::Status()> loader ABSL_GUARDED_BY(mutex);
  std::function<std::vector<std::string>(VkPhysicalDevice)> device_extensions
      ABSL_GUARDED_BY(mutex);
};

Seams& GetSeams() {
  // Allocated once and never deleted, so every caller in the process reaches the same hooks.
  static Seams* const seams = new Seams();
  return *seams;
}

// The load runs once per process; a failed one is never retried.
absl::Status InitializeDispatcherIfNeeded() {
  static absl::once_flag once;
  static bool loaded = false;
  absl::call_once(once, [] {
    std::function<absl::Status()> loader;
    {
      absl::MutexLock lock(&GetSeams().mutex);
      loader = GetSeams().loader;
    }
    loaded = (loader ? loader() : LoadVulkanOnce()).ok();
  });
  // A failure is sticky: later calls return this error even if a working loader is installed
  // afterwards.
  if (!loaded) {
    return absl::FailedPreconditionError("Failed to initialize Vulkan.");
  }
  return absl::OkStatus();
}

std::vector<std::string> RecommendedDeviceExtensions(
    VkPhysicalDevice physical_device) {
  // Same copy-then-call pattern as the loader; this hook is read on every call, so it can change
  // between models.
  std::function<std::vector<std::string>(VkPhysicalDevice)> seam;
  {
    absl::MutexLock lock(&GetSeams().mutex);
    seam = GetSeams().device_extensions;
  }
  return seam ? seam(physical_device)
              : GetRecommendedDeviceExtensions(physical_device);
}

// The device as the framework built it, described with the extensions
// its granted features back.
VulkanDevice GetVulkanDevice(const orvanta::VulkanService& service,
                             Queue* queue) {
  const orvanta::VulkanContext& context = service.GetContext();
  return VulkanDevice(
      static_cast<VkDevice>(context.GetDevice()),
      static_cast<VkPhysicalDevice>(context.GetPhysicalDevice()),
      static_cast<VkPipelineCache>(service.GetPipelineCache()), queue,
      EngineExtensionNames(context),
      /*owns_handles=*/false);
}

bool VerifyStoredContext(absl::Span<const uint8_t> bytes) {
  // The verifier's own size limit, checked first: it asserts on more.
  if (bytes.empty() || bytes.size() >= 0x7fffffffu) return false;
  // Depth and table limits bound the verifier's work on hostile or corrupt bytes; alignment and
  // nested buffers are checked as well.
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  options.check_nested_flatbuffers = true;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), options);
  // A null identifier means no file identifier is required at the buffer's start.
  return verifier.VerifyBuffer<data::InferenceContext>(nullptr);
}

}  // namespace

// Takes effect only if set before the first dispatcher load, because that load runs once.
void SetPelkarVulkanLoaderForTesting(std::function<absl::Status()> loader) {
  absl::MutexLock lock(&GetSeams().mutex);
  GetSeams().loader = std::move(loader);
}

void SetPelkarDeviceExtensionsForTesting(
    std::function<std::vector<std::string>(VkPhysicalDevice)> extensions) {
  absl::MutexLock lock(&GetSeams().mutex);
  GetSeams().device_extensions = std::move(extensions);
}

// The caller's settings are first built alone to check that they build. Instance extensions are
// then added as optional, and a second probe finds the physical device whose extensions are
// queried. The probes are destroyed at the end of their scopes; only the builder keeps the
// changes.
absl::Status PelkarModel::EnablePelkarSupportInBuilder(
    orvanta::VulkanContextBuilder* builder) {
  RETURN_IF_ERROR(InitializeDispatcherIfNeeded());
  {
    // The caller's settings must build on their own.
    ASSIGN_OR_RETURN(std::unique_ptr<orvanta::VulkanContext> probe,
                     builder->Build());
    for (const std::string& name : GetRecommendedInstanceExtensions()) {
      builder->AddInstanceExtension(name, /*required=*/false);
    }
  }
  std::vector<std::string> device_extensions;
  {
    // Built after the instance extensions were added, so the query sees the device under the
    // instance settings the real context will use.
    ASSIGN_OR_RETURN(std::unique_ptr<orvanta::VulkanContext> probe,
                     builder->Build());
    device_extensions = RecommendedDeviceExtensions(
        static_cast<VkPhysicalDevice>(probe->GetPhysicalDevice()));
  }
  for (const std::string& name : device_extensions) {
    // Each extension that needs device features enables them alongside the extension itself.
    if (name == "VK_KHR_16bit_storage") {
      builder->features.storage_16bit.storageBuffer16BitAccess = VK_TRUE;
      builder->features.storage_16bit.uniformAndStorageBuffer16BitAccess =
          VK_TRUE;
    } else if (name == "VK_KHR_shader_float16_int8") {
      builder->features.shader_float16_int8.shaderFloat16 = VK_TRUE;
    }
    // Every extension is optional, so the builder still builds on devices that lack it.
    builder->AddDeviceExtension(name, /*required=*/false);
  }
  return absl::OkStatus();
}

// Queue and command pool stay empty until InitializeEnvironment and InitializeCommandBuffer run.
PelkarModel::PelkarModel(orvanta::VulkanService& service)
    : service_(&service),
      environment_(std::make_unique<Environment>()),
      inference_context_(std::make_unique<VulkanInferenceContext>()),
      graph_(std::make_unique<GraphFloat32>()) {}

// The command buffer handle is nulled in the source so that only this object refers to it;
// service_ is a plain pointer and is shared.
PelkarModel::PelkarModel(PelkarModel&& other) noexcept
    : service_(other.service_),
      queue_(std::move(other.queue_)),
      environment_(std::move(other.environment_)),
      inference_context_(std::move(other.inference_context_)),
      graph_(std::move(other.graph_)),
      command_pool_(std::move(other.command_pool_)),
      command_buffer_(std::exchange(other.command_buffer_, VK_NULL_HANDLE)) {}

PelkarModel& PelkarModel::operator=(PelkarModel&& other) noexcept {
  // The self-move guard matters because Release would otherwise destroy the objects about to be
  // taken.
  if (this != &other) {
    Release();
    service_ = other.service_;
    queue_ = std::move(other.queue_);
    environment_ = std::move(other.environment_);
    inference_context_ = std::move(other.inference_context_);
    graph_ = std::move(other.graph_);
    command_pool_ = std::move(other.command_pool_);
    command_buffer_ = std::exchange(other.command_buffer_, VK_NULL_HANDLE);
  }
  return *this;
}

PelkarModel::~PelkarModel() { Release(); }

// Called by both the destructor and move assignment, so it must tolerate already-empty members.
void PelkarModel::Release() {
  // The pool frees the recorded buffer; then the rest in reverse order, the
  // context before the environment and queue it borrows.
  command_pool_.Reset();
  command_buffer_ = VK_NULL_HANDLE;
  graph_.reset();
  inference_context_.reset();
  environment_.reset();
  queue_.reset();
}

absl::Status PelkarModel::InitializeEnvironment() {
  RETURN_IF_ERROR(InitializeDispatcherIfNeeded());
  const orvanta::VulkanContext& context = service_->GetContext();
  // The environment keeps a pointer to this queue, which is why Release resets environment_ before
  // queue_.
  queue_ = std::make_unique<OrvantaQueue>(
      &context, context.GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute));
  *environment_ = Environment(GetVulkanDevice(*service_, queue_.get()));
  return absl::OkStatus();
}

absl::Status PelkarModel::InitializeInferenceContext(
    const tflite::FlatBufferModel& model,
    const tflite::OpResolver& op_resolver, CalculationsPrecision precision,
    std::vector<uint8_t>* serialized) {
  RETURN_IF_ERROR(InitializeEnvironment());
  *graph_ = GraphFloat32();
  RETURN_IF_ERROR(BuildFromFlatBuffer(model, op_resolver, graph_.get(),
                                      /*allow_quant_ops=*/true));
  CreateGpuModelInfo create_info;
  create_info.precision = precision;
  create_info.storage_type = TensorStorageType::BUFFER;
  const GpuInfo& gpu_info = environment_->device.gpu_info;
  // Fast tuning picks work groups without timing them, so a stored context
  // is the same from build to build; it also carries no fused patterns.
  create_info.hints.Add(ModelHints::kFastTuning);
  // Special kernels are requested only when no stored copy is wanted, and only on AMD or Nvidia
  // GPUs.
  if (serialized == nullptr) {
    if (gpu_info.IsAMD() || gpu_info.IsNvidia()) {
      create_info.hints.Add(ModelHints::kAllowSpecialKernels);
    }
  }
  // A fresh context replaces any earlier one, so a second initialization does not reuse its state.
  inference_context_ = std::make_unique<VulkanInferenceContext>();
  return inference_context_->InitFromGraphWithTransforms(
      create_info, graph_.get(), environment_.get(), serialized);
}

// One primary buffer is allocated from a pool on the compute queue's family and recorded once with
// the whole model. If a step fails, command_pool_ already owns the pool, and Release frees it
// together with the buffer.
absl::Status PelkarModel::InitializeCommandBuffer() {
  const VkDevice device = environment_->device.device;
  VkCommandPoolCreateInfo pool_info = {};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_info.queueFamilyIndex = queue_->QueueFamilyIndex();
  RETURN_IF_ERROR(VkResultToStatus(vkCreateCommandPool(
      device, &pool_info, nullptr, command_pool_.Put(device))));
  VkCommandBufferAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate_info.commandPool = command_pool_.get();
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  RETURN_IF_ERROR(VkResultToStatus(
      vkAllocateCommandBuffers(device, &allocate_info, &command_buffer_)));
  VkCommandBufferBeginInfo begin_info = {};
  begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // Simultaneous use lets the same recorded buffer be submitted again while an earlier frame's
  // submission is still pending.
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
  RETURN_IF_ERROR(
      VkResultToStatus(vkBeginCommandBuffer(command_buffer_, &begin_info)));
  RETURN_IF_ERROR(inference_context_->AddToCommandBuffer(command_buffer_));
  return VkResultToStatus(vkEndCommandBuffer(command_buffer_));
}

absl::StatusOr<PelkarModel> PelkarModel::Create(
    orvanta::VulkanService& service, const tflite::FlatBufferModel& model,
    const tflite::OpResolver& op_resolver, CalculationsPrecision precision) {
  // If a step fails, result is destroyed on return and its Release frees whatever was already
  // made.
  PelkarModel result(service);
  RETURN_IF_ERROR(result.InitializeInferenceContext(model, op_resolver,
                                                    precision, nullptr));
  RETURN_IF_ERROR(result.InitializeCommandBuffer());
  return result;
}

absl::Status PelkarModel::CheckSerializedModel(orvanta::VulkanService& service,
                                               absl::Span<const uint8_t> bytes) {
  // The structural check runs before the dispatcher loads, so malformed bytes fail without
  // touching Vulkan.
  if (!VerifyStoredContext(bytes)) {
    return absl::InvalidArgumentError("Invalid model flatbuffer.");
  }
  RETURN_IF_ERROR(InitializeDispatcherIfNeeded());
  // A description of the device only: no queue work, no objects.
  const VulkanDevice device = GetVulkanDevice(service, nullptr);
  return CheckSerializedContext(bytes, &device.gpu_info);
}

absl::StatusOr<PelkarModel> PelkarModel::Create(
    orvanta::VulkanService& service, absl::Span<const uint8_t> bytes) {
  // Malformed bytes are refused before any queue or environment is made.
  if (!VerifyStoredContext(bytes)) {
    return absl::InvalidArgumentError("Invalid model flatbuffer.");
  }
  PelkarModel result(service);
  RETURN_IF_ERROR(result.InitializeEnvironment());
  // The restore checks the bytes for the device, as CheckSerializedModel
  // does, before it makes any device object; once is enough.
  RETURN_IF_ERROR(result.inference_context_->RestoreDeserialized(
      bytes, result.environment_.get()));
  RETURN_IF_ERROR(result.InitializeCommandBuffer());
  return result;
}

}  // namespace pelkar
}  // namespace sorvane
