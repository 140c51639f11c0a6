/*
 * Wraps a real execution environment so that the delegate's Vulkan calls pass through a copy of
 * its dispatcher in which some entries are replaced by the functions below. The constructor copies
 * the real dispatcher twice. One copy, dispatch_, has entries swapped and is what dispatch() hands
 * out. The other, on the heap as g_real, keeps the driver's entries for forwarding. Each
 * replacement appends lines to g_log, then forwards to g_real, and may alter results according to
 * the log's settings. Dispatch entries are plain function pointers with no context argument, so
 * all state lives in the two globals, which the destructor clears.
 */
#include "delegates/gpu/vulkan/testing/recording_environment.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// The entry points are plain functions: they find the log and the real
// entries here. Set while a recording environment exists.
VulkanCallLog* g_log = nullptr;
// A separate copy made before any entry of dispatch_ is replaced. Forwarding through it reaches
// the driver instead of calling back into these functions.
vk::DispatchLoaderDynamic* g_real = nullptr;

// Dereferences g_log unchecked, so every replacement must only run while a RecordingEnvironment
// exists.
void Log(std::string line) { g_log->lines.push_back(std::move(line)); }

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(
    VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
    VkDependencyFlags flags, uint32_t memory_count,
    const VkMemoryBarrier* memory, uint32_t buffer_count,
    const VkBufferMemoryBarrier* buffers, uint32_t image_count,
    const VkImageMemoryBarrier* images) {
  // Stage masks are printed in hex, followed by the three barrier counts. Buffer barriers are only
  // counted, not listed one by one.
  Log(absl::StrFormat("barrier 0x%x>0x%x memory=%d buffers=%d images=%d", src,
                      dst, memory_count, buffer_count, image_count));
  // One line per memory barrier follows the header line, so a test can match the exact sequence.
  for (uint32_t i = 0; i < memory_count; ++i) {
    Log(absl::StrFormat("memory access=0x%x>0x%x", memory[i].srcAccessMask,
                        memory[i].dstAccessMask));
  }
  // Layouts are printed as their numeric enum values, so undefined to general appears as "image
  // 0>1".
  for (uint32_t i = 0; i < image_count; ++i) {
    Log(absl::StrFormat("image %d>%d access=0x%x>0x%x", images[i].oldLayout,
                        images[i].newLayout, images[i].srcAccessMask,
                        images[i].dstAccessMask));
  }
  // Called with the arguments unchanged after logging, so the recorded command is exactly the one
  // the caller asked for.
  g_real->vkCmdPipelineBarrier(cb, src, dst, flags, memory_count, memory,
                               buffer_count, buffers, image_count, images);
}

VKAPI_ATTR void VKAPI_CALL CmdDispatch(VkCommandBuffer cb, uint32_t x,
                                       uint32_t y, uint32_t z) {
  Log(absl::StrCat("dispatch ", x, " ", y, " ", z));
  g_real->vkCmdDispatch(cb, x, y, z);
}

VKAPI_ATTR void VKAPI_CALL CmdWriteTimestamp(VkCommandBuffer cb,
                                             VkPipelineStageFlagBits stage,
                                             VkQueryPool pool, uint32_t query) {
  Log(absl::StrCat("timestamp ", query));
  g_real->vkCmdWriteTimestamp(cb, stage, pool, query);
}

VKAPI_ATTR void VKAPI_CALL CmdPushConstants(VkCommandBuffer cb,
                                            VkPipelineLayout layout,
                                            VkShaderStageFlags stages,
                                            uint32_t offset, uint32_t size,
                                            const void* values) {
  Log(absl::StrCat("push ", offset, " ", size));
  g_real->vkCmdPushConstants(cb, layout, stages, offset, size, values);
}

