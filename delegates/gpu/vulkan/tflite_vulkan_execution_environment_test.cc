/*
 * Runs the environment against a real test Vulkan context and a service built on it in SetUp.
 * Helpers create a host-readable buffer and a compute command pool, record a fill followed by a
 * host barrier, and read the buffer back. The tests check that the getters mirror the context,
 * that the cache config is stored as given, that submission finishes the work before returning and
 * allows resubmitting, that a null buffer is refused with the runner's message, and that
 * concurrent submissions from several threads each see only their own result.
 */
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_command_pool.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gtest/gtest.h"

namespace hobrim_vandrix {
namespace {

using orvanta::UniqueVulkanHandle;
using orvanta::VulkanBuffer;
using orvanta::VulkanCommandPool;
using orvanta::VulkanContext;
using orvanta::VulkanService;
using tflite::gpu::vulkan::SpirvCacheConfig;

// 64 bytes is 16 uint32 words, the length the readback comparisons build with kBufferBytes / 4.
constexpr uint64_t kBufferBytes = 64;

class TFLiteVulkanExecutionEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = orvanta::CreateVulkanContextForTest();
    // A failed ASSERT in SetUp skips the test body, so the tests may use context_ and service_
    // without checking them.
    ASSERT_NE(context_, nullptr);
    absl::StatusOr<std::unique_ptr<VulkanService>> service =
        VulkanService::Create(*context_);
    ASSERT_OK(service.status());
    service_ = *std::move(service);
  }

  std::shared_ptr<VulkanBuffer> CreateHostBuffer() {
    // kGpuToCpu memory can be mapped for the readback, and eTransferDst is needed because
    // fillBuffer is a transfer write.
    absl::StatusOr<std::shared_ptr<VulkanBuffer>> buffer =
        service_->CreateBuffer(orvanta::VulkanMemoryUsage::kGpuToCpu, {},
                               vk::BufferUsageFlagBits::eTransferDst,
                               kBufferBytes);
    EXPECT_OK(buffer.status());
    // Returns null on failure, so callers can check with ASSERT_TRUE(pool && buffer) and avoid
    // dereferencing a bad buffer.
    return buffer.ok() ? *buffer : nullptr;
  }

  // Records, as an inference context would, a fill of `buffer` with `value`
  // made visible to the host. The command buffer stays the caller's.
  UniqueVulkanHandle<vk::CommandBuffer> RecordFill(VulkanCommandPool& pool,
                                                   const VulkanBuffer& buffer,
                                                   uint32_t value) {
    absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> command_buffer =
        pool.GetCommandBuffer();
    EXPECT_OK(command_buffer.status());
    const vk::CommandBuffer cb = command_buffer->get();
    const vk::DispatchLoaderDynamic& d = context_->GetDispatch();
    // The default begin info has no one-time-submit flag, which lets the same command buffer be
    // submitted again, as SubmissionIsCompleteOnReturn does.
    EXPECT_EQ(cb.begin(vk::CommandBufferBeginInfo(), d), vk::Result::eSuccess);
    cb.fillBuffer(buffer.buffer(), 0, VK_WHOLE_SIZE, value, d);
    // Transfer write to host read is what makes the fill visible to the mapped read once
    // submission has waited.
    const vk::MemoryBarrier to_host(vk::AccessFlagBits::eTransferWrite,
                                    vk::AccessFlagBits::eHostRead);
    cb.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                       vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {},
                       d);
    EXPECT_EQ(cb.end(d), vk::Result::eSuccess);
    // Ownership moves to the caller, who must keep the handle alive across every submission of it.
    return *std::move(command_buffer);
  }

  std::unique_ptr<VulkanCommandPool> CreateComputePool() {
    absl::StatusOr<std::unique_ptr<VulkanCommandPool>> pool =
        VulkanCommandPool::Create(
            *context_,
            context_->GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute),
            {});
    EXPECT_OK(pool.status());
    return pool.ok() ? *std::move(pool) : nullptr;
  }

  // The words are copied out inside the callback, so they remain valid after the mapping ends.
  static std::vector<uint32_t> ReadWords(const VulkanBuffer& buffer) {
    std::vector<uint32_t> words;
    EXPECT_OK(buffer.WithReadMappedBuffer<uint32_t>(
        [&](absl::Span<const uint32_t> span) {
          words.assign(span.begin(), span.end());
        }));
    return words;
  }

  std::unique_ptr<VulkanContext> context_;
  std::unique_ptr<VulkanService> service_;
};

