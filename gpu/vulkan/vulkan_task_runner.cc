#include "gpu/vulkan/vulkan_task_runner.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"

#include "absl/container/inlined_vector.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/deps/thread_options.h"
#include "gpu/vulkan/vulkan_status.h"
#include "util/task/status_macros.h"

namespace orvanta {

absl::StatusOr<vk::UniqueSemaphore> CreateTimelineSemaphore(
    const VulkanContext& context, uint64_t initial_value) {
  const vk::SemaphoreTypeCreateInfo type(vk::SemaphoreType::eTimeline,
                                         initial_value);
  return StatusOrFromVulkan(context.GetDevice().createSemaphoreUnique(
      vk::SemaphoreCreateInfo({}, &type), nullptr, context.GetDispatch()));
}

namespace {

// How long the worker blocks on one semaphore when it waits for several.
constexpr absl::Duration kWaitSlice = absl::Milliseconds(1);

// Whether any of `waits` is reached within `timeout`. A driver that emulates
// timeline semaphores (lavapipe) answers a device wait for any of several by
// polling them in a loop, which keeps a core busy for as long as work is in
// flight. So the device is asked about all of them only without waiting, and
// the thread sleeps on the last one alone in slices: the others are noticed
// within a slice.
absl::StatusOr<bool> WaitForAny(
    const VulkanContext& context,
    absl::Span<const VulkanTimelineSemaphoreState> waits,
    absl::Duration timeout) {
  if (waits.size() <= 1) {
    return VulkanWaitAnySemaphore(context, waits, timeout);
  }
  const absl::Time deadline = absl::Now() + timeout;
  while (true) {
    ASSIGN_OR_RETURN(const bool any, VulkanWaitAnySemaphore(
                                         context, waits, absl::ZeroDuration()));
    if (any) return true;
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) return false;
    ASSIGN_OR_RETURN(
        const bool last,
        VulkanWaitAnySemaphore(context, waits.subspan(waits.size() - 1),
                               std::min(left, kWaitSlice)));
    if (last) return true;
  }
}

}  // namespace

VulkanTaskRunner::WorkerCommand::WorkerCommand(std::function<void()> function)
    : function_([function = std::move(function)](std::optional<VulkanTask>) {
        function();
      }) {}

VulkanTaskRunner::WorkerCommand::WorkerCommand(Function function,
                                               VulkanTask task)
    : function_(std::move(function)), task_(std::move(task)) {}

void VulkanTaskRunner::WorkerCommand::Execute() {
  std::optional<VulkanTask> task = std::move(task_);
  task_.reset();
  function_(std::move(task));
}

// The submissions and in-flight tasks of one queue family. Worker only.
class VulkanTaskRunner::QueueState {
 public:
  // `on_refused` hears of each submission the queue refused.
  QueueState(const VulkanContext& context, uint32_t queue_family_index,
             vk::UniqueSemaphore semaphore,
             std::function<void(const absl::Status&)> on_refused)
      : context_(&context),
        queue_family_index_(queue_family_index),
        semaphore_(std::move(semaphore)),
        on_refused_(std::move(on_refused)) {}
  QueueState(QueueState&&) = default;
  QueueState& operator=(QueueState&&) = default;

  // Releases the tasks whose values the semaphore has reached.
  absl::Status CleanCompletedTasks() {
    ASSIGN_OR_RETURN(const uint64_t counter,
                     StatusOrFromVulkan(context_->GetDevice().getSemaphoreCounterValueKHR(
                         *semaphore_, context_->GetDispatch())));
    while (completed_value_ < counter && !in_flight_tasks_.empty()) {
      in_flight_tasks_.pop_front();
      ++completed_value_;
    }
    return absl::OkStatus();
  }

