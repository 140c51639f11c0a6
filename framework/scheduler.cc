/*
 * Coordinates one graph run on top of per-executor SchedulerQueues: nodes are routed to the
 * default queue or a named one, and source nodes wait in a layered priority queue until HandleIdle
 * activates the lowest ready layer. Queues report busy/idle transitions through a callback that
 * keeps `busy_queue_count_`. Each time that count reaches zero, HandleIdle decides whether to
 * quit, activate the next source layer or unthrottle sources. A run follows Reset, source
 * registration, Start, then WaitUntilIdle/WaitUntilDone on the host thread, which also runs
 * application-thread tasks. CleanupAfterRun follows the run's end.
 */
#include "framework/scheduler.h"

#include <utility>

#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/calculator_node.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace internal {

// Gives `pending_open_sources_` its order, so that begin() is the unopened source with the lowest
// layer, with ties broken by the lower id.
bool Scheduler::SourceLayerCompare::operator()(const CalculatorNode* a,
                                               const CalculatorNode* b) const {
  if (a->source_layer() != b->source_layer()) {
    return a->source_layer() < b->source_layer();
  }
  return a->Id() < b->Id();
}

Scheduler::Scheduler(SchedulerGraph* graph)
    : graph_(graph), default_queue_(&shared_) {
  // Every error path sets `error_seen` before the graph records the error. AddNode and
  // AddNodeForOpen then refuse new items, and HandleIdle quits at the next idle point.
  shared_.report_error = [this](const absl::Status& error) {
    shared_.error_seen = true;
    graph_->RecordError(error);
  };
  default_queue_.SetIdleCallback(
      [this](bool idle) { QueueIdleStateChanged(idle); });
  all_queues_.push_back(&default_queue_);
}

Scheduler::~Scheduler() {
  // A scheduler that never started has no run to cancel, and WaitUntilDone's RET_CHECK would fail
  // on it.
  if (state_.load() != STATE_NOT_STARTED) {
    Cancel();
    WaitUntilDone().IgnoreError();
  }
}

void Scheduler::SetExecutor(Executor* executor) {
  CHECK(state_.load() == STATE_NOT_STARTED)
      << "SetExecutor must not be called after the scheduler has started";
  default_queue_.SetExecutor(executor);
}

absl::Status Scheduler::SetNonDefaultExecutor(const std::string& name,
                                              Executor* executor) {
  // Between runs too: graphs that share GPU resources find executors there
  // that another graph added since their last run.
  const State state = state_.load();
  RET_CHECK(state == STATE_NOT_STARTED || state == STATE_FINISHED)
      << "SetNonDefaultExecutor must not be called while a run is in progress";
  // emplace never overwrites, so a repeated name fails here before a second queue reaches
  // `all_queues_`.
  auto inserted = non_default_queues_.emplace(
      name, std::make_unique<SchedulerQueue>(&shared_));
  RET_CHECK(inserted.second)
      << "SetNonDefaultExecutor must be called only once for the executor \""
      << name << "\"";
  SchedulerQueue* queue = inserted.first->second.get();
  queue->SetIdleCallback([this](bool idle) { QueueIdleStateChanged(idle); });
  queue->SetExecutor(executor);
  all_queues_.push_back(queue);
  return absl::OkStatus();
}

SchedulerQueue* Scheduler::QueueOf(CalculatorNode* node) {
  SchedulerQueue* queue = node->GetSchedulerQueue();
  CHECK(queue) << node->DebugName() << " has no scheduler queue";
  return queue;
}

void Scheduler::AssignNodeToSchedulerQueue(CalculatorNode* node) {
  // A node with no executor name goes to the default queue. A name with no SetNonDefaultExecutor
  // call behind it fails the CHECK.
  if (node->Executor().empty()) {
    node->SetSchedulerQueue(&default_queue_);
    return;
  }
  auto iter = non_default_queues_.find(node->Executor());
  CHECK(iter != non_default_queues_.end());
  node->SetSchedulerQueue(iter->second.get());
}

void Scheduler::Reset() {
  {
    absl::MutexLock lock(&state_lock_);
    state_ = STATE_NOT_STARTED;
    // A graph with no input streams gets 0 == 0, so it counts as closed from the start and can
    // finish once its sources are done.
    inputs_all_closed_ = graph_->NumClosedGraphInputStreams() ==
                         graph_->NumGraphInputStreams();
    throttled_input_count_ = 0;
    unthrottle_generation_ = 0;
    output_observed_ = false;
  }
  // Queue resets take each queue's own lock, so they run after `state_lock_` is released.
  for (SchedulerQueue* queue : all_queues_) queue->Reset();
  shared_.close_sources = false;
  shared_.error_seen = false;
}

