/*
 * Exercises VulkanTaskRunner on a real test context and on doubles that wrap it. TaskRecorder
 * records tasks from a command pool of its own, each task declaring the buffers it reads and
 * writes. The tests hand these tasks to the runner either buffered, with SubmitTask, or blocking,
 * with SubmitTaskAndWait, then read the host-visible buffers back to see which write won. When a
 * task is released is observed through an attached value whose deleter fires a notification. The
 * doubles refuse or swallow queue submissions, fail host semaphore signals, or show the device's
 * queue family as several; the last two patch entry points through the global `faked`, so only one
 * of them may be alive at a time.
 */
#include "gpu/vulkan/vulkan_task_runner.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/captured_log.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_command_pool.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using LastAccess = VulkanResourceState::LastAccess;
using ::testing::HasSubstr;
using ::testing::Not;

// 256 bytes make 64 uint32 words per buffer; every fill covers all of them and every copy moves
// the whole buffer.
constexpr uint64_t kBufferBytes = 256;

// Makes a buffer usable as transfer source and destination, in memory chosen for GPU-to-CPU use so
// that ReadWords can map it. Any failure is recorded as a test failure and returns null, which
// callers check.
std::shared_ptr<VulkanBuffer> CreateHostBuffer(const VulkanContext& context) {
  const vk::BufferCreateInfo info({}, kBufferBytes,
                                  vk::BufferUsageFlagBits::eTransferDst |
                                      vk::BufferUsageFlagBits::eTransferSrc);
  absl::StatusOr<VulkanMemoryRequirements> requirements =
      FindVulkanMemoryRequirementsForBuffer(
          context, info,
          GetVulkanMemoryPropertyFlagsForUsage(VulkanMemoryUsage::kGpuToCpu));
  EXPECT_OK(requirements.status());
  // Stops before `requirements` is dereferenced below.
  if (!requirements.ok()) return nullptr;
  absl::StatusOr<std::unique_ptr<VulkanBuffer>> buffer =
      VulkanBuffer::Create(context, requirements->memory_property_flags, info);
  EXPECT_OK(buffer.status());
  return buffer.ok() ? *std::move(buffer) : nullptr;
}

// Copies the mapped contents out as 32-bit words; if mapping fails, the failure is recorded and
// the vector comes back empty.
std::vector<uint32_t> ReadWords(const VulkanBuffer& buffer) {
  std::vector<uint32_t> words;
  EXPECT_OK(buffer.WithReadMappedBuffer<uint32_t>(
      [&](absl::Span<const uint32_t> span) {
        words.assign(span.begin(), span.end());
      }));
  return words;
}

// Records tasks of one family (the transfer family unless given) from one
// thread: each task owns its command buffer, which goes back to `pool` when
// the runner releases the task.
class TaskRecorder {
 public:
  // Without `family`, tasks run on the context's transfer family. A pool that cannot be created is
  // recorded as a failure and leaves `pool_` null.
  explicit TaskRecorder(const VulkanContext& context,
                        std::optional<uint32_t> family = std::nullopt)
      : context_(context),
        family_(family.value_or(
            context.GetQueueFamilyIndex(VulkanTaskType::kTransfer))) {
    absl::StatusOr<std::unique_ptr<VulkanCommandPool>> pool =
        VulkanCommandPool::Create(context, family_, {});
    EXPECT_OK(pool.status());
    if (pool.ok()) pool_ = *std::move(pool);
  }

  uint32_t family() const { return family_; }

