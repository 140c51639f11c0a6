#include "sorvane/pelkar/single_op_runner.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/pelkar/gpu_info.h"
#include "sorvane/pelkar/unique_handle.h"
#include "sorvane/pelkar/vulkan_operation.h"
#include "sorvane/pelkar/vulkan_spatial_tensor.h"
#include "sorvane/pelkar/vulkan_wrapper.h"
#include "util/task/status_macros.h"

namespace sorvane {
namespace pelkar {
namespace {

// CPU time of the whole process, every thread's.
double ProcessCpuMs() {
  timespec t = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 +
         static_cast<double>(t.tv_nsec) * 1e-6;
}

constexpr char kValidationLayer[] = "VK_LAYER_KHRONOS_validation";

// The extensions the back end recommends for the first physical device, the
// one the context builder picks by default. A short-lived instance of our
// own answers: the framework's context does not exist yet.
absl::StatusOr<std::vector<std::string>> RecommendedDeviceExtensions() {
  VkApplicationInfo app = {};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo create_info = {};
  create_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  create_info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  RETURN_IF_ERROR(
      VkResultToStatus(vkCreateInstance(&create_info, nullptr, &instance)));
  uint32_t count = 1;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  const VkResult result =
      vkEnumeratePhysicalDevices(instance, &count, &physical_device);
  std::vector<std::string> names;
  if ((result == VK_SUCCESS || result == VK_INCOMPLETE) && count > 0) {
    names = GetRecommendedDeviceExtensions(physical_device);
  }
  vkDestroyInstance(instance, nullptr);
  if (names.empty()) return absl::UnavailableError("No Vulkan device");
  return names;
}

// Int32 tensors travel as floats (exact below 2^24), as the runner's
// callers hold every tensor's values; bool ones as 0 and 1 (any other value
// is true).
absl::Status Upload(const std::vector<float>& values,
                    TensorDescriptor* descriptor) {
  if (descriptor->GetDataType() == DataType::BOOL) {
    const std::unique_ptr<bool[]> flags(new bool[values.size()]);
    for (size_t i = 0; i < values.size(); ++i) flags[i] = values[i] != 0.0f;
    return descriptor->UploadData(
        absl::Span<const bool>(flags.get(), values.size()));
  }
  if (descriptor->GetDataType() != DataType::INT32) {
    return descriptor->UploadData(values);
  }
  std::vector<int32_t> integers(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    integers[i] = static_cast<int32_t>(values[i]);
  }
  return descriptor->UploadData(integers);
}

absl::Status Download(const TensorDescriptor& read, std::vector<float>* values) {
  const DataType type = read.GetDataType();
  if (type != DataType::INT32 && type != DataType::BOOL) {
    return read.DownloadData(absl::MakeSpan(*values));
  }
  const size_t size = SizeOf(type);
  const BHWDC& shape = read.GetBHWDCShape();
  const std::vector<uint8_t>& data = read.GetData();
  if (data.size() != read.GetSizeInBytesForShape(shape)) {
    return absl::FailedPreconditionError(
        "The tensor's contents do not match its shape");
  }
  size_t target = 0;
  for (int b = 0; b < shape.b; ++b) {
    for (int y = 0; y < shape.h; ++y) {
      for (int x = 0; x < shape.w; ++x) {
        for (int d = 0; d < shape.d; ++d) {
          for (int c = 0; c < shape.c; ++c) {
            const uint8_t* at =
                data.data() +
                size * read.GetLinearIndex(shape, b, x, y, d, c / 4, c % 4);
            if (type == DataType::BOOL) {
              (*values)[target++] = *at != 0 ? 1.0f : 0.0f;
              continue;
            }
            int32_t value;
            std::memcpy(&value, at, 4);
            (*values)[target++] = static_cast<float>(value);
          }
        }
      }
    }
  }
  return absl::OkStatus();
}

// A framework context with the back end's extensions and the 16-bit
// features `options` asks for; the validation layer's messages go to
// `messages` when set.
absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> BuildContext(
    const SingleOpRunner::Options& options, ValidationMessages* messages) {
  RETURN_IF_ERROR(LoadVulkanOnce());
  if (vkCreateInstance == nullptr || vkEnumeratePhysicalDevices == nullptr) {
    return absl::FailedPreconditionError(
        "The Vulkan loader lacks instance entry points");
  }
  ASSIGN_OR_RETURN(const std::vector<std::string> device_extensions,
                   RecommendedDeviceExtensions());
  orvanta::VulkanContextBuilder builder;
  for (const std::string& name : GetRecommendedInstanceExtensions()) {
    builder.AddInstanceExtension(name, /*required=*/false);
  }
  for (const std::string& name : device_extensions) {
    builder.AddDeviceExtension(name, /*required=*/false);
  }
  // Storage buffers compile to the Uniform storage class with the
  // BufferBlock decoration: both 16-bit access features are needed.
  builder.features.storage_16bit.storageBuffer16BitAccess = VK_TRUE;
  builder.features.storage_16bit.uniformAndStorageBuffer16BitAccess =
      options.request_uniform_and_storage_16bit_access ? VK_TRUE : VK_FALSE;
  builder.features.shader_float16_int8.shaderFloat16 = VK_TRUE;
  if (messages != nullptr) RequestSynchronizationValidation(&builder, messages);
  return builder.Build();
}

// Runners without the validation layer share one context per feature
// request for the rest of the process: making one (two instances, the
// loader's look at every installed driver, the driver's start-up, a device)
// costs more than most single-operation runs. A runner changes nothing of
// the device's: its queue wrapper and environment (device name, vendor,
// extensions) are its own, its objects are its own, and submissions take
// the context's queue lock. A context with the validation layer stays with
// its runner, whose messages are its own.
ABSL_CONST_INIT absl::Mutex shared_contexts_mutex(absl::kConstInit);

std::map<bool, std::shared_ptr<const orvanta::VulkanContext>>&
SharedContexts() {
  static auto* const contexts =
      new std::map<bool, std::shared_ptr<const orvanta::VulkanContext>>();
  return *contexts;
}

absl::StatusOr<std::shared_ptr<const orvanta::VulkanContext>> SharedContext(
    const SingleOpRunner::Options& options) {
  // Released at exit, before LeakSanitizer looks: what the driver keeps for
  // a device's lifetime is released with it, and an object a runner's user
  // never destroyed is still reported as leaked.
  absl::MutexLock lock(&shared_contexts_mutex);
  std::shared_ptr<const orvanta::VulkanContext>& context =
      SharedContexts()[options.request_uniform_and_storage_16bit_access];
  if (context == nullptr) {
    ASSIGN_OR_RETURN(context, BuildContext(options, /*messages=*/nullptr));
    // The driver registers its own exit handler while the first context is
    // built; one registered after it runs before it. Released there, the
    // contexts let the driver finish its queued shader cache writes, which
    // its handler would otherwise drop (and LeakSanitizer report).
    static const bool registered = [] {
      std::atexit([] {
        absl::MutexLock lock(&shared_contexts_mutex);
        SharedContexts().clear();
      });
      return true;
    }();
    (void)registered;
  }
  return context;
}

}  // namespace

vk::DebugUtilsMessageSeverityFlagsEXT ValidationMessages::GetMessageSeverity() {
  return vk::DebugUtilsMessageSeverityFlagBitsEXT::eError;
}

vk::DebugUtilsMessageTypeFlagsEXT ValidationMessages::GetMessageType() {
  return vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
         vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral;
}

void ValidationMessages::OnMessage(
    vk::DebugUtilsMessageSeverityFlagBitsEXT, vk::DebugUtilsMessageTypeFlagsEXT,
    const vk::DebugUtilsMessengerCallbackDataEXT& data) {
  absl::MutexLock lock(&mutex_);
  messages_.push_back(
      absl::StrCat(data.pMessageIdName != nullptr ? data.pMessageIdName : "",
                   ": ", data.pMessage != nullptr ? data.pMessage : ""));
}

void ValidationMessages::OnMessengerCreationFailed(absl::string_view result) {
  absl::MutexLock lock(&mutex_);
  messages_.push_back(absl::StrCat("messenger: ", result));
}

std::vector<std::string> ValidationMessages::Take() {
  absl::MutexLock lock(&mutex_);
  return std::exchange(messages_, {});
}

std::vector<std::string> ValidationMessages::TakeHazards() {
  std::vector<std::string> hazards;
  for (std::string& message : Take()) {
    if (absl::StartsWith(message, "UNASSIGNED-VkSemaphore-state-timeout")) {
      std::printf("validation layer (not a hazard): %s\n", message.c_str());
      continue;
    }
    hazards.push_back(std::move(message));
  }
  return hazards;
}

void RequestSynchronizationValidation(orvanta::VulkanContextBuilder* builder,
                                      ValidationMessages* messages) {
  builder->instance_layers.push_back({kValidationLayer, /*required=*/false});
  builder->AddInstanceExtension("VK_EXT_debug_utils", /*required=*/false);
  builder->AddInstanceExtension("VK_EXT_validation_features",
                                /*required=*/false);
  builder->enable_synchronization_validation = true;
  builder->debug_message_handler = messages;
}

bool ValidationLayerActive(const orvanta::VulkanContext& context) {
  const absl::Span<const std::string> layers =
      context.GetEnabledInstanceLayers();
  return std::find(layers.begin(), layers.end(), kValidationLayer) !=
         layers.end();
}

SingleOpRunner::SingleOpRunner() = default;

bool SingleOpRunner::validation_active() const {
  return ValidationLayerActive(*context_);
}

std::vector<std::string> SingleOpRunner::TakeValidationMessages() {
  return validation_ != nullptr ? validation_->Take()
                                : std::vector<std::string>();
}

absl::StatusOr<std::unique_ptr<SingleOpRunner>> SingleOpRunner::Create(
    const Options& options) {
  std::unique_ptr<SingleOpRunner> runner(new SingleOpRunner());
  runner->options_ = options;
  if (options.enable_synchronization_validation) {
    runner->validation_ = std::make_unique<ValidationMessages>();
    ASSIGN_OR_RETURN(runner->context_,
                     BuildContext(options, runner->validation_.get()));
  } else {
    ASSIGN_OR_RETURN(runner->context_, SharedContext(options));
  }
  const orvanta::VulkanContext& context = *runner->context_;
  runner->queue_ = std::make_unique<OrvantaQueue>(
      &context, context.GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute));