void Scheduler::AddUnopenedSourceNode(CalculatorNode* node) {
  absl::MutexLock lock(&state_lock_);
  CHECK(state_.load() == STATE_NOT_STARTED)
      << "AddUnopenedSourceNode can only be called before starting the "
         "scheduler";
  // Registers a source that has not yet opened, so that TryToScheduleNextSourceLayer cannot
  // activate a higher layer before it.
  pending_open_sources_.insert(node);
}

void Scheduler::ScheduleNodeForOpen(CalculatorNode* node) {
  VLOG(1) << "Scheduling OpenNode of calculator " << node->DebugName();
  QueueOf(node)->AddNodeForOpen(node);
}

void Scheduler::AddNodeToSourcesQueue(CalculatorNode* node) {
  // The context is fetched before taking the lock, and the node then moves from pending to the
  // sources queue in one locked step.
  CalculatorContext* cc = node->GetDefaultCalculatorContext();
  absl::MutexLock lock(&state_lock_);
  sources_queue_.push(SchedulerQueue::Item(node, cc));
  pending_open_sources_.erase(node);
}

void Scheduler::ScheduleNodeIfNotThrottled(CalculatorNode* node,
                                           CalculatorContext* cc) {
  // A throttled node is not queued here. UnthrottleSources, through ScheduleUnthrottledReadyNodes,
  // offers it again later.
  if (graph_->IsNodeThrottled(node->Id())) return;
  QueueOf(node)->AddNode(node, cc);
}

void Scheduler::ScheduleUnthrottledReadyNodes(
    const std::vector<CalculatorNode*>& nodes_to_schedule) {
  for (CalculatorNode* node : nodes_to_schedule) {
    CHECK(node->IsSource()) << node->DebugName();
    // Sources are queued with their default context, because they have no input-driven context.
    QueueOf(node)->AddNode(node, node->GetDefaultCalculatorContext());
  }
}

void Scheduler::Start() {
  VLOG(2) << "Starting scheduler";
  {
    absl::MutexLock lock(&state_lock_);
    CHECK_EQ(state_.load(), STATE_NOT_STARTED);
    state_ = STATE_RUNNING;
    // Each queue's run permit count rises from 0 to 1, which lets ClaimTasksToAdd request runners.
    for (SchedulerQueue* queue : all_queues_) queue->SetRunning(true);
    // HandleIdle may quit at once, for example with no sources and no open inputs, or it may
    // activate the first source layer.
    HandleIdle();
  }
  for (SchedulerQueue* queue : all_queues_) {
    // Items queued before Start got no runners, since permits were below 1 then, so runners are
    // requested for them here, outside the lock.
    queue->SubmitWaitingTasksToExecutor();
  }
}

void Scheduler::QueueIdleStateChanged(bool idle) {
  absl::MutexLock lock(&state_lock_);
  busy_queue_count_ += idle ? -1 : 1;
  VLOG(2) << "active queues: " << busy_queue_count_;
  if (busy_queue_count_ == 0) {
    // Wakes WaitUntilIdle, whose condition is `busy_queue_count_ == 0`.
    state_changed_.SignalAll();
    HandleIdle();
  }
}

