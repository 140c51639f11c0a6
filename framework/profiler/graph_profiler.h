#ifndef FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
#define FRAMEWORK_PROFILER_GRAPH_PROFILER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_profile.pb.h"
#include "framework/profiler/gl_context_profiler.h"
#include "framework/profiler/trace_event.h"
#include "google/protobuf/io/zero_copy_stream.h"

namespace perfetto {
class TracingSession;
}  // namespace perfetto

namespace orvanta {

class CalculatorContext;
class Clock;
class Executor;
class GraphTracer;
class ValidatedGraphConfig;

// A hash map split into shards with one mutex each, so that threads working
// on different keys rarely wait for each other. An iterator that designates
// an entry holds its shard's lock until it is destroyed or assigned over.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ShardedMap {
 public:
  using Map = absl::flat_hash_map<Key, Value, Hash>;

  ShardedMap(size_t capacity, size_t num_shards)
      : maps_(num_shards), mutexes_(num_shards) {
    for (Map& map : maps_) {
      map.max_load_factor(1.0f);
      map.reserve(capacity / num_shards);
    }
  }
  explicit ShardedMap(size_t capacity) : ShardedMap(capacity, 101) {}
  ShardedMap() : ShardedMap(1000) {}

  class Iterator {
   public:
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    Iterator(Iterator&& other) noexcept { *this = std::move(other); }
    Iterator& operator=(Iterator&& other) noexcept {
      Release();
      shard_ = other.shard_;
      iter_ = other.iter_;
      map_ = other.map_;
      other.map_ = nullptr;  // the lock moves with the position
      return *this;
    }
    ~Iterator() { Release(); }

    std::pair<const Key, Value>& operator*() const { return *iter_; }
    std::pair<const Key, Value>* operator->() const { return &*iter_; }
    bool operator==(const Iterator& other) const {
      return shard_ == other.shard_ && IsEnd() == other.IsEnd() &&
             (IsEnd() || iter_ == other.iter_);
    }
    bool operator!=(const Iterator& other) const { return !(*this == other); }
    Iterator& operator++() {
      ++iter_;
      NextEntryShard();
      return *this;
    }

   private:
    friend class ShardedMap;
    // End iterator: last shard, no position, no lock.
    explicit Iterator(ShardedMap* map)
        : shard_(map->maps_.size() - 1), map_(nullptr) {}
    // Designates `iter` of `shard`, whose lock the caller holds.
    Iterator(size_t shard, typename Map::iterator iter, ShardedMap* map)
        : shard_(shard), iter_(iter), map_(map) {}

    bool IsEnd() const { return map_ == nullptr; }
    void Release() {
      if (map_ != nullptr) map_->mutexes_[shard_].Unlock();
      map_ = nullptr;
    }
    // Moves on to the first entry of the next non-empty shard, keeping one
    // shard lock at a time; ends at the end iterator.
    void NextEntryShard() {
      while (iter_ == map_->maps_[shard_].end()) {
        map_->mutexes_[shard_].Unlock();
        if (shard_ + 1 >= map_->maps_.size()) {
          map_ = nullptr;
          return;
        }
        ++shard_;
        map_->mutexes_[shard_].Lock();
        iter_ = map_->maps_[shard_].begin();
      }
    }

    size_t shard_ = 0;
    typename Map::iterator iter_;
    ShardedMap* map_ = nullptr;  // set while a shard lock is held
  };

  Iterator find(const Key& key) {
    const size_t shard = Index(key);
    mutexes_[shard].Lock();
    auto iter = maps_[shard].find(key);
    if (iter == maps_[shard].end()) {
      mutexes_[shard].Unlock();
      return end();
    }
    return Iterator(shard, iter, this);
  }
  std::pair<Iterator, bool> insert(const std::pair<Key, Value>& entry) {
    const size_t shard = Index(entry.first);
    mutexes_[shard].Lock();
    auto result = maps_[shard].insert(entry);
    if (result.second) size_.fetch_add(1, std::memory_order_relaxed);
    return {Iterator(shard, result.first, this), result.second};
  }
  Iterator begin() {
    mutexes_[0].Lock();
    Iterator result(0, maps_[0].begin(), this);
    result.NextEntryShard();
    return result;
  }
  Iterator end() { return Iterator(this); }
  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  size_t Index(const Key& key) const {
    return std::hash<Key>()(key) % maps_.size();
  }