  std::vector<std::string> enabled = EngineExtensionNames(context);
  if (options.disable_explicit_fp16) {
    enabled = ExtensionsForGrantedFeatures(std::move(enabled), {});
  }
  VulkanDevice device(
      static_cast<VkDevice>(context.GetDevice()),
      static_cast<VkPhysicalDevice>(context.GetPhysicalDevice()),
      VK_NULL_HANDLE, runner->queue_.get(), enabled,
      /*owns_handles=*/false);
  if (!options.device_name_override.empty()) {
    GpuInfo& info = device.gpu_info;
    GetGpuInfoFromDeviceDescription(options.device_name_override,
                                    GpuApi::kVulkan, &info);
    if (info.IsAMD()) {
      // What RequestGpuInfo assumes for an AMD GPU without the core query.
      info.amd_info.shader_engines = 4;
      info.amd_info.compute_units_per_shader_array = 4;
    }
  }
  runner->environment_ = Environment(std::move(device));
  return runner;
}

absl::StatusOr<std::vector<std::vector<float>>> SingleOpRunner::Run(
    GPUOperation operation, const std::vector<Input>& inputs,
    const std::vector<TensorDescriptor>& outputs) {
  return Run(std::make_unique<GPUOperation>(std::move(operation)), inputs,
             outputs);
}

absl::StatusOr<std::vector<std::vector<float>>> SingleOpRunner::Run(
    std::unique_ptr<GPUOperation> operation, const std::vector<Input>& inputs,
    const std::vector<TensorDescriptor>& outputs) {
  return RunOperation(std::move(operation), inputs, outputs,
                      /*assemble=*/true);
}

absl::StatusOr<std::vector<std::vector<float>>> SingleOpRunner::RunAssembled(
    std::unique_ptr<GPUOperation> operation, const std::vector<Input>& inputs,
    const std::vector<TensorDescriptor>& outputs) {
  return RunOperation(std::move(operation), inputs, outputs,
                      /*assemble=*/false);
}

absl::StatusOr<std::vector<std::vector<float>>> SingleOpRunner::RunOperation(
    std::unique_ptr<GPUOperation> operation, const std::vector<Input>& inputs,
    const std::vector<TensorDescriptor>& outputs, bool assemble) {
  timings_ = Timings();
  last_outputs_.clear();
  Environment* env = &environment_;
  if (assemble) {
    RETURN_IF_ERROR(operation->AssembleCode(gpu_info()));
  }
  std::vector<VulkanSpatialTensor> sources(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    TensorDescriptor descriptor = inputs[i].descriptor;
    // No values: the descriptor's own contents, padding lanes included.
    if (!inputs[i].values.empty() || descriptor.GetData().empty()) {
      RETURN_IF_ERROR(Upload(inputs[i].values, &descriptor));
    }
    RETURN_IF_ERROR(sources[i].CreateFromDescriptor(descriptor, env));
  }
  std::vector<VulkanSpatialTensor> destinations(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    RETURN_IF_ERROR(CreateTensor(outputs[i], env, &destinations[i]));
  }

  VulkanOperation op(std::move(operation));
  RETURN_IF_ERROR(op.InitArgs(env));
  for (size_t i = 0; i < sources.size(); ++i) {
    RETURN_IF_ERROR(op.SetSrcTensor(&sources[i], static_cast<int>(i)));
  }
  for (size_t i = 0; i < destinations.size(); ++i) {
    RETURN_IF_ERROR(op.SetDstTensor(&destinations[i], static_cast<int>(i)));
  }
  RETURN_IF_ERROR(op.UpdateParams());
  RETURN_IF_ERROR(
      op.mutable_arguments().UpdateBindingsOnGPU(env->device.device));
  absl::Time start = absl::Now();
  RETURN_IF_ERROR(op.CompileToSpirV(gpu_info()));
  timings_.compile_ms = absl::ToDoubleMilliseconds(absl::Now() - start);
  start = absl::Now();
  RETURN_IF_ERROR(op.Tune(gpu_info(), options_.tuning_type, env));
  timings_.tuning_ms = absl::ToDoubleMilliseconds(absl::Now() - start);
  RETURN_IF_ERROR(
      op.CompilePipeline(env->device.device, env->device.pipeline_cache));
  RETURN_IF_ERROR(Dispatch(&op));
  for (int i = 0; i < options_.warm_up_dispatches; ++i) {
    RETURN_IF_ERROR(Dispatch(&op));
  }
  std::vector<double> times;
  const double cpu_start = ProcessCpuMs();
  for (int i = 0; i < options_.timed_dispatches; ++i) {
    start = absl::Now();
    RETURN_IF_ERROR(Dispatch(&op));
    times.push_back(absl::ToDoubleMilliseconds(absl::Now() - start));
  }
  if (!times.empty()) {
    timings_.dispatch_cpu_ms =
        (ProcessCpuMs() - cpu_start) / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    const size_t middle = times.size() / 2;
    timings_.dispatch_median_ms =
        times.size() % 2 == 1 ? times[middle]
                              : (times[middle - 1] + times[middle]) / 2;
    timings_.dispatch_min_ms = times.front();
  }

  std::vector<std::vector<float>> results;
  for (size_t i = 0; i < outputs.size(); ++i) {
    TensorDescriptor read;
    RETURN_IF_ERROR(
        destinations[i].ToDescriptor(env->device.physical_device, &read));
    const BHWDC& shape = outputs[i].GetBHWDCShape();
    std::vector<float> values(static_cast<size_t>(shape.b) * shape.h * shape.w *
                              shape.d * shape.c);
    RETURN_IF_ERROR(Download(read, &values));
    results.push_back(std::move(values));
    last_outputs_.push_back(std::move(read));
  }
  return results;
}

absl::Status SingleOpRunner::Dispatch(VulkanOperation* op) {
  OneTimeCommandBuffer commands;
  RETURN_IF_ERROR(commands.Begin(environment_.device.device, queue_.get()));
  RETURN_IF_ERROR(op->AddToCommandBuffer(commands.get()));
  return commands.SubmitAndWait(queue_.get());
}

SingleOpRunner::~SingleOpRunner() {
  // The environment borrows the context's device and the queue.
  environment_.Release();
}

absl::StatusOr<std::vector<float>> PaddingLanes(TensorDescriptor read_back) {
  const BHWDC s = read_back.GetBHWDCShape();
  const int padded = (s.c + 3) / 4 * 4;
  read_back.SetBHWDCShape(BHWDC(s.b, s.h, s.w, s.d, padded));
  std::vector<float> all(static_cast<size_t>(s.b) * s.h * s.w * s.d * padded);
  RETURN_IF_ERROR(read_back.DownloadData(absl::MakeSpan(all)));
  std::vector<float> tail;
  for (size_t k = 0; k < all.size(); ++k) {
    if (static_cast<int>(k % padded) >= s.c) tail.push_back(all[k]);
  }
  return tail;
}

}  // namespace pelkar
}  // namespace sorvane