  // Takes a fresh command buffer from the pool, begins it, lets `commands` record into it and ends
  // it, so the task carries a finished buffer bound to `family_`. No dependencies are declared
  // here; Fill and Copy add them.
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
    // The task now owns the command buffer handle, so the buffer goes back to the pool only when
    // the runner releases the task, not when Record returns.
    task.AttachResource(*std::move(command_buffer));
    return task;
  }

  // Writes `value` into every 32-bit word of `buffer` (VK_WHOLE_SIZE) and declares the write at
  // the transfer stage, which the runner uses to order it against other accesses to the same
  // buffer.
  VulkanTask Fill(std::shared_ptr<VulkanBuffer> buffer, uint32_t value) {
    VulkanTask task = Record([&](vk::CommandBuffer cb) {
      cb.fillBuffer(buffer->buffer(), 0, VK_WHOLE_SIZE, value,
                    context_.GetDispatch());
    });
    task.DeclareWriteDependency(buffer, vk::PipelineStageFlagBits::eTransfer,
                                vk::AccessFlagBits::eTransferWrite);
    return task;
  }

  // Copies all kBufferBytes of `from` into `to`. The read of `from` is declared too, so the copy
  // is ordered after pending writes to it, such as a Fill submitted just before.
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
  // Held by reference: the context must outlive the recorder.
  const VulkanContext& context_;
  const uint32_t family_;
  // Outlives the tasks only if they completed: tests wait before it goes.
  std::unique_ptr<VulkanCommandPool> pool_;
};

// Notifies when destroyed: the runner released the task it was attached to.
std::shared_ptr<absl::Notification> AttachReleaseNotice(VulkanTask& task) {
  // The caller keeps only the notification, while the int and its deleter live in the task's
  // attachments. Notify therefore runs when the task drops them, whether after its work completed
  // or when the runner gave it up.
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

  // On the test's context, or on a double of it.
  std::unique_ptr<VulkanTaskRunner> CreateRunner(
      absl::Duration stall = VulkanTaskRunner::kDefaultStallTimeout,
      const VulkanContext* context = nullptr) {
    // Uses `context` when one is given, else the fixture's. A failed creation is recorded and
    // returns null.
    absl::StatusOr<std::unique_ptr<VulkanTaskRunner>> runner =
        VulkanTaskRunner::Create(context != nullptr ? *context : *context_,
                                 stall);
    EXPECT_OK(runner.status());
    return runner.ok() ? *std::move(runner) : nullptr;
  }
  std::unique_ptr<VulkanTaskRunner> CreateRunner(const VulkanContext& context) {
    return CreateRunner(VulkanTaskRunner::kDefaultStallTimeout, &context);
  }

  // Doubles wrap it by reference, so they are declared inside each test and die before it does.
  std::unique_ptr<VulkanContext> context_;
};

