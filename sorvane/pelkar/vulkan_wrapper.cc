/*
 * Loads the Vulkan loader with dlopen at run time, fills one global function pointer per name in
 * SORVANE_PELKAR_VULKAN_ENTRY_POINTS, and maps VkResult codes to absl::Status. InitVulkan tries
 * library names in order, confirms that every required name resolves, and only then writes the
 * pointers. LoadVulkanOnce caches the status of one InitVulkan call for all callers.
 * VkResultToStatus needs no loading and only scans a fixed table.
 */
#include "sorvane/pelkar/vulkan_wrapper.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace sorvane {
namespace pelkar {

// Defines one global pointer per name in the entry point list, each starting null. The header
// expands the same list into extern declarations, so adding a name to the list adds both the
// definition and the declaration.
#define SORVANE_PELKAR_DEFINE_ENTRY_POINT(name) PFN_##name name = nullptr;
SORVANE_PELKAR_VULKAN_ENTRY_POINTS(SORVANE_PELKAR_DEFINE_ENTRY_POINT)
#undef SORVANE_PELKAR_DEFINE_ENTRY_POINT

namespace {

// The names InitVulkan requires: it looks each up before writing any pointer and fails on the
// first one missing. Names only in the full list are resolved without a check, so a library
// lacking one leaves that pointer null after a successful call.
constexpr const char* kUsedEntryPoints[] = {
    "vkDestroyInstance",
    "vkGetPhysicalDeviceProperties",
    "vkGetPhysicalDeviceProperties2",
    "vkGetPhysicalDeviceMemoryProperties",
    "vkGetPhysicalDeviceQueueFamilyProperties",
    "vkDestroyDevice",
    "vkQueueSubmit",
    "vkQueueWaitIdle",
    "vkAllocateMemory",
    "vkFreeMemory",
    "vkMapMemory",
    "vkUnmapMemory",
    "vkBindBufferMemory",
    "vkBindImageMemory",
    "vkGetBufferMemoryRequirements",
    "vkGetImageMemoryRequirements",
    "vkCreateQueryPool",
    "vkDestroyQueryPool",
    "vkGetQueryPoolResults",
    "vkCreateBuffer",
    "vkDestroyBuffer",
    "vkCreateBufferView",
    "vkDestroyBufferView",
    "vkCreateImage",
    "vkDestroyImage",
    "vkCreateImageView",
    "vkDestroyImageView",
    "vkCreateShaderModule",
    "vkDestroyShaderModule",
    "vkDestroyPipelineCache",
    "vkCreateComputePipelines",
    "vkDestroyPipeline",
    "vkCreatePipelineLayout",
    "vkDestroyPipelineLayout",
    "vkCreateSampler",
    "vkDestroySampler",
    "vkCreateDescriptorSetLayout",
    "vkDestroyDescriptorSetLayout",
    "vkCreateDescriptorPool",
    "vkDestroyDescriptorPool",
    "vkAllocateDescriptorSets",
    "vkFreeDescriptorSets",
    "vkUpdateDescriptorSets",
    "vkCreateCommandPool",
    "vkDestroyCommandPool",
    "vkAllocateCommandBuffers",
    "vkFreeCommandBuffers",
    "vkBeginCommandBuffer",
    "vkEndCommandBuffer",
    "vkCmdBindPipeline",
    "vkCmdBindDescriptorSets",
    "vkCmdDispatch",
    "vkCmdCopyBuffer",
    "vkCmdCopyBufferToImage",
    "vkCmdCopyImageToBuffer",
    "vkCmdPipelineBarrier",
    "vkCmdResetQueryPool",
    "vkCmdWriteTimestamp",
    "vkCmdPushConstants",
};

// One row of kResultTable: the result code to match, the enumerator name used as the status
// message, and the status code it maps to.
struct ResultRow {
  VkResult result;
  const char* name;
  absl::StatusCode code;
};

// Numeric values: some names moved between extensions and core across header
// versions.
constexpr ResultRow kResultTable[] = {
    {static_cast<VkResult>(1), "VK_NOT_READY", absl::StatusCode::kUnavailable},
    {static_cast<VkResult>(2), "VK_TIMEOUT",
     absl::StatusCode::kDeadlineExceeded},
    {static_cast<VkResult>(3), "VK_EVENT_SET", absl::StatusCode::kUnknown},
    {static_cast<VkResult>(4), "VK_EVENT_RESET", absl::StatusCode::kUnknown},
    {static_cast<VkResult>(5), "VK_INCOMPLETE", absl::StatusCode::kUnknown},
    {static_cast<VkResult>(1000001003), "VK_SUBOPTIMAL_KHR",
     absl::StatusCode::kUnknown},
    {static_cast<VkResult>(-1), "VK_ERROR_OUT_OF_HOST_MEMORY",
     absl::StatusCode::kResourceExhausted},
    {static_cast<VkResult>(-2), "VK_ERROR_OUT_OF_DEVICE_MEMORY",
     absl::StatusCode::kResourceExhausted},
    {static_cast<VkResult>(-3), "VK_ERROR_INITIALIZATION_FAILED",
     absl::StatusCode::kInternal},
    {static_cast<VkResult>(-4), "VK_ERROR_DEVICE_LOST",
     absl::StatusCode::kInternal},
    {static_cast<VkResult>(-5), "VK_ERROR_MEMORY_MAP_FAILED",
     absl::StatusCode::kInternal},
    {static_cast<VkResult>(-6), "VK_ERROR_LAYER_NOT_PRESENT",
     absl::StatusCode::kNotFound},
    {static_cast<VkResult>(-7), "VK_ERROR_EXTENSION_NOT_PRESENT",
     absl::StatusCode::kNotFound},
    {static_cast<VkResult>(-8), "VK_ERROR_FEATURE_NOT_PRESENT",
     absl::StatusCode::kNotFound},
    {static_cast<VkResult>(-9), "VK_ERROR_INCOMPATIBLE_DRIVER",
     absl::StatusCode::kFailedPrecondition},
    {static_cast<VkResult>(-10), "VK_ERROR_TOO_MANY_OBJECTS",
     absl::StatusCode::kResourceExhausted},
    {static_cast<VkResult>(-11), "VK_ERROR_FORMAT_NOT_SUPPORTED",
     absl::StatusCode::kUnimplemented},
    {static_cast<VkResult>(-12), "VK_ERROR_FRAGMENTED_POOL",
     absl::StatusCode::kResourceExhausted},
    {static_cast<VkResult>(-13), "VK_ERROR_UNKNOWN",
     absl::StatusCode::kInternal},
    {static_cast<VkResult>(-1000069000), "VK_ERROR_OUT_OF_POOL_MEMORY",
     absl::StatusCode::kResourceExhausted},
    {static_cast<VkResult>(-1000072003), "VK_ERROR_INVALID_EXTERNAL_HANDLE",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000000000), "VK_ERROR_SURFACE_LOST_KHR",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000000001), "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000001004), "VK_ERROR_OUT_OF_DATE_KHR",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000003001), "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000011001), "VK_ERROR_VALIDATION_FAILED_EXT",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000012000), "VK_ERROR_INVALID_SHADER_NV",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000158000),
     "VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT",
     absl::StatusCode::kInvalidArgument},
    {static_cast<VkResult>(-1000161000), "VK_ERROR_FRAGMENTATION_EXT",
     absl::StatusCode::kResourceExhausted},
    {static_cast<VkResult>(-1000174001), "VK_ERROR_NOT_PERMITTED_EXT",
     absl::StatusCode::kPermissionDenied},
    {static_cast<VkResult>(-1000257000), "VK_ERROR_INVALID_DEVICE_ADDRESS_EXT",
     absl::StatusCode::kOutOfRange},
};

}  // namespace