  // Hands buffered submissions to the queue, oldest first, keeping the newest
  // open unless `flush_all_`. Without `submit_immediately` a submission whose
  // timeline waits are not reached yet stops the pass. A submission the queue
  // refuses is dropped: its values are signalled from the host once the
  // older work is done, so its tasks are released and nobody waits for them.
  // Returns the first refusal; `watch_value`, when given, is set to whether
  // the submission holding that value was among the refused.
  absl::Status SubmitBufferedWork(bool submit_immediately,
                                  std::optional<uint64_t> watch_value = {},
                                  bool* watch_refused = nullptr) {
    absl::Status first_error;
    const size_t keep = flush_all_ ? 0 : 1;
    while (buffered_submits_.size() > keep) {
      Buffered& front = buffered_submits_.front();
      if (!submit_immediately && front.has_waits) {
        ASSIGN_OR_RETURN(const bool reached,
                         VulkanWaitAllSemaphores(*context_, front.waits,
                                                 absl::ZeroDuration()));
        if (!reached) break;
      }
      absl::Status status =
          context_->WithQueue(queue_family_index_, [&](vk::Queue queue) {
            return front.info.Submit(*context_, queue);
          });
      if (status.ok()) {
        queued_value_ = front.last_value;
      } else {
        // Older work must finish before the host may move the timeline.
        ASSIGN_OR_RETURN(
            const bool done,
            VulkanWaitAllSemaphores(*context_, {{*semaphore_, queued_value_}},
                                    absl::InfiniteDuration()));
        (void)done;
        RETURN_IF_ERROR(StatusFromVulkan(context_->GetDevice().signalSemaphoreKHR(
            vk::SemaphoreSignalInfo(*semaphore_, front.last_value),
            context_->GetDispatch())));
        queued_value_ = front.last_value;
        if (watch_value.has_value() && watch_refused != nullptr &&
            *watch_value >= front.first_value &&
            *watch_value <= front.last_value) {
          *watch_refused = true;
        }
        on_refused_(status);
        if (first_error.ok()) first_error = status;
      }
      buffered_submits_.pop_front();
    }
    return first_error;
  }

  // Adds the task (after its barrier command buffer, if any) to the newest
  // submission or a new one, and returns the state that marks its end.
  // An error means the task will not run; it is still released in order.
  absl::StatusOr<VulkanTimelineSemaphoreState> SubmitToQueue(
      VulkanTask task, UniqueVulkanHandle<vk::CommandBuffer> barrier,
      absl::Span<const VulkanTimelineSemaphoreState> waits,
      bool submit_immediately) {
    const bool new_submit = buffered_submits_.empty() || !waits.empty() ||
                            !task.binary_wait_semaphores().empty() ||
                            flush_all_;
    if (new_submit) {
      buffered_submits_.push_back(Buffered{
          VulkanSubmitInfo(waits),
          absl::InlinedVector<VulkanTimelineSemaphoreState, 8>(waits.begin(),
                                                               waits.end()),
          !waits.empty(), submitted_value_ + 1, 0});
    }
    Buffered& newest = buffered_submits_.back();
    const VulkanTimelineSemaphoreState signal{*semaphore_,
                                              submitted_value_ + 1};
    if (absl::Status status =
            newest.info.UpdateTimelineSemaphoreSignalState(signal);
        !status.ok()) {
      if (new_submit) buffered_submits_.pop_back();
      return status;
    }
    ++submitted_value_;
    newest.last_value = signal.value;
    if (barrier) {
      newest.info.AddCommandBuffer(*barrier);
      task.AttachResource(std::move(barrier));
    }
    newest.info.AddBinarySemaphoreWaits(task.binary_wait_semaphores());
    newest.info.AddBinarySemaphoreSignals(task.binary_signal_semaphores());
    newest.info.AddCommandBuffer(task.GetCommandBuffer());
    in_flight_tasks_.push_back(std::move(task));
    const bool has_binary = newest.info.HasBinarySemaphoreOperations();
    flush_all_ = submit_immediately || has_binary;
    bool refused = false;
    absl::Status status =
        SubmitBufferedWork(has_binary, signal.value, &refused);
    // Another submission's refusal is the family's to report; this task runs.
    if (!status.ok() && refused) return status;
    return signal;
  }

  // Gives up all work after a runner failure: once the queue is idle (the
  // device no longer uses any task's objects), unsubmitted work is dropped,
  // the semaphore is raised to every value handed out, so that no waiter
  // waits for ever, and only then are the tasks released.
  void Abandon() {
    const absl::Status idle =
        context_->WithQueue(queue_family_index_, [this](vk::Queue queue) {
          return StatusFromVulkan(queue.waitIdle(context_->GetDispatch()));
        });
    // A family without a queue never ran anything.
    if (!idle.ok() && !absl::IsUnavailable(idle)) {
      LOG(ERROR) << "Waiting for queue family " << queue_family_index_
                 << " to be idle: " << idle;
    }
    buffered_submits_.clear();
    const absl::StatusOr<uint64_t> counter =
        StatusOrFromVulkan(context_->GetDevice().getSemaphoreCounterValueKHR(
            *semaphore_, context_->GetDispatch()));
    if (!counter.ok() || *counter < submitted_value_) {
      const absl::Status signalled =
          StatusFromVulkan(context_->GetDevice().signalSemaphoreKHR(
              vk::SemaphoreSignalInfo(*semaphore_, submitted_value_),
              context_->GetDispatch()));
      // Waiters then notice the runner's failure on their own.
      if (!signalled.ok()) {
        LOG(ERROR) << "Signalling abandoned work of queue family "
                   << queue_family_index_ << ": " << signalled;
      }
    }
    in_flight_tasks_.clear();
    completed_value_ = submitted_value_;
    queued_value_ = submitted_value_;
  }

