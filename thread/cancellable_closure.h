#ifndef THREAD_CANCELLABLE_CLOSURE_H_
#define THREAD_CANCELLABLE_CLOSURE_H_

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "thread/closure.h"

namespace util {
namespace callback {

// Wraps a closure so that it runs at most once, whoever asks first; the other
// party may wait for that run. Holds two references, one for each party
// (Run() and Unref() drop one each); the last one deletes the wrapper.
class CancellableClosure : public Closure {
 public:
  static constexpr int64_t kForever = INT64_MAX;
  // WaitUntil flag: run the wrapped closure here if nobody has yet.
  static constexpr int kRunInCaller = 1;

  // Takes ownership of `closure`; records the closure's context.
  static CancellableClosure* New(Closure* closure);

  bool IsRepeatable() const override { return false; }
  void CheckIsRepeatable() const override;
  // Runs the wrapped closure unless it ran already, then drops a reference.
  void Run() override;
  void Unref();
  // Waits until the wrapped closure has run, or until `deadline_ms`
  // (milliseconds since the Unix epoch; kForever: no limit). Returns whether
  // it has run.
  bool WaitUntil(int64_t deadline_ms, int flags);

 private:
  enum State { kPending = 0, kRunning = 2, kDone = 3 };

  explicit CancellableClosure(Closure* closure) : closure_(closure) {}
  ~CancellableClosure() override;
  void RunLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // True when the last reference was dropped.
  bool UnrefLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  int refcount_ ABSL_GUARDED_BY(mu_) = 2;
  int state_ ABSL_GUARDED_BY(mu_) = kPending;
  Closure* closure_ ABSL_GUARDED_BY(mu_);
};

}  // namespace callback
}  // namespace util

#endif  // THREAD_CANCELLABLE_CLOSURE_H_
