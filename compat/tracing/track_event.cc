/*
 * Records track events in process and writes them as a JSON trace-event file. Category sets
 * register with one process-wide TracingState. Starting or stopping a session recomputes every
 * category's enabled flag as the OR of the active sessions' filters. Emitters test that flag
 * without locking; Record then takes the global mutex and copies the event into each matching
 * active session, whose bounded deque keeps the newest events. Stop detaches the session so no
 * more events arrive, and ReadTrace pairs flow ends, drops unmatched slice ends and serialises the
 * buffer to the session's descriptor.
 */
#include "compat/tracing/track_event.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/globals.h"
#include "compat/log/log.h"

namespace perfetto {
namespace internal {

struct CategorySetAccess {
  static void SetEnabled(TrackEventCategorySet& set, size_t index,
                         bool enabled) {
    // Sets the flag that IsEnabled reads; relaxed order is enough because no other data is
    // published through it.
    set.state_[index].store(enabled ? 1 : 0, std::memory_order_relaxed);
  }
};

}  // namespace internal

namespace {

// One event as recorded. Phases are those of the JSON format: 'B' and 'E'
// slices, 's' and 'f' flow ends, 'C' counters.
struct RecordedEvent {
  char phase = 0;
  uint64_t time_ns = 0;
  int32_t tid = 0;
  // Holds the registered category's name by pointer, so that name must stay alive while the event
  // sits in any buffer.
  const char* category = "";
  std::string name;  // slice name or counter track
  std::vector<DebugAnnotation> annotations;
  uint64_t id = 0;    // flows
  int64_t value = 0;  // counters
};

std::string CurrentThreadName() {
  // PR_GET_NAME writes at most 16 bytes including the terminator, and the zeroed extra byte keeps
  // the name terminated. A failure yields an empty name, which ReadTrace shows as "thread <tid>".
  char name[17] = {};
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return std::string();
  return name;
}

class InProcessSession;

// Registered category sets and active recordings. Recordings are few and
// short-lived, so one mutex serializes every recorded event; a disabled
// category never reaches it.
struct TracingState {
  absl::Mutex mu;
  std::vector<TrackEventCategorySet*> sets ABSL_GUARDED_BY(mu);
  std::vector<InProcessSession*> active ABSL_GUARDED_BY(mu);
  // Kept outside the mutex; only Initialize and InitializeCount touch it.
  std::atomic<int64_t> initialize_count{0};
};

TracingState& State() {
  // Allocated once and never freed, so sets and sessions that reach it during process exit never
  // meet a destroyed object.
  static TracingState* const state = new TracingState;
  return *state;
}

void UpdateEnabledFlags(TracingState& state)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(state.mu);

class InProcessSession : public TracingSession {
 public:
  ~InProcessSession() override {
    // Stop writes the file if the session was started. A session that never started still holds
    // its descriptor, which is closed here.
    const absl::Status status = Stop();
    if (!status.ok()) LOG(ERROR) << "Writing a trace failed: " << status;
    if (output_fd_ >= 0) close(output_fd_);
  }

  void Setup(const TraceConfig& config, int output_fd) override {
    config_ = config;
    // Keeps at least one slot, so Append always retains the newest event.
    config_.buffer_events = std::max<size_t>(config_.buffer_events, 1);
    categories_.clear();
    categories_.insert(config.enabled_categories.begin(),
                       config.enabled_categories.end());
    // A second Setup closes the descriptor given to the first.
    if (output_fd_ >= 0) close(output_fd_);
    output_fd_ = output_fd;
  }

  void Start() override {
    // After Stop, started_ stays true, so a stopped session cannot be started again.
    if (started_) return;
    started_ = true;
    TracingState& state = State();
    absl::MutexLock lock(&state.mu);
    state.active.push_back(this);
    // Turns on, in every registered set, the categories this session asks for.
    UpdateEnabledFlags(state);
  }

  absl::Status Stop() override {
    // Only the first Stop after Start detaches and writes; later calls, and calls before Start,
    // return OK.
    if (!started_ || stopped_) return absl::OkStatus();
    stopped_ = true;
    {
      TracingState& state = State();
      absl::MutexLock lock(&state.mu);
      // Detaching before serialising means no event arrives while the buffer is read.
      state.active.erase(
          std::find(state.active.begin(), state.active.end(), this));
      UpdateEnabledFlags(state);
    }
    if (output_fd_ < 0) return absl::OkStatus();
    const std::string json = ReadTrace();
    absl::Status status = WriteAll(json);
    // A write error takes precedence over a close error. The descriptor is reset either way, so
    // the destructor does not close it again.
    if (close(output_fd_) != 0 && status.ok()) {
      status = absl::InternalError(
          absl::StrCat("closing the trace file: ", std::strerror(errno)));
    }
    output_fd_ = -1;
    return status;
  }