TEST_F(VulkanTaskRunnerTest, ChainsFromSeveralThreadsRunInMailboxOrder) {
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner();
  ASSERT_NE(runner, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  // One slot per thread, written only by that thread and read after all the joins, so no lock
  // guards it.
  std::vector<std::vector<uint32_t>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A recorder per thread, because Vulkan allows a command pool to be used from only one
      // thread at a time.
      TaskRecorder recorder(*context_);
      std::shared_ptr<VulkanBuffer> source = CreateHostBuffer(*context_);
      std::shared_ptr<VulkanBuffer> target = CreateHostBuffer(*context_);
      // ASSERT returns only from this lambda; the thread then leaves `results[t]` empty, and the
      // size check after the join fails.
      ASSERT_TRUE(source && target);
      for (int round = 0; round < kRounds; ++round) {
        // Distinct per thread and round, so a stale or foreign write would show: thread 2 in round
        // 1 writes 0x3000 + 1 = 0x3001.
        const uint32_t value = 0x1000u * (t + 1) + round;
        // Two writes in a row: the later one must win.
        EXPECT_OK(runner->SubmitTask(recorder.Fill(source, 0xDEADu)));
        EXPECT_OK(runner->SubmitTask(recorder.Fill(source, value)));
        // Waiting on the copy alone covers both fills, as its declared read of `source` orders
        // them before it.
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
    // The 256 bytes read back as 64 words.
    ASSERT_EQ(results[t].size(), kBufferBytes / 4);
    // The last round is kRounds - 1 = 2, so thread 0 ends with 0x1002 and thread 3 ends with
    // 0x4002.
    EXPECT_EQ(results[t][0], 0x1000u * (t + 1) + kRounds - 1);
  }
}

TEST_F(VulkanTaskRunnerTest, StallFlushSubmitsTrailingTasks) {
  // A 50 ms stall timeout, so the trailing task is flushed quickly.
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

TEST_F(VulkanTaskRunnerTest, WorkRunningOnTheDeviceIsNoStall) {
  constexpr absl::Duration kStall = absl::Milliseconds(50);
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner(kStall);
  ASSERT_NE(runner, nullptr);
  const vk::Device device = context_->GetDevice();
  const auto& dispatch = context_->GetDispatch();
  // `started` is set by the GPU once the task runs, and `release` is set by the host to let the
  // task finish.
  vk::UniqueEvent started =
      device.createEventUnique({}, nullptr, dispatch).value;
  vk::UniqueEvent release =
      device.createEventUnique({}, nullptr, dispatch).value;
  ASSERT_TRUE(started && release);
  TaskRecorder recorder(*context_);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(*context_);
  ASSERT_NE(buffer, nullptr);
  // The lines gathered here are checked at the end for a stall report made while the device
  // worked.
  base::CapturedLog log;
  // A task that runs until the test releases it, as a first run that
  // compiles its kernels does.
  VulkanTask running = recorder.Record([&](vk::CommandBuffer cb) {
    cb.setEvent(*started, vk::PipelineStageFlagBits::eTransfer, dispatch);
    // The command buffer blocks on `release` until the host sets it, so the device stays busy for
    // as long as the test wants.
    cb.waitEvents(*release, vk::PipelineStageFlagBits::eHost,
                  vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, dispatch);
  });
  // SubmitTaskAndWait returns only after `release` is set, so it runs on a thread of its own.
  std::thread waiter(
      [&] { EXPECT_OK(runner->SubmitTaskAndWait(std::move(running))); });
  // Sets `release` and joins the waiter on every exit path, including a failed ASSERT. Destroying
  // a still-joinable std::thread terminates the process, and an unset event would keep the device
  // busy.
  absl::Cleanup end_running = [&] {
    EXPECT_EQ(device.setEvent(*release, dispatch), vk::Result::eSuccess);
    waiter.join();
  };
  // Polls for up to 60 seconds for the device to reach the task, so the later tasks are known to
  // queue behind work that is already running.
  const absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (device.getEventStatus(*started, dispatch) != vk::Result::eEventSet &&
         absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(1));
  }
  ASSERT_EQ(device.getEventStatus(*started, dispatch), vk::Result::eEventSet);
  // Buffered behind it, for many stall timeouts: no stall, as the device is
  // busy.
  ASSERT_OK(runner->SubmitTask(recorder.Fill(buffer, 5)));
  // Twenty stall timeouts, 20 × 50 ms = 1 s, with work buffered while the device is busy.
  absl::SleepFor(20 * kStall);
  VulkanTask last = recorder.Fill(buffer, 6);
  std::shared_ptr<absl::Notification> released = AttachReleaseNotice(last);
  ASSERT_OK(runner->SubmitTask(std::move(last)));
  // An explicit flush, so the trailing task does not rely on the stall path.
  ASSERT_OK(runner->FlushTasks());
  // Runs the cleanup now, letting the device finish; moving the cleanup into Invoke keeps it from
  // running again at scope exit.
  std::move(end_running).Invoke();
  ASSERT_TRUE(released->WaitForNotificationWithTimeout(absl::Seconds(60)));
  EXPECT_EQ(ReadWords(*buffer)[0], 6u);
  for (const std::string& line : log.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("stalled")));
  }
}

