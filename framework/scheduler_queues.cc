#include "framework/scheduler_queues.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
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

namespace {

// Ranks of a queue's best item besides kNoItem: a non-source process item
// ranks by its id, as operator< orders them, above any source's process
// item and below every open item.
constexpr int kSourceItem = -1;
constexpr int kOpenItem = std::numeric_limits<int>::max();

}  // namespace

int SchedulerQueue::Item::TopRank() const {
  if (is_open_node_) return kOpenItem;
  return is_source_ ? kSourceItem : id_;
}

bool SchedulerQueue::Item::GoesBeforeTop(int top_rank) const {
  // Ties go to this item, as in TakeBestItem. An open item or a source's
  // goes first only before an empty queue.
  const int rank = is_open_node_ || is_source_ ? kNoItem : id_;
  return rank >= top_rank;
}

void SchedulerQueue::Reset() {
  LeafMutexLock lock(&queue_lock_);
  run_permits_ = 0;
  num_pending_tasks_ = 0;
  num_busy_runners_ = 0;
  num_waiting_runners_ = 0;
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

int SchedulerQueue::ClaimTasksToAdd() {
  if (run_permits_ < 1) return 0;
  const int free_runners = num_pending_tasks_ - num_busy_runners_;
  const int tasks = static_cast<int>(queue_.size()) - free_runners;
  if (tasks <= 0) return 0;
  num_pending_tasks_ += tasks;
  return tasks;
}

void SchedulerQueue::AddItemToQueue(Item&& item) {
  const CalculatorNode* node = item.Node();
  if (current_runner.queue == this && current_runner.running &&
      !current_runner.kept.has_value()) {
    // This thread runs it next: a chain stays on one worker, with its
    // packets in that worker's cache, instead of waking another worker for
    // every node. The queue is busy while the runner runs, and a stop puts
    // the item back into the queue before the runner ends.
    VLOG(4) << node->DebugName() << " is kept by its runner.";
    current_runner.kept.emplace(std::move(item));
    return;
  }
  bool was_idle;
  int tasks_to_add;
  {
    LeafMutexLock lock(&queue_lock_);
    was_idle = IsIdle();
    VLOG(4) << node->DebugName() << " was added to the scheduler queue.";
    queue_.push(std::move(item));
    PublishTopRank();
    tasks_to_add = ClaimTasksToAdd();
  }
  if (was_idle && idle_callback_) idle_callback_(false);
  for (int i = 0; i < tasks_to_add; ++i) executor_->AddTask(this);
}

void SchedulerQueue::SubmitWaitingTasksToExecutor() {
  int tasks_to_add;
  {
    LeafMutexLock lock(&queue_lock_);
    tasks_to_add = ClaimTasksToAdd();
  }
  for (int i = 0; i < tasks_to_add; ++i) executor_->AddTask(this);
}

void SchedulerQueue::PublishTopRank() {
  top_rank_.store(queue_.empty() ? Item::kNoItem : queue_.top().TopRank(),
                  std::memory_order_relaxed);
}

bool SchedulerQueue::TakeBestItem(std::optional<Item>& kept,
                                  std::optional<Item>& item) {
  // The best item goes first, as if the kept one were queued.
  if (kept.has_value() && (queue_.empty() || !(*kept < queue_.top()))) {
    item.emplace(*std::move(kept));
    kept.reset();
    return true;
  }
  if (kept.has_value()) {
    queue_.push(*std::move(kept));
    kept.reset();
  }
  if (queue_.empty()) return false;
  item.emplace(queue_.top());
  queue_.pop();
  PublishTopRank();
  return true;
}

namespace {

// How long a runner with nothing to run stays free for work that the busy
// runners ready: at first about the cost of a sleep and a wake-up, so an
// idle graph frees its workers almost at once. A wait that work ended
// doubles the next one, up to the longest, and a wait in vain halves it: a
// pipeline that readies work a little less often than the shortest wait
// keeps its workers awake instead of paying a sleep and a wake-up per item.
constexpr std::chrono::microseconds kShortestWaitForWork(30);
constexpr std::chrono::microseconds kLongestWaitForWork(240);
// Runners waiting at once; the other workers sleep.
constexpr int kMaxWaitingRunners = 2;
// A waiting runner spins this long before it yields between looks: busy
// runners of a pipeline ready work every few microseconds, and a yield is a
// system call that the item then waits out (several microseconds in a
// virtual machine). Past it, on a busy machine, the thread that readies the
// next item may need this core.
constexpr std::chrono::microseconds kSpinForWork(10);
// Spin iterations between looks at the clock.
constexpr int kSpinsPerClockRead = 64;

void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

bool SchedulerQueue::WaitBrieflyForWork() {
  if (!may_wait_for_work_ || num_waiting_runners_ >= kMaxWaitingRunners) {
    return false;
  }
  ++num_waiting_runners_;
  const auto start = std::chrono::steady_clock::now();
  const auto spin_until = start + kSpinForWork;
  const auto deadline = start + wait_for_work_;
  queue_lock_.Unlock();
  auto has_work = [this] {
    return top_rank_.load(std::memory_order_relaxed) != Item::kNoItem;
  };
  bool found = false;
  while (true) {
    if (has_work()) {
      found = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now < spin_until) {
      for (int i = 0; i < kSpinsPerClockRead && !has_work(); ++i) CpuPause();
    } else {
      std::this_thread::yield();
    }
  }
  queue_lock_.Lock();
  --num_waiting_runners_;
  wait_for_work_ = found ? std::min(wait_for_work_ * 2, kLongestWaitForWork)
                         : std::max(wait_for_work_ / 2, kShortestWaitForWork);
  return found || !queue_.empty();
}

void SchedulerQueue::RunNextTask() {
  Runner outer = std::move(current_runner);
  current_runner = Runner{this, false, std::nullopt};
  std::optional<Item>& kept = current_runner.kept;
  bool is_idle;
  queue_lock_.Lock();
  // Runners take any queued item, so the queue may be empty here.
  bool first = true;
  while (true) {
    if (!first && run_permits_ < 1) {
      // Stopped: the rest waits for the next start, which asks for tasks.
      if (kept.has_value()) {
        queue_.push(*std::move(kept));
        PublishTopRank();
      }
      kept.reset();
      break;
    }
    std::optional<Item> item;
    if (!TakeBestItem(kept, item)) {
      if (!first && WaitBrieflyForWork()) continue;
      break;
    }
    first = false;
    ++num_busy_runners_;
    current_runner.running = true;
    // A kept item put back may need a runner of its own.
    const int tasks_to_add = ClaimTasksToAdd();
    queue_lock_.Unlock();
    for (int i = 0; i < tasks_to_add; ++i) executor_->AddTask(this);
    RunItem(*item);
    // A kept item better than the best queued one goes on without the
    // lock: the runner stays busy, so the counts stand. An item queued
    // meanwhile is as if queued just after; it asked for its own runner.
    while (kept.has_value() &&
           kept->GoesBeforeTop(top_rank_.load(std::memory_order_acquire)) &&
           run_permits_.load(std::memory_order_acquire) >= 1) {
      item.emplace(*std::move(kept));
      kept.reset();
      RunItem(*item);
    }
    queue_lock_.Lock();
    current_runner.running = false;
    --num_busy_runners_;
  }
  --num_pending_tasks_;
  is_idle = IsIdle();
  queue_lock_.Unlock();
  current_runner = std::move(outer);
  if (is_idle && idle_callback_) idle_callback_(true);
}

void SchedulerQueue::RunItem(const Item& item) {
  CalculatorNode* node = item.Node();
  DCHECK(!node->Closed())
      << "Scheduled a node that was closed. This should not happen.";
  if (item.IsOpenNode()) {
    OpenCalculatorNode(node);
  } else {
    RunCalculatorNode(node, item.Context());
  }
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
    if (!result.ok() && tool::IsStatusStop(result)) {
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
    CHECK_EQ(num_busy_runners_, 0);
    while (!queue_.empty()) queue_.pop();
    PublishTopRank();
  }
  if (!was_idle && idle_callback_) idle_callback_(true);
}

}  // namespace internal
}  // namespace orvanta
