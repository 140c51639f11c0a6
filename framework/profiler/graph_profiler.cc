// GCC 12 reports a false -Wmaybe-uninitialized inside std::regex's
// construction (std::function in the compiled automaton).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "framework/profiler/graph_profiler.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <regex>
#include <set>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "compat/log/log.h"
#include "framework/calculator_context.h"
#include "framework/deps/clock.h"
#include "framework/deps/monotonic_clock.h"
#include "framework/profiler/graph_tracer.h"
#include "framework/profiler/profiler_resource_util.h"
#include "framework/profiler/track_event_categories.h"
#include "framework/tool/name_util.h"
#include "framework/tool/tag_map.h"
#include "framework/tool/validate_name.h"
#include "framework/validated_graph_config.h"
#include "util/task/status_macros.h"

namespace orvanta {

namespace {

// Bucket width used when the config gives 0. CleanHistogram later drops a width equal to this from
// the captured profile.
constexpr int64_t kDefaultHistogramIntervalSizeUsec = 1000000;
// Ten thousand buckets: finer than any profile is read at, and 80 KB per
// histogram at most.
constexpr int64_t kMaxHistogramIntervals = 10000;
// Used when no trace_log_path is set: the result is "<dir>/orvanta_trace_", and WriteProfile
// appends a file index and ".binarypb" to it.
constexpr char kDefaultLogFilePrefix[] = "orvanta_trace_";
// Start writes this file under the log prefix only to test whether the location is writable; a
// failure is logged and nothing else changes.
constexpr char kProbeFileName[] = "trace_writing_check";
constexpr char kProbeFileContent[] = "can write trace logs to this location";
constexpr char kTrackEventFileName[] = "track_events.json";
// Limits the missing-packet-info warnings for the whole process, because the counter in
// AddInputStreamTimeSamples is a function-local static.
constexpr int kMaxMissingPacketInfoWarnings = 10;

// Profile and probe files hold the graph configuration (model paths, the
// caching directory): owner-only, and never written through a link.
int OpenPrivateFile(const std::string& path, bool truncate) {
  // The 0600 mode applies only when the file is created. O_NOFOLLOW makes open fail when the last
  // path component is a symbolic link. Without truncation, O_APPEND adds each new serialized
  // profile after the earlier ones.
  return open(path.c_str(),
              O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                  (truncate ? O_TRUNC : O_APPEND),
              0600);
}

absl::Status WriteProbeFile(const std::string& path) {
  const int fd = OpenPrivateFile(path, /*truncate=*/true);
  if (fd < 0) {
    return absl::InternalError(
        absl::StrCat("cannot open ", path, ": ", std::strerror(errno)));
  }
  // The terminating NUL is not written. A short write counts as a failure just like an error
  // return.
  const size_t size = sizeof(kProbeFileContent) - 1;
  const ssize_t written = write(fd, kProbeFileContent, size);
  // Saved before close, which may overwrite errno.
  const int write_errno = errno;
  close(fd);
  if (written != static_cast<ssize_t>(size)) {
    return absl::InternalError(
        absl::StrCat("cannot write ", path, ": ", std::strerror(write_errno)));
  }
  return absl::OkStatus();
}

// Only the counts and total are zeroed; the bucket count and width stay, so later samples land in
// the same layout.
void ClearHistogram(kavemi::TimeHistogram* histogram) {
  histogram->set_total(0);
  for (int i = 0; i < histogram->count_size(); ++i) histogram->set_count(i, 0);
}

void CleanHistogram(kavemi::TimeHistogram* histogram) {
  // Fields equal to their defaults (one bucket, the default width) are cleared so that the
  // serialized profile omits them.
  if (histogram->num_intervals() == 1) histogram->clear_num_intervals();
  if (histogram->interval_size_usec() == kDefaultHistogramIntervalSizeUsec) {
    histogram->clear_interval_size_usec();
  }
}

}  // namespace

bool OstreamStream::Next(void** data, int* size) {
  // Hands the previous buffer to the ostream before reusing it. The whole buffer is marked as
  // used, and a false return, once the ostream has failed, stops the serializer.
  WriteBuffer();
  *data = buffer_;
  *size = sizeof(buffer_);
  buffer_used_ = sizeof(buffer_);
  return output_->good();
}

void OstreamStream::WriteBuffer() {
  if (buffer_used_ > 0) {
    output_->write(buffer_, buffer_used_);
    // byte_count_ counts only bytes actually passed to the ostream.
    byte_count_ += buffer_used_;
    buffer_used_ = 0;
  }
}

void AssignNodeNames(kavemi::GraphProfile* profile) {
  kavemi::CalculatorGraphConfig* config = profile->mutable_config();
  kavemi::GraphTrace* trace = nullptr;
  if (profile->graph_trace_size() > 0) {
    trace = profile->mutable_graph_trace(0);
    trace->clear_calculator_name();
  }
  // Every canonical name is computed from the unchanged config before any node is renamed, because
  // CanonicalNodeName reads the whole config.
  std::vector<std::string> names;
  names.reserve(config->node_size());
  for (int i = 0; i < config->node_size(); ++i) {
    names.push_back(tool::CanonicalNodeName(*config, i));
  }
  for (int i = 0; i < config->node_size(); ++i) {
    config->mutable_node(i)->set_name(names[i]);
  }
  if (trace != nullptr) {
    // The trace's calculator_name list is rebuilt in node order, so entry i names node i of the
    // config.
    for (const std::string& name : names) trace->add_calculator_name(name);
  }
}

void CleanCalculatorProfiles(kavemi::GraphProfile* profile) {
  for (kavemi::CalculatorProfile& calculator :
       *profile->mutable_calculator_profiles()) {
    CleanHistogram(calculator.mutable_process_runtime());
    CleanHistogram(calculator.mutable_process_input_latency());
    CleanHistogram(calculator.mutable_process_output_latency());
    for (kavemi::StreamProfile& stream :
         *calculator.mutable_input_stream_profiles()) {
      CleanHistogram(stream.mutable_latency());
    }
  }
}

class GraphProfiler::GraphProfileBuilder {
 public:
  // Holds the calculator_filter. ProfileIncluded uses regex_match, so the whole name must match: a
  // filter "Foo" keeps "Foo" but not "FooBar".
  explicit GraphProfileBuilder(std::regex filter)
      : filter_(std::move(filter)) {}
  // Whether the whole of the profile's name matches the filter.
  bool ProfileIncluded(const kavemi::CalculatorProfile& profile) const {
    return std::regex_match(profile.name(), filter_);
  }