TEST_F(VulkanTaskRunnerTest, DestructorRunsBufferedTasks) {
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(*context_);
  ASSERT_NE(buffer, nullptr);
  // Declared outside the runner's scope, so its pool outlives the runner and every task the runner
  // releases.
  TaskRecorder recorder(*context_);
  std::shared_ptr<absl::Notification> released;
  {
    // Scoped so that the runner is destroyed at the closing brace with both fills still buffered.
    std::unique_ptr<VulkanTaskRunner> runner = CreateRunner();
    ASSERT_NE(runner, nullptr);
    ASSERT_OK(runner->SubmitTask(recorder.Fill(buffer, 5)));
    VulkanTask task = recorder.Fill(buffer, 6);
    released = AttachReleaseNotice(task);
    ASSERT_OK(runner->SubmitTask(std::move(task)));
  }
  // No wait is needed: by the time the destructor returns, the buffered tasks have run and been
  // released, so the notice has fired and the second fill's 6 is in the buffer.
  EXPECT_TRUE(released->HasBeenNotified());
  EXPECT_EQ(ReadWords(*buffer)[0], 6u);
}

TEST_F(VulkanTaskRunnerTest, MovedFromTaskIsRefused) {
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner();
  ASSERT_NE(runner, nullptr);
  TaskRecorder recorder(*context_);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(*context_);
  VulkanTask task = recorder.Fill(buffer, 1);
  // After this move, `task` is empty and has a null command buffer.
  ASSERT_OK(runner->SubmitTaskAndWait(std::move(task)));
  // Both calls run while the list is built; moving from the empty `task` again changes nothing,
  // and both forms must refuse it alike.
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
  // Each Send and the first Close raise this semaphore's counter by one.
  const vk::Semaphore semaphore = (*mailbox)->semaphore();
  const auto counter = [&] {
    return context_->GetDevice()
        .getSemaphoreCounterValueKHR(semaphore, context_->GetDispatch())
        .value;
  };
  // Receive on an empty mailbox returns an error instead of blocking.
  EXPECT_EQ((*mailbox)->Receive().status().message(),
            "Workload queue is empty");
  ASSERT_OK((*mailbox)->Send(1));
  ASSERT_OK((*mailbox)->Send(2));
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(*(*mailbox)->Receive(), 1);
  (*mailbox)->Close();
  (*mailbox)->Close();
  // Only the first Close raised the counter, from 2 to 3; the second changed nothing.
  EXPECT_EQ(counter(), 3u);
  const absl::Status refused = (*mailbox)->Send(3);
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.message(), "Mailbox is closed");
  // Messages sent before the close are still delivered.
  EXPECT_EQ(*(*mailbox)->Receive(), 2);
  const VulkanMailbox<int>::Counts counts = (*mailbox)->GetCounts();
  EXPECT_TRUE(counts.closed);
  // The refused Send is not counted in `sent`, and the failed Receive on the empty mailbox is not
  // counted in `received`.
  EXPECT_EQ(counts.sent, 2u);
  EXPECT_EQ(counts.received, 2u);
}

// A real context whose queue can be made to refuse submissions, or to take
// them without running them (the GPU never signals their values).
class RefusingQueueContext : public ForwardingVulkanContext {
 public:
  using ForwardingVulkanContext::ForwardingVulkanContext;

  // `refuse_` is checked first, so it wins when both flags are set; neither the refusing nor the
  // swallowing path calls `fn`.
  absl::Status WithQueue(
      uint32_t queue_family_index,
      absl::FunctionRef<absl::Status(vk::Queue)> fn) const override {
    if (refuse_) return absl::InternalError("queue refused");
    if (swallow_) return absl::OkStatus();
    return real().WithQueue(queue_family_index, fn);
  }

  void set_refuse(bool refuse) { refuse_ = refuse; }
  void set_swallow(bool swallow) { swallow_ = swallow; }

 private:
  // Atomic, because the test thread sets them while the runner's worker calls WithQueue.
  std::atomic<bool> refuse_ = false;
  std::atomic<bool> swallow_ = false;
};

