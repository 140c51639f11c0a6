/*
 * Checks VulkanTask apart from any device, with a made-up command buffer handle. Attached
 * resources are released in reverse order when the task is destroyed. A move hands the command
 * buffer, family, dependencies and attachments to the new task and leaves the source empty.
 */
#include "gpu/vulkan/vulkan_task.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gpu/vulkan/unique_vulkan_handle.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;

// Appends its name to `log` when destroyed.
struct Tracked {
  Tracked(std::string name, std::vector<std::string>* log)
      : name(std::move(name)), log(log) {}
  // The destruction order is read from `log`, which must outlive every Tracked.
  ~Tracked() { log->push_back(name); }
  std::string name;
  std::vector<std::string>* log;
};

// Returns the same handle on every call, so a moved task's buffer can be compared with a fresh
// one.
vk::CommandBuffer FakeCommandBuffer() {
  // Never called into: the task only carries the handle.
  return vk::CommandBuffer(reinterpret_cast<VkCommandBuffer>(0x1000));
}

TEST(VulkanTaskTest, ReleasesAttachmentsLastAttachedFirst) {
  std::vector<std::string> log;
  auto shared = std::make_shared<Tracked>("shared", &log);
  // Outlives the task, whose destruction writes it.
  int handle_deleted = 0;
  {
    VulkanTask task(FakeCommandBuffer(), 2);
    task.AttachResource(std::make_shared<Tracked>("first", &log));
    // Attached twice, so the task holds two references besides the test's: use_count 3.
    task.AttachResource(shared);
    task.AttachResource(shared);
    // The deleter receives the handle value, 7, and logs when it runs.
    task.AttachResource(UniqueVulkanHandle<int>(
        7, [&log, &handle_deleted](int h) {
          handle_deleted = h;
          log.push_back("handle");
        }));
    task.AttachResource(std::make_shared<Tracked>("last", &log));
    EXPECT_EQ(shared.use_count(), 3);
  }
  // "shared" outlives the task through the test's own reference.
  EXPECT_THAT(log, ElementsAre("last", "handle", "first"));
  // The log shows the attachments released last attached first, and the handle's deleter received
  // its value.
  EXPECT_EQ(handle_deleted, 7);
  // Both references the task took are gone.
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(VulkanTaskTest, MovedFromTaskIsEmpty) {
  std::vector<std::string> log;
  // Held in an optional, so the moved-from task can be destroyed on purpose below.
  std::optional<VulkanTask> task(std::in_place, FakeCommandBuffer(), 3);
  // Null dependencies are accepted when declared; only the runner refuses them.
  task->DeclareWriteDependency(std::shared_ptr<VulkanBuffer>(),
                               vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferWrite);
  task->DeclareReadDependency(std::shared_ptr<VulkanImage>(),
                              vk::ImageLayout::eGeneral,
                              vk::PipelineStageFlagBits::eComputeShader,
                              vk::AccessFlagBits::eShaderRead);
  task->AttachResource(std::make_shared<Tracked>("attached", &log));
  VulkanTask moved(std::move(*task));
  EXPECT_FALSE(task->GetCommandBuffer());
  // A moved-from task reports family 0, not the 3 it had.
  EXPECT_EQ(task->queue_family_index(), 0u);
  EXPECT_TRUE(task->buffer_dependencies().empty());
  EXPECT_TRUE(task->image_dependencies().empty());
  // The attachment moved along: destroying the source releases nothing.
  task.reset();
  EXPECT_TRUE(log.empty());

  // The moved task keeps the handle, family 3, and each dependency with its access type and
  // layout.
  EXPECT_EQ(moved.GetCommandBuffer(), FakeCommandBuffer());
  EXPECT_EQ(moved.queue_family_index(), 3u);
  ASSERT_EQ(moved.buffer_dependencies().size(), 1u);
  EXPECT_EQ(moved.buffer_dependencies()[0].access_type,
            VulkanTask::AccessType::kWrite);
  ASSERT_EQ(moved.image_dependencies().size(), 1u);
  EXPECT_EQ(moved.image_dependencies()[0].access_type,
            VulkanTask::AccessType::kRead);
  EXPECT_EQ(moved.image_dependencies()[0].layout, vk::ImageLayout::eGeneral);
}

}  // namespace
}  // namespace orvanta