void Scheduler::HandleIdle() {
  // The lock is released inside the loop, so a second thread can enter. It only bumps the counter
  // to 2 and leaves, and the first thread sees this at the bottom and makes another pass.
  if (idle_handler_entries_++ >= 1) {
    // The thread inside makes another pass before it leaves.
    VLOG(2) << "HandleIdle: already in progress";
    return;
  }
  while (busy_queue_count_ == 0 &&
         (state_ == STATE_RUNNING || state_ == STATE_CANCELLING)) {
    CleanupActiveSources();
    // Quit when an error was seen, or when no source is active or queued and every graph input is
    // closed.
    if (shared_.error_seen ||
        (active_sources_.empty() && sources_queue_.empty() &&
         inputs_all_closed_)) {
      VLOG(2) << "HandleIdle: quitting";
      Quit();
      break;
    }
    if (active_sources_.empty() && !sources_queue_.empty()) {
      VLOG(2) << "HandleIdle: activating sources";
      const bool did_activate = TryToScheduleNextSourceLayer();
      // On failure nothing was activated, so `active_sources_` must still be empty.
      CHECK(did_activate || active_sources_.empty());
      if (did_activate || shared_.error_seen) continue;
      // A lower layer is still opening while graph inputs may still bring
      // work: the next event runs this again.
      break;
    }
    if (!active_sources_.empty() || throttled_input_count_ > 0) {
      VLOG(2) << "HandleIdle: unthrottling";
      // UnthrottleSources may call back into the scheduler and queues, which take `state_lock_`,
      // so the lock is dropped around it.
      state_lock_.Unlock();
      const bool did_unthrottle = graph_->UnthrottleSources();
      state_lock_.Lock();
      if (did_unthrottle) continue;
    }
    // A value of 1 means no other thread arrived during the pass, so the loop stops.
    if (idle_handler_entries_ < 2) break;
    // Another thread reported idleness while the lock was released.
    idle_handler_entries_ = 1;
  }
  idle_handler_entries_ = 0;
}

void Scheduler::Quit() {
  CHECK(state_ == STATE_RUNNING || state_ == STATE_CANCELLING);
  // Takes back the permit that Start gave, so the queues stop requesting runners.
  for (SchedulerQueue* queue : all_queues_) queue->SetRunning(false);
  VLOG(2) << "Signaling scheduler termination";
  state_ = STATE_FINISHED;
  state_changed_.SignalAll();
}

void Scheduler::CleanupActiveSources() {
  // Only closed sources at the back are removed. With [A open, B closed] B goes, and with [A
  // closed, B open] both stay until B closes.
  while (!active_sources_.empty() && active_sources_.back()->Closed()) {
    active_sources_.pop_back();
  }
}

bool Scheduler::TryToScheduleNextSourceLayer() {
  VLOG(3) << "TryToScheduleNextSourceLayer";
  CHECK(active_sources_.empty());
  CHECK(!sources_queue_.empty());
  // The sources queue's top holds its lowest layer. An unopened source below that layer blocks
  // activation, since it may still enter the queue.
  if (!pending_open_sources_.empty() &&
      (*pending_open_sources_.begin())->source_layer() <
          sources_queue_.top().Layer()) {
    // With every input closed, nothing else can open that source, so the run is ended with an
    // error.
    if (inputs_all_closed_) {
      shared_.report_error(absl::UnknownError(
          "Detected a deadlock because source nodes cannot be activated when "
          "a source node at a lower layer is still not opened."));
    }
    return false;
  }
  const int layer = sources_queue_.top().Layer();
  std::vector<CalculatorContext*> contexts;
  // Moves every source of the top layer at once. With layers {0: ids 3 and 5, 1: id 7}, ids 3 and
  // 5 activate and 7 waits until both close.
  while (!sources_queue_.empty() && sources_queue_.top().Layer() == layer) {
    active_sources_.push_back(sources_queue_.top().Node());
    contexts.push_back(sources_queue_.top().Context());
    sources_queue_.pop();
  }
  // The copy is iterated after the lock is released, since `active_sources_` is guarded by it.
  const std::vector<CalculatorNode*> activated = active_sources_;
  // The queues' idle callbacks take the lock on this thread; the whole
  // layer is queued before any of it starts, so priority decides.
  state_lock_.Unlock();
  // Dropping the permits lets AddNode queue items without requesting runners. The restore below
  // then starts runners on the full layer.
  for (SchedulerQueue* queue : all_queues_) queue->SetRunning(false);
  for (size_t i = 0; i < activated.size(); ++i) {
    activated[i]->ActivateNode();
    ScheduleNodeIfNotThrottled(activated[i], contexts[i]);
  }
  for (SchedulerQueue* queue : all_queues_) queue->SetRunning(true);
  for (SchedulerQueue* queue : all_queues_) {
    queue->SubmitWaitingTasksToExecutor();
  }
  state_lock_.Lock();
  return true;
}

void Scheduler::AddedPacketToGraphInputStream() {
  // This lock-free read skips work for a finished run. A stale read only costs one HandleIdle
  // call, which quits nothing outside RUNNING or CANCELLING.
  if (state_.load() == STATE_FINISHED) return;
  absl::MutexLock lock(&state_lock_);
  HandleIdle();
}

void Scheduler::EndIdleRunAfterError() {
  if (!shared_.error_seen || state_.load() == STATE_FINISHED) return;
  absl::MutexLock lock(&state_lock_);
  HandleIdle();
}

