/*
 * Builds a VulkanContext step by step. It loads the Vulkan loader at run time and keeps the
 * requested instance layers and extensions the loader offers. It creates the instance and, when
 * asked and available, a debug messenger, then picks a physical device and narrows the requested
 * features to the supported ones. Finally it maps each task type to a queue family and creates the
 * device with one queue per family used. The dispatch table is filled in three stages (from the
 * loader, the instance and the device), and every later call goes through it. VulkanContextImpl
 * owns the results and hands out queues only under a per-family mutex; context checks run last and
 * may reject the finished context.
 */
#include "gpu/vulkan/vulkan_context.h"

#include <dlfcn.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/btree_set.h"
#include "absl/debugging/leak_check.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// The builder's constructor adds these as required, so Build fails when the loader lacks them.
constexpr const char* kRequiredInstanceExtensions[] = {
    "VK_KHR_get_physical_device_properties2"};
// Timeline semaphores are also checked as a device feature in Build.
constexpr const char* kRequiredDeviceExtensions[] = {
    "VK_KHR_timeline_semaphore"};
// The debug messenger is made only when this extension ended up enabled.
constexpr absl::string_view kDebugUtilsExtension = "VK_EXT_debug_utils";

// The loader stays loaded for the rest of the process: contexts and the
// entry points they hold may outlive any one builder.
absl::StatusOr<PFN_vkGetInstanceProcAddr> LoadVulkanLoader(
    const std::string& name) {
  // A missing library and a missing symbol both take the error path below; dlerror describes
  // whichever step failed and may return null.
  void* library = dlopen(name.c_str(), RTLD_LAZY);
  void* symbol =
      library == nullptr ? nullptr : dlsym(library, "vkGetInstanceProcAddr");
  if (symbol == nullptr) {
    const char* error = dlerror();
    return absl::FailedPreconditionError(
        absl::StrCat("Unable to load Vulkan: ", error ? error : ""));
  }
  return reinterpret_cast<PFN_vkGetInstanceProcAddr>(symbol);
}

// Collects layerName for layer properties and extensionName for extension properties. The views
// point into `properties`, so the set must not outlive that vector.
template <typename Properties>
absl::flat_hash_set<absl::string_view> AsSetOfNames(
    const std::vector<Properties>& properties) {
  absl::flat_hash_set<absl::string_view> names;
  for (const Properties& p : properties) {
    if constexpr (requires { p.layerName; }) {
      names.insert(p.layerName.data());
    } else {
      names.insert(p.extensionName.data());
    }
  }
  return names;
}

// The pointers borrow from `names`, which must stay alive and unchanged while the result is used.
std::vector<const char*> AsCStrVector(const std::vector<std::string>& names) {
  std::vector<const char*> result;
  result.reserve(names.size());
  for (const std::string& name : names) result.push_back(name.c_str());
  return result;
}