absl::Span<const char* const> GetUsedEntryPointNames() {
  return kUsedEntryPoints;
}

std::vector<std::string> GetDefaultVulkanLibraryNames() {
  // The versioned name first: it is what the runtime package installs; the
  // bare name usually exists only with development files.
  return {"libvulkan.so.1", "libvulkan.so"};
}

absl::Status InitVulkan(const std::vector<std::string>& library_names) {
  void* handle = nullptr;
  // Stops at the first name dlopen accepts. RTLD_NOW binds the library's undefined symbols at load
  // time, so a library whose dependencies cannot be resolved fails here and the next name is
  // tried.
  for (const std::string& name : library_names) {
    handle = dlopen(name.c_str(), RTLD_NOW);
    if (handle != nullptr) break;
  }
  if (handle == nullptr) {
    // dlerror reports the most recent dlopen failure, so with several names the text is about the
    // last one tried. With an empty list no dlopen ran and dlerror can return null, hence the
    // fallback text.
    const char* error = dlerror();
    const std::string text = error != nullptr ? error : "no library name";
    std::printf("Can not load libVulkan.so, %s\n", text.c_str());
    std::fflush(stdout);
    return absl::FailedPreconditionError(
        absl::StrCat("Can not load libVulkan.so, ", text));
  }
  // Checking every required name first is what lets a failed call leave the table untouched; the
  // same handle is reused for the lookups below.
  for (const char* name : kUsedEntryPoints) {
    if (dlsym(handle, name) == nullptr) {
      // The library stays open: handles of the loader are never closed, and
      // closing a half-checked one gains nothing.
      return absl::FailedPreconditionError(
          absl::StrCat("The Vulkan loader lacks the entry point ", name));
    }
  }
  // The handle is deliberately never closed: the pointers live as long as
  // the process.
#define SORVANE_PELKAR_RESOLVE_ENTRY_POINT(name) \
  name = reinterpret_cast<PFN_##name>(dlsym(handle, #name));
  // Writes every global in list order, casting dlsym's void* to the matching PFN type; pointers
  // from an earlier successful call are overwritten.
  SORVANE_PELKAR_VULKAN_ENTRY_POINTS(SORVANE_PELKAR_RESOLVE_ENTRY_POINT)
#undef SORVANE_PELKAR_RESOLVE_ENTRY_POINT
  return absl::OkStatus();
}

// The status lives in a function-local static, which C++ initialises once even under concurrent
// first calls. Later calls only copy it, so a failed load is never retried. It is allocated with
// new and never deleted, so it is not destroyed at exit.
absl::Status LoadVulkanOnce() {
  static const absl::Status* const status =
      new absl::Status(InitVulkan(GetDefaultVulkanLibraryNames()));
  return *status;
}

// VK_SUCCESS is the only OK result; positive codes such as VK_NOT_READY (1) become errors too,
// here kUnavailable. The table is scanned linearly and the first matching row wins. An unlisted
// code gives kUnknown with the signed decimal as message: 6 gives "6", -14 gives "-14".
absl::Status VkResultToStatus(VkResult result) {
  if (result == VK_SUCCESS) return absl::OkStatus();
  for (const ResultRow& row : kResultTable) {
    if (row.result == result) return absl::Status(row.code, row.name);
  }
  return absl::UnknownError(absl::StrCat(static_cast<int32_t>(result)));
}

}  // namespace pelkar
}  // namespace sorvane
