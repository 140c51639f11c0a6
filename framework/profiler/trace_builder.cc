/*
 * Builds GraphTrace protos from the buffered events that fall in a time window. SelectWindow
 * copies those events out and fixes the base time and base timestamp on the first capture.
 * CreateTrace then indexes task events by invocation and finish events by packet, and writes each
 * invocation once with its inputs matched to the outputs that produced them; CreateLog writes one
 * entry per event instead. Stream names and payload addresses become small ids that persist across
 * captures, with id 0 reserved for the empty name and for address 0.
 */
#include "framework/profiler/trace_builder.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "framework/timestamp.h"

namespace orvanta {
namespace {

using EventType = TraceEvent::EventType;
using kavemi::GraphTrace;

// Marks a base that is not yet fixed; it is the largest int64, so std::min in FixBases replaces it
// with any real value.
constexpr int64_t kUnsetBase = std::numeric_limits<int64_t>::max();
constexpr size_t kWindowReserve = 10000;

// Times and timestamps are written as plain 64-bit differences; special
// timestamps minus a base may leave the int64 range and wrap.
int64_t Diff(int64_t a, int64_t b) {
  // Going through uint64_t makes the subtraction wrap modulo 2^64 instead of overflowing a signed
  // value.
  return static_cast<int64_t>(static_cast<uint64_t>(a) -
                              static_cast<uint64_t>(b));
}

int64_t UnixMicros(absl::Time time) { return absl::ToUnixMicros(time); }

void FillRegistry(TraceEventRegistry* registry) {
  struct Entry {
    EventType type;
    const char* description;
    bool is_task_event;
    bool is_stream_event;
    bool data_is_address;
  };
  // Columns are type, description, task event, stream event, and whether event_data is an address
  // to be mapped to a small id; PACKET_QUEUED is the only row whose data is a plain value.
  static const Entry kEntries[] = {
      {GraphTrace::UNKNOWN, "An uninitialized trace-event.", false, false,
       true},
      {GraphTrace::OPEN, "A call to Calculator::Open.", true, true, true},
      {GraphTrace::PROCESS, "A call to Calculator::Process.", true, true, true},
      {GraphTrace::CLOSE, "A call to Calculator::Close.", true, true, true},
      {GraphTrace::NOT_READY, "A calculator cannot process packets yet.", false,
       false, true},
      {GraphTrace::READY_FOR_PROCESS, "A calculator can process packets.",
       false, false, true},
      {GraphTrace::READY_FOR_CLOSE, "A calculator is done processing packets.",
       false, false, true},
      {GraphTrace::THROTTLED, "Input is disabled due to max_queue_size.", false,
       false, true},
      {GraphTrace::UNTHROTTLED, "Input is enabled up to max_queue_size.", false,
       false, true},
      {GraphTrace::CPU_TASK_USER, "User-time processing packets.", true, true,
       true},
      {GraphTrace::CPU_TASK_SYSTEM, "System-time processing packets.", true,
       true, true},
      {GraphTrace::GPU_TASK, "GPU-time processing packets.", true, false, true},
      {GraphTrace::DSP_TASK, "DSP-time processing packets.", true, false, true},
      {GraphTrace::TPU_TASK, "TPU-time processing packets.", true, false, true},
      {GraphTrace::GPU_CALIBRATION,
       "A time measured by GPU clock and by CPU clock.", true, false, true},
      {GraphTrace::PACKET_QUEUED, "An input queue size when a packet arrives.",
       true, true, false},
      {GraphTrace::GPU_TASK_INVOKE, "CPU timing for initiating a GPU task.",
       false, false, true},
      {GraphTrace::TPU_TASK_INVOKE, "CPU timing for initiating a TPU task.",
       false, false, true},
      {GraphTrace::CPU_TASK_INVOKE, "CPU timing for initiating a CPU task.",
       false, false, true},
      {GraphTrace::GPU_TASK_INVOKE_ADVANCED,
       "CPU timing for initiating a GPU task bypassing the TFLite interpreter.",
       false, false, true},
      {GraphTrace::TPU_TASK_INVOKE_ASYNC,
       "CPU timing for async initiation of a TPU task.", false, false, true},
  };
  for (const Entry& entry : kEntries) {
    (*registry)[entry.type] =
        TraceEventType(entry.type, entry.description, entry.is_task_event,
                       entry.is_stream_event, entry.data_is_address);
  }
}

// Stream name → small id. Names are looked up by pointer first; equal names
// behind different pointers share one id.
class StringIdMap {
 public:
  // A null stream gets id 0, which it shares with the empty name reserved by Impl. A known pointer
  // is answered from the cache; a new pointer falls back to the text, and new text takes id
  // names_.size(). E.g. a second "mid" string at another address gets the first one's id and is
  // then cached.
  int operator[](const std::string* name) {
    if (name == nullptr) return 0;
    auto cached = pointer_ids_.find(name);
    if (cached != pointer_ids_.end()) return cached->second;
    auto [it, inserted] =
        string_ids_.try_emplace(*name, static_cast<int>(names_.size()));
    if (inserted) names_.push_back(*name);
    pointer_ids_[name] = it->second;
    return it->second;
  }
  // Indexed by id.
  const std::vector<std::string>& names() const { return names_; }

