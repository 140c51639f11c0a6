#ifndef THREAD_THREAD_H_
#define THREAD_THREAD_H_

#include <pthread.h>
#include <semaphore.h>

#include <functional>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "base/context.h"
#include "thread/options.h"

namespace thread {

class CpuSubContainer;

// True when every character is an ASCII letter, '-', '_' or, except first, a
// digit. The empty prefix is valid.
bool IsValidThreadNamePrefix(absl::string_view prefix);

// Computes the stack and guard sizes that Start() asks the system for.
size_t RequiredStackSize(const Options& options);
size_t RequiredGuardSize(const Options& options);

// The room such a thread's stack leaves its frames: RequiredStackSize()
// without the static TLS that the C library puts at the stack's top (close to
// a megabyte under ThreadSanitizer).
size_t RequiredStackRoom(const Options& options);

}  // namespace thread

// A POSIX thread. A subclass supplies Run(); the owner sets options and name
// prefix, calls Start() and, for a joinable thread, Join(). The thread is
// named after its prefix and entered in the thread registry while it runs.
class Thread {
 public:
  Thread();
  Thread(const thread::Options& options, absl::string_view name_prefix);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  // Before Start() only.
  void SetStackSize(size_t bytes) { options_.set_stack_size(bytes); }
  void SetFIFOScheduling() {
    options_.set_scheduling_policy(thread::Options::kFifoPolicy);
  }
  void set_nice_priority_level(int level) {
    options_.set_nice_priority_level(level);
  }
  void SetNamePrefix(absl::string_view name_prefix);
  void SetInitialCpuSubContainer(thread::CpuSubContainer* subcontainer) {
    subcontainer_ = subcontainer;
  }

  const thread::Options& options() const { return options_; }
  const std::string& name_prefix() const { return name_prefix_; }

  // Creates the OS thread; at most once. A thread that could not be created
  // is reported here, and its Join() returns at once.
  absl::Status Start();
  // Waits for a joinable, started thread to end.
  void Join();

  // Called by every thread that ends inside Run() (pthread_exit or
  // cancellation), after its diagnostics, in registration order.
  static void RegisterExitHandler(std::function<void()> handler);

 protected:
  virtual void Run() = 0;

 private:
  static void* ThreadBody(void* arg);
  static void ExitHandler(void* arg);
  int CreateOsThread(pthread_attr_t* attr);

  pthread_t handle_{};
  sem_t tid_set_sem_;
  bool created_ = false;
  bool running_ = false;  // the OS thread was created
  bool joinable_ = false;
  int creator_stack_depth_ = 0;
  std::string name_prefix_;
  thread::Options options_;
  thread::CpuSubContainer* subcontainer_ = nullptr;
  void* creator_stack_[32];
};

// A thread that runs one callable; it is not deleted by running.
class ClosureThread : public Thread {
 public:
  ClosureThread(const thread::Options& options, absl::string_view name_prefix,
                absl::AnyInvocable<void() &&> fn)
      : Thread(options, name_prefix), fn_(std::move(fn)) {}

 protected:
  void Run() override {
    if (fn_) std::move(fn_)();
  }

 private:
  absl::AnyInvocable<void() &&> fn_;
};

// Runs `fn` on a new detached thread under the caller's current context. The
// thread object deletes itself when `fn` returns; when the thread cannot be
// created, `fn` is destroyed unrun and the error returned.
absl::Status StartDetachedThread(absl::string_view name_prefix,
                                 absl::AnyInvocable<void() &&> fn);

#endif  // THREAD_THREAD_H_
