/*
 * Implements a fixed ring of timestamped events in malloc'd, zeroed Entry slots guarded by one
 * mutex. Add stores a format pointer and four integers. AddText stores a malloc'd copy that the
 * ring frees when the slot is overwritten, cleared or destroyed. DumpLastN expands formats only at
 * print time. The global buffer is an atomic pointer replaced under its own mutex, and replaced
 * buffers go to a list that is never freed, so pointers readers hold stay valid. The module
 * initializer, when run, creates the buffer from the size flag and registers the failure handler.
 */
#include "base/eventbuf.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "absl/base/const_init.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/commandlineflags.h"
#include "base/init_tavoro.h"
#include "base/timer.h"
#include "compat/log/log.h"

DEFINE_V1_FLAG(int32, int32_t, event_buffer_size, 0,
               "Size of the event buffer to allocate")
ABSL_DECLARE_FLAG(bool, suppress_failure_output);

namespace {

std::int64_t CycleNow() { return absl::base_internal::CycleClock::Now(); }

// Null when `n` is not positive or its bytes cannot be had.
template <typename Entry>
Entry* AllocateEntries(int n) {
  size_t bytes;
  // Rejects a byte count that would overflow size_t; the constructor then sees null and sets
  // capacity 0.
  if (n <= 0 || __builtin_mul_overflow(static_cast<size_t>(n), sizeof(Entry),
                                       &bytes)) {
    return nullptr;
  }
  auto* entries = static_cast<Entry*>(std::malloc(bytes));
  // Zeroed so each slot reads as empty and not owned before the constructor's Clear, which frees
  // owned texts.
  if (entries != nullptr) std::memset(entries, 0, bytes);
  return entries;
}

// The format expanded with the four values, or, for a format the values do
// not fit (only set through a test seam), its raw text and the values.
void AppendEvent(std::string* out, const char* format,
                 const std::int64_t (&args)[4]) {
  const absl::FormatArg format_args[] = {
      absl::FormatArg(args[0]), absl::FormatArg(args[1]),
      absl::FormatArg(args[2]), absl::FormatArg(args[3])};
  std::string text;
  // Fails when the format does not take integers, e.g. "%s and %f", which then prints as "%s and
  // %f 1 2 3 4". Values beyond the format's conversions go unused.
  if (absl::FormatUntyped(&text, absl::UntypedFormatSpec(format),
                          format_args)) {
    out->append(text);
  } else {
    absl::StrAppend(out, format, " ", args[0], " ", args[1], " ", args[2],
                    " ", args[3]);
  }
}

std::atomic<EventBuffer*> global_eventbuf{nullptr};
ABSL_CONST_INIT absl::Mutex global_eventbuf_mu(absl::kConstInit);
// Buffers replaced as the global one.
std::vector<EventBuffer*>* retired_eventbufs
    ABSL_GUARDED_BY(global_eventbuf_mu) = nullptr;

}  // namespace

EventBuffer::EventBuffer(int n)
    : entries_(AllocateEntries<Entry>(n)),
      capacity_(entries_ == nullptr ? 0 : n) {
  Clear();
}

EventBuffer::~EventBuffer() {
  for (int i = 0; i < capacity_; ++i) {
    if (entries_[i].owned) std::free(const_cast<char*>(entries_[i].text));
  }
  std::free(entries_);
}

void EventBuffer::Clear() {
  absl::MutexLock lock(&lock_);
  next_ = 0;
  for (int i = 0; i < capacity_; ++i) {
    Entry& entry = entries_[i];
    if (entry.owned) std::free(const_cast<char*>(entry.text));
    entry.owned = false;
    entry.time = 0;
    entry.text = nullptr;
  }
  base_time_ = CycleNow();
}

void EventBuffer::Add(EventFormat format, std::int64_t a, std::int64_t b,
                      std::int64_t c, std::int64_t d) {
  Record(format.text(), /*owned=*/false, a, b, c, d);
}

void EventBuffer::AddText(absl::string_view text) {
  // Checked before copying, because Record would drop the copy without freeing it on an empty
  // ring.
  if (capacity_ == 0) return;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  Record(copy, /*owned=*/true, 0, 0, 0, 0);
}