 private:
  absl::flat_hash_map<const std::string*, int> pointer_ids_;
  absl::flat_hash_map<std::string, int> string_ids_;
  std::vector<std::string> names_;
};

// Payload address → small id.
class AddressIdMap {
 public:
  // The size before insertion becomes the id, so ids follow first-seen order: address 0 takes id 0
  // at construction, the next new address gets 1, then 2.
  int operator[](int64_t address) {
    auto [it, inserted] =
        ids_.try_emplace(address, static_cast<int>(ids_.size()));
    return it->second;
  }

 private:
  absl::flat_hash_map<int64_t, int> ids_;
};

}  // namespace

class TraceBuilder::Impl {
 public:
  // Reserving id 0 for the empty name and for address 0 makes the first stream_name of every
  // output empty.
  Impl() {
    static const std::string* const kEmptyName = new std::string();
    stream_ids_[kEmptyName];
    data_ids_[0];
    FillRegistry(&registry_);
  }

  TraceEventRegistry* registry() { return &registry_; }

  void CreateTrace(const CircularBuffer<TraceEvent>& buffer,
                   absl::Time begin_time, absl::Time end_time,
                   GraphTrace* result) {
    const std::vector<TraceEvent> window =
        SelectWindow(buffer, begin_time, end_time);
    // The first pass looks at task events only. Each finish event is recorded as the producer of
    // its packet key, and a later one in the window replaces an earlier one with the same key.
    // Every task event is also grouped under its invocation key.
    for (const TraceEvent& event : window) {
      if (!TypeOf(event).is_task_event) continue;
      // Taken for start events too: it gives stream names their ids in
      // window order.
      const TaskId packet_key = PacketKey(event);
      if (event.is_finish_event) output_events_[packet_key] = &event;
      task_events_[TaskKey(event)].push_back(&event);
    }
    StartResult(result);
    // The second pass runs in window order. A non-task event becomes one entry; an invocation is
    // written once, at the position of its first event, from all of its grouped events.
    std::unordered_set<TaskId, TaskIdHash> emitted;
    for (const TraceEvent& event : window) {
      if (!TypeOf(event).is_task_event) {
        BuildEventLog(event, result->add_calculator_trace());
        continue;
      }
      const TaskId task_key = TaskKey(event);
      if (!emitted.insert(task_key).second) continue;
      BuildCalculatorTrace(task_events_[task_key],
                           result->add_calculator_trace());
    }
    // Written after the entries, so every id in use, including ids from earlier captures, has its
    // name at index id.
    AddStreamNames(result);
    // The indexes point into `window`, which ends here.
    Clear();
  }

  void CreateLog(const CircularBuffer<TraceEvent>& buffer,
                 absl::Time begin_time, absl::Time end_time,
                 GraphTrace* result) {
    const std::vector<TraceEvent> window =
        SelectWindow(buffer, begin_time, end_time);
    StartResult(result);
    for (const TraceEvent& event : window) {
      BuildEventLog(event, result->add_calculator_trace());
    }
    AddStreamNames(result);
  }

  void Clear() {
    task_events_.clear();
    output_events_.clear();
  }

