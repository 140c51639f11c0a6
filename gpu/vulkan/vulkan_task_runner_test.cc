#include "gpu/vulkan/vulkan_task_runner.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_command_pool.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using LastAccess = VulkanResourceState::LastAccess;

constexpr uint64_t kBufferBytes = 256;

std::shared_ptr<VulkanBuffer> CreateHostBuffer(const VulkanContext& context) {
  const vk::BufferCreateInfo info({}, kBufferBytes,
                                  vk::BufferUsageFlagBits::eTransferDst |
                                      vk::BufferUsageFlagBits::eTransferSrc);
  absl::StatusOr<VulkanMemoryRequirements> requirements =
      FindVulkanMemoryRequirementsForBuffer(
          context, info,
          GetVulkanMemoryPropertyFlagsForUsage(VulkanMemoryUsage::kGpuToCpu));
  EXPECT_OK(requirements.status());
  if (!requirements.ok()) return nullptr;
  absl::StatusOr<std::unique_ptr<VulkanBuffer>> buffer =
      VulkanBuffer::Create(context, requirements->memory_property_flags, info);
  EXPECT_OK(buffer.status());
  return buffer.ok() ? *std::move(buffer) : nullptr;
}

std::vector<uint32_t> ReadWords(const VulkanBuffer& buffer) {
  std::vector<uint32_t> words;
  EXPECT_OK(buffer.WithReadMappedBuffer<uint32_t>(
      [&](absl::Span<const uint32_t> span) {
        words.assign(span.begin(), span.end());
      }));
  return words;
}

// Records tasks of one family from one thread: each task owns its command
// buffer, which goes back to `pool` when the runner releases the task.
class TaskRecorder {
 public:
  explicit TaskRecorder(const VulkanContext& context)
      : context_(context),
        family_(context.GetQueueFamilyIndex(VulkanTaskType::kTransfer)) {
    absl::StatusOr<std::unique_ptr<VulkanCommandPool>> pool =
        VulkanCommandPool::Create(context, family_, {});
    EXPECT_OK(pool.status());
    if (pool.ok()) pool_ = *std::move(pool);
  }

  uint32_t family() const { return family_; }

  VulkanTask Record(absl::FunctionRef<void(vk::CommandBuffer)> commands) {
    absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> command_buffer =
        pool_->GetCommandBuffer();
    EXPECT_OK(command_buffer.status());
    const vk::CommandBuffer handle = command_buffer->get();
    EXPECT_EQ(handle.begin(vk::CommandBufferBeginInfo(), context_.GetDispatch()),
              vk::Result::eSuccess);
    commands(handle);
    EXPECT_EQ(handle.end(context_.GetDispatch()), vk::Result::eSuccess);
    VulkanTask task(handle, family_);
    task.AttachResource(*std::move(command_buffer));
    return task;
  }

  VulkanTask Fill(std::shared_ptr<VulkanBuffer> buffer, uint32_t value) {
    VulkanTask task = Record([&](vk::CommandBuffer cb) {
      cb.fillBuffer(buffer->buffer(), 0, VK_WHOLE_SIZE, value,
                    context_.GetDispatch());
    });
    task.DeclareWriteDependency(buffer, vk::PipelineStageFlagBits::eTransfer,
                                vk::AccessFlagBits::eTransferWrite);
    return task;
  }

  VulkanTask Copy(std::shared_ptr<VulkanBuffer> from,
                  std::shared_ptr<VulkanBuffer> to) {
    VulkanTask task = Record([&](vk::CommandBuffer cb) {
      cb.copyBuffer(from->buffer(), to->buffer(),
                    vk::BufferCopy(0, 0, kBufferBytes), context_.GetDispatch());
    });
    task.DeclareReadDependency(from, vk::PipelineStageFlagBits::eTransfer,
                               vk::AccessFlagBits::eTransferRead);
    task.DeclareWriteDependency(to, vk::PipelineStageFlagBits::eTransfer,
                                vk::AccessFlagBits::eTransferWrite);
    return task;
  }

 private:
  const VulkanContext& context_;
  const uint32_t family_;
  // Outlives the tasks only if they completed: tests wait before it goes.
  std::unique_ptr<VulkanCommandPool> pool_;
};

// Notifies when destroyed: the runner released the task it was attached to.
std::shared_ptr<absl::Notification> AttachReleaseNotice(VulkanTask& task) {
  auto released = std::make_shared<absl::Notification>();
  task.AttachResource(std::shared_ptr<int>(
      new int(0), [released](int* p) {
        delete p;
        released->Notify();
      }));
  return released;
}

class VulkanTaskRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = CreateVulkanContextForTest();
    ASSERT_NE(context_, nullptr);
  }

  std::unique_ptr<VulkanTaskRunner> CreateRunner(
      absl::Duration stall = VulkanTaskRunner::kDefaultStallTimeout) {
    absl::StatusOr<std::unique_ptr<VulkanTaskRunner>> runner =
        VulkanTaskRunner::Create(*context_, stall);
    EXPECT_OK(runner.status());
    return runner.ok() ? *std::move(runner) : nullptr;
  }

  std::unique_ptr<VulkanContext> context_;
};

TEST_F(VulkanTaskRunnerTest, ChainsFromSeveralThreadsRunInMailboxOrder) {
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner();
  ASSERT_NE(runner, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  std::vector<std::vector<uint32_t>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TaskRecorder recorder(*context_);
      std::shared_ptr<VulkanBuffer> source = CreateHostBuffer(*context_);
      std::shared_ptr<VulkanBuffer> target = CreateHostBuffer(*context_);
      ASSERT_TRUE(source && target);
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t value = 0x1000u * (t + 1) + round;
        // Two writes in a row: the later one must win.
        EXPECT_OK(runner->SubmitTask(recorder.Fill(source, 0xDEADu)));
        EXPECT_OK(runner->SubmitTask(recorder.Fill(source, value)));
        EXPECT_OK(runner->SubmitTaskAndWait(recorder.Copy(source, target)));
        for (uint32_t word : ReadWords(*target)) {
          ASSERT_EQ(word, value) << "thread " << t << " round " << round;
        }
      }
      results[t] = ReadWords(*target);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), kBufferBytes / 4);
    EXPECT_EQ(results[t][0], 0x1000u * (t + 1) + kRounds - 1);
  }
}

TEST_F(VulkanTaskRunnerTest, StallFlushSubmitsTrailingTasks) {
  std::unique_ptr<VulkanTaskRunner> runner =
      CreateRunner(/*stall=*/absl::Milliseconds(50));
  ASSERT_NE(runner, nullptr);
  TaskRecorder recorder(*context_);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(*context_);
  ASSERT_NE(buffer, nullptr);
  VulkanTask task = recorder.Fill(buffer, 77);
  std::shared_ptr<absl::Notification> released = AttachReleaseNotice(task);
  ASSERT_OK(runner->SubmitTask(std::move(task)));
  // Nothing follows the task; only the stall path submits it.
  ASSERT_TRUE(released->WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(ReadWords(*buffer)[0], 77u);
}

TEST_F(VulkanTaskRunnerTest, DestructorRunsBufferedTasks) {
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(*context_);
  ASSERT_NE(buffer, nullptr);
  TaskRecorder recorder(*context_);
  std::shared_ptr<absl::Notification> released;
  {
    std::unique_ptr<VulkanTaskRunner> runner = CreateRunner();
    ASSERT_NE(runner, nullptr);
    ASSERT_OK(runner->SubmitTask(recorder.Fill(buffer, 5)));
    VulkanTask task = recorder.Fill(buffer, 6);
    released = AttachReleaseNotice(task);
    ASSERT_OK(runner->SubmitTask(std::move(task)));
  }
  EXPECT_TRUE(released->HasBeenNotified());
  EXPECT_EQ(ReadWords(*buffer)[0], 6u);
}

TEST_F(VulkanTaskRunnerTest, MovedFromTaskIsRefused) {
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner();
  ASSERT_NE(runner, nullptr);
  TaskRecorder recorder(*context_);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(*context_);
  VulkanTask task = recorder.Fill(buffer, 1);
  ASSERT_OK(runner->SubmitTaskAndWait(std::move(task)));
  for (const absl::Status& status :
       {runner->SubmitTask(std::move(task)),
        runner->SubmitTaskAndWait(std::move(task))}) {
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(),
              "Task has no command buffer. Has it already been moved and "
              "submitted?");
  }
}

