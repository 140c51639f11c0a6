/*
 * Checks the queue support masks, the barriers DependencySynchronization derives, and the same
 * barriers running on a device. A table of single declarations, each against a prepared earlier
 * use, checks the main barrier, its stages, any release on the old family and the resource state
 * left behind. Another test declares one image twice to show that the second declaration is judged
 * against what the first left. The device test clears an image and copies it to a mappable buffer
 * with barriers taken only from the tasks' declarations, then reads the pixels back.
 */
#include "gpu/vulkan/vulkan_dependency_synchronization.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_command_pool.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gpu/vulkan/vulkan_semaphore.h"
#include "gpu/vulkan/vulkan_submit_info.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::Each;
using AccessType = VulkanTask::AccessType;
using LastAccess = VulkanResourceState::LastAccess;
using Layout = vk::ImageLayout;
using Stages = vk::PipelineStageFlags;
using Access = vk::AccessFlags;

// Shorthands for the three queue flags the cases combine.
constexpr auto kGraphics = vk::QueueFlagBits::eGraphics;
constexpr auto kCompute = vk::QueueFlagBits::eCompute;
constexpr auto kTransfer = vk::QueueFlagBits::eTransfer;

// Build flag masks from raw bits, so table entries can stay plain integers.
Stages S(uint32_t bits) { return Stages(bits); }
Access A(uint32_t bits) { return Access(bits); }

// Families 0: graphics+compute+transfer, 1: compute+transfer, 2: transfer.
std::vector<QueueSupport> ThreeFamilies() {
  // The second field of each family is a queue count of one; only the flags matter to
  // CreateQueueSupports.
  return QueueSupport::CreateQueueSupports(std::vector<vk::QueueFamilyProperties>{
      {kGraphics | kCompute | kTransfer, 1}, {kCompute | kTransfer, 1},
      {kTransfer, 1}});
}

// Each combined flag set must give the union of its parts. For example, 0x1C80 is 0x1480 | 0x1800,
// and compute with transfer equals compute alone because compute already adds the transfer bits.
TEST(QueueSupportTest, UnitesTheBitsOfEachQueueFlag) {
  struct Case {
    vk::QueueFlags flags;
    uint32_t stages;
    uint32_t access;
  };
  for (const Case& c : std::vector<Case>{
           {kGraphics, 0x1480, 0x19FE},
           {kCompute, 0x1800, 0x1868},
           {kTransfer, 0x1000, 0x1800},
           {kCompute | kTransfer, 0x1800, 0x1868},
           {kGraphics | kCompute | kTransfer, 0x1C80, 0x19FE},
           {vk::QueueFlagBits::eSparseBinding, 0, 0},
       }) {
    // Names the failing flag set in any failure message.
    SCOPED_TRACE(vk::to_string(c.flags));
    const std::vector<QueueSupport> supports =
        QueueSupport::CreateQueueSupports(
            std::vector<vk::QueueFamilyProperties>{{c.flags, 1}});
    ASSERT_EQ(supports.size(), 1u);
    EXPECT_EQ(supports[0].supported_stages, S(c.stages));
    EXPECT_EQ(supports[0].supported_access, A(c.access));
  }
}

// Made-up handles that never reach a device; the synchronization code only copies them into
// barriers, so ExpectBarrier can compare them.
const vk::Buffer kBuffer(reinterpret_cast<VkBuffer>(0x100));
const vk::Image kImage(reinterpret_cast<VkImage>(0x200));

// The expected fields of one barrier; families left at 0 and 0 mean no ownership transfer.
struct Barrier {
  uint32_t src_access;
  uint32_t dst_access;
  Layout old_layout = Layout::eUndefined;  // images only
  Layout new_layout = Layout::eUndefined;
  uint32_t src_family = 0;
  uint32_t dst_family = 0;
};