  void set_flush_all() { flush_all_ = true; }
  bool has_buffered() const { return !buffered_submits_.empty(); }
  bool flush_all() const { return flush_all_; }
  // Tasks that have a value and are not released yet, submitted or not.
  bool has_in_flight() const { return completed_value_ < submitted_value_; }
  // Tasks handed to the queue that the device has not finished.
  bool has_queued_work() const { return completed_value_ < queued_value_; }
  VulkanTimelineSemaphoreState next_completion() const {
    return {*semaphore_, completed_value_ + 1};
  }

 private:
  struct Buffered {
    VulkanSubmitInfo info;
    absl::InlinedVector<VulkanTimelineSemaphoreState, 8> waits;
    bool has_waits;
    // The values of the submission's tasks.
    uint64_t first_value;
    uint64_t last_value;
  };

  const VulkanContext* context_;
  uint32_t queue_family_index_;
  // Destroyed last: buffered submissions, then tasks, then the semaphore.
  vk::UniqueSemaphore semaphore_;
  std::function<void(const absl::Status&)> on_refused_;
  uint64_t submitted_value_ = 0;
  uint64_t completed_value_ = 0;
  // The highest value handed to the queue, or signalled for refused work.
  uint64_t queued_value_ = 0;
  std::deque<VulkanTask> in_flight_tasks_;
  bool flush_all_ = false;
  std::deque<Buffered> buffered_submits_;
};

absl::StatusOr<std::unique_ptr<VulkanTaskRunner>> VulkanTaskRunner::Create(
    const VulkanContext& context, absl::Duration stall_timeout) {
  ASSIGN_OR_RETURN(std::unique_ptr<VulkanMailbox<WorkerCommand>> mailbox,
                   VulkanMailbox<WorkerCommand>::Create(context));
  std::unique_ptr<VulkanTaskRunner> runner(
      new VulkanTaskRunner(context, stall_timeout, std::move(mailbox)));
  RETURN_IF_ERROR(runner->Start());
  return runner;
}

VulkanTaskRunner::VulkanTaskRunner(
    const VulkanContext& context, absl::Duration stall_timeout,
    std::unique_ptr<VulkanMailbox<WorkerCommand>> mailbox)
    : context_(context),
      stall_timeout_(stall_timeout),
      mailbox_(std::move(mailbox)),
      command_pool_(context, vk::CommandPoolCreateFlagBits::eTransient |
                                 vk::CommandPoolCreateFlagBits::
                                     eResetCommandBuffer) {}

absl::Status VulkanTaskRunner::Start() {
  const std::vector<vk::QueueFamilyProperties> families =
      context_.GetPhysicalDevice().getQueueFamilyProperties(
          context_.GetDispatch());
  queue_supports_ = QueueSupport::CreateQueueSupports(families);
  {
    absl::MutexLock lock(&failure_mutex_);
    family_failures_.resize(families.size());
  }
  for (uint32_t i = 0; i < families.size(); ++i) {
    ASSIGN_OR_RETURN(vk::UniqueSemaphore semaphore,
                     CreateTimelineSemaphore(context_));
    queue_states_.emplace_back(
        context_, i, std::move(semaphore), [this, i](const absl::Status& s) {
          absl::MutexLock lock(&failure_mutex_);
          if (family_failures_[i].ok()) family_failures_[i] = s;
        });
  }
  // The validation layer needs a deep stack; never go below the pool's
  // default, which is deeper still.
  ThreadOptions options;
  const absl::Span<const std::string> layers =
      context_.GetEnabledInstanceLayers();
  if (std::find(layers.begin(), layers.end(), "VK_LAYER_KHRONOS_validation") !=
      layers.end()) {
    options.set_stack_size(
        std::max<size_t>(131072, ThreadPool::kDefaultStackSize));
  }
  auto pool = std::make_unique<ThreadPool>(options, "VulkanTaskRunner", 1);
  RETURN_IF_ERROR(pool->StartWorkers());
  thread_pool_ = std::move(pool);
  thread_pool_->Schedule([this] { WorkerThreadMain(); });
  return absl::OkStatus();
}

