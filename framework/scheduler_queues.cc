#include "framework/scheduler_queues.h"

#include <optional>
#include <utility>

#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/calculator_node.h"
#include "framework/tool/status_util.h"

namespace orvanta {
namespace internal {
namespace {

// The queue whose RunNextTask this thread is in, whether it is running an
// item, and the first item that the running item queued, which this thread
// runs next.
struct Runner {
  SchedulerQueue* queue = nullptr;
  bool running = false;
  std::optional<SchedulerQueue::Item> kept;
};
thread_local Runner current_runner;

}  // namespace

SchedulerQueue::Item::Item(CalculatorNode* node, CalculatorContext* cc)
    : node_(node), cc_(cc) {
  CHECK(node);
  CHECK(cc);
  is_source_ = node->IsSource();
  id_ = node->Id();
  if (is_source_) {
    layer_ = node->source_layer();
    source_process_order_ = node->SourceProcessOrder(cc);
  }
}

SchedulerQueue::Item::Item(CalculatorNode* node)
    : node_(node), cc_(nullptr), is_open_node_(true) {
  CHECK(node);
  is_source_ = node->IsSource();
  id_ = node->Id();
  if (is_source_) {
    layer_ = node->source_layer();
    source_process_order_ = Timestamp::Unstarted();
  }
}

bool SchedulerQueue::Item::operator<(const Item& that) const {
  if (that.is_open_node_) {
    if (!is_open_node_) return true;
    return id_ > that.id_;
  }
  if (is_open_node_) return false;
  if (is_source_ != that.is_source_) return is_source_;
  if (!is_source_) return id_ < that.id_;
  if (layer_ != that.layer_) return layer_ > that.layer_;
  if (source_process_order_ != that.source_process_order_) {
    return source_process_order_.Value() > that.source_process_order_.Value();
  }
  return id_ > that.id_;
}

void SchedulerQueue::Reset() {
  LeafMutexLock lock(&queue_lock_);
  run_permits_ = 0;
  num_pending_tasks_ = 0;
  num_tasks_to_add_ = 0;
}

void SchedulerQueue::SetRunning(bool running) {
  LeafMutexLock lock(&queue_lock_);
  run_permits_ += running ? 1 : -1;
}

bool SchedulerQueue::IsIdle() {
  VLOG(3) << "Scheduler queue empty: " << queue_.empty()
          << ", # of pending tasks: " << num_pending_tasks_;
  return queue_.empty() && num_pending_tasks_ == 0;
}

void SchedulerQueue::AddNode(CalculatorNode* node, CalculatorContext* cc) {
  if (shared_state_->error_seen) return;
  if (!node->TryToBeginScheduling()) {
    // Only a running source is offered again while it is in flight.
    CHECK(node->IsSource()) << node->DebugName();
    return;
  }
  AddItemToQueue(Item(node, cc));
}

void SchedulerQueue::AddNodeForOpen(CalculatorNode* node) {
  if (shared_state_->error_seen) return;
  AddItemToQueue(Item(node));
}

int SchedulerQueue::TakeTasksToAdd(int new_items) {
  num_tasks_to_add_ += new_items;
  if (run_permits_ < 1) return 0;
  const int tasks = num_tasks_to_add_;
  num_pending_tasks_ += tasks;
  num_tasks_to_add_ = 0;
  return tasks;
}

void SchedulerQueue::AddItemToQueue(Item&& item) {
  const CalculatorNode* node = item.Node();
  bool was_idle;
  int tasks_to_add;
  {
    LeafMutexLock lock(&queue_lock_);
    was_idle = IsIdle();
    VLOG(4) << node->DebugName() << " was added to the scheduler queue.";
    if (current_runner.queue == this && current_runner.running &&
        !current_runner.kept.has_value() && run_permits_ >= 1) {
      // This thread runs it next: a chain stays on one worker, with its
      // packets in that worker's cache, instead of waking another worker
      // for every node.
      current_runner.kept.emplace(std::move(item));
      return;
    }
    queue_.push(std::move(item));
    tasks_to_add = TakeTasksToAdd(1);
  }
  if (was_idle && idle_callback_) idle_callback_(false);
  for (int i = 0; i < tasks_to_add; ++i) executor_->AddTask(this);
}

void SchedulerQueue::SubmitWaitingTasksToExecutor() {
  int tasks_to_add;
  {
    LeafMutexLock lock(&queue_lock_);
    tasks_to_add = TakeTasksToAdd(0);
  }
  for (int i = 0; i < tasks_to_add; ++i) executor_->AddTask(this);
}

void SchedulerQueue::RunNextTask() {
  Runner outer = std::move(current_runner);
  current_runner = Runner{this, false, std::nullopt};
  std::optional<Item>& kept = current_runner.kept;
  bool is_idle;
  queue_lock_.Lock();
  // Every queued item has an executor task, but runners take any item, so
  // the queue may be empty here: another runner took this task's item.
  bool first = true;
  while (kept.has_value() || !queue_.empty()) {
    if (!first && run_permits_ < 1) {
      // Stopped: the rest waits for the next start, which asks for tasks.
      if (kept.has_value()) {
        queue_.push(*std::move(kept));
        ++num_tasks_to_add_;
      }
      kept.reset();
      break;
    }
    first = false;
    // The best item goes first, as if the kept one were queued.
    if (kept.has_value() && !queue_.empty() && *kept < queue_.top()) {
      queue_.push(*std::move(kept));
      kept.reset();
    }
    Item item = kept.has_value() ? *std::move(kept) : queue_.top();
    if (kept.has_value()) {
      kept.reset();
    } else {
      queue_.pop();
    }
    current_runner.running = true;
    queue_lock_.Unlock();
    CalculatorNode* node = item.Node();
    DCHECK(!node->Closed())
        << "Scheduled a node that was closed. This should not happen.";
    if (item.IsOpenNode()) {
      OpenCalculatorNode(node);
    } else {
      RunCalculatorNode(node, item.Context());
    }
    queue_lock_.Lock();
    current_runner.running = false;
  }
  --num_pending_tasks_;
  is_idle = IsIdle();
  queue_lock_.Unlock();
  current_runner = std::move(outer);
  if (is_idle && idle_callback_) idle_callback_(true);
}

void SchedulerQueue::OpenCalculatorNode(CalculatorNode* node) {
  VLOG(3) << "Opening " << node->DebugName();
  absl::Status result = node->OpenNode();
  if (result.ok()) {
    node->NodeOpened();
    return;
  }
  VLOG(3) << node->DebugName() << " had an error!";
  shared_state_->report_error(result);
}

void SchedulerQueue::RunCalculatorNode(CalculatorNode* node,
                                       CalculatorContext* cc) {
  VLOG(3) << "Running " << node->DebugName();
  if (shared_state_->close_sources && node->IsSource()) {
    VLOG(4) << "Closing " << node->DebugName() << " due to StatusStop().";
    absl::Status result = node->CloseNode(absl::OkStatus(), false);
    if (!result.ok()) {
      VLOG(3) << node->DebugName()
              << " had an error while closing due to StatusStop()!";
      shared_state_->report_error(result);
    }
  } else {
    absl::Status result = node->ProcessNode(cc);
    if (tool::IsStatusStop(result)) {
      // A source turns its own stop into a close; from any other node it
      // asks the graph to stop its sources, which is no error.
      CHECK(!node->IsSource());
      shared_state_->close_sources = true;
    } else if (!result.ok()) {
      VLOG(3) << node->DebugName() << " had an error!";
      shared_state_->report_error(result);
    }
  }
  VLOG(4) << "Done running " << node->DebugName();
  node->EndScheduling();
}

void SchedulerQueue::CleanupAfterRun() {
  bool was_idle;
  {
    LeafMutexLock lock(&queue_lock_);
    was_idle = IsIdle();
    CHECK_EQ(num_pending_tasks_, 0);
    // Runners take items queued for other tasks: fewer items than tasks.
    CHECK_LE(static_cast<int>(queue_.size()), num_tasks_to_add_);
    num_tasks_to_add_ = 0;
    while (!queue_.empty()) queue_.pop();
  }
  if (!was_idle && idle_callback_) idle_callback_(true);
}

}  // namespace internal
}  // namespace orvanta