// The device entry points that the doubles below replace, and what they
// fake. One double at a time.
struct FakedEntryPoints {
  // The real entry point, saved so the fake can forward to it.
  PFN_vkSignalSemaphoreKHR signal_semaphore = nullptr;
  PFN_vkCreateCommandPool create_command_pool = nullptr;
  // Decremented by the fake on whatever thread signals, hence atomic.
  std::atomic<int> signals_to_fail{0};
  // The number of families the fake enumeration reports, each a copy of `family`.
  uint32_t family_copies = 1;
  VkQueueFamilyProperties family{};
};
// Global, because the fakes below are plain function pointers and cannot capture state.
FakedEntryPoints faked;

// While signals_to_fail is positive, takes one from it and fails that signal with
// VK_ERROR_DEVICE_LOST. A failed compare_exchange_weak reloads `n`, so two concurrent signals
// never take the same unit. With a count of 1, the first signal fails, the count drops to 0 and
// later signals reach the real entry point.
VkResult FailingSignalSemaphore(VkDevice device,
                                const VkSemaphoreSignalInfo* info) {
  for (int n = faked.signals_to_fail.load(); n > 0;) {
    if (faked.signals_to_fail.compare_exchange_weak(n, n - 1)) {
      return VK_ERROR_DEVICE_LOST;
    }
  }
  return faked.signal_semaphore(device, info);
}

// Follows Vulkan's two-call enumeration: a null `properties` asks only for the count; otherwise
// the count is clamped to the caller's capacity and every slot gets `family`. With three copies
// and room for two, two are written and *count becomes 2.
void CopiedQueueFamilies(VkPhysicalDevice, uint32_t* count,
                         VkQueueFamilyProperties* properties) {
  if (properties == nullptr) {
    *count = faked.family_copies;
    return;
  }
  *count = std::min(*count, faked.family_copies);
  for (uint32_t i = 0; i < *count; ++i) properties[i] = faked.family;
}

// Whatever family the caller asks for, the pool is made on family 0, whose queue runs every copied
// family; the caller's create info is left untouched.
VkResult CreateCommandPoolOnFamilyZero(VkDevice device,
                                       const VkCommandPoolCreateInfo* info,
                                       const VkAllocationCallbacks* allocator,
                                       VkCommandPool* pool) {
  VkCommandPoolCreateInfo on_zero = *info;
  on_zero.queueFamilyIndex = 0;
  return faked.create_command_pool(device, &on_zero, allocator, pool);
}

// Host signals of semaphores fail while FailNextSignals' count lasts.
class FailingSignalContext : public RefusingQueueContext {
 public:
  // Copies the real dispatch table, saves the real signal entry point in `faked` and swaps in the
  // failing one. Anything built on this context picks up the patched table through GetDispatch.
  explicit FailingSignalContext(const VulkanContext& real)
      : RefusingQueueContext(real), dispatch_(real.GetDispatch()) {
    faked.signal_semaphore = dispatch_.vkSignalSemaphoreKHR;
    dispatch_.vkSignalSemaphoreKHR = FailingSignalSemaphore;
  }
  // Resets the count, so an unused failure cannot hit a later test.
  ~FailingSignalContext() override { faked.signals_to_fail = 0; }

  const vk::DispatchLoaderDynamic& GetDispatch() const override {
    return dispatch_;
  }
  void FailNextSignals(int count) { faked.signals_to_fail = count; }

 private:
  vk::DispatchLoaderDynamic dispatch_;
};

// The device's one queue family seen as `copies` families, all run by its
// queue; counts the submissions of each and refuses one family's on demand.
// Cross-family ownership transfers then run as logic on a real device.
class CopiedFamiliesContext : public ForwardingVulkanContext {
 public:
  // Reads the real family's properties through the real table before patching; enumeration and
  // pool creation in the copied table then go through the fakes.
  CopiedFamiliesContext(const VulkanContext& real, uint32_t copies)
      : ForwardingVulkanContext(real),
        dispatch_(real.GetDispatch()),
        submissions_(copies) {
    const std::vector<vk::QueueFamilyProperties> families =
        real.GetPhysicalDevice().getQueueFamilyProperties(real.GetDispatch());
    faked.family = families.at(0);
    faked.family_copies = copies;
    faked.create_command_pool = dispatch_.vkCreateCommandPool;
    dispatch_.vkGetPhysicalDeviceQueueFamilyProperties = CopiedQueueFamilies;
    dispatch_.vkCreateCommandPool = CreateCommandPoolOnFamilyZero;
  }