VulkanTaskRunner::~VulkanTaskRunner() {
  if (thread_pool_ != nullptr) {
    if (!FlushTasks().ok()) LOG(ERROR) << "Flushing failed during destruction";
  }
  mailbox_->Close();
  // Joins the worker, which returns once every command was run and every
  // task released.
  thread_pool_.reset();
}

absl::Status VulkanTaskRunner::failure() const {
  absl::MutexLock lock(&failure_mutex_);
  return failure_;
}

absl::Status VulkanTaskRunner::TakeFamilyFailure(uint32_t queue_family_index) {
  absl::MutexLock lock(&failure_mutex_);
  return std::exchange(family_failures_[queue_family_index], absl::OkStatus());
}

void VulkanTaskRunner::Fail(absl::Status status) {
  {
    absl::MutexLock lock(&failure_mutex_);
    if (!failure_.ok()) return;
    failure_ = status;
  }
  LOG(ERROR) << "Vulkan task runner failed: " << status;
}

void VulkanTaskRunner::AbandonIfFailed() {
  if (abandoned_ || failure().ok()) return;
  abandoned_ = true;
  for (QueueState& queue_state : queue_states_) queue_state.Abandon();
}

absl::Status VulkanTaskRunner::Send(WorkerCommand command) {
  absl::Status sent = mailbox_->Send(std::move(command));
  // A closed mailbox is the runner's end, not a failure.
  if (!sent.ok() && !absl::IsFailedPrecondition(sent)) Fail(sent);
  return sent;
}

VulkanTaskRunner::QueueState& VulkanTaskRunner::GetQueueState(
    uint32_t queue_family_index) {
  CHECK(queue_family_index < queue_states_.size());
  return queue_states_[queue_family_index];
}

void VulkanTaskRunner::FlushAll() {
  for (QueueState& queue_state : queue_states_) {
    queue_state.set_flush_all();
    if (absl::Status status = queue_state.SubmitBufferedWork(false);
        !status.ok()) {
      LOG(ERROR) << "Error flushing buffered tasks: " << status;
    }
  }
}

void VulkanTaskRunner::WorkerThreadMain() {
  // Reused across iterations: no allocation once it has grown.
  std::vector<VulkanTimelineSemaphoreState> waits;
  waits.reserve(1 + queue_states_.size());
  absl::Time last_progress = absl::Now();
  while (true) {
    AbandonIfFailed();
    const VulkanMailbox<WorkerCommand>::Counts counts = mailbox_->GetCounts();
    const bool mailbox_done = counts.closed && counts.sent == counts.received;
    if (!failure().ok() || counts.signal_failed) {
      // The device cannot be waited on: wake on the mailbox's mutex.
      if (mailbox_done) return;
      mailbox_->AwaitMessageOrClose();
    } else {
      waits.clear();
      if (!mailbox_done) {
        waits.push_back({mailbox_->semaphore(), counts.received + 1});
      }
      bool buffered_work = false;
      bool device_busy = false;
      for (const QueueState& queue_state : queue_states_) {
        if (queue_state.has_in_flight()) {
          waits.push_back(queue_state.next_completion());
        }
        buffered_work |= queue_state.has_buffered() && !queue_state.flush_all();
        device_busy |= queue_state.has_queued_work();
      }
      // Buffered work has stalled only while the device is idle: until work
      // running there ends (a first run that compiles its kernels can take
      // seconds), its caller may be waiting for it before sending what
      // completes the buffered submission. Its end wakes the worker, and the
      // stall counts from there.
      const bool stalled_work = buffered_work && !device_busy;
      if (waits.empty()) return;
      // Bounded, so that a failure recorded by a caller is seen.
      absl::Duration timeout = kFailureCheckInterval;
      if (stalled_work) {
        timeout = std::min(timeout,
                           std::max(absl::ZeroDuration(),
                                    last_progress + stall_timeout_ - absl::Now()));
      }
      absl::StatusOr<bool> signalled = WaitForAny(context_, waits, timeout);
      if (!signalled.ok()) {
        Fail(signalled.status());
        continue;
      }
      if (!*signalled) {
        if (stalled_work && absl::Now() - last_progress >= stall_timeout_) {
          LOG(WARNING) << "Task runner stalled, flushing tasks. If this "
                          "happens when the graph isn't shutting down, it's "
                          "probably an error.";
          FlushAll();
          last_progress = absl::Now();
        }
        continue;
      }
      last_progress = absl::Now();
      for (QueueState& queue_state : queue_states_) {
        if (absl::Status status = queue_state.CleanCompletedTasks();
            !status.ok()) {
          Fail(status);
          break;
        }
        if (absl::Status status = queue_state.SubmitBufferedWork(false);
            !status.ok()) {
          LOG(ERROR) << "Error submitting buffered tasks: " << status;
        }
      }
      if (!failure().ok()) continue;
    }
    while (true) {
      const VulkanMailbox<WorkerCommand>::Counts now = mailbox_->GetCounts();
      if (now.closed && now.sent == now.received) break;
      absl::StatusOr<WorkerCommand> command = mailbox_->Receive();
      if (!command.ok()) break;  // Nothing waiting.
      command->Execute();
    }
  }
}