// One declaration against a resource's earlier use.
struct BarrierCase {
  const char* name;
  // Before.
  LastAccess last_access;
  // nullopt means the resource was never used, so no ownership transfer can be asked for.
  std::optional<uint32_t> last_family;
  VulkanResourceState::WriteAccess latest_write;
  uint32_t read_stages;
  Layout current;  // images only
  // The declaration.
  bool image;
  uint32_t family;
  AccessType access_type;
  Layout layout;  // images only
  uint32_t stages;
  uint32_t access;
  // Expected.
  std::optional<Barrier> barrier;
  uint32_t src_stages = 0;
  uint32_t dst_stages = 0;
  // When set, the release is expected in transfers()[release->src_family], and every other family
  // must stay empty.
  std::optional<Barrier> release = std::nullopt;
  uint32_t release_src_stages = 0;
};

// Checks one barrier, buffer or image, against the expected fields.
template <typename VkBarrier>
void ExpectBarrier(const VkBarrier& actual, const Barrier& expected) {
  EXPECT_EQ(actual.srcAccessMask, A(expected.src_access));
  EXPECT_EQ(actual.dstAccessMask, A(expected.dst_access));
  EXPECT_EQ(actual.srcQueueFamilyIndex, expected.src_family);
  EXPECT_EQ(actual.dstQueueFamilyIndex, expected.dst_family);
  if constexpr (std::is_same_v<VkBarrier, vk::ImageMemoryBarrier>) {
    EXPECT_EQ(actual.oldLayout, expected.old_layout);
    EXPECT_EQ(actual.newLayout, expected.new_layout);
    EXPECT_EQ(actual.image, kImage);
    // Images must always cover the color aspect of one mip level and one layer.
    EXPECT_EQ(actual.subresourceRange,
              vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1,
                                        0, 1));
  } else {
    // Buffers must always cover the whole size from offset 0.
    EXPECT_EQ(actual.buffer, kBuffer);
    EXPECT_EQ(actual.offset, 0u);
    EXPECT_EQ(actual.size, VK_WHOLE_SIZE);
  }
}

// Named single bits for the cases that follow, matching the raw bits used in the QueueSupport
// table.
constexpr uint32_t kTransferStage = 0x1000;
constexpr uint32_t kComputeStage = 0x800;
constexpr uint32_t kTopOfPipe = 0x1;
constexpr uint32_t kTransferWrite = 0x1000;
constexpr uint32_t kTransferRead = 0x800;
constexpr uint32_t kShaderWrite = 0x40;
constexpr uint32_t kShaderRead = 0x20;
constexpr uint32_t kColorWrite = 0x100;
// A default write access, for states with no write to wait on.
const VulkanResourceState::WriteAccess kNoWrite;
const VulkanResourceState::WriteAccess kTransferWriteAccess{
    S(kTransferStage), A(kTransferWrite)};
const VulkanResourceState::WriteAccess kComputeWriteAccess{S(kComputeStage),
                                                           A(kShaderWrite)};