 private:
  // Copies the window out first, so that each slot is held only while it is
  // copied and building does not hold up the logging threads.
  std::vector<TraceEvent> SelectWindow(const CircularBuffer<TraceEvent>& buffer,
                                       absl::Time begin_time,
                                       absl::Time end_time) {
    std::vector<TraceEvent> window;
    window.reserve(kWindowReserve);
    const auto end = buffer.end();
    for (auto it = buffer.begin(); !(it == end); ++it) {
      TraceEvent event = *it;
      // An infinite time (a GPU timing that could not be read) belongs to
      // no window and must not become the base time.
      if (event.event_time >= begin_time && event.event_time < end_time &&
          event.event_time != absl::InfinitePast() &&
          event.event_time != absl::InfiniteFuture()) {
        // The range is half-open: an event at exactly end_time is left out, and a begin_time after
        // end_time leaves the window empty.
        window.push_back(event);
      }
    }
    FixBases(window);
    return window;
  }

  // Only the first capture sets the bases; later traces share its origin.
  void FixBases(const std::vector<TraceEvent>& window) {
    // Both bases are set in the same call, so base_time_ alone says whether they are fixed.
    if (base_time_ != kUnsetBase) return;
    // An empty first capture pins both bases at 0, so all later times and timestamps are written
    // as absolute values.
    if (window.empty()) {
      base_time_ = 0;
      if (base_timestamp_ == kUnsetBase) base_timestamp_ = 0;
      return;
    }
    for (const TraceEvent& event : window) {
      for (Timestamp timestamp :
           {event.input_timestamp, event.packet_timestamp}) {
        // Special timestamps such as Unset are skipped. E.g. events with timestamps 1000 and 2000
        // at T+100 and T+200 give base_timestamp 1000 and base_time T+100.
        if (!timestamp.IsSpecialValue()) {
          base_timestamp_ = std::min(base_timestamp_, timestamp.Value());
        }
      }
      base_time_ = std::min(base_time_, UnixMicros(event.event_time));
    }
    // Fallbacks for a base that no event set, e.g. a window whose timestamps are all special.
    if (base_time_ == kUnsetBase) base_time_ = 0;
    if (base_timestamp_ == kUnsetBase) base_timestamp_ = 0;
  }

  const TraceEventType& TypeOf(const TraceEvent& event) const {
    static const TraceEventType* const kUnregistered = new TraceEventType();
    auto it = registry_.find(event.event_type);
    return it != registry_.end() ? it->second : *kUnregistered;
  }

  // Start and finish events of one call share node, input timestamp and type, so they land under
  // one key.
  TaskId TaskKey(const TraceEvent& event) {
    return {event.node_id, event.input_timestamp.Value(), event.event_type};
  }
  // Goes through stream_ids_[], so it also assigns ids to new streams; a null stream becomes 0.
  TaskId PacketKey(const TraceEvent& event) {
    return {stream_ids_[event.stream], event.packet_timestamp.Value(),
            event.event_type};
  }

  const TraceEvent* FindOutputEvent(const TraceEvent& event) {
    auto it = output_events_.find(PacketKey(event));
    return it != output_events_.end() ? it->second : nullptr;
  }

  // Negative for events older than the first capture's earliest event.
  int64_t RelativeTime(absl::Time time) const {
    return Diff(UnixMicros(time), base_time_);
  }

  void StartResult(GraphTrace* result) const {
    result->Clear();
    result->set_base_time(base_time_);
    result->set_base_timestamp(base_timestamp_);
  }

  void AddStreamNames(GraphTrace* result) const {
    for (const std::string& name : stream_ids_.names()) {
      result->add_stream_name(name);
    }
  }

  void SetInvocation(const TraceEvent& event,
                     GraphTrace::CalculatorTrace* trace) const {
    trace->set_node_id(event.node_id);
    trace->set_event_type(event.event_type);
    // An Unset timestamp stays absent instead of being written as a wrapped difference from the
    // base.
    if (event.input_timestamp != Timestamp::Unset()) {
      trace->set_input_timestamp(
          Diff(event.input_timestamp.Value(), base_timestamp_));
    }
    trace->set_thread_id(event.thread_id);
  }

  GraphTrace::StreamTrace* AddStreamTrace(const TraceEvent& event,
                                          GraphTrace::CalculatorTrace* trace) {
    GraphTrace::StreamTrace* stream_trace = event.is_finish_event
                                                ? trace->add_output_trace()
                                                : trace->add_input_trace();
    BuildStreamTrace(event, stream_trace);
    return stream_trace;
  }

