/*
 * Tests specialization-constant packing, the input checks of compute-pipeline creation, the
 * descriptor-set layout errors of VulkanTaskResourcePool, its bound on outstanding resource
 * holders, and one end-to-end compute dispatch. The GPU tests share a fixture that builds a test
 * context in SetUp. The dispatch test also uses a VulkanService for its pipeline cache, buffers
 * and task runner. It records a command buffer by hand and reads the result back through a
 * mapping.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "util/embedded/embedded_files.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "gtest/gtest.h"

// Returns the embedded-files table; only entry 0, read as the scale-and-add shader, is used.
const FileToc* vulkan_test_shaders_create();

namespace orvanta {
namespace {

using SpecializationConstants = VulkanComputePipeline::SpecializationConstants;

// The view points into the embedded table without copying; the byte-string Create overload copies
// it into words.
absl::string_view ScaleAndAddShader() {
  const FileToc* toc = vulkan_test_shaders_create();
  return absl::string_view(toc[0].data, toc[0].size);
}

TEST(SpecializationConstantsTest, PacksThirtyTwoBitValues) {
  // Four values of different types (an unsigned, an int, a bool and a float) are each packed as 4
  // bytes, 16 bytes in all.
  const SpecializationConstants constants(8u, 8, true, 1.5f);
  ASSERT_EQ(constants.data.size(), 16u);
  uint32_t words[4];
  std::memcpy(words, constants.data.data(), 16);
  EXPECT_EQ(words[0], 8u);
  EXPECT_EQ(words[1], 8u);
  // true is stored as 1.
  EXPECT_EQ(words[2], 1u);
  // 1.5f is stored as its single-precision bit pattern, not converted to an integer.
  EXPECT_EQ(words[3], 0x3FC00000u);
  ASSERT_EQ(constants.entries.size(), 4u);
  // Entry i has constant ID i at byte offset 4*i; for example, the float has ID 3 at offset 12.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(constants.entries[i],
              vk::SpecializationMapEntry(i, 4 * i, 4));
  }
  // No values give no entries, which Create turns into no specialization info.
  EXPECT_TRUE(SpecializationConstants().entries.empty());
}

// One storage buffer at binding 0, one set per holder.
absl::StatusOr<vk::DescriptorSetLayout> OneBufferLayout(
    VulkanTaskResourcePool& pool) {
  const vk::DescriptorSetLayoutBinding binding(
      0, vk::DescriptorType::eStorageBuffer, 1,
      vk::ShaderStageFlagBits::eCompute);
  return pool.CreateDescriptorSetLayout(
      vk::DescriptorSetLayoutCreateInfo({}, binding), 1);
}

class VulkanComputeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = CreateVulkanContextForTest();
    ASSERT_NE(context_, nullptr);
  }
  std::unique_ptr<VulkanContext> context_;
};

TEST_F(VulkanComputeTest, RefusesShadersThatAreNotWords) {
  VulkanTaskResourcePool pool(*context_, 1);
  absl::StatusOr<vk::DescriptorSetLayout> layout = OneBufferLayout(pool);
  ASSERT_OK(layout.status());
  for (const auto& [bytes, condition] :
       std::vector<std::pair<std::string, std::string>>{
           {"abcdef", "shader_byte_code.size() % 4 == 0"},
           {"", "shader_byte_code.size() > 0"}}) {
    absl::StatusOr<VulkanComputePipeline> pipeline =
        VulkanComputePipeline::Create(*context_, {}, *layout, bytes,
                                      SpecializationConstants(), 0);
    // RET_CHECK failures come back as INTERNAL, with the failed condition in the message.
    EXPECT_EQ(pipeline.status().code(), absl::StatusCode::kInternal);
    EXPECT_NE(pipeline.status().message().find(condition),
              absl::string_view::npos)
        << pipeline.status();
  }
}

TEST_F(VulkanComputeTest, DescriptorLayoutErrors) {
  VulkanTaskResourcePool pool(*context_, 2);
  VulkanTaskResourcePool other(*context_, 1);
  // A binding with zero descriptors, which the pool refuses.
  const vk::DescriptorSetLayoutBinding empty(
      0, vk::DescriptorType::eStorageBuffer, 0,
      vk::ShaderStageFlagBits::eCompute);
  EXPECT_EQ(pool.CreateDescriptorSetLayout(
                    vk::DescriptorSetLayoutCreateInfo({}, empty), 1)
                .status()
                .message(),
            "No descriptors in descriptor set layout");
  const std::vector<vk::DescriptorSetLayoutBinding> two = {
      {0, vk::DescriptorType::eStorageBuffer, 1,
       vk::ShaderStageFlagBits::eCompute},
      {1, vk::DescriptorType::eStorageBuffer, 1,
       vk::ShaderStageFlagBits::eCompute}};
  // A valid two-binding layout from the other pool; the pool that did not create it rejects it.
  absl::StatusOr<vk::DescriptorSetLayout> foreign =
      other.CreateDescriptorSetLayout(
          vk::DescriptorSetLayoutCreateInfo({}, two), 1);
  ASSERT_OK(foreign.status());
  EXPECT_EQ(pool.AllocateDescriptorSet(*foreign).status().message(),
            "Unknown layout");
  // The creating pool serves it.
  EXPECT_OK(other.AllocateDescriptorSet(*foreign).status());
}

TEST_F(VulkanComputeTest, BoundOfOneHolderWaitsForRelease) {
  // A bound of one outstanding holder.
  VulkanTaskResourcePool pool(*context_, 1);
  absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
      first = pool.AllocateResourceHolderWithTimeout(absl::Milliseconds(10));
  ASSERT_OK(first.status());
  // Allocating a command buffer through the first holder gives it resources to hold while the
  // second request waits.
  ASSERT_OK((*first)
                ->AllocateCommandBuffer(context_->GetQueueFamilyIndex(
                    VulkanTaskType::kCompute))
                .status());
  const absl::StatusOr<
      std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
      refused = pool.AllocateResourceHolderWithTimeout(absl::Milliseconds(50));
  // With the only holder still out, the 50 ms wait runs out.
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(refused.status().message(), "Unable to allocate resources");
  // Dropping the last reference releases the holder, so even a zero timeout then succeeds.
  first->reset();
  EXPECT_OK(pool.AllocateResourceHolderWithTimeout(absl::ZeroDuration())
                .status());
}

TEST_F(VulkanComputeTest, DispatchesSpecializedShaderThroughABatch) {
  absl::StatusOr<std::unique_ptr<VulkanService>> service =
      VulkanService::Create(*context_);
  ASSERT_OK(service.status());
  constexpr uint32_t kCount = 100;
  constexpr uint32_t kWorkgroup = 16;
  constexpr uint32_t kScale = 3;
  constexpr uint32_t kAdd = 7;
  // Declared after the service, the pool outlives no task: the service's
  // runner releases them all when it goes.
  VulkanTaskResourcePool pool(*context_, 2);
  absl::StatusOr<vk::DescriptorSetLayout> layout = OneBufferLayout(pool);
  ASSERT_OK(layout.status());
  // Specialization IDs 0 and 1 carry the workgroup size 16 and the scale 3; the 8 push-constant
  // bytes carry kAdd and kCount.
  absl::StatusOr<VulkanComputePipeline> pipeline =
      VulkanComputePipeline::Create(
          *context_, (*service)->GetPipelineCache(), *layout,
          ScaleAndAddShader(), SpecializationConstants(kWorkgroup, kScale),
          2 * sizeof(uint32_t));
  ASSERT_OK(pipeline.status());

  // A host-readable storage buffer of 100 words, or 400 bytes.
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> buffer =
      (*service)->CreateBuffer(VulkanMemoryUsage::kGpuToCpu, {},
                               vk::BufferUsageFlagBits::eStorageBuffer,
                               kCount * sizeof(uint32_t));
  ASSERT_OK(buffer.status());
  absl::StatusOr<std::shared_ptr<VulkanTaskResourcePool::ResourceHolder>>
      holder = pool.AllocateResourceHolderWithTimeout(absl::Seconds(1));
  ASSERT_OK(holder.status());
  absl::StatusOr<vk::DescriptorSet> set =
      (*holder)->AllocateDescriptorSet(*layout);
  ASSERT_OK(set.status());
  const vk::DescriptorBufferInfo buffer_info((*buffer)->buffer(), 0,
                                             VK_WHOLE_SIZE);
  const vk::DispatchLoaderDynamic& dispatch = context_->GetDispatch();
  // Points binding 0 of the set at the whole buffer.
  context_->GetDevice().updateDescriptorSets(
      vk::WriteDescriptorSet(*set, 0, 0, vk::DescriptorType::eStorageBuffer,
                             {}, buffer_info),
      {}, dispatch);

  // The batch takes ownership of the holder.
  VulkanBatch batch(*context_, *std::move(holder));
  absl::StatusOr<VulkanTask> task = batch.AllocateTask(VulkanTaskType::kCompute);
  ASSERT_OK(task.status());
  const vk::CommandBuffer cb = task->GetCommandBuffer();
  // The test begins, records and ends the command buffer itself; the task only provides it.
  ASSERT_EQ(cb.begin(vk::CommandBufferBeginInfo(), dispatch),
            vk::Result::eSuccess);
  cb.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline->pipeline(),
                  dispatch);
  cb.bindDescriptorSets(vk::PipelineBindPoint::eCompute,
                        pipeline->pipeline_layout(), 0, *set, {}, dispatch);
  const uint32_t push[2] = {kAdd, kCount};
  cb.pushConstants(pipeline->pipeline_layout(),
                   vk::ShaderStageFlagBits::eCompute, 0, sizeof(push), push,
                   dispatch);
  // Rounds up: (100 + 15) / 16 = 7 workgroups, which is 112 invocations covering all 100 elements.
  cb.dispatch((kCount + kWorkgroup - 1) / kWorkgroup, 1, 1, dispatch);
  ASSERT_EQ(cb.end(dispatch), vk::Result::eSuccess);
  // Records that the compute-shader stage writes the buffer.
  task->DeclareWriteDependency(*buffer,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderWrite);
  // Waits until the task has run, and the mapping below reads the results only after that.
  ASSERT_OK((*service)->GetTaskRunner().SubmitTaskAndWait(*std::move(task)));

  ASSERT_OK((*buffer)->WithReadMappedBuffer<uint32_t>(
      [&](absl::Span<const uint32_t> values) {
        ASSERT_EQ(values.size(), kCount);
        for (uint32_t i = 0; i < kCount; ++i) {
          // Element i must equal i*3+7; for example, element 10 holds 37.
          ASSERT_EQ(values[i], i * kScale + kAdd) << i;
        }
      }));
  // The runner releases the task, and so the holder, once it completed.
  service->reset();
}

}  // namespace
}  // namespace orvanta