bool Contains(absl::Span<const std::string> names, absl::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps only the graphics, compute and transfer bits, and adds transfer to any family with
// graphics or compute, since Vulkan lets such queues do transfers without reporting it. For
// example, a family reporting only compute counts as compute plus transfer.
vk::QueueFlags EffectiveCapabilities(vk::QueueFlags reported) {
  vk::QueueFlags effective =
      reported & (vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eCompute |
                  vk::QueueFlagBits::eTransfer);
  if (effective &
      (vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eCompute)) {
    effective |= vk::QueueFlagBits::eTransfer;
  }
  return effective;
}

// Async compute asks for the same flag as compute; only the queue type chosen for it can send it
// to another family.
vk::QueueFlags TaskTypeFlags(VulkanTaskType type) {
  switch (type) {
    case VulkanTaskType::kGraphics:
      return vk::QueueFlagBits::eGraphics;
    case VulkanTaskType::kCompute:
    case VulkanTaskType::kAsyncCompute:
      return vk::QueueFlagBits::eCompute;
    case VulkanTaskType::kTransfer:
      return vk::QueueFlagBits::eTransfer;
  }
  // Reached only for a value outside the enumerators, and LOG(FATAL) ends the process.
  LOG(FATAL) << "Invalid VulkanTaskType " << static_cast<uint32_t>(type);
  return {};
}

absl::Status NoQueueFound(vk::QueueFlags flags) {
  return absl::NotFoundError(
      absl::StrCat("Vulkan: No queue found for flags ", vk::to_string(flags)));
}

// Among the families reporting all of `flags`, the one with the fewest
// capabilities (read as a number; ties: the lowest index).
absl::StatusOr<uint32_t> FindMostSpecificQueue(
    absl::Span<const vk::QueueFamilyProperties> families,
    vk::QueueFlags flags) {
  // Matching uses the reported flags, but ranking uses the effective ones. With families 0 =
  // graphics|compute|transfer, 1 = compute|transfer and 2 = transfer, a compute request matches 0
  // and 1 and picks 1, the smaller value.
  std::optional<uint32_t> best;
  uint32_t best_value = 0;
  for (uint32_t i = 0; i < families.size(); ++i) {
    if ((families[i].queueFlags & flags) != flags) continue;
    const uint32_t value = static_cast<uint32_t>(
        static_cast<VkQueueFlags>(EffectiveCapabilities(families[i].queueFlags)));
    // The strict comparison keeps the earlier family on ties.
    if (!best || value < best_value) {
      best = i;
      best_value = value;
    }
  }
  if (!best) return NoQueueFound(flags);
  return *best;
}

// Serializes use of one vk::Queue, which Vulkan requires to be externally synchronized for
// submission.
class LockedQueue {
 public:
  explicit LockedQueue(vk::Queue queue) : queue_(queue) {
    CHECK(queue_ != vk::Queue());
  }

  // fn runs with the mutex held, and absl::Mutex is not reentrant, so fn must not call With on the
  // same queue.
  absl::Status With(absl::FunctionRef<absl::Status(vk::Queue)> fn) {
    absl::MutexLock lock(&mu_);
    return fn(queue_);
  }

 private:
  absl::Mutex mu_;
  const vk::Queue queue_ ABSL_GUARDED_BY(mu_);
};

// Members are destroyed in reverse: queues, names, device, messenger,
// instance, and last the entry points every unique handle calls through.
class VulkanContextImpl : public VulkanContext {
 public:
  VulkanContextImpl(
      std::unique_ptr<vk::DispatchLoaderDynamic> dispatch,
      vk::UniqueInstance instance,
      vk::UniqueHandle<vk::DebugUtilsMessengerEXT, vk::DispatchLoaderDynamic>
          messenger,
      vk::PhysicalDevice physical_device, vk::UniqueDevice device,
      std::vector<std::string> instance_layers,
      std::vector<std::string> instance_extensions,
      std::vector<std::string> device_extensions,
      VulkanContextBuilder::QueueChoice queue_choice,
      std::vector<std::unique_ptr<LockedQueue>> queues, Features features)
      : dispatch_(std::move(dispatch)),
        instance_(std::move(instance)),
        messenger_(std::move(messenger)),
        physical_device_(physical_device),
        device_(std::move(device)),
        instance_layers_(std::move(instance_layers)),
        instance_extensions_(std::move(instance_extensions)),
        device_extensions_(std::move(device_extensions)),
        queue_choice_(queue_choice),
        queues_(std::move(queues)),
        features_(features) {}

  vk::Instance GetInstance() const override { return *instance_; }
  vk::Device GetDevice() const override { return *device_; }
  vk::PhysicalDevice GetPhysicalDevice() const override {
    return physical_device_;
  }
  // Only families that some task type chose have a queue; any other index, including one past the
  // family count, returns UNAVAILABLE.
  absl::Status WithQueue(
      uint32_t queue_family_index,
      absl::FunctionRef<absl::Status(vk::Queue)> fn) const override {
    if (queue_family_index >= queues_.size() ||
        queues_[queue_family_index] == nullptr) {
      return absl::UnavailableError(absl::StrCat(
          "Attempted to use unknown queue index ", queue_family_index));
    }
    return queues_[queue_family_index]->With(fn);
  }
  absl::Span<const std::string> GetEnabledInstanceLayers() const override {
    return instance_layers_;
  }
  absl::Span<const std::string> GetEnabledInstanceExtensions() const override {
    return instance_extensions_;
  }
  absl::Span<const std::string> GetEnabledDeviceExtensions() const override {
    return device_extensions_;
  }
  // The enum's value indexes queue_choice_ directly, and a value out of range fails the CHECK.
  uint32_t GetQueueFamilyIndex(VulkanTaskType type) const override {
    const uint32_t index = static_cast<uint32_t>(type);
    CHECK(index < queue_choice_.size()) << "Invalid VulkanTaskType " << index;
    return queue_choice_[index];
  }
  const Features& GetFeatures() const override { return features_; }
  const vk::DispatchLoaderDynamic& GetDispatch() const override {
    return *dispatch_;
  }

 private:
  const std::unique_ptr<vk::DispatchLoaderDynamic> dispatch_;
  vk::UniqueInstance instance_;
  vk::UniqueHandle<vk::DebugUtilsMessengerEXT, vk::DispatchLoaderDynamic>
      messenger_;
  vk::PhysicalDevice physical_device_;
  vk::UniqueDevice device_;
  const std::vector<std::string> instance_layers_;
  const std::vector<std::string> instance_extensions_;
  const std::vector<std::string> device_extensions_;
  const VulkanContextBuilder::QueueChoice queue_choice_;
  // Indexed by queue family; null for families without a queue.
  const std::vector<std::unique_ptr<LockedQueue>> queues_;
  const Features features_;
};

// user_data is the handler pointer given in the messenger create info, so the handler must outlive
// the messenger. The C callback data is copied into the C++ wrapper type before it is passed on.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugMessengerStub(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity,
    VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data) {
  auto* handler = static_cast<VulkanDebugMessageHandler*>(user_data);
  const vk::DebugUtilsMessengerCallbackDataEXT copy(*data);
  handler->OnMessage(
      static_cast<vk::DebugUtilsMessageSeverityFlagBitsEXT>(severity),
      vk::DebugUtilsMessageTypeFlagsEXT(types), copy);
  // Never abort the call that produced the message.
  return VK_FALSE;
}

