#include "framework/profiler/gl_context_profiler.h"

#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/deps/clock.h"
#include "framework/profiler/graph_profiler.h"

namespace orvanta {

GlContextProfiler::GlTimingInfo::GlTimingInfo() {
  glGenQueries(1, &query.query_id);
}

GlContextProfiler::GlTimingInfo::~GlTimingInfo() {
  glDeleteQueries(1, &query.query_id);
}

GlContextProfiler::GlContextProfiler(
    std::shared_ptr<GraphProfiler> profiling_context)
    : profiling_context_(std::move(profiling_context)) {}

GlContextProfiler::~GlContextProfiler() = default;

void GlContextProfiler::MarkTimestamp(int node_id, Timestamp input_timestamp,
                                      bool is_finish) {
  if (!support_tested_) {
    measurement_supported_ = timer_.IsMeasurementSupported();
    support_tested_ = true;
  }
  if (node_id < 0 || !measurement_supported_) return;
  if (!is_finish) RetireReadyGlTimings(/*wait=*/false);

  auto timing = std::make_unique<GlTimingInfo>();
  TraceEvent& event = timing->trace_event;
  event.event_type = TraceEvent::GPU_TASK;
  event.is_finish_event = is_finish;
  event.input_timestamp = input_timestamp;
  event.packet_timestamp = Timestamp::Unset();
  event.node_id = node_id;
  const absl::Status timer_status = timer_.MarkTime(&timing->query);
  CHECK(timer_status.ok()) << "timer_status is OK";

  if (!is_finish) {
    gl_start_query_ = std::move(timing);  // an unfinished start goes unlogged
    return;
  }
  if (gl_start_query_ == nullptr) {
    LOG(ERROR) << "Missing gl_start_query_ for is_finish in MarkTimestamp.";
    return;
  }
  gl_timing_queries_.push_back(std::move(timing));
  // The start is read at once, converted with an offset taken now; the
  // finish follows at a later start mark or at the end.
  std::optional<TraceEvent> start =
      GetTimeFromQuery(gl_start_query_.get(), /*wait=*/true);
  if (!start.has_value()) {
    LOG(ERROR)
        << "Blocked on start time but time query retrieval was unsuccessful.";
  } else if (profiling_context_ != nullptr) {
    profiling_context_->LogEvent(*start);
  }
  gl_start_query_ = nullptr;
}

std::optional<TraceEvent> GlContextProfiler::GetTimeFromQuery(
    GlTimingInfo* timing, bool wait) {
  const absl::Status status = timer_.GetTime(&timing->query, wait);
  if (absl::IsUnavailable(status)) return std::nullopt;
  timing->trace_event.event_time =
      absl::IsInternal(status) ? absl::InfinitePast() : timing->query.time;
  return timing->trace_event;
}

void GlContextProfiler::RetireReadyGlTimings(bool wait) {
  // Stops at the first timing the GPU has not finished, so that a start mark
  // never waits for the GPU; that timing is tried again at the next mark.
  std::vector<TraceEvent> events;
  while (!gl_timing_queries_.empty()) {
    std::optional<TraceEvent> event =
        GetTimeFromQuery(gl_timing_queries_.front().get(), wait);
    if (!event.has_value()) break;
    events.push_back(*event);
    gl_timing_queries_.pop_front();
  }
  const bool disjoint = !events.empty() && timer_.DisjointOccurred();
  if (profiling_context_ != nullptr) {
    for (const TraceEvent& event : events) profiling_context_->LogEvent(event);
  }
  if (disjoint) CalibrateTimer(/*log_start=*/true);
}

void GlContextProfiler::LogAllTimestamps() {
  if (measurement_supported_) RetireReadyGlTimings(/*wait=*/true);
}

absl::Time GlContextProfiler::TimeNow() {
  if (profiling_context_ != nullptr && profiling_context_->GetClock()) {
    return profiling_context_->GetClock()->TimeNow();
  }
  return absl::Now();
}

void GlContextProfiler::CalibrateTimer(bool log_start) {
  if (!measurement_supported_) return;
  const absl::Time start = TimeNow();
  const bool ok = !absl::IsInternal(timer_.CalibrateTimer());
  if (log_start) LogCalibrationEvent(/*active=*/false, start);
  LogCalibrationEvent(/*active=*/ok, TimeNow());
  // A failed calibration ends GPU timing for the rest of the context's life.
  measurement_supported_ = ok;
}

void GlContextProfiler::LogCalibrationEvent(bool active, absl::Time time) {
  if (profiling_context_ == nullptr) return;
  TraceEvent event(TraceEvent::GPU_CALIBRATION);
  event.event_time = time;
  event.is_finish_event = !active;
  event.input_timestamp = Timestamp::Unset();
  event.packet_timestamp = Timestamp::Unset();
  event.node_id = -1;
  profiling_context_->LogEvent(event);
}

}  // namespace orvanta
