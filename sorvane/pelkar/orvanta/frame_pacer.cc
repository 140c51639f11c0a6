#include "sorvane/pelkar/orvanta/frame_pacer.h"

#include <algorithm>

#include "compat/log/log.h"

namespace sorvane {
namespace pelkar {
namespace {

constexpr absl::Duration kMinConsumerWait = absl::Milliseconds(250);
// The consumers' work takes a fraction of a model's.
constexpr int kConsumerWaitInModels = 4;

}  // namespace

absl::Duration FramePacer::NextWait() const {
  if (!pace_frames_) return absl::ZeroDuration();
  return std::max(kMinConsumerWait, kConsumerWaitInModels * last_model_time_);
}

void FramePacer::WaitForConsumers(absl::Notification* last_outputs_done) {
  if (last_outputs_done == nullptr || !pace_frames_) return;
  if (!last_outputs_done->WaitForNotificationWithTimeout(NextWait())) {
    VLOG(1) << "The consumers of the engine's images do not wait for them: "
               "models are submitted without waiting for them";
    pace_frames_ = false;
  }
}

void FramePacer::ModelRan(absl::Duration time) { last_model_time_ = time; }

}  // namespace pelkar
}  // namespace sorvane
