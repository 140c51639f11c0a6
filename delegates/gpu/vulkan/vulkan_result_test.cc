/*
 * Checks VkResultToStatus row by row against a table and checks setImageLayout without a device. A
 * stub dispatcher's vkCmdPipelineBarrier entry records its arguments into a global
 * RecordedBarrier. The command buffer and image are made-up handles that only the stub sees and
 * never dereferences. Each case then compares the recorded stages, counts and single image barrier
 * with the expected values.
 */
#include "delegates/gpu/vulkan/vulkan_result.h"

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// Every listed code maps to a fixed status code and the result's name. The positive non-error
// results are errors too. -13, -14 and 1000268000 fall through to kUnknown with their decimal
// value as the message.
TEST(VkResultToStatusTest, WholeTable) {
  struct Case {
    int32_t result;
    absl::StatusCode code;
    const char* message;
  };
  using C = absl::StatusCode;
  for (const Case& c : std::vector<Case>{
           {1, C::kUnavailable, "VK_NOT_READY"},
           {2, C::kDeadlineExceeded, "VK_TIMEOUT"},
           {3, C::kUnknown, "VK_EVENT_SET"},
           {4, C::kUnknown, "VK_EVENT_RESET"},
           {5, C::kUnknown, "VK_INCOMPLETE"},
           {1000001003, C::kUnknown, "VK_SUBOPTIMAL_KHR"},
           {-1, C::kResourceExhausted, "VK_ERROR_OUT_OF_HOST_MEMORY"},
           {-2, C::kResourceExhausted, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
           {-3, C::kInternal, "VK_ERROR_INITIALIZATION_FAILED"},
           {-4, C::kInternal, "VK_ERROR_DEVICE_LOST"},
           {-5, C::kInternal, "VK_ERROR_MEMORY_MAP_FAILED"},
           {-6, C::kNotFound, "VK_ERROR_LAYER_NOT_PRESENT"},
           {-7, C::kNotFound, "VK_ERROR_EXTENSION_NOT_PRESENT"},
           {-8, C::kNotFound, "VK_ERROR_FEATURE_NOT_PRESENT"},
           {-9, C::kFailedPrecondition, "VK_ERROR_INCOMPATIBLE_DRIVER"},
           {-10, C::kResourceExhausted, "VK_ERROR_TOO_MANY_OBJECTS"},
           {-11, C::kUnimplemented, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
           {-12, C::kResourceExhausted, "VK_ERROR_FRAGMENTED_POOL"},
           {-13, C::kUnknown, "-13"},
           {VK_ERROR_OUT_OF_POOL_MEMORY, C::kResourceExhausted,
            "VK_ERROR_OUT_OF_POOL_MEMORY"},
           {VK_ERROR_INVALID_EXTERNAL_HANDLE, C::kInvalidArgument,
            "VK_ERROR_INVALID_EXTERNAL_HANDLE"},
           {VK_ERROR_SURFACE_LOST_KHR, C::kInvalidArgument,
            "VK_ERROR_SURFACE_LOST_KHR"},
           {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, C::kInvalidArgument,
            "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR"},
           {VK_ERROR_OUT_OF_DATE_KHR, C::kInvalidArgument,
            "VK_ERROR_OUT_OF_DATE_KHR"},
           {VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, C::kInvalidArgument,
            "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR"},
           {VK_ERROR_VALIDATION_FAILED_EXT, C::kInvalidArgument,
            "VK_ERROR_VALIDATION_FAILED_EXT"},
           {VK_ERROR_INVALID_SHADER_NV, C::kInvalidArgument,
            "VK_ERROR_INVALID_SHADER_NV"},
           {VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT,
            C::kInvalidArgument,
            "VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT"},
           {VK_ERROR_FRAGMENTATION_EXT, C::kResourceExhausted,
            "VK_ERROR_FRAGMENTATION_EXT"},
           {VK_ERROR_NOT_PERMITTED_EXT, C::kPermissionDenied,
            "VK_ERROR_NOT_PERMITTED_EXT"},
           {VK_ERROR_INVALID_DEVICE_ADDRESS_EXT, C::kOutOfRange,
            "VK_ERROR_INVALID_DEVICE_ADDRESS_EXT"},
           {-14, C::kUnknown, "-14"},
           {1000268000, C::kUnknown, "1000268000"},
       }) {
    // Labels a failing row with its numeric result.
    SCOPED_TRACE(c.result);
    EXPECT_EQ(VkResultToStatus(static_cast<VkResult>(c.result)),
              absl::Status(c.code, c.message));
  }
  // Only VK_SUCCESS yields an OK status.
  EXPECT_TRUE(VkResultToStatus(VK_SUCCESS).ok());
}

// What the stub saw of the one barrier command.
struct RecordedBarrier {
  // Counts stub calls, so a test can tell "not recorded" from "recorded once".
  int calls = 0;
  VkPipelineStageFlags source_stage = 0;
  VkPipelineStageFlags destination_stage = 0;
  // The ~0u defaults differ from the expected 0, so a field the stub never wrote fails the
  // comparison.
  VkDependencyFlags dependency_flags = ~0u;
  uint32_t memory_barriers = ~0u;
  uint32_t buffer_barriers = ~0u;
  std::vector<VkImageMemoryBarrier> image_barriers;
};

// Global because the stub is a plain function pointer with no user data. Each test points it at a
// local and resets it to null afterwards.
RecordedBarrier* recorded = nullptr;

void VKAPI_CALL RecordPipelineBarrier(
    VkCommandBuffer, VkPipelineStageFlags source_stage,
    VkPipelineStageFlags destination_stage, VkDependencyFlags flags,
    uint32_t memory_barrier_count, const VkMemoryBarrier*,
    uint32_t buffer_barrier_count, const VkBufferMemoryBarrier*,
    uint32_t image_barrier_count, const VkImageMemoryBarrier* image_barriers) {
  ++recorded->calls;
  recorded->source_stage = source_stage;
  recorded->destination_stage = destination_stage;
  recorded->dependency_flags = flags;
  recorded->memory_barriers = memory_barrier_count;
  recorded->buffer_barriers = buffer_barrier_count;
  // Copied out because the pointer is only valid during the call.
  recorded->image_barriers.assign(image_barriers,
                                  image_barriers + image_barrier_count);
}

// Covers the pairs the delegate records, each checked against its expected stages and access
// masks.
TEST(SetImageLayoutTest, RecordsTheDelegatesThreeTransitions) {
  struct Case {
    vk::ImageLayout old_layout;
    vk::ImageLayout new_layout;
    VkAccessFlags source_access;
    VkPipelineStageFlags source_stage;
    VkAccessFlags destination_access;
    VkPipelineStageFlags destination_stage;
  };
  // Only the barrier entry is set; any other entry the code reached would be null.
  vk::DispatchLoaderDynamic d;
  d.vkCmdPipelineBarrier = RecordPipelineBarrier;
  // The stub never dereferences these handles, so arbitrary non-null values are enough to identify
  // them in the recorded barrier.
  const vk::CommandBuffer command_buffer(
      reinterpret_cast<VkCommandBuffer>(0x1000));
  const vk::Image image(reinterpret_cast<VkImage>(0x2000));
  for (const Case& c : std::vector<Case>{
           {vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
            0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT},
           {vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eGeneral,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
            VK_PIPELINE_STAGE_HOST_BIT},
           {vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral, 0,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_HOST_BIT},
       }) {
    SCOPED_TRACE(vk::to_string(c.old_layout) + " to " +
                 vk::to_string(c.new_layout));
    RecordedBarrier barrier;
    // Points the stub at this iteration's local and resets it right after the call, so nothing can
    // write into the local once it is gone.
    recorded = &barrier;
    EXPECT_TRUE(vk::su::setImageLayout(command_buffer, image,
                                       vk::Format::eR32G32B32A32Sfloat,
                                       c.old_layout, c.new_layout, d)
                    .ok());
    recorded = nullptr;
    // ASSERT stops the iteration before indexing image_barriers when no barrier, or more than one,
    // was recorded.
    ASSERT_EQ(barrier.calls, 1);
    EXPECT_EQ(barrier.source_stage, c.source_stage);
    EXPECT_EQ(barrier.destination_stage, c.destination_stage);
    EXPECT_EQ(barrier.dependency_flags, 0u);
    EXPECT_EQ(barrier.memory_barriers, 0u);
    EXPECT_EQ(barrier.buffer_barriers, 0u);
    ASSERT_EQ(barrier.image_barriers.size(), 1u);
    const VkImageMemoryBarrier& b = barrier.image_barriers[0];
    EXPECT_EQ(b.srcAccessMask, c.source_access);
    EXPECT_EQ(b.dstAccessMask, c.destination_access);
    EXPECT_EQ(b.oldLayout, static_cast<VkImageLayout>(c.old_layout));
    EXPECT_EQ(b.newLayout, static_cast<VkImageLayout>(c.new_layout));
    EXPECT_EQ(b.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(b.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(b.image, static_cast<VkImage>(image));
    EXPECT_EQ(b.subresourceRange.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(b.subresourceRange.baseMipLevel, 0u);
    EXPECT_EQ(b.subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    EXPECT_EQ(b.subresourceRange.baseArrayLayer, 0u);
    EXPECT_EQ(b.subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS);
  }
}

// The refused pairs are a depth layout as old, shader-read-only as old (it is only in the
// destination table), a depth layout as new, and undefined as new (it is only in the source
// table).
TEST(SetImageLayoutTest, RefusesLayoutsOutsideTheTables) {
  vk::DispatchLoaderDynamic d;
  RecordedBarrier barrier;
  // One record is shared by all cases, so calls == 0 at the end shows that no case recorded
  // anything.
  recorded = &barrier;
  d.vkCmdPipelineBarrier = RecordPipelineBarrier;
  const vk::CommandBuffer command_buffer(
      reinterpret_cast<VkCommandBuffer>(0x1000));
  struct Case {
    vk::ImageLayout old_layout;
    vk::ImageLayout new_layout;
  };
  for (const Case& c : std::vector<Case>{
           {vk::ImageLayout::eDepthStencilAttachmentOptimal,
            vk::ImageLayout::eGeneral},
           {vk::ImageLayout::eShaderReadOnlyOptimal,
            vk::ImageLayout::eGeneral},
           {vk::ImageLayout::eUndefined,
            vk::ImageLayout::eDepthStencilReadOnlyOptimal},
           {vk::ImageLayout::eGeneral, vk::ImageLayout::eUndefined},
       }) {
    SCOPED_TRACE(vk::to_string(c.old_layout) + " to " +
                 vk::to_string(c.new_layout));
    // A null image is enough here because refusal happens before the barrier is built.
    EXPECT_EQ(vk::su::setImageLayout(command_buffer, vk::Image(),
                                     vk::Format::eUndefined, c.old_layout,
                                     c.new_layout, d)
                  .code(),
              absl::StatusCode::kInvalidArgument);
  }
  recorded = nullptr;
  // Checked after the loop, once recorded is reset.
  EXPECT_EQ(barrier.calls, 0);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
