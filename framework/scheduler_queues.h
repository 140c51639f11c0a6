#ifndef FRAMEWORK_SCHEDULER_QUEUES_H_
#define FRAMEWORK_SCHEDULER_QUEUES_H_

#include <functional>
#include <queue>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "framework/calculator_context.h"
#include "framework/deps/leaf_mutex.h"
#include "framework/executor.h"
#include "framework/scheduler_shared.h"
#include "framework/timestamp.h"

namespace orvanta {

class CalculatorNode;

namespace internal {

// The work of one executor: open and process items of nodes, best first.
// For every queued item the executor is asked to run one RunNextTask, which
// takes whatever item is best at that moment and goes on taking items while
// there are any. The first item that a runner's own item queues is not
// queued: that runner keeps it and runs it next, unless the queue holds a
// better one, so a chain stays on one worker with its packets in that
// worker's cache. Never calls the scheduler, the executor or report_error
// while holding `queue_lock_`.
class SchedulerQueue : public TaskQueue {
 public:
  // One task: open a node, or process a node with a context.
  class Item {
   public:
    // A process item; neither may be null.
    Item(CalculatorNode* node, CalculatorContext* cc);
    // An open item.
    explicit Item(CalculatorNode* node);

    CalculatorNode* Node() const { return node_; }
    CalculatorContext* Context() const { return cc_; }
    bool IsOpenNode() const { return is_open_node_; }
    int Id() const { return id_; }
    int Layer() const { return layer_; }
    bool IsSource() const { return is_source_; }
    Timestamp SourceProcessOrder() const { return source_process_order_; }

    // a < b: a runs after b. Open items first (lowest id first), then
    // non-source work (highest id, the most downstream, first), then
    // sources by layer, process order and id, lowest first.
    bool operator<(const Item& that) const;

   private:
    CalculatorNode* node_;
    CalculatorContext* cc_;
    int id_ = 0;
    int layer_ = 0;
    bool is_source_ = false;
    bool is_open_node_ = false;
    Timestamp source_process_order_;
  };

  explicit SchedulerQueue(SchedulerShared* shared_state)
      : shared_state_(shared_state) {}

  // Before the first run; the executor is borrowed.
  void SetExecutor(Executor* executor) { executor_ = executor; }
  // Called with true when the queue becomes idle, false when it stops
  // being idle; never with `queue_lock_` held.
  void SetIdleCallback(std::function<void(bool)> idle_callback) {
    idle_callback_ = std::move(idle_callback);
  }

  void Reset() ABSL_LOCKS_EXCLUDED(queue_lock_);
  // Starts and stops nest; a start is followed by
  // SubmitWaitingTasksToExecutor().
  void SetRunning(bool running) ABSL_LOCKS_EXCLUDED(queue_lock_);

  // Queues one invocation when the node allows another one in flight.
  void AddNode(CalculatorNode* node, CalculatorContext* cc)
      ABSL_LOCKS_EXCLUDED(queue_lock_);
  void AddNodeForOpen(CalculatorNode* node) ABSL_LOCKS_EXCLUDED(queue_lock_);
  void SubmitWaitingTasksToExecutor() ABSL_LOCKS_EXCLUDED(queue_lock_);

  // On an executor thread.
  void RunNextTask() override ABSL_LOCKS_EXCLUDED(queue_lock_);

  // After a run: drops what an error left queued.
  void CleanupAfterRun() ABSL_LOCKS_EXCLUDED(queue_lock_);

 private:
  void AddItemToQueue(Item&& item) ABSL_LOCKS_EXCLUDED(queue_lock_);
  bool IsIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_lock_);
  // Counts `new_items` queued items as needing a task each; returns the
  // tasks to ask for now, counted as pending (none while stopped).
  int TakeTasksToAdd(int new_items) ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_lock_);
  void OpenCalculatorNode(CalculatorNode* node);
  void RunCalculatorNode(CalculatorNode* node, CalculatorContext* cc);

  Executor* executor_ = nullptr;
  std::function<void(bool)> idle_callback_;
  SchedulerShared* const shared_state_;

  LeafMutex queue_lock_;
  int run_permits_ ABSL_GUARDED_BY(queue_lock_) = 0;
  // Handed to the executor, RunNextTask not finished.
  int num_pending_tasks_ ABSL_GUARDED_BY(queue_lock_) = 0;
  // Queued, no executor task requested yet.
  int num_tasks_to_add_ ABSL_GUARDED_BY(queue_lock_) = 0;
  std::priority_queue<Item> queue_ ABSL_GUARDED_BY(queue_lock_);
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_SCHEDULER_QUEUES_H_