 private:
  const std::regex filter_;
};

GraphProfiler::GraphProfiler()
    : calculator_profiles_(1000, 101),
      packet_infos_(1000, 101),
      clock_(MonotonicClock::CreateSynchronizedMonotonicClock()) {}

GraphProfiler::~GraphProfiler() {
  // The writer thread is joined first so that no periodic WriteProfile runs while the object is
  // being destroyed; then any track-event recording is stopped.
  StopWriter();
  StopRecording().IgnoreError();
}

absl::Status GraphProfiler::Initialize(
    const ValidatedGraphConfig& validated_graph_config) {
  absl::MutexLock lock(&state_mutex_);
  CHECK(!is_initialized_)
      << "Cannot initialize the profiler for the same graph multiple times.";
  const kavemi::CalculatorGraphConfig& graph_config =
      validated_graph_config.Config();
  const kavemi::ProfilerConfig config = graph_config.profiler_config();
  // Negative widths or counts leave no valid bucket for a sample.
  if (config.histogram_interval_size_usec() < 0 ||
      config.num_histogram_intervals() < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "profiler_config: histogram_interval_size_usec (",
        config.histogram_interval_size_usec(),
        ") and num_histogram_intervals (", config.num_histogram_intervals(),
        ") must not be negative"));
  }
  // Every node and stream gets histograms of this many buckets.
  if (config.num_histogram_intervals() > kMaxHistogramIntervals) {
    return absl::InvalidArgumentError(absl::StrCat(
        "profiler_config: num_histogram_intervals (",
        config.num_histogram_intervals(), ") must be at most ",
        kMaxHistogramIntervals));
  }
  // An empty filter becomes ".*", which keeps every calculator. An invalid expression throws
  // regex_error, which is returned as InvalidArgument.
  std::regex filter;
  const std::string filter_text = config.calculator_filter().empty()
                                      ? std::string(".*")
                                      : config.calculator_filter();
  try {
    filter = std::regex(filter_text, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return absl::InvalidArgumentError(
        absl::StrCat("profiler_config: calculator_filter \"", filter_text,
                     "\" is not a valid regular expression: ", e.what()));
  }
  std::unique_ptr<GraphTracer> tracer;
  if (config.trace_enabled()) {
    ASSIGN_OR_RETURN(tracer, GraphTracer::Create(config));
  }

  // Members are assigned only after every check and the tracer creation have succeeded, so a
  // failed Initialize leaves the profiler uninitialized and a later Initialize can still be made.
  validated_config_ = &validated_graph_config;
  config_ = config;
  tracer_ = std::move(tracer);
  // A width of 0 means one second and a count of 0 means one bucket. With a width of 1000 and 5
  // buckets, a 3500 us call counts in bucket 3, and a 9000 us call is clamped into bucket 4.
  const int64_t interval_size_usec =
      config_.histogram_interval_size_usec() == 0
          ? kDefaultHistogramIntervalSizeUsec
          : config_.histogram_interval_size_usec();
  const int64_t num_intervals = config_.num_histogram_intervals() == 0
                                    ? 1
                                    : config_.num_histogram_intervals();
  for (int i = 0; i < graph_config.node_size(); ++i) {
    const std::string name = tool::CanonicalNodeName(graph_config, i);
    kavemi::CalculatorProfile profile;
    profile.set_name(name);
    InitializeTimeHistogram(interval_size_usec, num_intervals,
                            profile.mutable_process_runtime());
    if (config_.enable_stream_latency()) {
      InitializeTimeHistogram(interval_size_usec, num_intervals,
                              profile.mutable_process_input_latency());
      InitializeTimeHistogram(interval_size_usec, num_intervals,
                              profile.mutable_process_output_latency());
      RETURN_IF_ERROR(InitializeInputStreams(
          graph_config.node(i), interval_size_usec, num_intervals, &profile));
    }
    // Profiles are keyed by canonical node name, and RecordCall looks them up by the context's
    // NodeName. A duplicate name is a CHECK failure.
    auto iter = calculator_profiles_.insert({name, profile});
    CHECK(iter.second) << absl::Substitute(
        "Calculator \"$0\" has already been added.", name);
  }
  profile_builder_ = std::make_unique<GraphProfileBuilder>(std::move(filter));
  InitializePerfetto();
  is_initialized_.store(true);
  return absl::OkStatus();
}