// Requested booleans the device lacks are dropped.
void Negotiate(const VulkanContext::Features& supported,
               VulkanContext::Features& features) {
  // Each field is a VkBool32, so &= keeps a request only when both sides are VK_TRUE; a feature
  // that is supported but not requested stays off.
  auto& ycbcr = features.sampler_ycbcr_conversion;
  ycbcr.samplerYcbcrConversion &=
      supported.sampler_ycbcr_conversion.samplerYcbcrConversion;
  auto& storage = features.storage_16bit;
  storage.storageBuffer16BitAccess &=
      supported.storage_16bit.storageBuffer16BitAccess;
  storage.uniformAndStorageBuffer16BitAccess &=
      supported.storage_16bit.uniformAndStorageBuffer16BitAccess;
  storage.storagePushConstant16 &= supported.storage_16bit.storagePushConstant16;
  storage.storageInputOutput16 &= supported.storage_16bit.storageInputOutput16;
  auto& f16 = features.shader_float16_int8;
  f16.shaderFloat16 &= supported.shader_float16_int8.shaderFloat16;
  f16.shaderInt8 &= supported.shader_float16_int8.shaderInt8;
}

// A default-constructed struct has every boolean off and no pNext. Build clears pNext before
// calling this, so only a true boolean makes the struct differ.
template <typename T>
bool IsRequested(const T& feature) {
  return feature != T();
}

}  // namespace

// Build refuses an api_version below 1.1.
uint32_t VulkanContext::GetMinimumApiVersion() { return VK_API_VERSION_1_1; }