void EventBuffer::Record(const char* text, bool owned, std::int64_t a,
                         std::int64_t b, std::int64_t c, std::int64_t d) {
  if (capacity_ == 0) return;
  // Read before the lock is taken, so under contention adjacent slots may be out of time order.
  const std::int64_t now = CycleNow();
  absl::MutexLock lock(&lock_);
  Entry& entry = entries_[next_];
  // The old text is freed only if owned, because formats are literals.
  if (entry.owned) std::free(const_cast<char*>(entry.text));
  entry = Entry{now, text, owned, {a, b, c, d}};
  next_ = (next_ + 1) % capacity_;
}

void EventBuffer::DumpLastN(std::string* out, int n, bool reverse) const {
  CycleTimerRoot::Init();
  const std::int64_t cycles_per_second =
      std::llround(CycleTimerRoot::cycles_per_usec() * 1000000);
  absl::MutexLock lock(&lock_);
  absl::StrAppend(out, "Cycles/Sec: ", cycles_per_second, "\n");
  // n is clamped to capacity; zero or negative n prints only the rate line.
  const int k = n < capacity_ ? n : capacity_;
  for (int j = 0; j < k; ++j) {
    // With capacity 4, next_ 1 and k 3, oldest first gives -2, -1, 0, that is slots 2, 3, 0, and
    // reverse gives 0, 3, 2. Adding capacity_ once suffices because slot is never below
    // -capacity_.
    const int slot = reverse ? next_ - 1 - j : next_ - k + j;
    const Entry& entry = entries_[(slot + capacity_) % capacity_];
    // Empty only when both are unset, so an event with time 0 still prints.
    if (entry.time == 0 && entry.text == nullptr) continue;
    absl::StrAppend(out, "E ", entry.time - base_time_, " ");
    // Owned text is never used as a format, so a % in it prints as is.
    if (entry.owned) {
      out->append(entry.text);
    } else {
      AppendEvent(out, entry.text, entry.args);
    }
    out->push_back('\n');
  }
}

void InitEventBuffer(int n) {
  absl::MutexLock lock(&global_eventbuf_mu);
  EventBuffer* buffer = nullptr;
  // n <= 0 installs no buffer but still retires the current one.
  if (n > 0) {
    LOG(INFO) << "New global event buffer: " << n << " entries";
    buffer = new EventBuffer(n);
  }
  EventBuffer* old =
      global_eventbuf.exchange(buffer, std::memory_order_acq_rel);
  if (old != nullptr) {
    if (retired_eventbufs == nullptr) {
      retired_eventbufs = new std::vector<EventBuffer*>;
    }
    retired_eventbufs->push_back(old);
  }
}

EventBuffer* GlobalEventBuffer() {
  return global_eventbuf.load(std::memory_order_acquire);
}

namespace {

std::string ShowReverse(const EventBuffer* buffer) {
  if (buffer == nullptr) return "(no event buffer)";
  std::string out;
  buffer->DumpLastN(&out, buffer->capacity(), /*reverse=*/true);
  return out;
}

}  // namespace

std::string ShowGlobalEventbufferReverse() {
  return ShowReverse(GlobalEventBuffer());
}

void FailureHandlerDumpGlobalEventbuf(const FailureContext*, void*) {
  if (absl::GetFlag(FLAGS_suppress_failure_output)) return;
  const EventBuffer* buffer = GlobalEventBuffer();
  if (buffer == nullptr) return;
  // The dump ends in a newline, so a blank line precedes Done.
  LOG(INFO) << "Global EventBuffer:\n" << ShowReverse(buffer) << "\nDone";
}

// Registered only: this library never runs module initialisers.
REGISTER_MODULE_INITIALIZER(global_eventbuf_initialized, {
  if (FLAGS_event_buffer_size > 0) InitEventBuffer(FLAGS_event_buffer_size);
  RunOnFailure(&FailureHandlerDumpGlobalEventbuf, nullptr);
})