void GraphProfiler::InitializeTimeHistogram(int64_t interval_size_usec,
                                            int64_t num_intervals,
                                            kavemi::TimeHistogram* histogram) {
  histogram->set_interval_size_usec(interval_size_usec);
  histogram->set_num_intervals(num_intervals);
  histogram->mutable_count()->Clear();
  for (int64_t i = 0; i < num_intervals; ++i) histogram->add_count(0);
  histogram->set_total(0);
}

absl::Status GraphProfiler::InitializeInputStreams(
    const kavemi::CalculatorGraphConfig::Node& node_config,
    int64_t interval_size_usec, int64_t num_intervals,
    kavemi::CalculatorProfile* profile) {
  ASSIGN_OR_RETURN(std::shared_ptr<tool::TagMap> input_tag_map,
                   tool::TagMap::Create(node_config.input_stream()));
  std::set<int> back_edge_ids;
  for (const kavemi::InputStreamInfo& info : node_config.input_stream_info()) {
    if (!info.back_edge()) continue;
    std::string tag;
    int index = 0;
    // A malformed tag_index, or an index beyond the streams with that tag, is a CHECK failure
    // rather than a returned error.
    CHECK(tool::ParseTagIndex(info.tag_index(), &tag, &index).ok())
        << absl::Substitute("Cannot parse TAG or index for the backedge \"$0\"",
                            info.tag_index());
    CHECK(index >= 0 && index < input_tag_map->NumEntries(tag))
        << absl::Substitute(
               "The input_stream_info for tag \"$0\" (index $1) does not "
               "match any input_stream.",
               tag, index);
    back_edge_ids.insert(input_tag_map->GetId(tag, index).value());
  }
  const std::vector<std::string>& names = input_tag_map->Names();
  // One StreamProfile per input stream, in TagMap id order. AddInputStreamTimeSamples looks these
  // profiles up by the stream's position among the context's inputs.
  for (int id = 0; id < static_cast<int>(names.size()); ++id) {
    kavemi::StreamProfile* stream = profile->add_input_stream_profiles();
    stream->set_name(names[id]);
    stream->set_back_edge(back_edge_ids.count(id) > 0);
    InitializeTimeHistogram(interval_size_usec, num_intervals,
                            stream->mutable_latency());
  }
  return absl::OkStatus();
}

