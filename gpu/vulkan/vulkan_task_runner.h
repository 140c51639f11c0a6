#ifndef GPU_VULKAN_VULKAN_TASK_RUNNER_H_
#define GPU_VULKAN_VULKAN_TASK_RUNNER_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "compat/source_location.h"
#include "framework/deps/threadpool.h"
#include "gpu/vulkan/unique_vulkan_handle.h"
#include "gpu/vulkan/vulkan_command_pool.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_dependency_synchronization.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_semaphore.h"
#include "gpu/vulkan/vulkan_submit_info.h"
#include "gpu/vulkan/vulkan_task.h"

namespace orvanta {

// A new timeline semaphore of the context's device at `initial_value`.
absl::StatusOr<vk::UniqueSemaphore> CreateTimelineSemaphore(
    const VulkanContext& context, uint64_t initial_value = 0);

// A multi-producer queue read by one worker that sleeps in a Vulkan semaphore
// wait: each send raises the timeline semaphore to the number of messages
// sent, and closing raises it once more, so the worker can wait for a new
// message together with GPU completions.
template <typename T>
class VulkanMailbox {
 public:
  static absl::StatusOr<std::unique_ptr<VulkanMailbox>> Create(
      const VulkanContext& context) {
    absl::StatusOr<vk::UniqueSemaphore> semaphore =
        CreateTimelineSemaphore(context);
    if (!semaphore.ok()) return semaphore.status();
    return std::unique_ptr<VulkanMailbox>(
        new VulkanMailbox(context, *std::move(semaphore)));
  }

  // A message whose wake-up signal fails is taken back and the error
  // returned: the reader, asleep on the semaphore, would not see it.
  absl::Status Send(T message) ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    if (closed_) return absl::FailedPreconditionError("Mailbox is closed");
    messages_.push_back(std::move(message));
    ++sent_count_;
    if (absl::Status signalled = SignalLocked(sent_count_); !signalled.ok()) {
      messages_.pop_back();
      --sent_count_;
      return signalled;
    }
    return absl::OkStatus();
  }

  absl::StatusOr<T> Receive() ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    if (messages_.empty()) {
      return absl::UnavailableError("Workload queue is empty");
    }
    ++received_count_;
    T message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }

  void Close() ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    if (closed_) return;
    closed_ = true;
    SignalLocked(sent_count_ + 1).IgnoreError();  // see signal_failed
  }

  struct Counts {
    bool closed;
    uint64_t sent;
    uint64_t received;
    bool signal_failed;
  };
  Counts GetCounts() const ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    return {closed_, sent_count_, received_count_, signal_failed_};
  }
  vk::Semaphore semaphore() const { return *semaphore_; }

  // For a worker that can no longer wait on the device: blocks until a
  // message waits or the mailbox is closed.
  void AwaitMessageOrClose() const ABSL_LOCKS_EXCLUDED(mutex_) {
    absl::MutexLock lock(&mutex_);
    mutex_.Await(absl::Condition(
        +[](const VulkanMailbox* m) ABSL_EXCLUSIVE_LOCKS_REQUIRED(m->mutex_) {
          return m->closed_ || !m->messages_.empty();
        },
        this));
  }

 private:
  VulkanMailbox(const VulkanContext& context, vk::UniqueSemaphore semaphore)
      : context_(context), semaphore_(std::move(semaphore)) {}

  // A failed host signal leaves the worker to the mutex-based wake-up
  // (AwaitMessageOrClose), which a failed device wait switches to.
  absl::Status SignalLocked(uint64_t value)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const vk::Result result = context_.GetDevice().signalSemaphoreKHR(
        vk::SemaphoreSignalInfo(*semaphore_, value), context_.GetDispatch());
    if (result == vk::Result::eSuccess) return absl::OkStatus();
    signal_failed_ = true;
    return absl::InternalError(
        absl::StrCat("Mailbox signal failed: ", vk::to_string(result)));
  }

  const VulkanContext& context_;
  mutable absl::Mutex mutex_;
  // Destroyed after the messages: a queued task may hold GPU objects, none
  // of which the semaphore depends on.
  vk::UniqueSemaphore semaphore_;
  std::deque<T> messages_ ABSL_GUARDED_BY(mutex_);
  uint64_t sent_count_ ABSL_GUARDED_BY(mutex_) = 0;
  uint64_t received_count_ ABSL_GUARDED_BY(mutex_) = 0;
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
  bool signal_failed_ ABSL_GUARDED_BY(mutex_) = false;
};

