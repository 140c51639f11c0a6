/*
 * Measures GPU time through timestamp queries of the disjoint timer query extension. The
 * extension's functions are resolved once per process. MarkTime asks the GPU to record a timestamp
 * into a query, and GetRawTime reads it back as an absl::Time counted from the Unix epoch. GetTime
 * adds gpu_time_offset_, the gap between wall clock and GPU clock measured on the last waiting
 * read. MarkTime and CalibrateTimer perform the lookup, so one of them must run before GetRawTime,
 * which otherwise reports the timer as not initialized.
 */
#include "gpu/gl_simple_timer.h"

#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "compat/log/check.h"
#include "compat/log/log.h"

namespace orvanta {
namespace {

constexpr GLenum kGlTimestampExt = 0x8E28;
constexpr GLenum kGlQueryResult = 0x8866;
constexpr GLenum kGlQueryResultAvailable = 0x8867;
constexpr GLenum kGlGpuDisjointExt = 0x8FBB;
constexpr GLenum kGlExtensions = 0x1F03;
constexpr char kTimerExtension[] = "GL_EXT_disjoint_timer_query";

using QueryCounterFn = void (*)(GLuint id, GLenum target);
using GetQueryObjectUi64vFn = void (*)(GLuint id, GLenum pname,
                                       GLuint64* params);
using GetQueryivFn = void (*)(GLenum target, GLenum pname, GLint* params);

// The extension's entry points; null when missing. Looked up once per
// process, so that GL threads of several contexts never race on them.
struct TimerEntryPoints {
  QueryCounterFn glQueryCounterEXT = nullptr;
  GetQueryObjectUi64vFn glGetQueryObjectui64vEXT = nullptr;
  GetQueryivFn glGetQueryivEXT = nullptr;
};

const TimerEntryPoints& EntryPoints() {
  // A function-local static is initialised exactly once, even if several threads call this
  // concurrently.
  static const TimerEntryPoints entry_points = [] {
    TimerEntryPoints found;
    found.glQueryCounterEXT = reinterpret_cast<QueryCounterFn>(
        eglGetProcAddress("glQueryCounterEXT"));
    found.glGetQueryObjectui64vEXT = reinterpret_cast<GetQueryObjectUi64vFn>(
        eglGetProcAddress("glGetQueryObjectui64vEXT"));
    found.glGetQueryivEXT =
        reinterpret_cast<GetQueryivFn>(eglGetProcAddress("glGetQueryivEXT"));
    return found;
  }();
  return entry_points;
}

}  // namespace

void GlSimpleTimer::LookUpEntryPoints() {
  EntryPoints();
  initialized_ = true;
}

absl::Status GlSimpleTimer::MarkTime(GlTimeQuery* query) {
  if (query == nullptr) return absl::InternalError("Query object is null.");
  if (!initialized_) LookUpEntryPoints();
  query->is_valid = false;
  // Without the extension nothing is recorded, yet the call still succeeds; is_valid stays false
  // until a read succeeds.
  if (EntryPoints().glQueryCounterEXT != nullptr) {
    EntryPoints().glQueryCounterEXT(query->query_id, kGlTimestampExt);
  }
  return absl::OkStatus();
}

absl::Status GlSimpleTimer::GetRawTime(GlTimeQuery* query, bool wait) {
  if (query == nullptr) return absl::InternalError("Query object is null.");
  query->is_valid = false;
  if (!initialized_) return absl::InternalError("Timer not initialized.");
  // A non-waiting read returns Unavailable while the result is pending, so the caller can retry
  // later. A waiting read lets the result query block until the GPU has the value.
  if (!wait) {
    GLuint available = 0;
    glGetQueryObjectuiv(query->query_id, kGlQueryResultAvailable, &available);
    if (available == 0) {
      return absl::UnavailableError("Timer not available yet.");
    }
  }
  if (EntryPoints().glGetQueryObjectui64vEXT == nullptr) {
    return absl::InternalError("Timer error or timing not supported.");
  }
  GLuint64 nanoseconds = 0;
  EntryPoints().glGetQueryObjectui64vEXT(query->query_id, kGlQueryResult,
                                         &nanoseconds);
  query->time =
      absl::UnixEpoch() + absl::Nanoseconds(static_cast<int64_t>(nanoseconds));
  // Only a waiting read updates the offset, because its result belongs to work that has just
  // finished. If the GPU reads 5 s and the clock reads T, the offset is T − 5 s, and a later
  // reading of 7 s is reported by GetTime as T + 2 s.
  if (wait) gpu_time_offset_ = absl::Now() - query->time;
  if (glGetError() != GL_NO_ERROR) {
    return absl::InternalError("Timer error or timing not supported.");
  }
  query->is_valid = true;
  return absl::OkStatus();
}

absl::Status GlSimpleTimer::GetTime(GlTimeQuery* query, bool wait) {
  absl::Status status = GetRawTime(query, wait);
  if (status.ok()) query->time += gpu_time_offset_;
  return status;
}

bool GlSimpleTimer::DisjointOccurred() {
  // Starts at 1 so that a disjoint is reported if the query writes nothing.
  GLint disjoint = 1;
  glGetIntegerv(kGlGpuDisjointExt, &disjoint);
  return disjoint != 0;
}

bool GlSimpleTimer::IsMeasurementSupported() {
  const GLubyte* extensions = glGetString(kGlExtensions);
  if (extensions == nullptr) return false;
  // Whole space-separated names are compared, so a longer name that merely contains the
  // extension's name does not count.
  for (absl::string_view extension :
       absl::StrSplit(reinterpret_cast<const char*>(extensions), ' ')) {
    if (extension == kTimerExtension) return true;
  }
  return false;
}

absl::Status GlSimpleTimer::CalibrateTimer() {
  if (!initialized_) LookUpEntryPoints();
  constexpr int kAttempt = 0;
  calibrated_ = true;
  GlTimeQuery query;
  glGenQueries(1, &query.query_id);
  const absl::Status s = MarkTime(&query);
  CHECK(s.ok()) << "s is OK";
  const absl::Status read = GetRawTime(&query, /*wait=*/true);
  // Only an Internal status clears calibrated_; the query is deleted in either case before the
  // result is reported.
  if (absl::IsInternal(read)) {
    LOG(ERROR) << "[Calibrate] Attempt [" << kAttempt << "] failed.";
    calibrated_ = false;
  }
  glDeleteQueries(1, &query.query_id);
  if (!calibrated_) {
    return absl::InternalError(
        "A disjoint operation occurred, cannot calibrate GPU timer.");
  }
  return absl::OkStatus();
}

}  // namespace orvanta
