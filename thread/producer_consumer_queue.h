#ifndef THREAD_PRODUCER_CONSUMER_QUEUE_H_
#define THREAD_PRODUCER_CONSUMER_QUEUE_H_

#include <climits>
#include <deque>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"

// The queue between a pool's submitters and its workers.
template <typename T>
class ThreadWorkerQueue {
 public:
  virtual ~ThreadWorkerQueue() = default;
  // Waits while a bounded queue is full.
  virtual void Put(T item) = 0;
  // Appends without any capacity test.
  virtual void ForcePut(T item) = 0;
  // Appends only if there is room.
  virtual bool TryPut(T item) = 0;
  // Appends only if a consumer is waiting for it.
  virtual bool PutIfReadyToRun(T item) = 0;
  // Waits for an item and removes the oldest.
  virtual T Get() = 0;
  virtual int count() const = 0;
  virtual int capacity() const = 0;
};

namespace thread {

// A first-in-first-out queue with blocking Get. Each append wakes at most one
// waiting consumer, the one that began waiting last; a consumer that leaves
// items behind wakes the next. Blocked consumers never poll, and Get
// allocates nothing: each waiter's node lives in its own frame.
template <typename T>
class ProducerConsumerQueue : public ThreadWorkerQueue<T> {
 public:
  static constexpr int kUnbounded = INT_MAX;

  explicit ProducerConsumerQueue(int capacity) : capacity_(capacity) {
    CHECK(capacity > 0) << "n > 0";
    waiters_.prev = waiters_.next = &waiters_;
  }

  void Put(T item) override {
    absl::MutexLock lock(&mu_);
    while (count_ >= capacity_) not_full_.Wait(&mu_);
    Append(std::move(item));
  }
  void ForcePut(T item) override {
    absl::MutexLock lock(&mu_);
    Append(std::move(item));
  }
  bool TryPut(T item) override {
    absl::MutexLock lock(&mu_);
    if (count_ >= capacity_) return false;
    Append(std::move(item));
    return true;
  }
  bool PutIfReadyToRun(T item) override {
    absl::MutexLock lock(&mu_);
    if (count_ >= waiting_consumers_ || count_ >= capacity_) return false;
    Append(std::move(item));
    return true;
  }

  T Get() override {
    absl::MutexLock lock(&mu_);
    if (count_ == 0) {
      Waiter self;
      self.next = waiters_.next;
      self.prev = &waiters_;
      waiters_.next->prev = &self;
      waiters_.next = &self;
      ++waiting_consumers_;
      while (count_ == 0) self.cv.Wait(&mu_);
      self.prev->next = self.next;
      self.next->prev = self.prev;
      --waiting_consumers_;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    --count_;
    if (capacity_ != kUnbounded) not_full_.Signal();
    if (count_ > 0) SignalFirstWaiter();
    return item;
  }

  int count() const override {
    absl::MutexLock lock(&mu_);
    return count_;
  }
  int capacity() const override { return capacity_; }

 private:
  struct Waiter {
    absl::CondVar cv;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  void Append(T item) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    items_.push_back(std::move(item));
    ++count_;
    SignalFirstWaiter();
  }
  void SignalFirstWaiter() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (waiters_.next != &waiters_) waiters_.next->cv.Signal();
  }

  mutable absl::Mutex mu_;
  const int capacity_;
  int waiting_consumers_ ABSL_GUARDED_BY(mu_) = 0;
  // Circular list, newest waiter first; the head's own condition variable is
  // never waited on.
  Waiter waiters_ ABSL_GUARDED_BY(mu_);
  absl::CondVar not_full_;
  std::deque<T> items_ ABSL_GUARDED_BY(mu_);
  int count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace thread

#endif  // THREAD_PRODUCER_CONSUMER_QUEUE_H_