absl::StatusOr<VulkanTimelineSemaphoreState> VulkanTaskRunner::DoSubmitTask(
    VulkanTask task, bool submit_immediately) {
  RETURN_IF_ERROR(failure());
  const uint32_t family = task.queue_family_index();
  QueueState& queue_state = GetQueueState(family);

  // The dependencies advance the resources' states; a task that does not
  // reach its queue puts them back.
  struct Saved {
    std::shared_ptr<void> owner;
    VulkanResourceState* state;
    VulkanResourceState value;
    VulkanImage* image;
    vk::ImageLayout layout;
  };
  absl::InlinedVector<Saved, 8> saved;
  for (const VulkanTask::BufferDependency& d : task.buffer_dependencies()) {
    saved.push_back({d.buffer, &d.buffer->resource_state(),
                     d.buffer->resource_state(), nullptr, {}});
  }
  for (const VulkanTask::ImageDependency& d : task.image_dependencies()) {
    saved.push_back({d.image, &d.image->resource_state(),
                     d.image->resource_state(), d.image.get(),
                     d.image->layout()});
  }
  // The families whose release half of an ownership transfer went to their
  // queue: what they released stays with this task's family, or a later task
  // would release it from there again.
  std::vector<bool> released(queue_states_.size(), false);
  const auto restore = [&saved, &released](absl::Status status) {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      const std::optional<uint32_t> owner = it->value.queue_family_index;
      if (owner.has_value() && released[*owner]) continue;
      *it->state = it->value;
      if (it->image != nullptr) it->image->set_layout(it->layout);
    }
    return status;
  };

  DependencySynchronization sync(family, queue_supports_);
  sync.AddTaskDependencies(task);
  const vk::DispatchLoaderDynamic& dispatch = context_.GetDispatch();
  UniqueVulkanHandle<vk::CommandBuffer> barrier;
  if (sync.HasBarriers()) {
    absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> command_buffer =
        command_pool_.GetCommandBuffer(family);
    if (!command_buffer.ok()) return restore(command_buffer.status());
    if (absl::Status status = RecordBarrierCommandBuffer(
            command_buffer->get(), dispatch, sync.SourceStages(),
            sync.DestinationStages(), sync.buffer_barriers(),
            sync.image_barriers());
        !status.ok()) {
      return restore(status);
    }
    barrier = *std::move(command_buffer);
  }
  absl::InlinedVector<VulkanTimelineSemaphoreState, 8> waits;
  const absl::Span<const DependencySynchronization::Transfer> transfers =
      sync.transfers();
  for (uint32_t f = 0; f < transfers.size(); ++f) {
    if (transfers[f].empty()) continue;
    absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> command_buffer =
        command_pool_.GetCommandBuffer(f);
    if (!command_buffer.ok()) return restore(command_buffer.status());
    if (absl::Status status = RecordBarrierCommandBuffer(
            command_buffer->get(), dispatch, sync.ReleaseSourceStages(f),
            DependencySynchronization::ReleaseDestinationStages(),
            transfers[f].buffer_barriers, transfers[f].image_barriers);
        !status.ok()) {
      return restore(status);
    }
    VulkanTask release(command_buffer->get(), f);
    release.AttachResource(*std::move(command_buffer));
    absl::StatusOr<VulkanTimelineSemaphoreState> release_state =
        GetQueueState(f).SubmitToQueue(std::move(release), {}, {},
                                       /*submit_immediately=*/true);
    if (!release_state.ok()) return restore(release_state.status());
    released[f] = true;
    waits.push_back(*release_state);
  }
  absl::StatusOr<VulkanTimelineSemaphoreState> submitted =
      queue_state.SubmitToQueue(std::move(task), std::move(barrier), waits,
                                submit_immediately);
  if (!submitted.ok()) return restore(submitted.status());
  return submitted;
}

