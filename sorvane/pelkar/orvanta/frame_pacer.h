#ifndef SORVANE_PELKAR_ORVANTA_FRAME_PACER_H_
#define SORVANE_PELKAR_ORVANTA_FRAME_PACER_H_

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"

namespace sorvane {
namespace pelkar {

// Decides how long the engine calculator's next model waits for the last
// frame's consumers to bring that frame's output copy to the queue (see
// pelkar_inference_calculator.cc for why). Used by one calculator's
// Process at a time; not thread-safe.
class FramePacer {
 public:
  // Before a frame's model: blocks until `last_outputs_done` is notified or
  // the wait's bound passed. Null (no frame before) returns at once.
  void WaitForConsumers(absl::Notification* last_outputs_done);
  // After a frame's model: how long it ran, from submission to its end.
  void ModelRan(absl::Duration time);
  // How long the next WaitForConsumers may block; zero when it will not.
  absl::Duration NextWait() const;

 private:
  // Cleared for good once the consumers left the last frame's output task
  // waiting for longer than their work could take.
  bool pace_frames_ = true;
  absl::Duration last_model_time_;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_ORVANTA_FRAME_PACER_H_
