#ifndef EFFECT_SHARED_OPERATION_QUEUE_H_
#define EFFECT_SHARED_OPERATION_QUEUE_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace ombrix::effect::shared {

// Runs operations one at a time in the order they were scheduled.
class OperationQueue {
 public:
  // Threaded: one worker thread named `name`; Schedule returns at once and
  // destruction runs every scheduled task before joining the worker.
  // Otherwise Schedule runs the task on the calling thread under a mutex; a
  // task must then not schedule onto the same queue. Fails when the worker
  // thread cannot start.
  static absl::StatusOr<std::unique_ptr<OperationQueue>> Make(
      const std::string& name, bool threaded);

  virtual ~OperationQueue() = default;
  virtual void Schedule(const std::function<void()>& task) = 0;
};

}  // namespace ombrix::effect::shared

#endif  // EFFECT_SHARED_OPERATION_QUEUE_H_