TEST_F(TFLiteVulkanExecutionEnvironmentTest, IsTheServicesDevice) {
  TFLiteVulkanExecutionEnvironmentImpl environment(service_.get());
  EXPECT_EQ(environment.instance(), context_->GetInstance());
  EXPECT_EQ(environment.device(), context_->GetDevice());
  EXPECT_EQ(environment.physical_device(), context_->GetPhysicalDevice());
  EXPECT_EQ(environment.queue_family_index(),
            context_->GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute));
  // Comparing addresses shows the environment hands out the context's own dispatcher, not a copy.
  EXPECT_EQ(&environment.dispatch(), &context_->GetDispatch());
  EXPECT_EQ(environment.pipeline_cache(), service_->GetPipelineCache());
  EXPECT_TRUE(environment.instance_extensions().empty());
  EXPECT_TRUE(environment.device_extensions().empty());
  // Nothing submitted: nothing to wait for.
  EXPECT_OK(environment.DrainComputeQueue());
}

TEST_F(TFLiteVulkanExecutionEnvironmentTest, DiskCacheIsOffByDefault) {
  TFLiteVulkanExecutionEnvironmentImpl environment(service_.get());
  const SpirvCacheConfig& config = environment.spirv_cache_config();
  EXPECT_TRUE(config.cache_directory.empty());
  EXPECT_FALSE(config.read_only);
  // The same address on a second call shows the config is a stored member, not rebuilt per call.
  EXPECT_EQ(&environment.spirv_cache_config(), &config);

  TFLiteVulkanExecutionEnvironmentImpl with_cache(
      service_.get(), SpirvCacheConfig{/*read_only=*/true, "/private/cache"});
  const SpirvCacheConfig& given = with_cache.spirv_cache_config();
  EXPECT_EQ(given.cache_directory, "/private/cache");
  EXPECT_TRUE(given.read_only);
  EXPECT_EQ(&with_cache.spirv_cache_config(), &given);
}

TEST_F(TFLiteVulkanExecutionEnvironmentTest, SubmissionIsCompleteOnReturn) {
  TFLiteVulkanExecutionEnvironmentImpl environment(service_.get());
  std::unique_ptr<VulkanCommandPool> pool = CreateComputePool();
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer();
  ASSERT_TRUE(pool && buffer);
  UniqueVulkanHandle<vk::CommandBuffer> command_buffer =
      RecordFill(*pool, *buffer, 0xC0FFEEu);
  ASSERT_OK(environment.SubmitToComputeQueue(command_buffer.get()));
  // Every one of the 16 words must hold the fill value the moment SubmitToComputeQueue returns,
  // with no drain call in between.
  EXPECT_EQ(ReadWords(*buffer),
            std::vector<uint32_t>(kBufferBytes / 4, 0xC0FFEEu));
  // The command buffer stays the caller's: it runs again.
  ASSERT_OK(environment.SubmitToComputeQueue(command_buffer.get()));
  EXPECT_OK(environment.DrainComputeQueue());
  EXPECT_EQ(ReadWords(*buffer)[0], 0xC0FFEEu);
}

TEST_F(TFLiteVulkanExecutionEnvironmentTest, NullCommandBufferIsRefused) {
  TFLiteVulkanExecutionEnvironmentImpl environment(service_.get());
  // A null handle is passed straight to the task runner, whose status and message come back
  // unchanged.
  const absl::Status status = environment.SubmitToComputeQueue(nullptr);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Task has no command buffer. Has it already been moved and "
            "submitted?");
}

TEST_F(TFLiteVulkanExecutionEnvironmentTest, SubmitsFromSeveralThreads) {
  TFLiteVulkanExecutionEnvironmentImpl environment(service_.get());
  // 3 threads × 4 rounds gives 12 blocking submissions, interleaved on one environment.
  constexpr int kThreads = 3;
  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Command pools serve one thread at a time.
      std::unique_ptr<VulkanCommandPool> pool = CreateComputePool();
      std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer();
      ASSERT_TRUE(pool && buffer);
      for (int round = 0; round < kRounds; ++round) {
        // Distinct for each thread and round, from 0x100 up to 0x303; thread 1, round 2 fills
        // 0x202. A buffer showing another thread's or an earlier round's value therefore fails.
        const uint32_t value = 0x100u * (t + 1) + round;
        UniqueVulkanHandle<vk::CommandBuffer> command_buffer =
            RecordFill(*pool, *buffer, value);
        ASSERT_OK(environment.SubmitToComputeQueue(command_buffer.get()));
        // An ASSERT inside the lambda only returns from that thread's lambda; the failure is still
        // recorded for the test.
        ASSERT_EQ(ReadWords(*buffer),
                  std::vector<uint32_t>(kBufferBytes / 4, value))
            << "thread " << t << " round " << round;
      }
    });
  }
  // Joining before the fixture is torn down keeps the threads from using the service after it is
  // destroyed.
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace hobrim_vandrix