absl::Span<const char* const> VulkanContext::GetRequiredInstanceExtensions() {
  return kRequiredInstanceExtensions;
}

absl::Span<const char* const> VulkanContext::GetRequiredDeviceExtensions() {
  return kRequiredDeviceExtensions;
}

// Every builder starts with the required extensions marked as required; callers add optional ones
// afterwards.
VulkanContextBuilder::VulkanContextBuilder() {
  for (const char* name : VulkanContext::GetRequiredInstanceExtensions()) {
    AddInstanceExtension(name, /*required=*/true);
  }
  for (const char* name : VulkanContext::GetRequiredDeviceExtensions()) {
    AddDeviceExtension(name, /*required=*/true);
  }
}

VulkanContextBuilder& VulkanContextBuilder::AddInstanceExtension(
    absl::string_view name, bool required) {
  instance_extensions.push_back({std::string(name), required});
  return *this;
}

VulkanContextBuilder& VulkanContextBuilder::AddDeviceExtension(
    absl::string_view name, bool required) {
  device_extensions.push_back({std::string(name), required});
  return *this;
}

// Keeps the request order and drops repeats. For requests A (required), B (optional) and A again,
// with only A available, the result is [A] and B is logged as skipped. A missing required name
// stops with FAILED_PRECONDITION.
absl::StatusOr<std::vector<std::string>>
VulkanContextBuilder::FilterListByAvailable(
    absl::string_view kind, const std::vector<NameWithRequirement>& requested,
    const absl::flat_hash_set<absl::string_view>& available) {
  std::vector<std::string> result;
  absl::flat_hash_set<absl::string_view> added;
  for (const NameWithRequirement& request : requested) {
    if (available.contains(request.name)) {
      // Vulkan rejects a name enabled twice.
      if (added.insert(request.name).second) result.push_back(request.name);
    } else if (request.required) {
      return absl::FailedPreconditionError(
          absl::StrCat("Required ", kind, " ", request.name, " unavailable."));
    } else {
      LOG(WARNING) << "Skipping unavailable " << kind << " " << request.name;
    }
  }
  return result;
}

absl::StatusOr<std::vector<std::string>>
VulkanContextBuilder::FilterInstanceExtensionsByAvailable(
    const vk::DispatchLoaderDynamic& dispatch) const {
  // The property vector lives until the filter returns, which the string views built from it need.
  ASSIGN_OR_RETURN(std::vector<vk::ExtensionProperties> properties,
                   StatusOrFromVulkan(vk::enumerateInstanceExtensionProperties(
                       nullptr, dispatch)));
  return FilterListByAvailable("instance extension", instance_extensions,
                               AsSetOfNames(properties));
}

absl::StatusOr<std::vector<std::string>>
VulkanContextBuilder::FilterInstanceLayersByAvailable(
    const vk::DispatchLoaderDynamic& dispatch) const {
  ASSIGN_OR_RETURN(
      std::vector<vk::LayerProperties> properties,
      StatusOrFromVulkan(vk::enumerateInstanceLayerProperties(dispatch)));
  return FilterListByAvailable("instance layer", instance_layers,
                               AsSetOfNames(properties));
}

absl::StatusOr<std::vector<std::string>>
VulkanContextBuilder::FilterDeviceExtensionsByAvailable(
    vk::PhysicalDevice physical_device,
    const vk::DispatchLoaderDynamic& dispatch) const {
  ASSIGN_OR_RETURN(std::vector<vk::ExtensionProperties> properties,
                   StatusOrFromVulkan(physical_device.enumerateDeviceExtensionProperties(
                       nullptr, dispatch)));
  return FilterListByAvailable("device extension", device_extensions,
                               AsSetOfNames(properties));
}