  absl::Status WithQueue(
      uint32_t queue_family_index,
      absl::FunctionRef<absl::Status(vk::Queue)> fn) const override {
    // The count rises before the refusal check, so refused submissions are counted as well.
    ++submissions_[queue_family_index];
    if (queue_family_index == refused_family_) {
      return absl::InternalError("queue refused");
    }
    // Every copied family runs on the real queue of family 0.
    return real().WithQueue(0, fn);
  }
  const vk::DispatchLoaderDynamic& GetDispatch() const override {
    return dispatch_;
  }

  int submissions(uint32_t family) const { return submissions_[family]; }
  void set_refused_family(uint32_t family) { refused_family_ = family; }

 private:
  vk::DispatchLoaderDynamic dispatch_;
  // One counter per copied family, each starting at zero; mutable because WithQueue is const.
  mutable std::vector<std::atomic<int>> submissions_;
  // UINT32_MAX matches no copied family, so nothing is refused until set_refused_family is called.
  std::atomic<uint32_t> refused_family_ = UINT32_MAX;
};

TEST_F(VulkanTaskRunnerTest, RefusedSubmissionReturnsErrorAndKeepsStates) {
  RefusingQueueContext context(*context_);
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner(context);
  ASSERT_NE(runner, nullptr);
  TaskRecorder recorder(context);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(context);
  ASSERT_NE(buffer, nullptr);

  context.set_refuse(true);
  VulkanTask refused = recorder.Fill(buffer, 9);
  std::shared_ptr<absl::Notification> released = AttachReleaseNotice(refused);
  absl::Status status = runner->SubmitTaskAndWait(std::move(refused));
  EXPECT_EQ(status.message(), "queue refused");
  // The refused task committed nothing: the buffer still reads as never used and owned by no
  // family.
  EXPECT_EQ(buffer->resource_state().last_access, LastAccess::kUnused);
  EXPECT_FALSE(buffer->resource_state().queue_family_index.has_value());

  // Work accepted with OK and refused later is reported by the next wait
  // on the family; its task is released all the same.
  VulkanTask accepted = recorder.Fill(buffer, 10);
  std::shared_ptr<absl::Notification> accepted_released =
      AttachReleaseNotice(accepted);
  ASSERT_OK(runner->SubmitTask(std::move(accepted)));
  ASSERT_OK(runner->FlushTasks());
  EXPECT_TRUE(
      accepted_released->WaitForNotificationWithTimeout(absl::Seconds(30)));
  // `other` is fresh, so the failure reported below can only come from the work refused earlier.
  std::shared_ptr<VulkanBuffer> other = CreateHostBuffer(context);
  context.set_refuse(false);
  // The queue accepts again, yet this wait reports the refusal held from `accepted`.
  status = runner->SubmitTaskAndWait(recorder.Fill(other, 2));
  EXPECT_EQ(status.message(), "queue refused");
  // The held error was reported once: this wait succeeds and its fill lands.
  EXPECT_OK(runner->SubmitTaskAndWait(recorder.Fill(buffer, 12)));
  EXPECT_EQ(ReadWords(*buffer)[0], 12u);
  EXPECT_TRUE(released->WaitForNotificationWithTimeout(absl::Seconds(30)));
  // Destroys the runner first; the recorder, declared after it, would otherwise go first, along
  // with the pool its tasks' command buffers came from.
  runner.reset();
}