absl::Status GraphProfiler::Start(Executor* executor) {
  // The flags come from the config on every Start, so a profiler can be started again after Stop.
  profiling_on_.exchange(config_.enable_profiler());
  tracing_on_.exchange(config_.trace_enabled());
  if (config_.trace_enabled() && !config_.trace_log_disabled()) {
    StartRecording();
  }
  // The periodic writer runs only with tracing on, a tracer, logging not disabled, an executor,
  // and an interval other than -1 us. Otherwise only the recording above is started.
  if (!tracing_on_ || tracer_ == nullptr || config_.trace_log_disabled() ||
      executor == nullptr ||
      tracer_->GetTraceLogInterval() == absl::Microseconds(-1)) {
    return absl::OkStatus();
  }
  ASSIGN_OR_RETURN(std::string path, GetTraceLogPath());
  const std::string probe_path = absl::StrCat(path, kProbeFileName);
  const absl::Status probe = WriteProbeFile(probe_path);
  // The probe result is only logged: the writer starts even when the location cannot be written,
  // and its errors are then dropped.
  if (probe.ok()) {
    LOG(INFO) << "trace_log_path: " << path;
  } else {
    LOG(ERROR) << "cannot write to trace_log_path: " << path << ": " << probe;
  }
  // A writer of an earlier run that was never stopped ends here first.
  StopWriter();
  {
    absl::MutexLock lock(&writer_mutex_);
    // Cleared only after StopWriter has joined the old thread. Left true, the new loop would
    // return at once.
    writer_stop_requested_ = false;
  }
  writer_running_.exchange(true);
  const absl::Duration interval = tracer_->GetTraceLogInterval();
  // The thread captures this; StopWriter, called from Stop and from the destructor, joins it
  // before the profiler can go away.
  writer_thread_ = std::thread([this, interval] { WriterLoop(interval); });
  return absl::OkStatus();
}

void GraphProfiler::WriterLoop(absl::Duration interval) {
  pthread_setname_np(pthread_self(), "profile_writer");
  absl::MutexLock lock(&writer_mutex_);
  while (true) {
    const absl::Time deadline = absl::Now() + interval;
    const auto stop_requested = [this]()
                                    ABSL_SHARED_LOCKS_REQUIRED(writer_mutex_) {
                                      return writer_stop_requested_;
                                    };
    // Returns with the mutex held, either at the deadline or as soon as a stop is requested.
    writer_mutex_.AwaitWithDeadline(absl::Condition(&stop_requested), deadline);
    // writer_running_ is cleared by Stop, so either flag ends the loop.
    if (writer_stop_requested_ || !writer_running_) return;
    // The mutex is released during the write so that StopWriter can set the stop flag meanwhile;
    // the join then waits for this write to end.
    writer_mutex_.Unlock();
    // Periodic errors are dropped; Stop reports its own write's.
    WriteProfile().IgnoreError();
    writer_mutex_.Lock();
  }
}

void GraphProfiler::StopWriter() {
  {
    absl::MutexLock lock(&writer_mutex_);
    writer_stop_requested_ = true;
  }
  // Joining waits for a write already under way.
  if (writer_thread_.joinable()) writer_thread_.join();
}

absl::Status GraphProfiler::Stop() {
  // The flags are cleared before the final write. Scopes stop sampling, and tracing_on_ being
  // false makes CaptureProfile write even an empty window.
  writer_running_.exchange(false);
  profiling_on_.exchange(false);
  tracing_on_.exchange(false);
  StopWriter();
  absl::Status status;
  if (config_.trace_enabled() && !config_.trace_log_disabled()) {
    status = WriteProfile();
  }
  // Update keeps the first error, so a failed profile write is reported ahead of a failed
  // recording stop.
  status.Update(StopRecording());
  return status;
}

void GraphProfiler::StartRecording() {
  // A recording of an earlier run that was never stopped is written first.
  StopRecording().IgnoreError();
  const absl::StatusOr<std::string> prefix = GetTraceLogPath();
  if (!prefix.ok()) {
    LOG(ERROR) << "no track-event file: " << prefix.status();
    return;
  }
  const std::string path = absl::StrCat(*prefix, kTrackEventFileName);
  const int fd = OpenPrivateFile(path, /*truncate=*/true);
  if (fd < 0) {
    LOG(ERROR) << "cannot write track events to " << path << ": "
               << std::strerror(errno);
    return;
  }
  std::unique_ptr<perfetto::TracingSession> recording =
      perfetto::Tracing::NewTrace();
  perfetto::TraceConfig trace_config;
  // Only the orvanta track-event category is recorded, into track_events.json under the log
  // prefix. The file is truncated, so each recording replaces the previous one.
  trace_config.enabled_categories = {
      perfetto::orvanta::TrackEvent::categories()
          .category(perfetto::orvanta::TrackEvent::kOrvanta)
          .name};
  recording->Setup(trace_config, fd);
  recording->Start();
  // The mutex guards only the pointer; StopRecording takes the session out under the lock and
  // stops it outside the lock.
  absl::MutexLock lock(&recording_mutex_);
  recording_ = std::move(recording);
}