// Example trace for "buffer moves from family 0 to 1": the last write was a compute shader write
// on 0 and the read is declared on 1. The main barrier is the acquire, with empty source access
// and families 0 to 1, and its source stages fall back to top of pipe. The release lands in
// transfers()[0] with source access ShaderWrite, empty destination access and release source stage
// Compute.
TEST(DependencySynchronizationTest, BarriersFollowEarlierUse) {
  const std::vector<QueueSupport> supports = ThreeFamilies();
  // "image attachment write after write keeps the layout" shows a hazard barrier whose new layout
  // equals its old one, since an attachment write makes its own transition. In "image on a
  // compute-only family", the destination access is the image set masked by family 1's support.
  for (const BarrierCase& c : std::vector<BarrierCase>{
           // Buffers.
           {"buffer first read", LastAccess::kUnused, std::nullopt, kNoWrite, 0,
            Layout::eUndefined, false, 0, AccessType::kRead, Layout::eUndefined,
            kComputeStage, kShaderRead, std::nullopt},
           {"buffer first write", LastAccess::kUnused, std::nullopt, kNoWrite,
            0, Layout::eUndefined, false, 0, AccessType::kWrite,
            Layout::eUndefined, kTransferStage, kTransferWrite, std::nullopt},
           {"buffer read after write", LastAccess::kLastWrite, 0,
            kTransferWriteAccess, 0, Layout::eUndefined, false, 0,
            AccessType::kRead, Layout::eUndefined, kComputeStage, kShaderRead,
            Barrier{kTransferWrite, 0x1868}, kTransferStage, 0x1880},
           {"buffer write after write", LastAccess::kLastWrite, 0,
            kComputeWriteAccess, 0, Layout::eUndefined, false, 0,
            AccessType::kWrite, Layout::eUndefined, kTransferStage,
            kTransferWrite, Barrier{kShaderWrite, 0x1868}, kComputeStage,
            0x1880},
           {"buffer read after read", LastAccess::kLastRead, 0, kNoWrite,
            kComputeStage, Layout::eUndefined, false, 0, AccessType::kRead,
            Layout::eUndefined, kTransferStage, kTransferRead, std::nullopt},
           {"buffer write after read waits for the read",
            LastAccess::kLastRead, 0, kNoWrite, kComputeStage,
            Layout::eUndefined, false, 0, AccessType::kWrite,
            Layout::eUndefined, kTransferStage, kTransferWrite, Barrier{0, 0x1868},
            kComputeStage, 0x1880},
           {"buffer on a compute-only family", LastAccess::kLastWrite, 1,
            kComputeWriteAccess, 0, Layout::eUndefined, false, 1,
            AccessType::kRead, Layout::eUndefined, kComputeStage, kShaderRead,
            Barrier{kShaderWrite, 0x1868}, kComputeStage, 0x1800},
           {"buffer moves from family 0 to 1", LastAccess::kLastWrite, 0,
            kComputeWriteAccess, 0, Layout::eUndefined, false, 1,
            AccessType::kRead, Layout::eUndefined, kComputeStage, kShaderRead,
            Barrier{0, 0x1868, Layout::eUndefined, Layout::eUndefined, 0, 1},
            kTopOfPipe, 0x1800,
            Barrier{kShaderWrite, 0, Layout::eUndefined, Layout::eUndefined, 0,
                    1},
            kComputeStage},
           {"buffer read on 2 after reads on 0", LastAccess::kLastRead, 0,
            kNoWrite, kComputeStage | kTransferStage, Layout::eUndefined,
            false, 2, AccessType::kRead, Layout::eUndefined, kTransferStage,
            kTransferRead,
            Barrier{0, 0x1800, Layout::eUndefined, Layout::eUndefined, 0, 2},
            kTopOfPipe, 0x1000,
            Barrier{0, 0, Layout::eUndefined, Layout::eUndefined, 0, 2},
            kComputeStage | kTransferStage},
           // Images.
           {"image first read", LastAccess::kUnused, std::nullopt, kNoWrite, 0,
            Layout::eUndefined, true, 0, AccessType::kRead,
            Layout::eShaderReadOnlyOptimal, kComputeStage, kShaderRead,
            Barrier{0, 0x19E0, Layout::eUndefined,
                    Layout::eShaderReadOnlyOptimal},
            kTopOfPipe, 0x1C80},
           {"image read in its layout", LastAccess::kUnused, std::nullopt,
            kNoWrite, 0, Layout::eGeneral, true, 0, AccessType::kRead,
            Layout::eGeneral, kComputeStage, kShaderRead, std::nullopt},
           {"image first transfer write", LastAccess::kUnused, std::nullopt,
            kNoWrite, 0, Layout::eUndefined, true, 0, AccessType::kWrite,
            Layout::eTransferDstOptimal, kTransferStage, kTransferWrite,
            Barrier{0, 0x19E0, Layout::eUndefined, Layout::eTransferDstOptimal},
            kTopOfPipe, 0x1C80},
           {"image first attachment write", LastAccess::kUnused, std::nullopt,
            kNoWrite, 0, Layout::eUndefined, true, 0, AccessType::kWrite,
            Layout::eColorAttachmentOptimal, 0x400, kColorWrite, std::nullopt},
           {"image attachment write after write keeps the layout",
            LastAccess::kLastWrite, 0, kTransferWriteAccess, 0,
            Layout::eTransferDstOptimal, true, 0, AccessType::kWrite,
            Layout::eColorAttachmentOptimal, 0x400, kColorWrite,
            Barrier{kTransferWrite, 0x19E0, Layout::eTransferDstOptimal,
                    Layout::eTransferDstOptimal},
            kTransferStage, 0x1C80},
           {"image layout change after reads waits for them",
            LastAccess::kLastRead, 0, kNoWrite, kComputeStage,
            Layout::eShaderReadOnlyOptimal, true, 0, AccessType::kRead,
            Layout::eTransferSrcOptimal, kTransferStage, kTransferRead,
            Barrier{0, 0x19E0, Layout::eShaderReadOnlyOptimal,
                    Layout::eTransferSrcOptimal},
            kComputeStage, 0x1C80},
           {"image write after read", LastAccess::kLastRead, 0, kNoWrite,
            kTransferStage, Layout::eGeneral, true, 0, AccessType::kWrite,
            Layout::eGeneral, kComputeStage, kShaderWrite,
            Barrier{0, 0x19E0, Layout::eGeneral, Layout::eGeneral},
            kTransferStage, 0x1C80},
           {"image moves from compute family to 0", LastAccess::kLastWrite, 1,
            kComputeWriteAccess, 0, Layout::eGeneral, true, 0,
            AccessType::kRead, Layout::eShaderReadOnlyOptimal, 0x80,
            kShaderRead,
            Barrier{0, 0x19E0, Layout::eGeneral, Layout::eShaderReadOnlyOptimal,
                    1, 0},
            kTopOfPipe, 0x1C80,
            Barrier{kShaderWrite, 0, Layout::eGeneral,
                    Layout::eShaderReadOnlyOptimal, 1, 0},
            kComputeStage},
           {"image on a compute-only family", LastAccess::kLastWrite, 1,
            kComputeWriteAccess, 0, Layout::eGeneral, true, 1,
            AccessType::kRead, Layout::eGeneral, kComputeStage, kShaderRead,
            Barrier{kShaderWrite, 0x1860, Layout::eGeneral, Layout::eGeneral},
            kComputeStage, 0x1800},
       }) {
    SCOPED_TRACE(c.name);
    VulkanResourceState state;
    state.last_access = c.last_access;
    state.queue_family_index = c.last_family;
    state.latest_write = c.latest_write;
    state.read_stages = S(c.read_stages);
    Layout layout = c.current;
    // Built fresh for each case, so barriers and stages from earlier cases cannot pile up.
    DependencySynchronization sync(c.family, supports);
    if (c.image) {
      sync.AddImageDependency(state, layout, kImage, c.access_type, c.layout,
                              S(c.stages), A(c.access));
    } else {
      sync.AddBufferDependency(state, kBuffer, c.access_type, S(c.stages),
                               A(c.access));
    }

    EXPECT_EQ(sync.HasBarriers(), c.barrier.has_value());
    if (c.barrier) {
      if (c.image) {
        // Exactly one barrier of the resource's own kind, and none of the other kind.
        ASSERT_EQ(sync.image_barriers().size(), 1u);
        EXPECT_TRUE(sync.buffer_barriers().empty());
        ExpectBarrier(sync.image_barriers()[0], *c.barrier);
      } else {
        ASSERT_EQ(sync.buffer_barriers().size(), 1u);
        EXPECT_TRUE(sync.image_barriers().empty());
        ExpectBarrier(sync.buffer_barriers()[0], *c.barrier);
      }
      // Stages are compared after masking by the family's support and the top-of-pipe fallback.
      EXPECT_EQ(sync.SourceStages(), S(c.src_stages));
      EXPECT_EQ(sync.DestinationStages(), S(c.dst_stages));
    }
    // Every family is checked, so a release placed on the wrong family fails too.
    for (uint32_t f = 0; f < supports.size(); ++f) {
      const DependencySynchronization::Transfer& transfer = sync.transfers()[f];
      if (c.release && c.release->src_family == f) {
        if (c.image) {
          ASSERT_EQ(transfer.image_barriers.size(), 1u);
          ExpectBarrier(transfer.image_barriers[0], *c.release);
        } else {
          ASSERT_EQ(transfer.buffer_barriers.size(), 1u);
          ExpectBarrier(transfer.buffer_barriers[0], *c.release);
        }
        // Release stages are masked by the source family's support, not by the task's.
        EXPECT_EQ(sync.ReleaseSourceStages(f), S(c.release_src_stages));
      } else {
        EXPECT_TRUE(transfer.empty()) << "family " << f;
      }
    }

    // The state now describes this declaration.
    EXPECT_EQ(state.queue_family_index, c.family);
    if (c.access_type == AccessType::kWrite) {
      EXPECT_EQ(state.last_access, LastAccess::kLastWrite);
      EXPECT_EQ(state.latest_write.pipeline_stages, S(c.stages));
      EXPECT_EQ(state.latest_write.access_mask, A(c.access));
      // A write leaves no read stages behind.
      EXPECT_FALSE(state.read_stages);
    } else {
      EXPECT_EQ(state.last_access, LastAccess::kLastRead);
      // A read leaves no latest write behind.
      EXPECT_FALSE(state.latest_write.pipeline_stages);
      EXPECT_FALSE(state.latest_write.access_mask);
      // Checks containment rather than equality, because reads on the same family add to earlier
      // read stages.
      EXPECT_TRUE(state.read_stages & S(c.stages));
    }
    if (c.image) {
      // Holds even when no barrier was recorded, as for a first attachment write.
      EXPECT_EQ(layout, c.layout);
    }
  }
}