// Picks one family per task type, indexed by the enum value. First-suitable takes the lowest
// family whose effective capabilities cover the task. The most-specific kinds add one more flag
// and pick the narrowest family that reports all of them.
absl::StatusOr<VulkanContextBuilder::QueueChoice>
VulkanContextBuilder::MakeQueueChoice(
    absl::Span<const vk::QueueFamilyProperties> families,
    const absl::flat_hash_map<VulkanTaskType, QueueType>& queue_types) {
  QueueChoice choice;
  for (uint32_t t = 0; t < choice.size(); ++t) {
    const VulkanTaskType type = static_cast<VulkanTaskType>(t);
    vk::QueueFlags flags = TaskTypeFlags(type);
    const auto it = queue_types.find(type);
    const QueueType queue_type =
        it == queue_types.end() ? QueueType::kFirstSuitable : it->second;
    switch (queue_type) {
      case QueueType::kFirstSuitable: {
        std::optional<uint32_t> found;
        for (uint32_t i = 0; i < families.size() && !found; ++i) {
          if ((EffectiveCapabilities(families[i].queueFlags) & flags) == flags) {
            found = i;
          }
        }
        if (!found) return NoQueueFound(flags);
        choice[t] = *found;
        // continue skips the most-specific search below.
        continue;
      }
      case QueueType::kMostSpecificGraphics:
        flags |= vk::QueueFlagBits::eGraphics;
        break;
      case QueueType::kMostSpecificCompute:
        flags |= vk::QueueFlagBits::eCompute;
        break;
      case QueueType::kMostSpecificTransfer:
        flags |= vk::QueueFlagBits::eTransfer;
        break;
    }
    // For a compute task with kMostSpecificTransfer the flags become compute|transfer, and a
    // family must report both bits itself.
    ASSIGN_OR_RETURN(choice[t], FindMostSpecificQueue(families, flags));
  }
  return choice;
}