  std::string ReadTrace() const override;

  int64_t dropped_events() const override {
    absl::MutexLock lock(&buffer_mu_);
    return dropped_;
  }

  bool Records(const char* category) const {
    // Names match exactly, and an empty filter records every category.
    return categories_.empty() || categories_.contains(category);
  }

  void Append(const RecordedEvent& event) {
    absl::MutexLock lock(&buffer_mu_);
    if (!thread_names_.contains(event.tid)) {
      // Only the thread itself can read its name, and it reaches here first.
      thread_names_[event.tid] = CurrentThreadName();
    }
    // The buffer acts as a ring: with buffer_events 2, a third event evicts the first and dropped_
    // becomes 1.
    if (events_.size() >= config_.buffer_events) {
      events_.pop_front();
      ++dropped_;
    }
    events_.push_back(event);
  }

 private:
  absl::Status WriteAll(const std::string& text) const {
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n =
          write(output_fd_, text.data() + written, text.size() - written);
      // Interrupted writes are retried, and a partial write continues from the first unwritten
      // byte.
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write also ends the loop as an error, so it cannot spin forever.
      if (n <= 0) {
        return absl::InternalError(
            absl::StrCat("writing the trace file: ", std::strerror(errno)));
      }
      written += static_cast<size_t>(n);
    }
    return absl::OkStatus();
  }