// The first read turns eUndefined into eShaderReadOnlyOptimal. The write after it is a write after
// read that also changes the layout, so it gets a second barrier with empty source access, because
// the read cleared the latest write.
TEST(DependencySynchronizationTest, ImageDeclaredTwiceGetsTwoBarriers) {
  const std::vector<QueueSupport> supports = ThreeFamilies();
  VulkanResourceState state;
  Layout layout = Layout::eUndefined;
  DependencySynchronization sync(0, supports);
  sync.AddImageDependency(state, layout, kImage, AccessType::kRead,
                          Layout::eShaderReadOnlyOptimal, S(kComputeStage),
                          A(kShaderRead));
  sync.AddImageDependency(state, layout, kImage, AccessType::kWrite,
                          Layout::eGeneral, S(kComputeStage), A(kShaderWrite));
  ASSERT_EQ(sync.image_barriers().size(), 2u);
  ExpectBarrier(sync.image_barriers()[0],
                {0, 0x19E0, Layout::eUndefined, Layout::eShaderReadOnlyOptimal});
  // Judged against what the first left: a write after a read.
  ExpectBarrier(sync.image_barriers()[1],
                {0, 0x19E0, Layout::eShaderReadOnlyOptimal, Layout::eGeneral});
  // Source stages come from the first declaration's read stages. Destination stages are the image
  // set masked by family 0's support.
  EXPECT_EQ(sync.SourceStages(), S(kComputeStage));
  EXPECT_EQ(sync.DestinationStages(), S(0x1C80));
  EXPECT_EQ(layout, Layout::eGeneral);
  EXPECT_EQ(state.last_access, LastAccess::kLastWrite);
}