absl::Status GraphProfiler::StopRecording() {
  std::unique_ptr<perfetto::TracingSession> recording;
  {
    absl::MutexLock lock(&recording_mutex_);
    recording = std::move(recording_);
  }
  if (recording == nullptr) return absl::OkStatus();
  return recording->Stop();
}

int64_t GraphProfiler::TimeNowUsec() const {
  return absl::ToUnixMicros(clock_->TimeNow());
}

void GraphProfiler::LogEvent(const TraceEvent& event) {
  // GPU events keep their own event_time, taken from a GL query or a calibration; every other
  // event is stamped now with the profiler clock before tracing.
  if (tracer_ != nullptr) {
    if (event.event_type == TraceEvent::GPU_TASK ||
        event.event_type == TraceEvent::GPU_CALIBRATION) {
      tracer_->LogEvent(event);
    } else {
      TraceEvent stamped = event;
      stamped.event_time = clock_->TimeNow();
      tracer_->LogEvent(stamped);
    }
  }
  // Only PROCESS events without a node (node_id -1) record packet info, and only while profiling
  // runs.
  if (event.event_type == TraceEvent::PROCESS && event.node_id == -1 &&
      profiling_on_.load(std::memory_order_relaxed)) {
    AddPacketInfo(event);
  }
}

void GraphProfiler::AddPacketInfo(const TraceEvent& event) {
  absl::ReaderMutexLock lock(&state_mutex_);
  if (!profiling_on_ || !config_.enable_stream_latency()) return;
  const Timestamp timestamp = event.input_timestamp;
  const std::string stream_name =
      event.stream != nullptr ? *event.stream : std::string();
  if (!timestamp.IsRangeValue()) {
    LOG(WARNING) << absl::Substitute(
        "Skipped adding packet info because the timestamp $0 for stream "
        "\"$1\" is not valid.",
        timestamp.Value(), stream_name);
    return;
  }
  // The production time is used as the source start too, so downstream latencies are measured from
  // this point. The config can choose the packet timestamp instead of the clock.
  const int64_t production_time_usec =
      config_.use_packet_timestamp_for_added_packet() ? timestamp.Value()
                                                      : TimeNowUsec();
  AddPacketInfoInternal({stream_name, timestamp.Value()}, production_time_usec,
                        production_time_usec);
}

void GraphProfiler::AddPacketInfoInternal(const PacketId& packet_id,
                                          int64_t production_time_usec,
                                          int64_t source_start_usec) {
  // insert keeps an existing list. Entries are appended newest last, and the oldest are dropped
  // beyond kMaxPacketInfosPerStream per stream.
  auto iter = packet_infos_.insert({packet_id.stream_name, {}}).first;
  PacketInfoList& list = iter->second;
  list.emplace_back(packet_id.timestamp_usec,
                    PacketInfo{production_time_usec, source_start_usec});
  while (list.size() > kMaxPacketInfosPerStream) list.pop_front();
}

void GraphProfiler::SetOpenRuntime(const CalculatorContext& calculator_context,
                                   int64_t start_time_usec,
                                   int64_t end_time_usec) {
  RecordCall(CallKind::kOpen, calculator_context, start_time_usec,
             end_time_usec);
}

void GraphProfiler::SetCloseRuntime(const CalculatorContext& calculator_context,
                                    int64_t start_time_usec,
                                    int64_t end_time_usec) {
  RecordCall(CallKind::kClose, calculator_context, start_time_usec,
             end_time_usec);
}

void GraphProfiler::AddProcessSample(
    const CalculatorContext& calculator_context, int64_t start_time_usec,
    int64_t end_time_usec) {
  RecordCall(CallKind::kProcess, calculator_context, start_time_usec,
             end_time_usec);
}