  void BuildStreamTrace(const TraceEvent& event,
                        GraphTrace::StreamTrace* stream_trace) {
    stream_trace->set_stream_id(stream_ids_[event.stream]);
    stream_trace->set_packet_timestamp(
        Diff(event.packet_timestamp.Value(), base_timestamp_));
    // Equal addresses share one id; plain data, such as a queue size, is copied as it is.
    stream_trace->set_event_data(TypeOf(event).data_is_address
                                     ? data_ids_[event.event_data]
                                     : event.event_data);
  }

  void BuildEventLog(const TraceEvent& event,
                     GraphTrace::CalculatorTrace* trace) {
    if (event.is_finish_event) {
      trace->set_finish_time(RelativeTime(event.event_time));
    } else {
      trace->set_start_time(RelativeTime(event.event_time));
    }
    SetInvocation(event, trace);
    if (TypeOf(event).is_stream_event && event.stream != nullptr) {
      AddStreamTrace(event, trace);
    }
  }

  void BuildCalculatorTrace(const std::vector<const TraceEvent*>& events,
                            GraphTrace::CalculatorTrace* trace) {
    // InfiniteFuture means no event of that side has been seen yet; SelectWindow dropped infinite
    // times, so no real event can look the same.
    absl::Time start_time = absl::InfiniteFuture();
    absl::Time finish_time = absl::InfiniteFuture();
    for (const TraceEvent* event : events) {
      // While the entry's type is still UNKNOWN, i.e. for the first event only, node, type, input
      // timestamp and thread are set; starts on threads 7 then 9 report thread 7.
      if (trace->event_type() == GraphTrace::UNKNOWN) {
        SetInvocation(*event, trace);
      }
      absl::Time& side_time = event->is_finish_event ? finish_time : start_time;
      // Each side keeps its earliest time: starts at +110 and +110 and a finish at +150, with base
      // +100, give start_time 10 and finish_time 50.
      side_time = std::min(side_time, event->event_time);
      if (!TypeOf(*event).is_stream_event) continue;
      GraphTrace::StreamTrace* stream_trace = AddStreamTrace(*event, trace);
      if (event->is_finish_event) continue;
      // An input finishes when this call takes it and starts when its producer finished, if that
      // producer is in the window. A packet made at +135 and taken at +165 gives start 35 and
      // finish 65.
      stream_trace->set_finish_time(RelativeTime(event->event_time));
      if (const TraceEvent* output = FindOutputEvent(*event)) {
        stream_trace->set_start_time(RelativeTime(output->event_time));
      }
    }
    if (finish_time != absl::InfiniteFuture()) {
      trace->set_finish_time(RelativeTime(finish_time));
    }
    if (start_time != absl::InfiniteFuture()) {
      trace->set_start_time(RelativeTime(start_time));
    }
  }

  // Per capture, pointing into the window: invocation key to its events in window order.
  std::unordered_map<TaskId, std::vector<const TraceEvent*>, TaskIdHash>
      task_events_;
  // Per capture: packet key to the finish event that produced it.
  std::unordered_map<TaskId, const TraceEvent*, TaskIdHash> output_events_;
  // Kept across captures, so ids stay stable from one trace to the next.
  StringIdMap stream_ids_;
  AddressIdMap data_ids_;
  int64_t base_timestamp_ = kUnsetBase;
  int64_t base_time_ = kUnsetBase;
  TraceEventRegistry registry_;
};

TraceBuilder::TraceBuilder() : impl_(std::make_unique<Impl>()) {}
TraceBuilder::~TraceBuilder() = default;

TraceEventRegistry* TraceBuilder::trace_event_registry() {
  return impl_->registry();
}

void TraceBuilder::CreateTrace(const CircularBuffer<TraceEvent>& buffer,
                               absl::Time begin_time, absl::Time end_time,
                               kavemi::GraphTrace* result) {
  impl_->CreateTrace(buffer, begin_time, end_time, result);
}

void TraceBuilder::CreateLog(const CircularBuffer<TraceEvent>& buffer,
                             absl::Time begin_time, absl::Time end_time,
                             kavemi::GraphTrace* result) {
  impl_->CreateLog(buffer, begin_time, end_time, result);
}

void TraceBuilder::Clear() { impl_->Clear(); }

}  // namespace orvanta