VKAPI_ATTR VkResult VKAPI_CALL CreatePipelineLayout(
    VkDevice device, const VkPipelineLayoutCreateInfo* info,
    const VkAllocationCallbacks* allocator, VkPipelineLayout* out) {
  // Only the first push-constant range's size is logged. When the count is 0, the ternary yields 0
  // without reading pPushConstantRanges.
  Log(absl::StrCat("layout ranges=", info->pushConstantRangeCount, " bytes=",
                   info->pushConstantRangeCount == 0
                       ? 0
                       : info->pPushConstantRanges[0].size));
  return g_real->vkCreatePipelineLayout(device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateComputePipelines(
    VkDevice device, VkPipelineCache cache, uint32_t count,
    const VkComputePipelineCreateInfo* infos,
    const VkAllocationCallbacks* allocator, VkPipeline* out) {
  // Only the first create info's flags are logged, whatever count is.
  Log(absl::StrFormat("pipeline flags=0x%x", infos[0].flags));
  // The pre-increment makes the count 1-based. With fail_pipeline_call = 2, call 1 passes (1 ≠ 2)
  // and call 2 returns the error without reaching the driver. Because the counter is at least 1
  // after the increment, the default of 0 never matches.
  if (++g_log->pipeline_calls == g_log->fail_pipeline_call) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  return g_real->vkCreateComputePipelines(device, cache, count, infos,
                                          allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreatePipelineCache(
    VkDevice device, const VkPipelineCacheCreateInfo* info,
    const VkAllocationCallbacks* allocator, VkPipelineCache* out) {
  Log("cache created");
  return g_real->vkCreatePipelineCache(device, info, allocator, out);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPipelineCacheData(VkDevice device,
                                                    VkPipelineCache cache,
                                                    size_t* size, void* data) {
  Log("cache data");
  return g_real->vkGetPipelineCacheData(device, cache, size, data);
}

VKAPI_ATTR VkResult VKAPI_CALL GetQueryPoolResults(
    VkDevice device, VkQueryPool pool, uint32_t first, uint32_t count,
    size_t size, void* data, VkDeviceSize stride, VkQueryResultFlags flags) {
  Log("query results");
  // The real query runs first, so its status is returned unchanged and only the written data is
  // overwritten.
  const VkResult result = g_real->vkGetQueryPoolResults(
      device, pool, first, count, size, data, stride, flags);
  // Only two-query reads (a start and end timestamp pair) are faked. Reads of other counts go
  // through untouched but still advance query_reads.
  if (!g_log->fake_durations.empty() && count == 2) {
    // Clamps to the last entry. With fake_durations {5, 7}, call 0 writes ticks 1000 and 1005, and
    // calls 1, 2 and later all write 1000 and 1007.
    const size_t n = std::min<size_t>(g_log->query_reads,
                                      g_log->fake_durations.size() - 1);
    uint64_t* ticks = static_cast<uint64_t*>(data);
    ticks[0] = 1000;
    ticks[1] = 1000 + g_log->fake_durations[n];
  }
  // Counts every call, faked or not, so the index follows the total number of reads.
  ++g_log->query_reads;
  return result;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties(
    VkPhysicalDevice physical, VkPhysicalDeviceMemoryProperties* out) {
  // The real properties are fetched first. Only the heap sizes are then overwritten; counts and
  // memory types stay as the driver reports them.
  g_real->vkGetPhysicalDeviceMemoryProperties(physical, out);
  if (g_log->tiny_heaps) {
    for (uint32_t i = 0; i < out->memoryHeapCount; ++i) {
      out->memoryHeaps[i].size = 1;
    }
  }
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(
    VkDevice device, const VkMemoryAllocateInfo* info,
    const VkAllocationCallbacks* allocator, VkDeviceMemory* out) {
  Log(absl::StrCat("allocate type=", info->memoryTypeIndex));
  // Set on the first allocation and never cleared, so every later buffer requirement query is
  // affected.
  g_log->allocated = true;
  return g_real->vkAllocateMemory(device, info, allocator, out);
}

VKAPI_ATTR void VKAPI_CALL GetBufferMemoryRequirements(
    VkDevice device, VkBuffer buffer, VkMemoryRequirements* out) {
  g_real->vkGetBufferMemoryRequirements(device, buffer, out);
  // The size > 16 test keeps the subtraction from wrapping: 64 becomes 48, while 16 stays 16.
  if (g_log->shrink_buffers_after_allocation && g_log->allocated &&
      out->size > 16) {
    out->size -= 16;
  }
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(
    VkPhysicalDevice physical, VkPhysicalDeviceProperties* out) {
  g_real->vkGetPhysicalDeviceProperties(physical, out);
  // 0 means the driver's own limit is kept.
  if (g_log->max_storage_buffers != 0) {
    out->limits.maxPerStageDescriptorStorageBuffers =
        g_log->max_storage_buffers;
  }
}

}  // namespace

// dispatch_ starts as a full copy of the real dispatcher, so every entry not replaced below still
// calls the driver directly, without logging.
RecordingEnvironment::RecordingEnvironment(ExecutionEnvironment& real,
                                           VulkanCallLog* log)
    : real_(real), dispatch_(real.dispatch()) {
  // Overwrites any earlier pointer; a second live instance would redirect the first one's logging.
  g_log = log;
  g_real = new vk::DispatchLoaderDynamic(real.dispatch());
  dispatch_.vkCmdPipelineBarrier = &CmdPipelineBarrier;
  dispatch_.vkCmdDispatch = &CmdDispatch;
  dispatch_.vkCmdWriteTimestamp = &CmdWriteTimestamp;
  dispatch_.vkCmdPushConstants = &CmdPushConstants;
  dispatch_.vkCreatePipelineLayout = &CreatePipelineLayout;
  dispatch_.vkCreateComputePipelines = &CreateComputePipelines;
  dispatch_.vkCreatePipelineCache = &CreatePipelineCache;
  dispatch_.vkGetPipelineCacheData = &GetPipelineCacheData;
  dispatch_.vkGetQueryPoolResults = &GetQueryPoolResults;
  dispatch_.vkGetPhysicalDeviceMemoryProperties =
      &GetPhysicalDeviceMemoryProperties;
  dispatch_.vkAllocateMemory = &AllocateMemory;
  dispatch_.vkGetPhysicalDeviceProperties = &GetPhysicalDeviceProperties;
  dispatch_.vkGetBufferMemoryRequirements = &GetBufferMemoryRequirements;
}

// Clearing both globals keeps a replaced entry called later from using the freed copy; such a call
// would instead dereference null.
RecordingEnvironment::~RecordingEnvironment() {
  delete g_real;
  g_real = nullptr;
  g_log = nullptr;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