  TraceConfig config_;
  absl::flat_hash_set<std::string> categories_;
  int output_fd_ = -1;
  bool started_ = false;
  bool stopped_ = false;
  mutable absl::Mutex buffer_mu_;
  std::deque<RecordedEvent> events_ ABSL_GUARDED_BY(buffer_mu_);
  int64_t dropped_ ABSL_GUARDED_BY(buffer_mu_) = 0;
  absl::flat_hash_map<int32_t, std::string> thread_names_
      ABSL_GUARDED_BY(buffer_mu_);
};

void UpdateEnabledFlags(TracingState& state) {
  // Runs on every registration, Start and Stop; with no active session every flag ends false.
  for (TrackEventCategorySet* set : state.sets) {
    for (size_t i = 0; i < set->size(); ++i) {
      bool enabled = false;
      for (const InProcessSession* session : state.active) {
        enabled = enabled || session->Records(set->category(i).name);
      }
      // Writers see the flag without a lock; the events themselves go
      // through the mutex, which also decides which recordings get them.
      internal::CategorySetAccess::SetEnabled(*set, i, enabled);
    }
  }
}

void Record(RecordedEvent event) {
  // The tid is taken on the emitting thread, which is why Append can read that thread's name.
  event.tid = absl::log_internal::CurrentTid();
  TracingState& state = State();
  absl::MutexLock lock(&state.mu);
  // Each matching session gets its own copy, appended under both the global mutex and the
  // session's buffer mutex.
  for (InProcessSession* session : state.active) {
    if (session->Records(event.category)) session->Append(event);
  }
}

void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          absl::StrAppendFormat(out, "\\u%04x", static_cast<int>(c));
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

// The common head of an event object, up to the time and thread.
void AppendEventHead(char phase, const RecordedEvent& event, int pid,
                     bool with_tid, std::string* out) {
  absl::StrAppend(out, "{\"ph\":\"", std::string(1, phase), "\",\"cat\":");
  AppendJsonString(event.category, out);
  // Trace-event times are in microseconds: time_ns 1234567 is written as 1234.567.
  absl::StrAppendFormat(out, ",\"ts\":%d.%03d,\"pid\":%d", event.time_ns / 1000,
                        event.time_ns % 1000, pid);
  // Counters omit the tid, so they form process-wide tracks.
  if (with_tid) absl::StrAppend(out, ",\"tid\":", event.tid);
}

void AppendAnnotations(const std::vector<DebugAnnotation>& annotations,
                       std::string* out) {
  out->append(",\"args\":{");
  for (size_t i = 0; i < annotations.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendJsonString(annotations[i].name, out);
    out->push_back(':');
    // An annotation value is either text or a 64-bit integer.
    if (const auto* text = std::get_if<std::string>(&annotations[i].value)) {
      AppendJsonString(*text, out);
    } else {
      absl::StrAppend(out, std::get<int64_t>(annotations[i].value));
    }
  }
  out->push_back('}');
}

std::string InProcessSession::ReadTrace() const {
  absl::MutexLock lock(&buffer_mu_);
  const int pid = getpid();
  // A flow id may end in several slices (a packet read by several
  // consumers): each end gets an arrow of its own, numbered here. Flow ends
  // whose other end was dropped or never recorded are left out.
  std::vector<std::vector<int64_t>> arrows_from(events_.size());
  std::vector<int64_t> arrow_to(events_.size(), -1);
  {
    // Maps each flow id to its latest start, so an 'f' pairs with the most recent preceding 's' of
    // its id.
    absl::flat_hash_map<uint64_t, size_t> last_start;
    int64_t next_arrow = 1;
    for (size_t i = 0; i < events_.size(); ++i) {
      const RecordedEvent& event = events_[i];
      if (event.phase == 's') last_start[event.id] = i;
      if (event.phase != 'f') continue;
      auto start = last_start.find(event.id);
      if (start == last_start.end()) continue;
      arrows_from[start->second].push_back(next_arrow);
      // For example, an 's' of id 7 at index 0 and 'f's of id 7 at 3 and 5 give arrows_from[0] =
      // {1, 2}, arrow_to[3] = 1 and arrow_to[5] = 2. The JSON uses these arrow numbers, not the
      // recorded id.
      arrow_to[i] = next_arrow++;
    }
  }

  std::string out = "{\"traceEvents\":[";
  bool first = true;
  // Separates objects with commas and starts each on its own line.
  const auto next_object = [&out, &first] {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('\n');
  };
  // Thread names come first and include threads whose events were all evicted from the ring.
  for (const auto& [tid, name] : thread_names_) {
    next_object();
    absl::StrAppend(&out,
                    "{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":", pid,
                    ",\"tid\":", tid, ",\"args\":{\"name\":");
    AppendJsonString(name.empty() ? absl::StrCat("thread ", tid) : name, &out);
    out.append("}}");
  }
  // Ends whose begin was dropped are left out, so every slice balances.
  absl::flat_hash_map<int32_t, int> depth;
  for (size_t i = 0; i < events_.size(); ++i) {
    const RecordedEvent& event = events_[i];
    switch (event.phase) {
      case 'B':
        // Counts open slices per thread, so that an end with no open slice can be detected below.
        ++depth[event.tid];
        next_object();
        AppendEventHead('B', event, pid, true, &out);
        out.append(",\"name\":");
        AppendJsonString(event.name, &out);
        AppendAnnotations(event.annotations, &out);
        out.push_back('}');
        break;
      case 'E':
        if (depth[event.tid] == 0) break;
        --depth[event.tid];
        next_object();
        AppendEventHead('E', event, pid, true, &out);
        out.push_back('}');
        break;
      case 's':
        // Writes one start object per arrow, all at the same time; a start with no paired end
        // writes nothing.
        for (int64_t arrow : arrows_from[i]) {
          next_object();
          AppendEventHead('s', event, pid, true, &out);
          absl::StrAppend(&out, ",\"name\":\"flow\",\"id\":", arrow, "}");
        }
        break;
      case 'f':
        if (arrow_to[i] < 0) break;
        next_object();
        // Bound to the enclosing slice, not the next one.
        AppendEventHead('f', event, pid, true, &out);
        absl::StrAppend(&out, ",\"name\":\"flow\",\"id\":", arrow_to[i],
                        ",\"bp\":\"e\"}");
        break;
      case 'C':
        next_object();
        AppendEventHead('C', event, pid, false, &out);
        out.append(",\"name\":");
        AppendJsonString(event.name, &out);
        absl::StrAppend(&out, ",\"args\":{\"value\":", event.value, "}}");
        break;
      default:
        break;
    }
  }
  // The drop count goes into otherData so a reader can tell the ring overflowed.
  absl::StrAppend(&out, "\n],\"displayTimeUnit\":\"ns\",",
                  "\"otherData\":{\"dropped_events\":", dropped_, "}}\n");
  return out;
}

void RecordFlowEnd(char phase, const char* category, uint64_t id) {
  RecordedEvent event;
  event.phase = phase;
  // Flow ends take their own time, which falls after the slice begin or before the slice end.
  event.time_ns = GetTraceTimeNs();
  event.category = category;
  event.id = id;
  Record(std::move(event));
}

void RecordFlows(const TrackEventCategorySet& set, size_t category,
                 const EventArgs& args) {
  const char* const name = set.category(category).name;
  // Ends are recorded before starts. When one slice both ends and starts flow id 5, the end pairs
  // with the earlier start, and the new start opens a fresh pairing.
  for (const TerminatingFlow& flow : args.terminating_flows) {
    RecordFlowEnd('f', name, flow.id);
  }
  for (const Flow& flow : args.flows) RecordFlowEnd('s', name, flow.id);
}

}  // namespace