  std::vector<Map> maps_;
  std::vector<absl::Mutex> mutexes_;
  std::atomic<int> size_{0};
};

// A packet of a stream, as the latency records know it.
struct PacketId {
  std::string stream_name;
  int64_t timestamp_usec = 0;
};

// When a packet was produced and when the earliest source work behind it
// started, in microseconds of the profiler clock.
struct PacketInfo {
  int64_t production_usec = 0;
  int64_t source_start_usec = 0;
};

// A protobuf output stream over a std::ostream, written in 1 KiB chunks.
class OstreamStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  explicit OstreamStream(std::ostream* output) : output_(output) {}
  ~OstreamStream() override { WriteBuffer(); }
  bool Next(void** data, int* size) override;
  void BackUp(int count) override { buffer_used_ -= count; }
  int64_t ByteCount() const override { return byte_count_; }
  bool AllowsAliasing() const override { return false; }

 private:
  void WriteBuffer();

  std::ostream* output_;  // not owned
  char buffer_[1024];
  int buffer_used_ = 0;
  int64_t byte_count_ = 0;
};

// Fills in `config` (when absent) names and makes the node names of the
// profile's configuration and first trace the canonical ones.
void AssignNodeNames(kavemi::GraphProfile* profile);
// Leaves histogram settings that equal the message defaults unset.
void CleanCalculatorProfiles(kavemi::GraphProfile* profile);

// The graph's profiler, shared by the graph, its nodes and their GL contexts.
// Keeps per-node run-time histograms and stream latencies when profiling is
// configured, forwards trace events to the graph tracer when tracing is, and
// writes rotating profile files when trace logs are on. Without profiler
// settings every call is cheap and records nothing. Recording calls come
// from any thread.
class GraphProfiler : public std::enable_shared_from_this<GraphProfiler> {
 public:
  enum PopulateGraphConfig { kWithoutConfig = 0, kWithConfig = 1 };

  GraphProfiler();
  ~GraphProfiler();
  GraphProfiler(const GraphProfiler&) = delete;
  GraphProfiler& operator=(const GraphProfiler&) = delete;

  // Once, at the end of the graph's initialisation. InvalidArgument for
  // settings that cannot be honoured (negative histogram settings or trace
  // log capacity, a calculator filter that is not a regular expression).
  absl::Status Initialize(const ValidatedGraphConfig& validated_graph_config);
  // At every run start and end; `executor` is the graph's default one. The
  // profile writer runs on a thread of the profiler's own, not on it.
  absl::Status Start(Executor* executor);
  absl::Status Stop();

  void LogEvent(const TraceEvent& event);
  // Whether trace events are recorded at all: callers skip building them
  // (and the locks that takes) when not.
  bool IsTracing() const { return tracer_ != nullptr; }

  // One Open, Close or Process call of the context's node, in microseconds
  // since the Unix epoch on this profiler's clock.
  void SetOpenRuntime(const CalculatorContext& calculator_context,
                      int64_t start_time_usec, int64_t end_time_usec);
  void SetCloseRuntime(const CalculatorContext& calculator_context,
                       int64_t start_time_usec, int64_t end_time_usec);
  void AddProcessSample(const CalculatorContext& calculator_context,
                        int64_t start_time_usec, int64_t end_time_usec);

  // Appends a copy of every node profile; an internal error before
  // Initialize.
  absl::Status GetCalculatorProfiles(
      std::vector<kavemi::CalculatorProfile>* profiles) const;

  // The GL timing helper for a GL context of the graph: one that shares this
  // profiler when tracing is configured, else null.
  std::unique_ptr<GlContextProfiler> CreateGlProfilingHelper();

  const std::shared_ptr<Clock>& GetClock() const { return clock_; }

  // "<prefix>" of the trace-log files, or an internal error when trace-log
  // writing is off.
  absl::StatusOr<std::string> GetTraceLogPath();

  // The calling scope of one Open, Process or Close: logs the input events at
  // entry and records the run time and output events at exit. Touches the
  // clock only while profiling or tracing is on.
  class Scope {
   public:
    Scope(TraceEvent::EventType event_type,
          const CalculatorContext* calculator_context, GraphProfiler* profiler);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const TraceEvent::EventType event_type_;
    const CalculatorContext* const calculator_context_;
    GraphProfiler* const profiler_;  // borrowed; may be null
    bool profiling_ = false;
    bool tracing_ = false;
    int64_t start_time_usec_ = 0;
  };

