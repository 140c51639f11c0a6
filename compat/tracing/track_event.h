#ifndef COMPAT_TRACING_TRACK_EVENT_H_
#define COMPAT_TRACING_TRACK_EVENT_H_

// Track events: slices, flows and counters written under categories, recorded
// in process while a recording is active and written as a JSON trace-event
// file when it stops. No tracing service runs on this platform, so the system
// back end records nothing.
//
// A disabled category costs its writers one relaxed atomic load.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"

namespace perfetto {

namespace internal {
struct CategorySetAccess;
}  // namespace internal

enum BackendType : uint32_t {
  kInProcessBackend = 1u << 0,
  kSystemBackend = 1u << 1,
};

struct TracingInitArgs {
  uint32_t backends = 0;  // BackendType bits
};

struct Category {
  const char* name;
  const char* description;
};

// A named value shown with a slice.
struct DebugAnnotation {
  std::string name;
  std::variant<int64_t, std::string> value;
};

// An arrow from the slice that carries the flow to every slice that carries
// a TerminatingFlow of the same id. Ids are process-wide.
struct Flow {
  static Flow ProcessScoped(uint64_t id) { return Flow{id}; }
  uint64_t id;
};
struct TerminatingFlow {
  static TerminatingFlow ProcessScoped(uint64_t id) {
    return TerminatingFlow{id};
  }
  uint64_t id;
};

// A counter track of the process, named by `name`.
struct CounterTrack {
  explicit CounterTrack(std::string track_name) : name(std::move(track_name)) {}
  std::string name;
};

// What a slice's begin or end carries besides its name.
struct EventArgs {
  std::vector<DebugAnnotation> annotations;
  std::vector<Flow> flows;
  std::vector<TerminatingFlow> terminating_flows;
};

// A fixed set of categories with one enabled flag each. Define it as a
// constant-initialized global over static category and state arrays, and
// register it once before recordings can enable its categories.
class TrackEventCategorySet {
 public:
  // `categories` and `state` hold `count` entries and outlive the set.
  constexpr TrackEventCategorySet(const Category* categories, size_t count,
                                  std::atomic<uint8_t>* state)
      : categories_(categories), count_(count), state_(state) {}
  TrackEventCategorySet(const TrackEventCategorySet&) = delete;
  TrackEventCategorySet& operator=(const TrackEventCategorySet&) = delete;

  size_t size() const { return count_; }
  const Category& category(size_t index) const { return categories_[index]; }
  // Whether an active recording records the category.
  bool IsEnabled(size_t index) const {
    return state_[index].load(std::memory_order_relaxed) != 0;
  }

  // Makes the categories known to recordings. Only the first call registers;
  // it returns true, later ones false. Any thread.
  bool Register();

  // Writers, on the calling thread's track; nothing while the category is
  // disabled. A slice ends on the thread that began it.
  void BeginSlice(size_t category, std::string_view name,
                  const EventArgs& args = {}) const;
  void EndSlice(size_t category, const EventArgs& args = {}) const;
  // `time_ns` is on the GetTraceTimeNs() clock.
  void Counter(size_t category, const CounterTrack& track, uint64_t time_ns,
               int64_t value) const;

 private:
  friend struct internal::CategorySetAccess;
  const Category* categories_;
  size_t count_;
  std::atomic<uint8_t>* state_;
  std::atomic<bool> registered_{false};
};

// A slice from construction to destruction. Flows added before the end are
// written with it.
class ScopedSlice {
 public:
  ScopedSlice(const TrackEventCategorySet& set, size_t category,
              std::string_view name, const EventArgs& args = {});
  ~ScopedSlice();
  ScopedSlice(const ScopedSlice&) = delete;
  ScopedSlice& operator=(const ScopedSlice&) = delete;

  // Whether the slice is recorded; false when its category was disabled at
  // the start.
  bool active() const { return active_; }
  EventArgs& end_args() { return end_args_; }

 private:
  const TrackEventCategorySet& set_;
  const size_t category_;
  const bool active_;
  EventArgs end_args_;
};

// Trace time in nanoseconds of a monotonic clock. Strictly increasing on
// each thread, so that events of one thread never share a time.
uint64_t GetTraceTimeNs();

struct TraceConfig {
  // The buffer keeps the most recent events; older ones are dropped and
  // counted.
  size_t buffer_events = 1 << 17;
  // Names of the categories to record; empty records all.
  std::vector<std::string> enabled_categories;
};

// One in-process recording. Not thread-safe: one owner drives it.
class TracingSession {
 public:
  virtual ~TracingSession() = default;
  // Before Start. Stop writes the trace to `output_fd` when it is not -1;
  // the session owns and closes it.
  virtual void Setup(const TraceConfig& config, int output_fd = -1) = 0;
  virtual void Start() = 0;
  // Ends recording and writes the file; the write's status. Later calls do
  // nothing.
  virtual absl::Status Stop() = 0;
  // The JSON trace of what was recorded, once stopped.
  virtual std::string ReadTrace() const = 0;
  virtual int64_t dropped_events() const = 0;
};

class Tracing {
 public:
  // Sets up the given back ends; repeated calls are harmless. The in-process
  // back end needs no set-up and is always available.
  static void Initialize(const TracingInitArgs& args);
  // A new, not yet started, in-process recording.
  static std::unique_ptr<TracingSession> NewTrace();
  // The names of all registered categories, in registration order.
  static std::vector<std::string> RegisteredCategories();
  // How often Initialize was called, for diagnostics.
  static int64_t InitializeCount();
};

}  // namespace perfetto

#endif  // COMPAT_TRACING_TRACK_EVENT_H_
