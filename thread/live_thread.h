#ifndef THREAD_LIVE_THREAD_H_
#define THREAD_LIVE_THREAD_H_

#include <pthread.h>
#include <signal.h>

#include <cstdint>

#include "absl/base/internal/thread_identity.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"

// The registry record of one live thread, created and published by the
// thread it describes and destroyed at that thread's exit. Its removal waits
// for registry iterations that are using it.
class LiveThread {
 public:
  static constexpr int kMaxCreatorStack = 64;

  // A record for the calling thread; an empty prefix becomes "unnamed".
  explicit LiveThread(absl::string_view name_prefix);
  LiveThread(const LiveThread&) = delete;
  LiveThread& operator=(const LiveThread&) = delete;
  ~LiveThread();

  // Publishes the record (lock-free) and binds it to the calling thread,
  // which must not have one yet. The record is destroyed at thread exit.
  void MakeLive();

  pthread_t handle() const { return handle_; }
  absl::base_internal::ThreadIdentity* identity() const { return identity_; }
  int os_tid() const { return os_tid_; }
  // "<prefix>/<os tid>".
  const char* name() const { return name_; }
  const char* name_prefix() const { return name_prefix_; }
  absl::Span<void* const> creator_stack() const {
    return absl::MakeConstSpan(creator_stack_, creator_stack_depth_);
  }
  void set_creator_stack(absl::Span<void* const> pcs);
  // The thread's alternate signal stack, unmapped when the record goes.
  void set_alt_signal_stack(void* addr, size_t size) {
    alt_signal_stack_addr_ = addr;
    alt_signal_stack_size_ = size;
  }

 private:
  friend class LiveThreadList;

  LiveThread* prev_ = nullptr;
  LiveThread* next_ = nullptr;
  pthread_t handle_;
  absl::base_internal::ThreadIdentity* identity_;
  int os_tid_;
  int creator_stack_depth_ = 0;
  char* name_prefix_ = nullptr;
  char* name_ = nullptr;
  void* alt_signal_stack_addr_ = nullptr;
  size_t alt_signal_stack_size_ = 0;
  LiveThread* next_new_ = nullptr;
  int64_t generation_ = 0;
  int64_t users_ = 0;
  void* creator_stack_[kMaxCreatorStack];
};

// The calling thread's record, or null.
LiveThread* Thread_GetMyLiveThread();
inline int LiveThread_OS_TID(const LiveThread* thread) {
  return thread->os_tid();
}
inline const char* LiveThread_Name(const LiveThread* thread) {
  return thread->name();
}
// Registers the calling thread under `name` unless it has a record already.
void Thread_RegisterExternalThread(absl::string_view name);

// What a capture of one thread's stack yields; filled in place.
struct StackTrace {
  static constexpr int kMaxDepth = 64;
  void* pcs[kMaxDepth];
  int depth = 0;
  ucontext_t context;
  char status[1000];  // CurrentThreadStatus() of the thread, cut to 999
  char fiber_name[64];
};

struct Thread_ProcessStackTracesArg {
  // Receives each visited record with its stack, or null when it could not
  // be captured.
  void (*printer)(void* arg, const LiveThread* thread,
                  const StackTrace* trace) = nullptr;
  void* printer_arg = nullptr;
  // Records for which it returns false are skipped.
  bool (*filter)(void* arg, const LiveThread* thread) = nullptr;
  void* filter_arg = nullptr;
  int timeout_ms = 10000;
  // Never blocks: gives up when the registry is locked.
  bool signal_safe = false;
};

// Visits every registered thread in the order they became live and captures
// its stack. Returns the number of threads whose stack could not be
// captured, or -1 when a signal-safe visit found the registry locked.
int Thread_ProcessStackTraces(const Thread_ProcessStackTracesArg& arg);

// Prints every registered thread's stack (unsymbolized return addresses,
// status, fiber name and the creator's stack) as WARNING log entries,
// followed by the process address map. Never blocks: a dump that finds
// another dump running, or the registry locked, gives up. `ucontext` is the
// signal context when called from a signal handler, else null.
void ThreadStackDumper(void* ucontext);

// Calls `fn` for each registered thread (normal iteration: the record stays
// valid during the call, and the registry is not locked).
void Thread_ForEachLiveThread(void (*fn)(void* arg, const LiveThread* thread),
                              void* arg);

namespace thread {
namespace internal {
// Whether the capture signal runs on an alternate signal stack, which the
// threads of this library then give themselves.
bool CaptureSignalUsesAlternateStack();
}  // namespace internal

// Sets the calling thread's fiber name; `name` must outlive its use.
void InternalSetCurrentFiberName(absl::string_view name);
}  // namespace thread

#endif  // THREAD_LIVE_THREAD_H_
