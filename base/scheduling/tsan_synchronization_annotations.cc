// ThreadSanitizer support for Abseil's synchronisation primitives.
//
// The system's Abseil is built without ThreadSanitizer, so the sanitizer
// cannot see the ordering that absl::Mutex, absl::CondVar and
// absl::Notification establish, and reports every access they guard as a
// race. This file wraps their exported entry points: each wrapper calls the
// real function (found with dlsym(RTLD_NEXT)) and tells the sanitizer that a
// lock release publishes and a lock acquisition observes. The program must
// export these definitions (-rdynamic) so that Abseil's own internal calls
// reach them too. Linked only into ThreadSanitizer builds.

#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace {

#define ORV_STRINGIFY2(x) #x
#define ORV_STRINGIFY(x) ORV_STRINGIFY2(x)

// The mangled name of a member of absl's inline namespace: `scope` and
// `member` are already length-prefixed ("5Mutex", "4Lock").
template <typename Fn>
Fn Real(const char* scope, const char* member_and_signature, bool is_const) {
  const char* ns = ORV_STRINGIFY(ABSL_OPTION_INLINE_NAMESPACE_NAME);
  std::string name = is_const ? "_ZNK4absl" : "_ZN4absl";
  name += std::to_string(strlen(ns));
  name += ns;
  name += scope;
  name += member_and_signature;
  void* fn = dlsym(RTLD_NEXT, name.c_str());
  if (fn == nullptr) {
    fprintf(stderr, "tsan annotations: %s not found\n", name.c_str());
    abort();
  }
  return reinterpret_cast<Fn>(fn);
}

#define ORV_REAL(type, scope, member, is_const) \
  static const auto real = Real<type>(scope, member, is_const)

void Acquired(const void* mu) { __tsan_acquire(const_cast<void*>(mu)); }
void Releasing(const void* mu) { __tsan_release(const_cast<void*>(mu)); }

// Abseil evaluates a waiter's condition with the mutex held, inside a call on
// that mutex (the waiter's own, or another thread's Unlock). The wrappers
// record which mutex, so that the evaluation is ordered with the mutex's
// other critical sections.
thread_local const void* mutex_in_call = nullptr;

class InMutexCall {
 public:
  explicit InMutexCall(const void* mu) : saved_(mutex_in_call) {
    mutex_in_call = mu;
  }
  ~InMutexCall() { mutex_in_call = saved_; }

 private:
  const void* saved_;
};

}  // namespace

