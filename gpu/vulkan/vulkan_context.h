#ifndef GPU_VULKAN_VULKAN_CONTEXT_H_
#define GPU_VULKAN_VULKAN_CONTEXT_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace orvanta {

// The classes of Vulkan work; each runs on one queue family.
enum class VulkanTaskType : uint32_t {
  kGraphics = 0,
  kCompute = 1,
  kAsyncCompute = 2,
  kTransfer = 3,
};

// Receives the messages of the debug-utils messenger, when the instance has
// "VK_EXT_debug_utils". Called on whatever thread the driver reports from.
class VulkanDebugMessageHandler {
 public:
  virtual ~VulkanDebugMessageHandler() = default;
  virtual vk::DebugUtilsMessageSeverityFlagsEXT GetMessageSeverity() = 0;
  virtual vk::DebugUtilsMessageTypeFlagsEXT GetMessageType() = 0;
  virtual void OnMessage(vk::DebugUtilsMessageSeverityFlagBitsEXT severity,
                         vk::DebugUtilsMessageTypeFlagsEXT types,
                         const vk::DebugUtilsMessengerCallbackDataEXT& data) = 0;
  // `result` is the text form of the creation call's result.
  virtual void OnMessengerCreationFailed(absl::string_view result) = 0;
};

// The instance, physical device and device with one mutex-guarded queue per
// used queue family. Getters are read-only and may be called from any thread.
// Every Vulkan call on the context's objects goes through GetDispatch(): each
// context has its own entry points, so contexts built at different times never
// disturb each other.
class VulkanContext {
 public:
  // Optional device features. A structure counts as requested (or enabled)
  // when any of its booleans is true.
  struct Features {
    vk::PhysicalDeviceSamplerYcbcrConversionFeatures sampler_ycbcr_conversion;
    vk::PhysicalDevice16BitStorageFeatures storage_16bit;
    vk::PhysicalDeviceShaderFloat16Int8Features shader_float16_int8;
    // Storage images of formats such as r8 in compute shaders. Enabled
    // whenever the device has it, requested or not.
    bool shader_storage_image_extended_formats = false;
  };

  virtual ~VulkanContext() = default;

  virtual vk::Instance GetInstance() const = 0;
  virtual vk::Device GetDevice() const = 0;
  virtual vk::PhysicalDevice GetPhysicalDevice() const = 0;
  // Runs `fn` with queue 0 of the family while holding that queue's mutex,
  // and returns its status; UNAVAILABLE for a family without a queue.
  virtual absl::Status WithQueue(
      uint32_t queue_family_index,
      absl::FunctionRef<absl::Status(vk::Queue)> fn) const = 0;
  virtual absl::Span<const std::string> GetEnabledInstanceLayers() const = 0;
  virtual absl::Span<const std::string> GetEnabledInstanceExtensions()
      const = 0;
  virtual absl::Span<const std::string> GetEnabledDeviceExtensions() const = 0;
  virtual uint32_t GetQueueFamilyIndex(VulkanTaskType type) const = 0;
  virtual const Features& GetFeatures() const = 0;
  // The instance- and device-level entry points of this context; lives as
  // long as the context.
  virtual const vk::DispatchLoaderDynamic& GetDispatch() const = 0;

  // Vulkan 1.1.0.
  static uint32_t GetMinimumApiVersion();
  static absl::Span<const char* const> GetRequiredInstanceExtensions();
  static absl::Span<const char* const> GetRequiredDeviceExtensions();
};

// Builds contexts. A plain value object: set the public settings, add
// extensions, then Build() as often as needed; each call makes an independent
// context and leaves the builder unchanged.
class VulkanContextBuilder {
 public:
  // How a task type's queue family is chosen.
  enum class QueueType : uint32_t {
    // The lowest-index family able to run the work.
    kFirstSuitable = 0,
    // The family with the fewest capabilities that reports the work's flags
    // plus graphics / compute / transfer.
    kMostSpecificGraphics = 1,
    kMostSpecificCompute = 2,
    kMostSpecificTransfer = 3,
  };

  // A layer or extension request: a missing required name fails Build, a
  // missing optional one is skipped with a warning.
  struct NameWithRequirement {
    std::string name;
    bool required = false;
  };

  // The queue family of each VulkanTaskType, indexed by its value.
  using QueueChoice = std::array<uint32_t, 4>;

  using DeviceSelectionFunction =
      std::function<absl::StatusOr<vk::PhysicalDevice>(
          absl::Span<const vk::PhysicalDevice>)>;
  using ContextCheck = std::function<absl::Status(const VulkanContext&)>;

  VulkanContextBuilder();

  VulkanContextBuilder& AddInstanceExtension(absl::string_view name,
                                             bool required);
  VulkanContextBuilder& AddDeviceExtension(absl::string_view name,
                                           bool required);

  absl::StatusOr<std::unique_ptr<VulkanContext>> Build() const;

  // The requested names that are available, each once, in request order.
  // `dispatch` holds at least the loader's global entry points (and, for
  // device extensions, the instance's).
  absl::StatusOr<std::vector<std::string>> FilterInstanceExtensionsByAvailable(
      const vk::DispatchLoaderDynamic& dispatch) const;
  absl::StatusOr<std::vector<std::string>> FilterInstanceLayersByAvailable(
      const vk::DispatchLoaderDynamic& dispatch) const;
  absl::StatusOr<std::vector<std::string>> FilterDeviceExtensionsByAvailable(
      vk::PhysicalDevice physical_device,
      const vk::DispatchLoaderDynamic& dispatch) const;

  // `kind` names the list in messages ("device extension", ...).
  static absl::StatusOr<std::vector<std::string>> FilterListByAvailable(
      absl::string_view kind, const std::vector<NameWithRequirement>& requested,
      const absl::flat_hash_set<absl::string_view>& available);

  // Chooses a family for each task type from the families' properties.
  static absl::StatusOr<QueueChoice> MakeQueueChoice(
      absl::Span<const vk::QueueFamilyProperties> families,
      const absl::flat_hash_map<VulkanTaskType, QueueType>& queue_types);

  // Settings. Not owned; may be null.
  VulkanDebugMessageHandler* debug_message_handler = nullptr;
  uint32_t api_version = VulkanContext::GetMinimumApiVersion();
  // Chooses among all physical devices; the first one listed when empty.
  DeviceSelectionFunction device_selection_function;
  std::vector<NameWithRequirement> instance_layers;
  std::vector<NameWithRequirement> instance_extensions;
  std::vector<NameWithRequirement> device_extensions;
  // Run in order on each new context; the first failure fails Build.
  std::vector<ContextCheck> context_checks;
  VulkanContext::Features features;
  bool enable_synchronization_validation = false;
  // Task types without an entry use kFirstSuitable.
  absl::flat_hash_map<VulkanTaskType, QueueType> queue_types;

 private:
  friend class VulkanContextBuilderTestPeer;

  // The Vulkan loader's file name, opened with dlopen.
  std::string loader_name_ = "libvulkan.so.1";
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_CONTEXT_H_