void GraphProfiler::RecordCall(CallKind kind,
                               const CalculatorContext& calculator_context,
                               int64_t start_time_usec, int64_t end_time_usec) {
  absl::ReaderMutexLock lock(&state_mutex_);
  if (!profiling_on_) return;
  const std::string& node_name = calculator_context.NodeName();
  auto profile_iter = calculator_profiles_.find(node_name);
  CHECK(profile_iter != calculator_profiles_.end()) << absl::Substitute(
      "Calculator \"$0\" has not been added during initialization.", node_name);
  kavemi::CalculatorProfile* profile = &profile_iter->second;
  const bool stream_latency = config_.enable_stream_latency();
  // Open and Close store only the latest runtime, overwriting the previous one; Process adds a
  // sample to a histogram.
  switch (kind) {
    case CallKind::kOpen:
      profile->set_open_runtime(end_time_usec - start_time_usec);
      if (stream_latency) {
        AddStreamLatencies(calculator_context, start_time_usec, end_time_usec,
                           profile);
      }
      break;
    case CallKind::kClose:
      profile->set_close_runtime(end_time_usec - start_time_usec);
      if (stream_latency) {
        AddStreamLatencies(calculator_context, start_time_usec, end_time_usec,
                           profile);
      }
      break;
    case CallKind::kProcess: {
      AddTimeSample(start_time_usec, end_time_usec,
                    profile->mutable_process_runtime());
      if (stream_latency) {
        const int64_t source_start_usec = AddStreamLatencies(
            calculator_context, start_time_usec, end_time_usec, profile);
        // Both latencies are measured from the earliest source start of the inputs. With a source
        // start of 100, a start of 150 and an end of 190, the input latency is 50 and the output
        // latency is 90.
        AddTimeSample(source_start_usec, start_time_usec,
                      profile->mutable_process_input_latency());
        AddTimeSample(source_start_usec, end_time_usec,
                      profile->mutable_process_output_latency());
      }
      break;
    }
  }
}

void GraphProfiler::AddTimeSample(int64_t start_time_usec,
                                  int64_t end_time_usec,
                                  kavemi::TimeHistogram* histogram) {
  const int64_t elapsed = end_time_usec - start_time_usec;
  // Negative spans are logged and dropped, so they change neither the total nor any count.
  if (elapsed < 0) {
    LOG(ERROR) << absl::Substitute(
        "end_time_usec ($0) is < start_time_usec ($1)", end_time_usec,
        start_time_usec);
    return;
  }
  if (histogram->count_size() == 0) return;  // no bucket to count in
  // The total keeps the full elapsed time even when the bucket is clamped. With a width of 1000
  // and 5 buckets, 2500 us goes to bucket 2 and 12000 us to bucket 4; a width of 0 puts every
  // sample in bucket 0.
  histogram->set_total(histogram->total() + elapsed);
  const int64_t width = histogram->interval_size_usec();
  int64_t bucket = width > 0 ? elapsed / width : 0;
  bucket = std::min<int64_t>(bucket, histogram->count_size() - 1);
  histogram->set_count(bucket, histogram->count(bucket) + 1);
}

int64_t GraphProfiler::AddStreamLatencies(
    const CalculatorContext& calculator_context, int64_t start_time_usec,
    int64_t end_time_usec, kavemi::CalculatorProfile* profile) {
  // Inputs are read before outputs are recorded, so the outputs inherit the earliest source start.
  // That carries the origin of a packet through every node downstream.
  const int64_t source_start_usec =
      AddInputStreamTimeSamples(calculator_context, start_time_usec, profile);
  AddPacketInfoForOutputPackets(calculator_context, end_time_usec,
                                source_start_usec);
  return source_start_usec;
}

int64_t GraphProfiler::AddInputStreamTimeSamples(
    const CalculatorContext& calculator_context, int64_t start_time_usec,
    kavemi::CalculatorProfile* profile) {
  static std::atomic<int> missing_warnings{0};
  // With no matching packet info, the source start stays at this call's own start.
  int64_t result = start_time_usec;
  const Timestamp input_timestamp = calculator_context.InputTimestamp();
  int i = 0;
  for (const InputStreamShard& stream : calculator_context.Inputs()) {
    const int id = i++;
    if (stream.Value().IsEmpty()) continue;
    // Inputs beyond the profiled streams end the scan.
    if (id >= profile->input_stream_profiles_size()) break;
    kavemi::StreamProfile* stream_profile =
        profile->mutable_input_stream_profiles(id);
    if (stream_profile->back_edge()) continue;
    bool found = false;
    auto iter = packet_infos_.find(stream.Name());
    if (iter != packet_infos_.end()) {
      const PacketInfoList& list = iter->second;
      // The list is searched newest first, and only the packet whose timestamp equals the input
      // timestamp counts.
      for (auto record = list.rbegin(); record != list.rend(); ++record) {
        if (record->first != input_timestamp.Value()) continue;
        AddTimeSample(record->second.production_usec, start_time_usec,
                      stream_profile->mutable_latency());
        result = std::min(result, record->second.source_start_usec);
        found = true;
        break;
      }
    }
    // Every miss increments the counter, but only the first kMaxMissingPacketInfoWarnings in the
    // process are logged.
    if (!found && missing_warnings.fetch_add(1, std::memory_order_relaxed) <
                      kMaxMissingPacketInfoWarnings) {
      LOG(WARNING) << "Expected packet info is missing for: "
                   << absl::Substitute("stream_name: $0, timestamp_usec: $1",
                                       stream.Name(), input_timestamp.Value());
    }
  }
  return result;
}