uint64_t GetTraceTimeNs() {
  thread_local uint64_t last_ns = 0;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                      static_cast<uint64_t>(now.tv_nsec);
  // Times strictly increase per thread: two clock readings of 1000 give 1000 and 1001, so a begin
  // and an end on one thread never share a time. Threads are not ordered against each other.
  last_ns = std::max(ns, last_ns + 1);
  return last_ns;
}

bool TrackEventCategorySet::Register() {
  // Only the first call registers; the exchange lets concurrent callers agree on a single winner.
  if (registered_.exchange(true)) return false;
  TracingState& state = State();
  absl::MutexLock lock(&state.mu);
  state.sets.push_back(this);
  // Categories wanted by sessions that are already running turn on at once.
  UpdateEnabledFlags(state);
  return true;
}

void TrackEventCategorySet::BeginSlice(size_t category, std::string_view name,
                                       const EventArgs& args) const {
  // This gate takes no lock. A stale flag is corrected by Record's filter under the mutex.
  if (!IsEnabled(category)) return;
  RecordedEvent event;
  event.phase = 'B';
  event.time_ns = GetTraceTimeNs();
  event.category = categories_[category].name;
  event.name = std::string(name);
  event.annotations = args.annotations;
  Record(std::move(event));
  // Inside the slice, after its begin.
  RecordFlows(*this, category, args);
}

void TrackEventCategorySet::EndSlice(size_t category,
                                     const EventArgs& args) const {
  if (!IsEnabled(category)) return;
  // Inside the slice, before its end.
  RecordFlows(*this, category, args);
  RecordedEvent event;
  event.phase = 'E';
  event.time_ns = GetTraceTimeNs();
  event.category = categories_[category].name;
  Record(std::move(event));
}

void TrackEventCategorySet::Counter(size_t category, const CounterTrack& track,
                                    uint64_t time_ns, int64_t value) const {
  if (!IsEnabled(category)) return;
  RecordedEvent event;
  event.phase = 'C';
  // The caller supplies the time, so counter samples are not forced to increase.
  event.time_ns = time_ns;
  event.category = categories_[category].name;
  event.name = track.name;
  event.value = value;
  Record(std::move(event));
}

ScopedSlice::ScopedSlice(const TrackEventCategorySet& set, size_t category,
                         std::string_view name, const EventArgs& args)
    : set_(set), category_(category), active_(set.IsEnabled(category)) {
  if (active_) set_.BeginSlice(category_, name, args);
}

ScopedSlice::~ScopedSlice() {
  // When the recording stopped meanwhile the end is not recorded; a later
  // recording's file leaves out ends without a begin.
  if (active_) set_.EndSlice(category_, end_args_);
}

void Tracing::Initialize(const TracingInitArgs& args) {
  // Every call is counted, repeats included; the in-process back end needs no setup.
  State().initialize_count.fetch_add(1, std::memory_order_relaxed);
  if ((args.backends & kSystemBackend) != 0) {
    // The notice is logged once per process, however often Initialize asks for the system back
    // end.
    static std::once_flag once;
    std::call_once(once, [] {
      VLOG(1) << "No system tracing service on this platform: the system "
                 "tracing back end records nothing.";
    });
  }
}

std::unique_ptr<TracingSession> Tracing::NewTrace() {
  // A new session records nothing until it has been set up and started.
  return std::make_unique<InProcessSession>();
}

std::vector<std::string> Tracing::RegisteredCategories() {
  TracingState& state = State();
  absl::MutexLock lock(&state.mu);
  std::vector<std::string> names;
  // Names are listed set by set, in registration order.
  for (const TrackEventCategorySet* set : state.sets) {
    for (size_t i = 0; i < set->size(); ++i) {
      names.push_back(set->category(i).name);
    }
  }
  return names;
}

int64_t Tracing::InitializeCount() {
  return State().initialize_count.load(std::memory_order_relaxed);
}

}  // namespace perfetto