namespace absl {
ABSL_NAMESPACE_BEGIN

void Mutex::Lock() {
  ORV_REAL(void (*)(Mutex*), "5Mutex", "4LockEv", false);
  InMutexCall in_call(this);
  real(this);
  Acquired(this);
}

void Mutex::ReaderLock() {
  ORV_REAL(void (*)(Mutex*), "5Mutex", "10ReaderLockEv", false);
  InMutexCall in_call(this);
  real(this);
  Acquired(this);
}

bool Mutex::TryLock() {
  ORV_REAL(bool (*)(Mutex*), "5Mutex", "7TryLockEv", false);
  InMutexCall in_call(this);
  const bool locked = real(this);
  if (locked) Acquired(this);
  return locked;
}

bool Mutex::ReaderTryLock() {
  ORV_REAL(bool (*)(Mutex*), "5Mutex", "13ReaderTryLockEv", false);
  InMutexCall in_call(this);
  const bool locked = real(this);
  if (locked) Acquired(this);
  return locked;
}

void Mutex::Unlock() {
  ORV_REAL(void (*)(Mutex*), "5Mutex", "6UnlockEv", false);
  InMutexCall in_call(this);
  Releasing(this);
  real(this);
}

void Mutex::ReaderUnlock() {
  ORV_REAL(void (*)(Mutex*), "5Mutex", "12ReaderUnlockEv", false);
  InMutexCall in_call(this);
  Releasing(this);
  real(this);
}

void Mutex::LockWhen(const Condition& cond) {
  ORV_REAL(void (*)(Mutex*, const Condition&), "5Mutex",
           "8LockWhenERKNS0_9ConditionE", false);
  InMutexCall in_call(this);
  real(this, cond);
  Acquired(this);
}

void Mutex::ReaderLockWhen(const Condition& cond) {
  ORV_REAL(void (*)(Mutex*, const Condition&), "5Mutex",
           "14ReaderLockWhenERKNS0_9ConditionE", false);
  InMutexCall in_call(this);
  real(this, cond);
  Acquired(this);
}

bool Mutex::LockWhenWithTimeout(const Condition& cond, absl::Duration timeout) {
  ORV_REAL(bool (*)(Mutex*, const Condition&, absl::Duration), "5Mutex",
           "19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE", false);
  InMutexCall in_call(this);
  const bool result = real(this, cond, timeout);
  Acquired(this);
  return result;
}

bool Mutex::LockWhenWithDeadline(const Condition& cond, absl::Time deadline) {
  ORV_REAL(bool (*)(Mutex*, const Condition&, absl::Time), "5Mutex",
           "20LockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE", false);
  InMutexCall in_call(this);
  const bool result = real(this, cond, deadline);
  Acquired(this);
  return result;
}

bool Mutex::ReaderLockWhenWithTimeout(const Condition& cond,
                                      absl::Duration timeout) {
  ORV_REAL(bool (*)(Mutex*, const Condition&, absl::Duration), "5Mutex",
           "25ReaderLockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE",
           false);
  InMutexCall in_call(this);
  const bool result = real(this, cond, timeout);
  Acquired(this);
  return result;
}

bool Mutex::ReaderLockWhenWithDeadline(const Condition& cond,
                                       absl::Time deadline) {
  ORV_REAL(bool (*)(Mutex*, const Condition&, absl::Time), "5Mutex",
           "26ReaderLockWhenWithDeadlineERKNS0_9ConditionENS0_4TimeE", false);
  InMutexCall in_call(this);
  const bool result = real(this, cond, deadline);
  Acquired(this);
  return result;
}

// Waiting releases the lock and takes it again.
void Mutex::Await(const Condition& cond) {
  ORV_REAL(void (*)(Mutex*, const Condition&), "5Mutex",
           "5AwaitERKNS0_9ConditionE", false);
  InMutexCall in_call(this);
  Releasing(this);
  real(this, cond);
  Acquired(this);
}

bool Mutex::AwaitWithTimeout(const Condition& cond, absl::Duration timeout) {
  ORV_REAL(bool (*)(Mutex*, const Condition&, absl::Duration), "5Mutex",
           "16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE", false);
  InMutexCall in_call(this);
  Releasing(this);
  const bool result = real(this, cond, timeout);
  Acquired(this);
  return result;
}

bool Mutex::AwaitWithDeadline(const Condition& cond, absl::Time deadline) {
  ORV_REAL(bool (*)(Mutex*, const Condition&, absl::Time), "5Mutex",
           "17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE", false);
  InMutexCall in_call(this);
  Releasing(this);
  const bool result = real(this, cond, deadline);
  Acquired(this);
  return result;
}

void CondVar::Wait(Mutex* mu) {
  ORV_REAL(void (*)(CondVar*, Mutex*), "7CondVar", "4WaitEPNS0_5MutexE",
           false);
  InMutexCall in_call(mu);
  Releasing(mu);
  real(this, mu);
  Acquired(mu);
}

bool CondVar::WaitWithTimeout(Mutex* mu, absl::Duration timeout) {
  ORV_REAL(bool (*)(CondVar*, Mutex*, absl::Duration), "7CondVar",
           "15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE", false);
  InMutexCall in_call(mu);
  Releasing(mu);
  const bool result = real(this, mu, timeout);
  Acquired(mu);
  return result;
}

bool CondVar::WaitWithDeadline(Mutex* mu, absl::Time deadline) {
  ORV_REAL(bool (*)(CondVar*, Mutex*, absl::Time), "7CondVar",
           "16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE", false);
  InMutexCall in_call(mu);
  Releasing(mu);
  const bool result = real(this, mu, deadline);
  Acquired(mu);
  return result;
}

bool Condition::Eval() const {
  ORV_REAL(bool (*)(const Condition*), "9Condition", "4EvalEv", true);
  if (mutex_in_call != nullptr) Acquired(mutex_in_call);
  const bool result = real(this);
  if (mutex_in_call != nullptr) Releasing(mutex_in_call);
  return result;
}

// A notification publishes what its notifier did before; a waiter that
// returns (or finds it notified) observes it.
void Notification::Notify() {
  ORV_REAL(void (*)(Notification*), "12Notification", "6NotifyEv", false);
  Releasing(this);
  real(this);
}

void Notification::WaitForNotification() const {
  ORV_REAL(void (*)(const Notification*), "12Notification",
           "19WaitForNotificationEv", true);
  real(this);
  Acquired(this);
}

bool Notification::WaitForNotificationWithTimeout(
    absl::Duration timeout) const {
  ORV_REAL(bool (*)(const Notification*, absl::Duration), "12Notification",
           "30WaitForNotificationWithTimeoutENS0_8DurationE", true);
  const bool notified = real(this, timeout);
  if (notified) Acquired(this);
  return notified;
}

bool Notification::WaitForNotificationWithDeadline(absl::Time deadline) const {
  ORV_REAL(bool (*)(const Notification*, absl::Time), "12Notification",
           "31WaitForNotificationWithDeadlineENS0_4TimeE", true);
  const bool notified = real(this, deadline);
  if (notified) Acquired(this);
  return notified;
}

ABSL_NAMESPACE_END
}  // namespace absl