 private:
  friend class GraphProfilerTestPeer;

  // Selects the profiles written to the profile files.
  class GraphProfileBuilder;

  using PacketInfoList = std::deque<std::pair<int64_t, PacketInfo>>;
  using CalculatorProfileMap =
      ShardedMap<std::string, kavemi::CalculatorProfile>;
  using PacketInfoMap = ShardedMap<std::string, PacketInfoList>;

  static constexpr int kMaxPacketInfosPerStream = 400;

  int64_t TimeNowUsec() const;
  void AddTimeSample(int64_t start_time_usec, int64_t end_time_usec,
                     kavemi::TimeHistogram* histogram);
  void InitializeTimeHistogram(int64_t interval_size_usec,
                               int64_t num_intervals,
                               kavemi::TimeHistogram* histogram);
  absl::Status InitializeInputStreams(
      const kavemi::CalculatorGraphConfig::Node& node_config,
      int64_t interval_size_usec, int64_t num_intervals,
      kavemi::CalculatorProfile* profile);
  enum class CallKind { kOpen, kProcess, kClose };
  void RecordCall(CallKind kind, const CalculatorContext& calculator_context,
                  int64_t start_time_usec, int64_t end_time_usec);
  int64_t AddStreamLatencies(const CalculatorContext& calculator_context,
                             int64_t start_time_usec, int64_t end_time_usec,
                             kavemi::CalculatorProfile* profile);
  int64_t AddInputStreamTimeSamples(const CalculatorContext& calculator_context,
                                    int64_t start_time_usec,
                                    kavemi::CalculatorProfile* profile);
  void AddPacketInfoForOutputPackets(
      const CalculatorContext& calculator_context, int64_t production_time_usec,
      int64_t source_start_usec);
  void AddPacketInfo(const TraceEvent& event);
  void AddPacketInfoInternal(const PacketId& packet_id,
                             int64_t production_time_usec,
                             int64_t source_start_usec);

  // Captures the window since the previous capture. When `skip_if_no_events`
  // and the window holds no calculator event, sets `*skipped` and leaves the
  // profiles' samples for the next capture.
  absl::Status CaptureProfile(kavemi::GraphProfile* result,
                              PopulateGraphConfig populate_config,
                              bool skip_if_no_events = false,
                              bool* skipped = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(write_mutex_);
  absl::Status WriteProfile() ABSL_LOCKS_EXCLUDED(write_mutex_);
  void Reset();
  void StopWriter();
  void WriterLoop(absl::Duration interval);
  // The track-event recording of a run that writes trace logs: started by
  // Start, written beside the profile files by Stop.
  void StartRecording();
  absl::Status StopRecording();

  kavemi::ProfilerConfig config_;
  std::atomic<bool> is_initialized_{false};
  std::atomic<bool> profiling_on_{false};
  std::atomic<bool> tracing_on_{false};
  CalculatorProfileMap calculator_profiles_;
  PacketInfoMap packet_infos_;
  mutable absl::Mutex state_mutex_;
  // Set only in Initialize, before any run; read without a lock afterwards.
  std::unique_ptr<GraphTracer> tracer_;
  std::shared_ptr<Clock> clock_;
  std::atomic<bool> writer_running_{false};

  // Serializes writes: the writer thread's and Stop's final one.
  absl::Mutex write_mutex_;
  absl::Time last_capture_end_ ABSL_GUARDED_BY(write_mutex_) =
      absl::InfinitePast();
  int32_t write_count_ ABSL_GUARDED_BY(write_mutex_) = -1;

  const ValidatedGraphConfig* validated_config_ = nullptr;  // not owned
  std::unique_ptr<GraphProfileBuilder> profile_builder_;

  // The periodic writer; started by Start, stopped and joined by Stop.
  absl::Mutex writer_mutex_;
  bool writer_stop_requested_ ABSL_GUARDED_BY(writer_mutex_) = false;
  std::thread writer_thread_;

  absl::Mutex recording_mutex_;
  std::unique_ptr<perfetto::TracingSession> recording_
      ABSL_GUARDED_BY(recording_mutex_);
};

// The name under which contexts, nodes and GL contexts hold the profiler.
using ProfilingContext = GraphProfiler;

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_GRAPH_PROFILER_H_
