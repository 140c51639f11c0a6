/*
 * Keeps the last capacity events as strings in a mutex-guarded ring that grows by appending until
 * full and then overwrites at next_, and Events reads backwards from next_. InitEventBuffer swaps
 * a process-wide atomic pointer without freeing the old buffer, and the failure handler logs the
 * current one.
 */
#include "base/event_buffer.h"

#include <algorithm>
#include <atomic>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_join.h"
#include "compat/log/log.h"

ABSL_DECLARE_FLAG(bool, suppress_failure_output);

namespace base {
namespace {

std::atomic<EventBuffer*> global_event_buffer{nullptr};

}  // namespace

EventBuffer::EventBuffer(int32_t capacity)
    : capacity_(static_cast<size_t>(std::max<int32_t>(capacity, 1))) {}

void EventBuffer::Add(absl::string_view event) {
  absl::MutexLock lock(&mu_);
  if (ring_.size() < capacity_) {
    ring_.emplace_back(event);
  } else {
    ring_[next_] = std::string(event);
  }
  next_ = (next_ + 1) % capacity_;
}

std::vector<std::string> EventBuffer::Events() const {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> events;
  events.reserve(ring_.size());
  for (size_t i = 0; i < ring_.size(); ++i) {
    // next_ - 1 is the newest slot. With capacity 3 after adding a to e, next_ is 2, so slots 1, 0
    // and 2 are read: e, d, c.
    events.push_back(ring_[(next_ + capacity_ - 1 - i) % capacity_]);
  }
  return events;
}

void InitEventBuffer(int32_t entries) {
  // Never freed: a failure dump on another thread may hold the old one.
  global_event_buffer.store(new EventBuffer(entries));
  LOG(INFO) << "New global event buffer: " << entries << " entries";
}

EventBuffer* GlobalEventBuffer() { return global_event_buffer.load(); }

void FailureHandlerDumpGlobalEventbuf(const FailureContext*, void*) {
  EventBuffer* buffer = GlobalEventBuffer();
  if (absl::GetFlag(FLAGS_suppress_failure_output) || buffer == nullptr) {
    return;
  }
  LOG(INFO) << "Global EventBuffer:\n"
            << absl::StrJoin(buffer->Events(), "\n") << "\nDone";
}

}  // namespace base