TEST_F(VulkanTaskRunnerTest, MailboxRefusesAfterCloseAndReportsEmpty) {
  absl::StatusOr<std::unique_ptr<VulkanMailbox<int>>> mailbox =
      VulkanMailbox<int>::Create(*context_);
  ASSERT_OK(mailbox.status());
  const vk::Semaphore semaphore = (*mailbox)->semaphore();
  const auto counter = [&] {
    return context_->GetDevice()
        .getSemaphoreCounterValueKHR(semaphore, context_->GetDispatch())
        .value;
  };
  EXPECT_EQ((*mailbox)->Receive().status().message(),
            "Workload queue is empty");
  ASSERT_OK((*mailbox)->Send(1));
  ASSERT_OK((*mailbox)->Send(2));
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(*(*mailbox)->Receive(), 1);
  (*mailbox)->Close();
  (*mailbox)->Close();
  EXPECT_EQ(counter(), 3u);
  const absl::Status refused = (*mailbox)->Send(3);
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.message(), "Mailbox is closed");
  // Messages sent before the close are still delivered.
  EXPECT_EQ(*(*mailbox)->Receive(), 2);
  const VulkanMailbox<int>::Counts counts = (*mailbox)->GetCounts();
  EXPECT_TRUE(counts.closed);
  EXPECT_EQ(counts.sent, 2u);
  EXPECT_EQ(counts.received, 2u);
}

// A real context whose queue can be made to refuse submissions.
class RefusingQueueContext : public VulkanContext {
 public:
  explicit RefusingQueueContext(const VulkanContext& real) : real_(real) {}

  vk::Instance GetInstance() const override { return real_.GetInstance(); }
  vk::Device GetDevice() const override { return real_.GetDevice(); }
  vk::PhysicalDevice GetPhysicalDevice() const override {
    return real_.GetPhysicalDevice();
  }
  absl::Status WithQueue(
      uint32_t queue_family_index,
      absl::FunctionRef<absl::Status(vk::Queue)> fn) const override {
    if (refuse_) return absl::InternalError("queue refused");
    return real_.WithQueue(queue_family_index, fn);
  }
  absl::Span<const std::string> GetEnabledInstanceLayers() const override {
    return real_.GetEnabledInstanceLayers();
  }
  absl::Span<const std::string> GetEnabledInstanceExtensions() const override {
    return real_.GetEnabledInstanceExtensions();
  }
  absl::Span<const std::string> GetEnabledDeviceExtensions() const override {
    return real_.GetEnabledDeviceExtensions();
  }
  uint32_t GetQueueFamilyIndex(VulkanTaskType type) const override {
    return real_.GetQueueFamilyIndex(type);
  }
  const Features& GetFeatures() const override { return real_.GetFeatures(); }
  const vk::DispatchLoaderDynamic& GetDispatch() const override {
    return real_.GetDispatch();
  }

  void set_refuse(bool refuse) { refuse_ = refuse; }

 private:
  const VulkanContext& real_;
  std::atomic<bool> refuse_ = false;
};

TEST_F(VulkanTaskRunnerTest, RefusedSubmissionReturnsErrorAndKeepsStates) {
  RefusingQueueContext context(*context_);
  absl::StatusOr<std::unique_ptr<VulkanTaskRunner>> runner =
      VulkanTaskRunner::Create(context);
  ASSERT_OK(runner.status());
  TaskRecorder recorder(context);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(context);
  ASSERT_NE(buffer, nullptr);

  context.set_refuse(true);
  VulkanTask refused = recorder.Fill(buffer, 9);
  std::shared_ptr<absl::Notification> released = AttachReleaseNotice(refused);
  absl::Status status = (*runner)->SubmitTaskAndWait(std::move(refused));
  EXPECT_EQ(status.message(), "queue refused");
  EXPECT_EQ(buffer->resource_state().last_access, LastAccess::kUnused);
  EXPECT_FALSE(buffer->resource_state().queue_family_index.has_value());

  // Work accepted with OK and refused later is reported by the next wait
  // on the family; its task is released all the same.
  VulkanTask accepted = recorder.Fill(buffer, 10);
  std::shared_ptr<absl::Notification> accepted_released =
      AttachReleaseNotice(accepted);
  ASSERT_OK((*runner)->SubmitTask(std::move(accepted)));
  ASSERT_OK((*runner)->FlushTasks());
  EXPECT_TRUE(
      accepted_released->WaitForNotificationWithTimeout(absl::Seconds(30)));
  std::shared_ptr<VulkanBuffer> other = CreateHostBuffer(context);
  context.set_refuse(false);
  status = (*runner)->SubmitTaskAndWait(recorder.Fill(other, 2));
  EXPECT_EQ(status.message(), "queue refused");
  EXPECT_OK((*runner)->SubmitTaskAndWait(recorder.Fill(buffer, 12)));
  EXPECT_EQ(ReadWords(*buffer)[0], 12u);
  EXPECT_TRUE(released->WaitForNotificationWithTimeout(absl::Seconds(30)));
  runner->reset();
}

}  // namespace
}  // namespace orvanta