// The worker reads the state of every declared resource: a null one is
// refused before it gets there.
TEST_F(VulkanTaskRunnerTest, NullDependencyIsRefused) {
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner();
  ASSERT_NE(runner, nullptr);
  TaskRecorder recorder(*context_);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(*context_);
  // Fill already declared `buffer`, so the null buffer added next is buffer dependency 1.
  VulkanTask null_buffer = recorder.Fill(buffer, 1);
  null_buffer.DeclareReadDependency(std::shared_ptr<VulkanBuffer>(),
                                    vk::PipelineStageFlagBits::eTransfer,
                                    vk::AccessFlagBits::eTransferRead);
  absl::Status status = runner->SubmitTask(std::move(null_buffer));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Task declares a null buffer (buffer dependency 1)");
  // Record declares nothing, so the null image is image dependency 0.
  VulkanTask null_image = recorder.Record([](vk::CommandBuffer) {});
  null_image.DeclareWriteDependency(std::shared_ptr<VulkanImage>(),
                                    vk::ImageLayout::eGeneral,
                                    vk::PipelineStageFlagBits::eTransfer,
                                    vk::AccessFlagBits::eTransferWrite);
  status = runner->SubmitTaskAndWait(std::move(null_image));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Task declares a null image (image dependency 0)");
  // The runner goes on.
  EXPECT_OK(runner->SubmitTaskAndWait(recorder.Fill(buffer, 2)));
  EXPECT_EQ(ReadWords(*buffer)[0], 2u);
}

// CPU time, in nanoseconds, of this process's threads named `name`.
int64_t ThreadsCpuNanoseconds(const std::string& name) {
  int64_t total = 0;
  // Linux only: each thread of the process has a directory under /proc/self/task.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/self/task")) {
    // `comm` holds the thread's name; a thread that has since exited reads as empty and is
    // skipped.
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    int64_t on_cpu = 0;
    // The first field of `schedstat` is the thread's time on the CPU, in nanoseconds.
    if (schedstat >> on_cpu) total += on_cpu;
  }
  return total;
}

// A mailbox whose wake-up signal fails fails the runner: the caller gets the
// error instead of waiting for a worker that never wakes, and work the
// runner abandons is released once the queue is idle, waking its waiters.
// While that work is in flight the worker sleeps: a driver may answer a
// device wait for any of several semaphores, as the worker's wait for the
// GPU and its mailbox is, by polling them (lavapipe), which would keep a core
// busy for as long as the GPU works.
TEST_F(VulkanTaskRunnerTest, FailedSignalFailsTheRunnerWithoutHanging) {
  FailingSignalContext context(*context_);
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner(context);
  ASSERT_NE(runner, nullptr);
  TaskRecorder recorder(context);
  std::shared_ptr<VulkanBuffer> buffer = CreateHostBuffer(context);
  ASSERT_NE(buffer, nullptr);
  // A first task completes normally, so the later tasks follow completed work.
  ASSERT_OK(runner->SubmitTaskAndWait(recorder.Fill(buffer, 1)));

  // Buffered (the newest submission of a family stays open), then handed
  // with the next task to a queue that never runs them: their waiter waits
  // until the runner gives them up.
  VulkanTask buffered = recorder.Fill(buffer, 2);
  std::shared_ptr<absl::Notification> buffered_released =
      AttachReleaseNotice(buffered);
  ASSERT_OK(runner->SubmitTask(std::move(buffered)));
  context.set_swallow(true);
  VulkanTask swallowed = recorder.Fill(buffer, 3);
  std::shared_ptr<absl::Notification> swallowed_released =
      AttachReleaseNotice(swallowed);
  absl::Status waited;
  absl::Notification waiter_done;
  // Waits on a thread of its own, because the swallowed work never completes until the runner
  // fails.
  std::thread waiter([&] {
    waited = runner->SubmitTaskAndWait(std::move(swallowed));
    waiter_done.Notify();
  });
  // Linux keeps at most 15 characters of a thread name, so the worker is looked up by the
  // shortened name.
  const std::string worker = std::string("VulkanTaskRunner").substr(0, 15);
  const int64_t cpu_before = ThreadsCpuNanoseconds(worker);
  const absl::Time start = absl::Now();
  EXPECT_FALSE(waiter_done.WaitForNotificationWithTimeout(absl::Seconds(1)));
  const int64_t cpu = ThreadsCpuNanoseconds(worker) - cpu_before;
  const int64_t wall = absl::ToInt64Nanoseconds(absl::Now() - start);
  // Less than a fifth of the wall time on the CPU, e.g. under 200 ms of one second, shows that the
  // worker slept rather than polled.
  EXPECT_LT(cpu, wall / 5) << "worker on the CPU " << cpu / 1000000 << " ms of "
                           << wall / 1000000 << " ms";

  // Exactly the next host semaphore signal fails.
  context.FailNextSignals(1);
  const absl::Status status = runner->SubmitTaskAndWait(
      recorder.Fill(buffer, 4));
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("Mailbox signal failed"));
  waiter.join();
  // The blocked waiter gets the same error.
  EXPECT_THAT(waited.message(), HasSubstr("Mailbox signal failed"));
  for (const auto& released : {buffered_released, swallowed_released}) {
    EXPECT_TRUE(released->WaitForNotificationWithTimeout(absl::Seconds(30)));
  }
  // Later work gets the runner's error; destruction does not hang.
  EXPECT_THAT(runner->SubmitTask(recorder.Fill(buffer, 5)).message(),
              HasSubstr("Mailbox signal failed"));
  // Destroys the runner before the recorder, which was declared after it.
  runner.reset();
}