absl::Status VulkanTaskRunner::SendCommandToThread(WorkerCommand command) {
  return Send(std::move(command));
}

absl::Status VulkanTaskRunner::SendCommandToThreadAndWait(
    WorkerCommand command) {
  bool done = false;
  auto wrapped = std::make_shared<WorkerCommand>(std::move(command));
  RETURN_IF_ERROR(Send(WorkerCommand([this, wrapped, &done] {
    wrapped->Execute();
    absl::MutexLock lock(&done_mutex_);
    done = true;
  })));
  absl::MutexLock lock(&done_mutex_);
  done_mutex_.Await(absl::Condition(&done));
  return absl::OkStatus();
}

namespace {

absl::Status CheckSubmittable(const VulkanTask& task, size_t family_count) {
  if (!task.GetCommandBuffer()) {
    return absl::InvalidArgumentError(
        "Task has no command buffer. Has it already been moved and "
        "submitted?");
  }
  if (task.queue_family_index() >= family_count) {
    return absl::InvalidArgumentError(
        absl::StrCat("Task for queue family ", task.queue_family_index(),
                     " of a device with ", family_count));
  }
  // The worker reads every declared resource's state.
  for (size_t i = 0; i < task.buffer_dependencies().size(); ++i) {
    if (task.buffer_dependencies()[i].buffer == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat("Task declares a null buffer (buffer dependency ", i,
                       ")"));
    }
  }
  for (size_t i = 0; i < task.image_dependencies().size(); ++i) {
    if (task.image_dependencies()[i].image == nullptr) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Task declares a null image (image dependency ", i, ")"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status VulkanTaskRunner::SubmitTask(VulkanTask task) {
  RETURN_IF_ERROR(CheckSubmittable(task, queue_states_.size()));
  RETURN_IF_ERROR(failure());
  const bool has_binary = !task.binary_wait_semaphores().empty() ||
                          !task.binary_signal_semaphores().empty();
  WorkerCommand command(
      [this](std::optional<VulkanTask> task) {
        absl::StatusOr<VulkanTimelineSemaphoreState> submitted =
            DoSubmitTask(*std::move(task), /*submit_immediately=*/false);
        if (!submitted.ok()) LOG(ERROR) << submitted.status();
      },
      std::move(task));
  return has_binary ? SendCommandToThreadAndWait(std::move(command))
                    : SendCommandToThread(std::move(command));
}

absl::Status VulkanTaskRunner::SubmitTaskAndWait(VulkanTask task,
                                                 absl::SourceLocation location) {
  RETURN_IF_ERROR(CheckSubmittable(task, queue_states_.size()));
  RETURN_IF_ERROR(failure());
  const uint32_t family = task.queue_family_index();
  absl::StatusOr<VulkanTimelineSemaphoreState> submitted =
      absl::UnknownError("Task was not run");
  if (absl::Status sent = SendCommandToThreadAndWait(WorkerCommand(
          [this, &submitted, family](std::optional<VulkanTask> task) {
            submitted =
                DoSubmitTask(*std::move(task), /*submit_immediately=*/true);
            // This task's own refusal is reported here, once.
            if (!submitted.ok()) TakeFamilyFailure(family).IgnoreError();
          },
          std::move(task)));
      !sent.ok()) {
    return absl::Status(sent.code(),
                        absl::StrCat(sent.message(), " at ",
                                     location.file_name(), ":",
                                     location.line()));
  }
  if (!submitted.ok()) return submitted.status();
  while (true) {
    ASSIGN_OR_RETURN(const bool reached,
                     VulkanWaitAnySemaphore(context_, {*submitted},
                                            kFailureCheckInterval));
    if (reached) break;
    // A failed runner signals what it abandons; when even that fails, its
    // failure ends the wait.
    RETURN_IF_ERROR(failure());
  }
  RETURN_IF_ERROR(TakeFamilyFailure(family));
  return failure();
}

absl::Status VulkanTaskRunner::FlushTasks() {
  return SendCommandToThread(WorkerCommand([this] {
    if (failure().ok()) FlushAll();
  }));
}

}  // namespace orvanta