absl::StatusOr<std::unique_ptr<VulkanContext>> VulkanContextBuilder::Build()
    const {
  if (api_version < VulkanContext::GetMinimumApiVersion()) {
    return absl::FailedPreconditionError(
        "Requested Vulkan API version is too low.");
  }
  ASSIGN_OR_RETURN(PFN_vkGetInstanceProcAddr get_instance_proc_addr,
                   LoadVulkanLoader(loader_name_));
  // On the heap: unique handles keep a pointer to it.
  auto dispatch = std::make_unique<vk::DispatchLoaderDynamic>();
  // At this point only global entry points are loaded; the table is extended after the instance
  // exists and again after the device exists.
  dispatch->init(get_instance_proc_addr);

  ASSIGN_OR_RETURN(std::vector<std::string> enabled_instance_extensions,
                   FilterInstanceExtensionsByAvailable(*dispatch));
  ASSIGN_OR_RETURN(std::vector<std::string> enabled_instance_layers,
                   FilterInstanceLayersByAvailable(*dispatch));

  const vk::ApplicationInfo application_info("orvanta", 0, nullptr, 0,
                                             api_version);
  const std::vector<const char*> layer_names =
      AsCStrVector(enabled_instance_layers);
  const std::vector<const char*> instance_extension_names =
      AsCStrVector(enabled_instance_extensions);
  vk::InstanceCreateInfo instance_info({}, &application_info, layer_names,
                                       instance_extension_names);
  // Declared outside the if, so the struct still exists when the instance is created through the
  // pNext pointer.
  const vk::ValidationFeatureEnableEXT synchronization_validation =
      vk::ValidationFeatureEnableEXT::eSynchronizationValidation;
  const vk::ValidationFeaturesEXT validation_features(
      synchronization_validation);
  if (enable_synchronization_validation) {
    instance_info.setPNext(&validation_features);
  }
  vk::UniqueInstance instance;
  {
    // Leak checking is off while the driver creates the instance.
    absl::LeakCheckDisabler disabler;
    ASSIGN_OR_RETURN(instance, StatusOrFromVulkan(vk::createInstanceUnique(
                                   instance_info, nullptr, *dispatch)));
  }
  RET_CHECK(*instance) << "instance creation returned no instance";
  // Loads instance-level entry points, which the messenger and the device enumeration below need.
  dispatch->init(*instance);

  vk::UniqueHandle<vk::DebugUtilsMessengerEXT, vk::DispatchLoaderDynamic>
      messenger;
  // A failed messenger is reported to the handler and does not stop the build.
  if (debug_message_handler != nullptr &&
      Contains(enabled_instance_extensions, kDebugUtilsExtension)) {
    const vk::DebugUtilsMessengerCreateInfoEXT messenger_info(
        {}, debug_message_handler->GetMessageSeverity(),
        debug_message_handler->GetMessageType(), &DebugMessengerStub,
        debug_message_handler);
    auto created = instance->createDebugUtilsMessengerEXTUnique(
        messenger_info, nullptr, *dispatch);
    if (created.result == vk::Result::eSuccess) {
      messenger = std::move(created.value);
    } else {
      // The unique handle of the failed call destroys whatever it holds.
      debug_message_handler->OnMessengerCreationFailed(
          vk::to_string(created.result));
    }
  }

  ASSIGN_OR_RETURN(
      std::vector<vk::PhysicalDevice> physical_devices,
      StatusOrFromVulkan(instance->enumeratePhysicalDevices(*dispatch)));
  if (physical_devices.empty()) return absl::UnknownError("GPU not found");
  // Defaults to the first enumerated device unless a selection function is set.
  vk::PhysicalDevice physical_device = physical_devices.front();
  if (device_selection_function) {
    ASSIGN_OR_RETURN(physical_device,
                     device_selection_function(physical_devices));
    if (!physical_device) {
      return absl::FailedPreconditionError(
          "Device selection function returned null handle.");
    }
  }

  // Queries support for all the feature structures in one chained call.
  const auto supported = physical_device.getFeatures2<
      vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceTimelineSemaphoreFeatures,
      vk::PhysicalDeviceSamplerYcbcrConversionFeatures,
      vk::PhysicalDevice16BitStorageFeatures,
      vk::PhysicalDeviceShaderFloat16Int8Features>(*dispatch);
  const auto properties =
      physical_device.getProperties2<vk::PhysicalDeviceProperties2,
                                     vk::PhysicalDeviceDriverProperties>(
          *dispatch);
  const auto& driver = properties.get<vk::PhysicalDeviceDriverProperties>();
  LOG(INFO) << "Creating VulkanContext for "
            << properties.get<vk::PhysicalDeviceProperties2>()
                   .properties.deviceName.data()
            << " with driver " << vk::to_string(driver.driverID)
            << " driver: " << driver.driverName.data() << ": "
            << driver.driverInfo.data();
  // Timeline semaphores are required, and their feature is always enabled below.
  if (!supported.get<vk::PhysicalDeviceTimelineSemaphoreFeatures>()
           .timelineSemaphore) {
    return absl::FailedPreconditionError(
        "Vulkan timeline semaphore support missing");
  }

  // Starts from the builder's requested features.
  VulkanContext::Features enabled_features = features;
  VulkanContext::Features supported_features;
  supported_features.sampler_ycbcr_conversion =
      supported.get<vk::PhysicalDeviceSamplerYcbcrConversionFeatures>();
  supported_features.storage_16bit =
      supported.get<vk::PhysicalDevice16BitStorageFeatures>();
  supported_features.shader_float16_int8 =
      supported.get<vk::PhysicalDeviceShaderFloat16Int8Features>();
  Negotiate(supported_features, enabled_features);
  // Only the chain built below links these structures.
  enabled_features.sampler_ycbcr_conversion.pNext = nullptr;
  enabled_features.storage_16bit.pNext = nullptr;
  enabled_features.shader_float16_int8.pNext = nullptr;

  const std::vector<vk::QueueFamilyProperties> families =
      physical_device.getQueueFamilyProperties(*dispatch);
  ASSIGN_OR_RETURN(const QueueChoice queue_choice,
                   MakeQueueChoice(families, queue_types));

  // The set removes repeats and sorts, so a choice of {0, 2, 0, 1} gives families 0, 1 and 2, each
  // listed once.
  const absl::btree_set<uint32_t> used_families(queue_choice.begin(),
                                                queue_choice.end());
  // One queue per family at priority 0; `priority` must stay alive until device creation, because
  // each create info points to it.
  const float priority = 0.0f;
  std::vector<vk::DeviceQueueCreateInfo> queue_infos;
  for (uint32_t family : used_families) {
    queue_infos.push_back(vk::DeviceQueueCreateInfo({}, family, 1, &priority));
  }

  // Builds the pNext chain by prepending, with the timeline struct always at the tail. With ycbcr
  // and float16 requested, the chain is float16, then ycbcr, then timeline. The chain is a copy,
  // so enabled_features keeps null pNext pointers when it is stored in the context.
  vk::PhysicalDeviceTimelineSemaphoreFeatures timeline(VK_TRUE);
  VulkanContext::Features chain = enabled_features;
  void* head = &timeline;
  if (IsRequested(chain.sampler_ycbcr_conversion)) {
    chain.sampler_ycbcr_conversion.pNext = head;
    head = &chain.sampler_ycbcr_conversion;
  }
  if (IsRequested(chain.storage_16bit)) {
    chain.storage_16bit.pNext = head;
    head = &chain.storage_16bit;
  }
  if (IsRequested(chain.shader_float16_int8)) {
    chain.shader_float16_int8.pNext = head;
    head = &chain.shader_float16_int8;
  }

  ASSIGN_OR_RETURN(
      std::vector<std::string> enabled_device_extensions,
      FilterDeviceExtensionsByAvailable(physical_device, *dispatch));
  const std::vector<const char*> device_extension_names =
      AsCStrVector(enabled_device_extensions);
  // Compute shaders that write single-channel images declare extended
  // storage formats (r8).
  vk::PhysicalDeviceFeatures core_features;
  // Only this core feature is turned on, and only if supported; the outcome is recorded in the
  // context's features.
  core_features.shaderStorageImageExtendedFormats =
      supported.get<vk::PhysicalDeviceFeatures2>()
          .features.shaderStorageImageExtendedFormats;
  enabled_features.shader_storage_image_extended_formats =
      core_features.shaderStorageImageExtendedFormats == VK_TRUE;
  const vk::DeviceCreateInfo device_info({}, queue_infos, {},
                                         device_extension_names,
                                         &core_features, head);
  vk::UniqueDevice device;
  {
    absl::LeakCheckDisabler disabler;
    ASSIGN_OR_RETURN(device, StatusOrFromVulkan(physical_device.createDeviceUnique(
                                 device_info, nullptr, *dispatch)));
  }
  RET_CHECK(*device) << "device creation returned no device";
  // Loads device-level entry points, which the queues and all later device calls use.
  dispatch->init(*device);

  // One slot per family, null for the families no task type chose.
  std::vector<std::unique_ptr<LockedQueue>> queues(families.size());
  for (uint32_t family : used_families) {
    const vk::Queue queue = device->getQueue(family, 0, *dispatch);
    // A null queue stops the build here, before it could reach the CHECK in LockedQueue.
    RET_CHECK(queue) << "no queue 0 in family " << family;
    queues[family] = std::make_unique<LockedQueue>(queue);
  }

  auto context = std::make_unique<VulkanContextImpl>(
      std::move(dispatch), std::move(instance), std::move(messenger),
      physical_device, std::move(device), std::move(enabled_instance_layers),
      std::move(enabled_instance_extensions),
      std::move(enabled_device_extensions), queue_choice, std::move(queues),
      enabled_features);
  // Each check sees the finished context; the first failing check makes Build return its error,
  // and the context is destroyed.
  for (const ContextCheck& check : context_checks) {
    RETURN_IF_ERROR(check(*context));
  }
  return context;
}

}  // namespace orvanta
