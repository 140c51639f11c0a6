#ifndef SORVANE_PELKAR_ORVANTA_FRAME_PACER_H_
#define SORVANE_PELKAR_ORVANTA_FRAME_PACER_H_

#include <optional>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace sorvane {
namespace pelkar {

// Decides how long the engine calculator's next model waits for the last
// frame's consumers to bring that frame's output copy to the queue (see
// pelkar_inference_calculator.cc for why). Used by one calculator's
// Process at a time; not thread-safe.
//
// The wait is a few model runs, within bounds. Consumers that miss it (a
// sink never brings the copy; a busy machine can delay any consumer) pause
// the waiting for a frame, then for twice as many frames at each further
// miss in a row, up to kLongestPause: sinks cost one bounded wait in that
// many frames, and consumers that were late once are waited for again.
class FramePacer {
 public:
  struct Bounds {
    absl::Duration min_wait = absl::Milliseconds(250);
    // A slow model (a busy machine) must not hold a frame for seconds. Far
    // below the task runner's stall timeout: the copy waits buffered.
    absl::Duration max_wait = absl::Seconds(1);
  };
  static constexpr int kLongestPause = 64;

  FramePacer() : FramePacer(Bounds()) {}
  explicit FramePacer(Bounds bounds);

  // Before a frame's model: blocks until `last_outputs_done` is notified or
  // NextWait() passed. Null (no frame before) returns at once.
  void WaitForConsumers(absl::Notification* last_outputs_done);
  // After a frame's model: how long it ran, from submission to its end.
  void ModelRan(absl::Duration time);
  // How long the next WaitForConsumers may block; zero while paused.
  absl::Duration NextWait() const;

 private:
  const Bounds bounds_;
  bool ran_ = false;
  // The last run's time, the first run's left out: it compiles the kernels.
  std::optional<absl::Duration> model_time_;
  // Frames left that do not wait, and the pause after the next miss.
  int paused_frames_ = 0;
  int next_pause_ = 1;
  bool said_longest_pause_ = false;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_ORVANTA_FRAME_PACER_H_
