#ifndef GPU_GL_SIMPLE_TIMER_H_
#define GPU_GL_SIMPLE_TIMER_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gpu/gl_base.h"

namespace orvanta {

// One GL timestamp query and its last result.
struct GlTimeQuery {
  GLuint query_id = 0;  // from glGenQueries
  absl::Time time;
  bool is_valid = false;  // the last read succeeded
};

// GPU timestamps through GL_EXT_disjoint_timer_query, whose entry points are
// looked up at run time. Every call runs with a GL context current, on that
// context's thread.
class GlSimpleTimer {
 public:
  GlSimpleTimer() = default;

  // Issues a timestamp query into the command stream; nothing when the
  // entry point is missing. Internal error for a null query.
  absl::Status MarkTime(GlTimeQuery* query);
  // Reads the query as GPU time. Without `wait`, an unavailable error while
  // the result does not exist yet; with it, blocks until it does and takes
  // the offset of system time to GPU time. Internal error when the read
  // fails.
  absl::Status GetRawTime(GlTimeQuery* query, bool wait);
  // The same, converted to system time with the offset of the last waiting
  // read.
  absl::Status GetTime(GlTimeQuery* query, bool wait);
  // Takes the offset with one waiting read; internal error when that fails.
  absl::Status CalibrateTimer();
  // Whether the GPU reports a disjoint operation (a failed read counts as
  // one): times across it cannot be compared.
  bool DisjointOccurred();
  // Whether the context lists GL_EXT_disjoint_timer_query.
  bool IsMeasurementSupported();

 private:
  void LookUpEntryPoints();

  bool initialized_ = false;
  bool calibrated_ = false;
  absl::Duration gpu_time_offset_;  // system time minus GPU time
};

}  // namespace orvanta

#endif  // GPU_GL_SIMPLE_TIMER_H_
