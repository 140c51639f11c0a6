#ifndef FRAMEWORK_EXECUTOR_H_
#define FRAMEWORK_EXECUTOR_H_

#include <functional>

#include "absl/status/statusor.h"
#include "framework/deps/registration.h"
#include "framework/kavemi_options.pb.h"
#include "thread/closure.h"

namespace orvanta {

// A queue of graph work that an executor serves one task at a time; the
// queue, not the executor, decides which task runs next.
class TaskQueue {
 public:
  TaskQueue() : run_next_task_(this) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  virtual ~TaskQueue();
  // Takes and runs one task. Called on an executor thread.
  virtual void RunNextTask() = 0;

  // A repeatable closure calling RunNextTask(), owned by the queue: an
  // executor queues it once per task instead of allocating a closure per
  // task. It may run on several threads at once.
  Closure* run_next_task_closure() { return &run_next_task_; }

 private:
  class RunNextTaskClosure : public Closure {
   public:
    explicit RunNextTaskClosure(TaskQueue* queue)
        : Closure(base::kDefaultInit), queue_(queue) {}
    bool IsRepeatable() const override { return true; }
    void Run() override { queue_->RunNextTask(); }

   private:
    TaskQueue* const queue_;
  };

  RunNextTaskClosure run_next_task_;
};

// Runs the graph's work on threads. Schedule and AddTask may be called from
// any thread, including from a task of the same executor.
class Executor {
 public:
  virtual ~Executor();
  // Runs `queue->RunNextTask()` exactly once, later.
  virtual void AddTask(TaskQueue* queue) {
    Schedule([queue] { queue->RunNextTask(); });
  }
  // Runs `task` once, later, on a thread of the executor's choosing.
  virtual void Schedule(std::function<void()> task) = 0;
  // Whether a task whose queue ran dry may keep its thread a few
  // microseconds waiting for more of that queue's work: true where the
  // thread is a worker that would only go to sleep, false where it has
  // other duties (a host or GL thread).
  virtual bool TasksMayWaitForWork() const { return false; }
};

// Executor factories by type name; the caller owns the executor made.
using ExecutorRegistry = GlobalFactoryRegistry<absl::StatusOr<Executor*>,
                                               const kavemi::KavemiOptions&>;

}  // namespace orvanta

// Registers an executor class with a static
//   absl::StatusOr<Executor*> Create(const kavemi::KavemiOptions&);
#define REGISTER_EXECUTOR(name)                                              \
  REGISTER_FACTORY_FUNCTION_QUALIFIED(::orvanta::ExecutorRegistry,           \
                                      executor_registration, name,           \
                                      name::Create)

#endif  // FRAMEWORK_EXECUTOR_H_
