/*
 * Guards a single run with mu_ and a state that moves from kPending through kRunning to kDone. A
 * count of two references is dropped by Run and Unref, and whichever call drops the last deletes
 * the object.
 */
#include "thread/cancellable_closure.h"

#include "absl/time/time.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

namespace util {
namespace callback {

CancellableClosure* CancellableClosure::New(Closure* closure) {
  base::WithContext with_context(closure->context());
  return new CancellableClosure(closure);
}

CancellableClosure::~CancellableClosure() {
  // Never ran: the wrapped closure is still ours.
  delete closure_;
}

void CancellableClosure::CheckIsRepeatable() const { LOG(FATAL) << ""; }

void CancellableClosure::RunLocked() {
  if (state_ != kPending) return;
  Closure* closure = closure_;
  closure_ = nullptr;
  state_ = kRunning;
  // mu_ is released while the closure runs, so waiters and Unref are not blocked. The kRunning
  // state stops a second RunLocked from starting the closure again.
  mu_.Unlock();
  closure->Run();  // deletes itself
  mu_.Lock();
  state_ = kDone;
}

bool CancellableClosure::UnrefLocked() {
  --refcount_;
  CHECK(this->refcount_ >= 0);
  return refcount_ == 0;
}

void CancellableClosure::Run() {
  mu_.Lock();
  RunLocked();
  const bool last = UnrefLocked();
  mu_.Unlock();
  // The delete comes after Unlock because the mutex belongs to the object being deleted.
  if (last) delete this;
}

void CancellableClosure::Unref() {
  mu_.Lock();
  const bool last = UnrefLocked();
  mu_.Unlock();
  if (last) delete this;
}

bool CancellableClosure::WaitUntil(int64_t deadline_ms, int flags) {
  absl::MutexLock lock(&mu_);
  CHECK(this->refcount_ > 0)
      << "Call to CancellableClosure::WaitUntil with reference count==0";
  if ((flags & kRunInCaller) != 0 && state_ == kPending) {
    RunLocked();
    return true;
  }
  auto done = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return state_ == kDone;
  };
  if (deadline_ms == kForever) {
    mu_.Await(absl::Condition(&done));
    return true;
  }
  return mu_.AwaitWithDeadline(absl::Condition(&done),
                               absl::FromUnixMillis(deadline_ms));
}

}  // namespace callback
}  // namespace util
