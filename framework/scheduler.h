#ifndef FRAMEWORK_SCHEDULER_H_
#define FRAMEWORK_SCHEDULER_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/executor.h"
#include "framework/scheduler_queues.h"
#include "framework/scheduler_shared.h"

namespace orvanta {

class CalculatorNode;

namespace internal {

// What the scheduler asks of the graph that owns it. Called without the
// scheduler's lock, except RecordError, whose lock comes after it.
class SchedulerGraph {
 public:
  virtual ~SchedulerGraph() = default;
  // Keeps the error for the run's result.
  virtual void RecordError(const absl::Status& error) = 0;
  // The node must not get new invocations now.
  virtual bool IsNodeThrottled(int node_id) = 0;
  // Tries to lift throttling; whether it made progress.
  virtual bool UnthrottleSources() = 0;
  virtual int NumGraphInputStreams() const = 0;
  virtual int NumClosedGraphInputStreams() const = 0;
};

// Runs one graph: decides which ready invocation runs next on which
// executor, activates source nodes layer by layer, detects idleness, ends
// the run and runs application-thread tasks while the host waits.
//
// Lock order: `state_lock_` before any queue's lock and before the graph's
// error lock; the graph's lock over its throttled input streams before
// `state_lock_`. No node code runs under either lock.
class Scheduler {
 public:
  enum State {
    STATE_NOT_STARTED = 0,
    STATE_RUNNING = 1,
    STATE_CANCELLING = 3,
    STATE_FINISHED = 4,
  };

  // `graph` is borrowed and outlives the scheduler.
  explicit Scheduler(SchedulerGraph* graph);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Cancels a started run and waits for its end.
  ~Scheduler();

  // Executors are borrowed. The default one only before the first run;
  // named ones while no run is in progress.
  void SetExecutor(Executor* executor);
  absl::Status SetNonDefaultExecutor(const std::string& name,
                                     Executor* executor);
  void AssignNodeToSchedulerQueue(CalculatorNode* node);

  void Reset() ABSL_LOCKS_EXCLUDED(state_lock_);
  void AddUnopenedSourceNode(CalculatorNode* node)
      ABSL_LOCKS_EXCLUDED(state_lock_);
  void ScheduleNodeForOpen(CalculatorNode* node);
  void AddNodeToSourcesQueue(CalculatorNode* node)
      ABSL_LOCKS_EXCLUDED(state_lock_);
  void ScheduleNodeIfNotThrottled(CalculatorNode* node,
                                  CalculatorContext* cc);
  void ScheduleUnthrottledReadyNodes(
      const std::vector<CalculatorNode*>& nodes_to_schedule);
  void Start() ABSL_LOCKS_EXCLUDED(state_lock_);

  void AddedPacketToGraphInputStream() ABSL_LOCKS_EXCLUDED(state_lock_);
  void ThrottledGraphInputStream() ABSL_LOCKS_EXCLUDED(state_lock_);
  // Counts the release; WakeThrottledFeeders() then wakes those waiting in
  // WaitUntilGraphInputStreamUnthrottled, once the caller has let go of
  // the lock they take on waking.
  void UnthrottledGraphInputStream() ABSL_LOCKS_EXCLUDED(state_lock_);
  void WakeThrottledFeeders();
  // `caller_mutex` is held by the caller; released while waiting.
  void WaitUntilGraphInputStreamUnthrottled(absl::Mutex* caller_mutex)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(caller_mutex)
          ABSL_LOCKS_EXCLUDED(state_lock_);
  void ClosedAllGraphInputStreams() ABSL_LOCKS_EXCLUDED(state_lock_);
  void CloseAllSourceNodes();
  void EmittedObservedOutput() ABSL_LOCKS_EXCLUDED(state_lock_);
  // For errors the graph records itself: stops admitting new work.
  void ErrorRecorded() { shared_.error_seen = true; }
  // Ends a run that has errors and idle queues. Errors recorded outside the
  // queues' tasks (on the host's thread) leave nothing that would notice.
  void EndIdleRunAfterError() ABSL_LOCKS_EXCLUDED(state_lock_);

  // Runs `task` on the host's thread inside a wait; any thread.
  void AddApplicationThreadTask(std::function<void()> task)
      ABSL_LOCKS_EXCLUDED(state_lock_);
  absl::Status WaitUntilIdle() ABSL_LOCKS_EXCLUDED(state_lock_);
  absl::Status WaitUntilDone() ABSL_LOCKS_EXCLUDED(state_lock_);
  void Cancel() ABSL_LOCKS_EXCLUDED(state_lock_);
  void CleanupAfterRun() ABSL_LOCKS_EXCLUDED(state_lock_);

  // A queue became idle (true) or busy (false).
  void QueueIdleStateChanged(bool idle) ABSL_LOCKS_EXCLUDED(state_lock_);
  bool IsIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_lock_) {
    return busy_queue_count_ == 0;
  }
  State GetState() const { return state_.load(); }

 private:
  // Orders unopened sources: lower layer, then lower node id, first.
  struct SourceLayerCompare {
    bool operator()(const CalculatorNode* a, const CalculatorNode* b) const;
  };

  SchedulerQueue* QueueOf(CalculatorNode* node);
  void HandleIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_lock_);
  void Quit() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_lock_);
  bool TryToScheduleNextSourceLayer()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_lock_);
  void CleanupActiveSources() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_lock_);
  void ApplicationThreadAwait(const std::function<bool()>& stop_condition)
      ABSL_LOCKS_EXCLUDED(state_lock_);

  SchedulerGraph* const graph_;
  SchedulerShared shared_;
  SchedulerQueue default_queue_;
  std::map<std::string, std::unique_ptr<SchedulerQueue>> non_default_queues_;
  // The default queue first, then named ones in the order they were set.
  std::vector<SchedulerQueue*> all_queues_;

  absl::Mutex state_lock_;
  absl::CondVar state_changed_;
  std::priority_queue<SchedulerQueue::Item> sources_queue_
      ABSL_GUARDED_BY(state_lock_);
  std::set<CalculatorNode*, SourceLayerCompare> pending_open_sources_
      ABSL_GUARDED_BY(state_lock_);
  std::vector<CalculatorNode*> active_sources_ ABSL_GUARDED_BY(state_lock_);
  int busy_queue_count_ ABSL_GUARDED_BY(state_lock_) = 0;
  std::deque<std::function<void()>> app_thread_tasks_
      ABSL_GUARDED_BY(state_lock_);
  int idle_handler_entries_ ABSL_GUARDED_BY(state_lock_) = 0;
  // Written under `state_lock_`; read without it where noted.
  std::atomic<State> state_{STATE_NOT_STARTED};
  bool inputs_all_closed_ ABSL_GUARDED_BY(state_lock_) = false;
  int throttled_input_count_ ABSL_GUARDED_BY(state_lock_) = 0;
  int unthrottle_generation_ ABSL_GUARDED_BY(state_lock_) = 0;
  bool output_observed_ ABSL_GUARDED_BY(state_lock_) = false;
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_SCHEDULER_H_