// Clears an image through a declared transfer write, then copies it into a
// buffer through a declared transfer read: the barriers come from the
// declarations alone.
TEST(DependencySynchronizationTest, RecordedTransitionsRunOnTheDevice) {
  // Needs a device; everything runs on the family used for transfer tasks.
  std::unique_ptr<VulkanContext> context = CreateVulkanContextForTest();
  ASSERT_NE(context, nullptr);
  const vk::DispatchLoaderDynamic& dispatch = context->GetDispatch();
  const uint32_t family =
      context->GetQueueFamilyIndex(VulkanTaskType::kTransfer);
  // Supports come from the device's real families, so family indices match the context's queues.
  const std::vector<QueueSupport> supports = QueueSupport::CreateQueueSupports(
      context->GetPhysicalDevice().getQueueFamilyProperties(dispatch));

  // A 4x4 RGBA8 image that can be cleared and copied from.
  absl::StatusOr<std::unique_ptr<VulkanImage>> created = VulkanImage::Create(
      *context, vk::MemoryPropertyFlagBits::eDeviceLocal,
      vk::ImageCreateInfo({}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm,
                          {4, 4, 1}, 1, 1, vk::SampleCountFlagBits::e1,
                          vk::ImageTiling::eOptimal,
                          vk::ImageUsageFlagBits::eSampled |
                              vk::ImageUsageFlagBits::eTransferSrc |
                              vk::ImageUsageFlagBits::eTransferDst),
      /*exportable=*/false);
  ASSERT_OK(created.status());
  std::shared_ptr<VulkanImage> image = *std::move(created);
  // 64 bytes hold 16 pixels of 4 bytes each, in memory chosen for device-to-host reads so it can
  // be mapped afterwards.
  const vk::BufferCreateInfo buffer_info({}, 64,
                                         vk::BufferUsageFlagBits::eTransferDst);
  absl::StatusOr<VulkanMemoryRequirements> requirements =
      FindVulkanMemoryRequirementsForBuffer(
          *context, buffer_info,
          GetVulkanMemoryPropertyFlagsForUsage(VulkanMemoryUsage::kGpuToCpu));
  ASSERT_OK(requirements.status());
  absl::StatusOr<std::unique_ptr<VulkanBuffer>> created_buffer =
      VulkanBuffer::Create(*context, requirements->memory_property_flags,
                           buffer_info);
  ASSERT_OK(created_buffer.status());
  std::shared_ptr<VulkanBuffer> buffer = *std::move(created_buffer);

  VulkanMultiCommandPool pool(*context, vk::CommandPoolCreateFlagBits::eTransient);
  // Holds the owning handle of every command buffer until the end of the test, after the wait, so
  // none is released while the submission runs.
  std::vector<UniqueVulkanHandle<vk::CommandBuffer>> command_buffers;
  VulkanSubmitInfo submit;
  // Records the task's barriers, then the task's own commands.
  const auto add_task = [&](VulkanTask& task) {
    DependencySynchronization sync(family, supports);
    sync.AddTaskDependencies(task);
    // Both tasks here need a barrier: the clear needs a transition out of eUndefined, and the copy
    // needs one after the clear's write.
    ASSERT_TRUE(sync.HasBarriers());
    absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> barrier =
        pool.GetCommandBuffer(family);
    ASSERT_OK(barrier.status());
    ASSERT_OK(RecordBarrierCommandBuffer(
        barrier->get(), dispatch, sync.SourceStages(), sync.DestinationStages(),
        sync.buffer_barriers(), sync.image_barriers()));
    submit.AddCommandBuffer(barrier->get());
    submit.AddCommandBuffer(task.GetCommandBuffer());
    command_buffers.push_back(*std::move(barrier));
  };
  // Returns a command buffer already begun, or a null handle on failure, which callers check.
  const auto begin_task = [&]() -> vk::CommandBuffer {
    absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> commands =
        pool.GetCommandBuffer(family);
    EXPECT_OK(commands.status());
    if (!commands.ok()) return nullptr;
    const vk::CommandBuffer handle = commands->get();
    EXPECT_EQ(handle.begin(vk::CommandBufferBeginInfo(), dispatch),
              vk::Result::eSuccess);
    command_buffers.push_back(*std::move(commands));
    return handle;
  };
  const vk::ImageSubresourceRange range(vk::ImageAspectFlagBits::eColor, 0, 1,
                                        0, 1);

  const vk::CommandBuffer clear_commands = begin_task();
  ASSERT_TRUE(clear_commands);
  // Recorded for eTransferDstOptimal before any barrier exists; it is valid because the barrier
  // from add_task is submitted ahead of it. The float color 1, 0, 1, 1 in a UNORM format gives the
  // bytes 255, 0, 255, 255.
  clear_commands.clearColorImage(
      image->image(), Layout::eTransferDstOptimal,
      vk::ClearColorValue(std::array<uint32_t, 4>{0, 0, 0, 0})
          .setFloat32({1.0f, 0.0f, 1.0f, 1.0f}),
      range, dispatch);
  ASSERT_EQ(clear_commands.end(dispatch), vk::Result::eSuccess);
  VulkanTask clear(clear_commands, family);
  clear.DeclareWriteDependency(image, Layout::eTransferDstOptimal,
                               vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferWrite);
  ASSERT_NO_FATAL_FAILURE(add_task(clear));
  // Adding the dependencies has already moved the image's recorded layout to the declared one.
  EXPECT_EQ(image->layout(), Layout::eTransferDstOptimal);

  const vk::CommandBuffer copy_commands = begin_task();
  ASSERT_TRUE(copy_commands);
  // Buffer offset, row length and image height of 0 mean tightly packed rows covering the whole
  // 4x4 image.
  copy_commands.copyImageToBuffer(
      image->image(), Layout::eTransferSrcOptimal, buffer->buffer(),
      vk::BufferImageCopy(0, 0, 0,
                          vk::ImageSubresourceLayers(
                              vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                          {0, 0, 0}, {4, 4, 1}),
      dispatch);
  ASSERT_EQ(copy_commands.end(dispatch), vk::Result::eSuccess);
  VulkanTask copy(copy_commands, family);
  // The image read follows a transfer write and changes the layout from eTransferDstOptimal to
  // eTransferSrcOptimal, which gives a barrier. The buffer's first write needs none.
  copy.DeclareReadDependency(image, Layout::eTransferSrcOptimal,
                             vk::PipelineStageFlagBits::eTransfer,
                             vk::AccessFlagBits::eTransferRead);
  copy.DeclareWriteDependency(buffer, vk::PipelineStageFlagBits::eTransfer,
                              vk::AccessFlagBits::eTransferWrite);
  ASSERT_NO_FATAL_FAILURE(add_task(copy));

  // A timeline semaphore starting at 0 that the submission signals to 1.
  const auto semaphore_type = vk::SemaphoreTypeCreateInfo(
      vk::SemaphoreType::eTimeline, 0);
  auto semaphore = context->GetDevice().createSemaphoreUnique(
      vk::SemaphoreCreateInfo({}, &semaphore_type), nullptr, dispatch);
  ASSERT_EQ(semaphore.result, vk::Result::eSuccess);
  ASSERT_OK(submit.UpdateTimelineSemaphoreSignalState({*semaphore.value, 1}));
  ASSERT_OK(context->WithQueue(family, [&](vk::Queue queue) {
    return submit.Submit(*context, queue);
  }));
  // Waits up to 30 seconds and expects the wait to report success.
  EXPECT_EQ(VulkanWaitAllSemaphores(*context, {{*semaphore.value, 1}},
                                    absl::Seconds(30)),
            absl::StatusOr<bool>(true));
  std::vector<uint8_t> pixels;
  // Copies the mapped bytes out while the mapping is held.
  ASSERT_OK(buffer->WithReadMappedBuffer<uint8_t>(
      [&](absl::Span<const uint8_t> span) {
        pixels.assign(span.begin(), span.end());
      }));
  ASSERT_EQ(pixels.size(), 64u);
  // Every one of the 16 pixels must hold the clear color, which shows the barriers ordered the
  // clear before the copy.
  for (int i = 0; i < 16; ++i) {
    EXPECT_THAT(std::vector<uint8_t>(pixels.begin() + 4 * i,
                                     pixels.begin() + 4 * i + 4),
                testing::ElementsAre(255, 0, 255, 255))
        << "pixel " << i;
  }
}

}  // namespace
}  // namespace orvanta