void Scheduler::ThrottledGraphInputStream() {
  absl::MutexLock lock(&state_lock_);
  // While this count is above 0, HandleIdle keeps calling UnthrottleSources even with no active
  // source.
  ++throttled_input_count_;
}

void Scheduler::UnthrottledGraphInputStream() {
  absl::MutexLock lock(&state_lock_);
  --throttled_input_count_;
  // Waiters compare this generation against their snapshot. A count alone could return to its
  // earlier value and hide a release.
  ++unthrottle_generation_;
}

void Scheduler::WakeThrottledFeeders() { state_changed_.SignalAll(); }

void Scheduler::WaitUntilGraphInputStreamUnthrottled(
    absl::Mutex* caller_mutex) {
  int generation;
  {
    absl::MutexLock lock(&state_lock_);
    // The generation is taken before `caller_mutex` is released, so a release that happens in
    // between still changes it and ends the wait.
    generation = unthrottle_generation_;
  }
  caller_mutex->Unlock();
  ApplicationThreadAwait([this, generation]()
                             ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_lock_) {
                               return unthrottle_generation_ != generation ||
                                      state_ == STATE_FINISHED;
                             });
  // Relocked only after ApplicationThreadAwait has dropped `state_lock_`, following the lock order
  // in which the graph's lock comes first.
  caller_mutex->Lock();
}

void Scheduler::ClosedAllGraphInputStreams() {
  absl::MutexLock lock(&state_lock_);
  inputs_all_closed_ = true;
  HandleIdle();
}

void Scheduler::CloseAllSourceNodes() { shared_.close_sources = true; }

void Scheduler::EmittedObservedOutput() {
  absl::MutexLock lock(&state_lock_);
  output_observed_ = true;
}

void Scheduler::AddApplicationThreadTask(std::function<void()> task) {
  absl::MutexLock lock(&state_lock_);
  app_thread_tasks_.push_back(std::move(task));
  // Waiters sleep only when the task deque is empty, so only the transition from empty to one task
  // needs a wake-up.
  if (app_thread_tasks_.size() == 1) state_changed_.SignalAll();
}

void Scheduler::ApplicationThreadAwait(
    const std::function<bool()>& stop_condition) {
  absl::MutexLock lock(&state_lock_);
  while (!stop_condition()) {
    if (app_thread_tasks_.empty()) {
      state_changed_.Wait(&state_lock_);
      continue;
    }
    std::function<void()> task = std::move(app_thread_tasks_.front());
    app_thread_tasks_.pop_front();
    state_lock_.Unlock();
    // Tasks run without the lock because they may call back into the scheduler.
    task();
    task = nullptr;  // destroyed without the lock
    state_lock_.Lock();
  }
}

absl::Status Scheduler::WaitUntilIdle() {
  RET_CHECK(state_ != STATE_NOT_STARTED);
  ApplicationThreadAwait(
      [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_lock_) { return IsIdle(); });
  return absl::OkStatus();
}

absl::Status Scheduler::WaitUntilDone() {
  RET_CHECK(state_ != STATE_NOT_STARTED);
  ApplicationThreadAwait([this] { return state_ == STATE_FINISHED; });
  return absl::OkStatus();
}

void Scheduler::Cancel() {
  {
    absl::MutexLock lock(&state_lock_);
    if (state_ != STATE_RUNNING) return;
    // Sets `error_seen` first, so queues refuse new items while HandleIdle can quit once every
    // queue is idle.
    shared_.report_error(absl::CancelledError());
    state_ = STATE_CANCELLING;
    HandleIdle();
  }
  // As in Start, runner requests are made after `state_lock_` is released.
  for (SchedulerQueue* queue : all_queues_) {
    queue->SubmitWaitingTasksToExecutor();
  }
}

void Scheduler::CleanupAfterRun() {
  {
    absl::MutexLock lock(&state_lock_);
    while (!sources_queue_.empty()) sources_queue_.pop();
    CHECK(app_thread_tasks_.empty());
  }
  // A queue that was not idle calls its idle callback here, which takes `state_lock_`, so this
  // runs between the two locked sections.
  for (SchedulerQueue* queue : all_queues_) queue->CleanupAfterRun();
  absl::MutexLock lock(&state_lock_);
  pending_open_sources_.clear();
  active_sources_.clear();
  shared_.error_seen = false;
}

}  // namespace internal
}  // namespace orvanta