void GraphProfiler::AddPacketInfoForOutputPackets(
    const CalculatorContext& calculator_context, int64_t production_time_usec,
    int64_t source_start_usec) {
  for (const OutputStreamShard& stream : calculator_context.Outputs()) {
    // Each packet still queued on an output gets this call's end time as its production time.
    for (const Packet& packet : stream.output_queue_) {
      AddPacketInfoInternal({stream.Name(), packet.Timestamp().Value()},
                            production_time_usec, source_start_usec);
    }
  }
}

absl::Status GraphProfiler::GetCalculatorProfiles(
    std::vector<kavemi::CalculatorProfile>* profiles) const {
  absl::ReaderMutexLock lock(&state_mutex_);
  // Fails before Initialize; afterwards, copies of all profiles are appended to profiles.
  RET_CHECK(is_initialized_)
      << "GetCalculatorProfiles can only be called after Initialize()";
  auto* map = const_cast<CalculatorProfileMap*>(&calculator_profiles_);
  for (auto iter = map->begin(); iter != map->end(); ++iter) {
    profiles->push_back(iter->second);
  }
  return absl::OkStatus();
}

std::unique_ptr<GlContextProfiler> GraphProfiler::CreateGlProfilingHelper() {
  if (!config_.trace_enabled()) return nullptr;
  // The helper shares ownership of the profiler and keeps it alive. For a profiler not owned by a
  // shared_ptr, lock gives null, and the helper then logs nothing.
  return std::make_unique<GlContextProfiler>(weak_from_this().lock());
}

absl::StatusOr<std::string> GraphProfiler::GetTraceLogPath() {
  if (!config_.trace_enabled() || config_.trace_log_disabled()) {
    return absl::InternalError(
        "Trace log writing is disabled, unable to get trace_log_path.");
  }
  // An explicit path is used verbatim as the file prefix, so it needs its own trailing separator
  // to name a directory.
  if (!config_.trace_log_path().empty()) return config_.trace_log_path();
  ASSIGN_OR_RETURN(std::string directory, GetDefaultTraceLogDirectory());
  return absl::StrCat(directory, "/", kDefaultLogFilePrefix);
}

void GraphProfiler::Reset() {
  // Clears every histogram but keeps the open and close runtimes and the bucket layout.
  absl::MutexLock lock(&state_mutex_);
  for (auto iter = calculator_profiles_.begin();
       iter != calculator_profiles_.end(); ++iter) {
    kavemi::CalculatorProfile& profile = iter->second;
    ClearHistogram(profile.mutable_process_runtime());
    ClearHistogram(profile.mutable_process_input_latency());
    ClearHistogram(profile.mutable_process_output_latency());
    for (kavemi::StreamProfile& stream :
         *profile.mutable_input_stream_profiles()) {
      ClearHistogram(stream.mutable_latency());
    }
  }
}

absl::Status GraphProfiler::CaptureProfile(kavemi::GraphProfile* result,
                                           PopulateGraphConfig populate_config,
                                           bool skip_if_no_events,
                                           bool* skipped) {
  // Events from the last trace_log_margin_usec are left for the next capture. With a margin of
  // 5000, this capture ends 5 ms before now.
  const absl::Time end =
      clock_->TimeNow() - absl::Microseconds(config_.trace_log_margin_usec());
  if (tracer_ != nullptr) {
    kavemi::GraphTrace* trace = result->add_graph_trace();
    if (config_.trace_log_instant_events()) {
      tracer_->GetLog(last_capture_end_, end, trace);
    } else {
      tracer_->GetTrace(last_capture_end_, end, trace);
    }
  }
  // Advanced even when the capture is skipped, so an empty window is never read again.
  last_capture_end_ = end;
  if (skip_if_no_events && result->graph_trace_size() > 0 &&
      result->graph_trace(result->graph_trace_size() - 1)
              .calculator_trace_size() == 0) {
    *skipped = true;
    return absl::OkStatus();
  }
  std::vector<kavemi::CalculatorProfile> profiles;
  const absl::Status status = GetCalculatorProfiles(&profiles);
  for (kavemi::CalculatorProfile& profile : profiles) {
    if (profile_builder_ != nullptr &&
        profile_builder_->ProfileIncluded(profile)) {
      *result->add_calculator_profiles() = std::move(profile);
    }
  }
  // Histograms are reset after each capture, even one whose profile copy failed, so each profile
  // holds only the counts since the previous capture.
  Reset();
  CleanCalculatorProfiles(result);
  if (populate_config == kWithConfig && validated_config_ != nullptr) {
    *result->mutable_config() = validated_config_->Config();
    AssignNodeNames(result);
  }
  return status;
}

