#ifndef FRAMEWORK_DELEGATING_EXECUTOR_H_
#define FRAMEWORK_DELEGATING_EXECUTOR_H_

#include <functional>
#include <utility>

#include "framework/executor.h"

namespace orvanta {
namespace internal {

// Hands every task to a function that decides where and when it runs (for
// example, the host's thread while it waits in the graph). As thread-safe
// as the delegate.
class DelegatingExecutor : public Executor {
 public:
  using Delegate = std::function<void(std::function<void()>)>;

  explicit DelegatingExecutor(Delegate delegate)
      : delegate_(std::move(delegate)) {}

  void Schedule(std::function<void()> task) override {
    delegate_(std::move(task));
  }

 private:
  Delegate delegate_;
};

}  // namespace internal
}  // namespace orvanta

#endif  // FRAMEWORK_DELEGATING_EXECUTOR_H_
