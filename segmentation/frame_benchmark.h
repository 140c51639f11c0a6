#ifndef SEGMENTATION_FRAME_BENCHMARK_H_
#define SEGMENTATION_FRAME_BENCHMARK_H_

// Benchmark programs of GL effect graphs: each frame runs alone.

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_graph.h"
#include "framework/timestamp.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gpu/gpu_resources.h"
#include "util/task/status_macros.h"

namespace orvanta {

// Milliseconds per frame of the started `graph`: `add_frame` adds the
// packets of timestamps 0 to `frames`, and after each the graph idles and
// the GL queue of `resources` finishes. Frame 0 (set-up) is not timed.
inline absl::StatusOr<double> MillisecondsPerFrame(
    CalculatorGraph& graph, GpuResources& resources, int frames,
    absl::FunctionRef<absl::Status(Timestamp)> add_frame) {
  absl::Time start = absl::Now();
  for (int frame = 0; frame <= frames; ++frame) {
    if (frame == 1) start = absl::Now();
    RETURN_IF_ERROR(add_frame(Timestamp(frame)));
    RETURN_IF_ERROR(graph.WaitUntilIdle());
    RETURN_IF_ERROR(resources.gl_context(nullptr)->Run([] {
      glFinish();
      return absl::OkStatus();
    }));
  }
  return absl::ToDoubleMilliseconds(absl::Now() - start) / frames;
}

}  // namespace orvanta

#endif  // SEGMENTATION_FRAME_BENCHMARK_H_
