#ifndef BASE_EVENT_BUFFER_H_
#define BASE_EVENT_BUFFER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/process_state.h"

namespace base {

// The last `capacity` events of the process, as text; thread-safe.
class EventBuffer {
 public:
  explicit EventBuffer(int32_t capacity);

  void Add(absl::string_view event);
  // Newest first.
  std::vector<std::string> Events() const;

 private:
  mutable absl::Mutex mu_;
  const size_t capacity_;
  std::vector<std::string> ring_ ABSL_GUARDED_BY(mu_);
  size_t next_ ABSL_GUARDED_BY(mu_) = 0;
};

// Replaces the process-wide event buffer by one of `entries` entries. The
// old one is kept alive, as a failure dump may be reading it.
void InitEventBuffer(int32_t entries);
// The process-wide event buffer; null until InitEventBuffer.
EventBuffer* GlobalEventBuffer();

// Failure callback: logs the global buffer's events, newest first, unless
// `suppress_failure_output` is set or there is no buffer.
void FailureHandlerDumpGlobalEventbuf(const FailureContext* context,
                                      void* arg);

}  // namespace base

#endif  // BASE_EVENT_BUFFER_H_
