#ifndef FRAMEWORK_SCHEDULER_QUEUES_H_
#define FRAMEWORK_SCHEDULER_QUEUES_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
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
// A task of the executor (a runner) takes whatever item is best at that
// moment and goes on taking items while there are any. The first item that
// a runner's own item queues is kept by that runner, which runs it next
// unless the queue holds a better one, so a chain stays on one worker with
// its packets in that worker's cache. A new task is asked for only when the
// queue holds more items than runners free to take them (a runner running
// an item is not free). On an executor whose workers may wait for work, a
// runner that finds the queue empty stays free a short while before it
// ends, so work that a busy runner readies goes to an awake worker instead
// of waking a sleeping one. Never calls the scheduler, the executor or
// report_error while holding `queue_lock_`.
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

    // The item as the best of a queue, in one number that runners read
    // without the queue's lock; an empty queue is kNoItem.
    int TopRank() const;
    // Whether this item goes before the best item of a queue whose
    // TopRank() is `top_rank`. False also where only operator< can tell.
    bool GoesBeforeTop(int top_rank) const;
    static constexpr int kNoItem = std::numeric_limits<int>::min();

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
  void SetExecutor(Executor* executor) {
    executor_ = executor;
    may_wait_for_work_ =
        executor != nullptr && executor->TasksMayWaitForWork();
  }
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
  // Counts the executor tasks that the queued items need beyond the free
  // runners, as pending; 0 while stopped.
  int ClaimTasksToAdd() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_lock_);
  // Pops the best of the queue and `kept` into `item`; false when both are
  // empty.
  bool TakeBestItem(std::optional<Item>& kept, std::optional<Item>& item)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_lock_);
  // Stores the rank of the queue's best item in `top_rank_`.
  void PublishTopRank() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_lock_);
  // A runner with nothing to run: waits briefly, without the lock, for an
  // item to be queued; whether the queue holds one now.
  bool WaitBrieflyForWork() ABSL_EXCLUSIVE_LOCKS_REQUIRED(queue_lock_);
  // Opens or processes the item's node, without `queue_lock_`.
  void RunItem(const Item& item);
  void OpenCalculatorNode(CalculatorNode* node);
  void RunCalculatorNode(CalculatorNode* node, CalculatorContext* cc);

  Executor* executor_ = nullptr;
  // Whether a runner that ran dry may wait briefly for more work.
  bool may_wait_for_work_ = false;
  std::function<void(bool)> idle_callback_;
  SchedulerShared* const shared_state_;

  // Apart from the fields that runners read without it: every runner polls
  // those, and would otherwise pull the lock's line away from its holder.
  alignas(64) LeafMutex queue_lock_;
  // Handed to the executor, RunNextTask not finished.
  int num_pending_tasks_ ABSL_GUARDED_BY(queue_lock_) = 0;
  // Runners running an item: the pending tasks less these are free to take
  // a queued item.
  int num_busy_runners_ ABSL_GUARDED_BY(queue_lock_) = 0;
  // Runners waiting briefly for work.
  int num_waiting_runners_ ABSL_GUARDED_BY(queue_lock_) = 0;
  // How long the next of them waits; adapts to how often work comes.
  std::chrono::microseconds wait_for_work_ ABSL_GUARDED_BY(queue_lock_){30};
  std::priority_queue<Item> queue_ ABSL_GUARDED_BY(queue_lock_);
  // The rank of `queue_`'s best item, written under the lock, read by
  // runners without it.
  alignas(64) std::atomic<int> top_rank_{Item::kNoItem};
  // Written under `queue_lock_`; a runner going on with its kept item reads
  // it without.
  std::atomic<int> run_permits_{0};
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_SCHEDULER_QUEUES_H_