// A task whose resources come from two other families: one release reaches
// its queue, the other is refused, and so is the task. What was released is
// not released again by the next task; what was not is.
TEST_F(VulkanTaskRunnerTest, ReleasedResourceIsNotReleasedTwice) {
  // Three copies of the family: family 0 runs the copy, while families 1 and 2 first own its
  // buffers.
  CopiedFamiliesContext context(*context_, 3);
  std::unique_ptr<VulkanTaskRunner> runner = CreateRunner(context);
  ASSERT_NE(runner, nullptr);
  TaskRecorder on_zero(context, 0), on_one(context, 1), on_two(context, 2);
  std::shared_ptr<VulkanBuffer> first = CreateHostBuffer(context);
  std::shared_ptr<VulkanBuffer> second = CreateHostBuffer(context);
  ASSERT_TRUE(first && second);
  // `first` is last written on family 1, and `second` on family 2.
  ASSERT_OK(runner->SubmitTaskAndWait(on_one.Fill(first, 1)));
  ASSERT_OK(runner->SubmitTaskAndWait(on_two.Fill(second, 2)));
  // One submission so far on family 1, the fill; later counts are read against it.
  ASSERT_EQ(context.submissions(1), 1);

  context.set_refused_family(2);
  EXPECT_EQ(runner->SubmitTaskAndWait(on_zero.Copy(first, second))
                .message(),
            "queue refused");
  EXPECT_EQ(context.submissions(1), 2);  // the release of `first`
  // `first` moved to family 0 although the task failed, while `second` stayed with family 2.
  EXPECT_EQ(first->resource_state().queue_family_index, 0u);
  EXPECT_EQ(second->resource_state().queue_family_index, 2u);

  context.set_refused_family(UINT32_MAX);
  ASSERT_OK(runner->SubmitTaskAndWait(on_zero.Copy(first, second)));
  // Still 2: `first` is already on family 0, so nothing is released again from family 1, while
  // `second` is released from family 2 this time.
  EXPECT_EQ(context.submissions(1), 2);
  // The copy carried the 1 from `first` into `second`.
  EXPECT_EQ(ReadWords(*second)[0], 1u);
  runner.reset();
}

}  // namespace
}  // namespace orvanta