absl::Status GraphProfiler::WriteProfile() {
  if (config_.trace_log_disabled()) return absl::OkStatus();
  ASSIGN_OR_RETURN(std::string trace_log_path, GetTraceLogPath());
  // Defaults: 2 files, rotated every 10 writes. Writes 10 through 19 go to index 1, the 10th
  // truncating it and adding the config; write 20 truncates index 0 again.
  const int log_count =
      config_.trace_log_count() > 0 ? config_.trace_log_count() : 2;
  const int interval_count = config_.trace_log_interval_count() > 0
                                 ? config_.trace_log_interval_count()
                                 : 10;
  // Serializes the periodic writer and Stop's final write, since both advance last_capture_end_
  // and write_count_.
  absl::MutexLock lock(&write_mutex_);
  kavemi::GraphProfile profile;
  bool skipped = false;
  // A window without events is not written while tracing runs; Stop's final
  // write is always made.
  RETURN_IF_ERROR(CaptureProfile(&profile, kWithoutConfig,
                                 /*skip_if_no_events=*/tracing_on_, &skipped));
  if (skipped) return absl::OkStatus();
  ++write_count_;
  const bool starts_file = write_count_ % interval_count == 0;
  if (starts_file && validated_config_ != nullptr) {
    *profile.mutable_config() = validated_config_->Config();
    AssignNodeNames(&profile);
  }
  const std::string log_path = absl::StrCat(
      trace_log_path, (write_count_ / interval_count) % log_count, ".binarypb");
  const int fd = OpenPrivateFile(log_path, /*truncate=*/starts_file);
  // A file that could not be opened leaves the stream without a buffer, in a
  // failed state, and so fails the serialization.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;
  if (fd >= 0) {
    buffer =
        std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
  }
  std::ostream file(buffer.get());
  {
    OstreamStream out(&file);
    RET_CHECK(profile.SerializeToZeroCopyStream(&out))
        << "Could not write binary GraphProfile to: " << log_path;
  }
  file.flush();
  RET_CHECK(file.good()) << "Could not write binary GraphProfile to: "
                         << log_path;
  return absl::OkStatus();
}

// Samples only when profiling or tracing was on at construction. The destructor reuses these
// flags, so a Stop in between does not leave the call half recorded.
GraphProfiler::Scope::Scope(TraceEvent::EventType event_type,
                            const CalculatorContext* calculator_context,
                            GraphProfiler* profiler)
    : event_type_(event_type),
      calculator_context_(calculator_context),
      profiler_(profiler) {
  if (profiler_ == nullptr) return;
  profiling_ = profiler_->profiling_on_.load(std::memory_order_relaxed);
  tracing_ = profiler_->tracing_on_.load(std::memory_order_relaxed) &&
             profiler_->tracer_ != nullptr;
  if (!profiling_ && !tracing_) return;
  const absl::Time now = profiler_->clock_->TimeNow();
  start_time_usec_ = absl::ToUnixMicros(now);
  if (tracing_) {
    profiler_->tracer_->LogInputEvents(event_type_, calculator_context_, now);
  }
}

GraphProfiler::Scope::~Scope() {
  if (!profiling_ && !tracing_) return;
  const absl::Time now = profiler_->clock_->TimeNow();
  if (profiling_) {
    const int64_t end_time_usec = absl::ToUnixMicros(now);
    // Only OPEN, PROCESS and CLOSE reach the profile histograms; every event type is still traced.
    switch (event_type_) {
      case TraceEvent::OPEN:
        profiler_->SetOpenRuntime(*calculator_context_, start_time_usec_,
                                  end_time_usec);
        break;
      case TraceEvent::PROCESS:
        profiler_->AddProcessSample(*calculator_context_, start_time_usec_,
                                    end_time_usec);
        break;
      case TraceEvent::CLOSE:
        profiler_->SetCloseRuntime(*calculator_context_, start_time_usec_,
                                   end_time_usec);
        break;
      default:
        break;
    }
  }
  if (tracing_) {
    profiler_->tracer_->LogOutputEvents(event_type_, calculator_context_, now);
  }
}

}  // namespace orvanta
