#ifndef BASE_EVENTBUF_H_
#define BASE_EVENTBUF_H_

// A fixed-size ring of timestamped events, kept in memory and printed when
// the process fails. An event is a printf-style format with up to four
// integers, expanded only when the ring is dumped, or a text the ring owns.

#include <cstdint>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/process_state.h"

namespace eventbuf_internal {

// Stands in a constant expression that needs a valid event format; calling
// it there does not compile.
void EventFormatNeedsIntegerConversionsOnly();

// True when each conversion of `format` prints one integer (d, i, o, u, x, X
// or c, with flags, width, precision and length) and there are at most four.
constexpr bool IsEventFormat(const char* format) {
  int conversions = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    while (*p == 'h' || *p == 'l' || *p == 'j' || *p == 'z' || *p == 't') ++p;
    if (*p != 'd' && *p != 'i' && *p != 'o' && *p != 'u' && *p != 'x' &&
        *p != 'X' && *p != 'c') {
      return false;
    }
    ++conversions;
  }
  return conversions <= 4;
}

}  // namespace eventbuf_internal

// The format of an event: a literal, checked when the program is compiled.
// Only its address is stored, so it must outlive every dump.
class EventFormat {
 public:
  consteval EventFormat(const char* text) : text_(text) {  // NOLINT: implicit
    if (!eventbuf_internal::IsEventFormat(text)) {
      eventbuf_internal::EventFormatNeedsIntegerConversionsOnly();
    }
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
};

// Thread-safe.
class EventBuffer {
 public:
  // Room for `n` events. A ring of n <= 0 entries, or one that cannot be
  // allocated, is empty and records nothing.
  explicit EventBuffer(int n);
  EventBuffer(const EventBuffer&) = delete;
  EventBuffer& operator=(const EventBuffer&) = delete;
  ~EventBuffer();

  // Empties every slot and restarts the clock that event times count from.
  void Clear();

  // Records an event, overwriting the oldest when the ring is full.
  void Add(EventFormat format, std::int64_t a = 0, std::int64_t b = 0,
           std::int64_t c = 0, std::int64_t d = 0);
  // Records an event of a copy of `text`.
  void AddText(absl::string_view text);

  // Appends "Cycles/Sec: N" and then one line "E <time> <text>" for each of
  // the last min(n, capacity) slots that holds an event, oldest first, or
  // newest first when `reverse`. Times are cycles since the last Clear.
  void DumpLastN(std::string* out, int n, bool reverse) const;

  int capacity() const { return capacity_; }

 private:
  friend class EventBufferPeer;  // tests

  struct Entry {
    std::int64_t time;  // cycle clock; 0 in an empty slot
    const char* text;   // a format, or an owned text; null in an empty slot
    bool owned;         // text came from malloc and is freed with free
    std::int64_t args[4];
  };

  void Record(const char* text, bool owned, std::int64_t a, std::int64_t b,
              std::int64_t c, std::int64_t d);

  Entry* const entries_;
  const int capacity_;
  int next_ ABSL_GUARDED_BY(lock_) = 0;
  mutable absl::Mutex lock_;
  std::int64_t base_time_ ABSL_GUARDED_BY(lock_) = 0;
};

// Replaces the global buffer by one of `n` entries, or by none when n <= 0.
// The buffer it replaces stays allocated, as a failure dump may be reading
// it.
void InitEventBuffer(int n);

// The global buffer, null while there is none. Kept allocated after it is
// replaced, so a pointer taken here stays valid.
EventBuffer* GlobalEventBuffer();

// The global buffer's events, newest first, or "(no event buffer)".
std::string ShowGlobalEventbufferReverse();

// Failure handler: logs the global buffer, newest first, unless
// `suppress_failure_output` is set or there is no global buffer.
void FailureHandlerDumpGlobalEventbuf(const FailureContext* context,
                                      void* arg);

#endif  // BASE_EVENTBUF_H_