// Hands recorded tasks to the GPU. Callers on any thread submit; one worker
// takes the tasks in arrival order, records the barriers and queue-family
// transfers their dependencies need, batches the ordinary tasks of a family
// into one submission signalling that family's timeline semaphore, and keeps
// every task alive until the semaphore shows it finished.
//
// GPU errors never end the process: a failed queue submission releases its
// tasks and is reported by the next SubmitTaskAndWait on that family; a
// device wait, counter read or mailbox signal that fails (a lost device)
// fails the runner: once the queues are idle it signals every value it
// handed out, so that no caller waits for ever, releases its tasks and
// returns that error for later work.
class VulkanTaskRunner {
 public:
  // One message to the worker: a callable given the task it carries, if any.
  class WorkerCommand {
   public:
    using Function = std::function<void(std::optional<VulkanTask>)>;

    explicit WorkerCommand(std::function<void()> function);
    WorkerCommand(Function function, VulkanTask task);
    WorkerCommand(WorkerCommand&&) = default;

    void Execute();

   private:
    Function function_;
    std::optional<VulkanTask> task_;
  };

  // How long the worker waits for any message while unsubmitted work is
  // buffered and nothing runs on the device before it flushes every family.
  static constexpr absl::Duration kDefaultStallTimeout = absl::Seconds(5);
  // The longest the worker, or a caller waiting for its task, sleeps on the
  // device without looking for a failure of the runner.
  static constexpr absl::Duration kFailureCheckInterval =
      absl::Milliseconds(250);

  static absl::StatusOr<std::unique_ptr<VulkanTaskRunner>> Create(
      const VulkanContext& context,
      absl::Duration stall_timeout = kDefaultStallTimeout);

  // Submits everything still buffered and returns once every task has run
  // and been released.
  ~VulkanTaskRunner();

  VulkanTaskRunner(const VulkanTaskRunner&) = delete;
  VulkanTaskRunner& operator=(const VulkanTaskRunner&) = delete;

  // Queues the task and returns; OK says only that the worker will see it.
  // A task with binary semaphores returns once it was handed to the queue.
  absl::Status SubmitTask(VulkanTask task);
  // Submits at once and returns after the GPU finished the task (and every
  // task sent to its family before it).
  absl::Status SubmitTaskAndWait(
      VulkanTask task,
      absl::SourceLocation location = absl::SourceLocation::current());
  // Asks the worker to submit everything buffered; does not wait.
  absl::Status FlushTasks();

 private:
  class QueueState;

  VulkanTaskRunner(const VulkanContext& context, absl::Duration stall_timeout,
                   std::unique_ptr<VulkanMailbox<WorkerCommand>> mailbox);
  absl::Status Start();

  absl::Status SendCommandToThread(WorkerCommand command);
  absl::Status SendCommandToThreadAndWait(WorkerCommand command);
  void WorkerThreadMain();
  // Worker only.
  absl::StatusOr<VulkanTimelineSemaphoreState> DoSubmitTask(
      VulkanTask task, bool submit_immediately);
  QueueState& GetQueueState(uint32_t queue_family_index);
  // Records the error; the worker abandons all work at its next wake-up.
  // Any thread.
  void Fail(absl::Status status) ABSL_LOCKS_EXCLUDED(failure_mutex_);
  // Worker: once failed, waits for the queues to be idle, signals every
  // value handed out and releases every task. Idempotent.
  void AbandonIfFailed();
  absl::Status failure() const ABSL_LOCKS_EXCLUDED(failure_mutex_);
  // Sends `command`; a failed send fails the runner.
  absl::Status Send(WorkerCommand command);
  void FlushAll();
  // The error of the last failed submission of the family since it was last
  // asked, or OK; asking clears it.
  absl::Status TakeFamilyFailure(uint32_t queue_family_index)
      ABSL_LOCKS_EXCLUDED(failure_mutex_);

  const VulkanContext& context_;
  const absl::Duration stall_timeout_;
  absl::Mutex done_mutex_;
  std::unique_ptr<VulkanMailbox<WorkerCommand>> mailbox_;
  VulkanMultiCommandPool command_pool_;
  std::vector<QueueSupport> queue_supports_;
  std::vector<QueueState> queue_states_;
  mutable absl::Mutex failure_mutex_;
  absl::Status failure_ ABSL_GUARDED_BY(failure_mutex_);
  std::vector<absl::Status> family_failures_ ABSL_GUARDED_BY(failure_mutex_);
  // Worker only.
  bool abandoned_ = false;
  std::unique_ptr<ThreadPool> thread_pool_;
};

}  // namespace orvanta

#endif  // GPU_VULKAN_VULKAN_TASK_RUNNER_H_
