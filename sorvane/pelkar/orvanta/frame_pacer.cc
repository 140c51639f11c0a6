#include "sorvane/pelkar/orvanta/frame_pacer.h"

#include <algorithm>
#include <utility>

#include "compat/log/log.h"

namespace sorvane {
namespace pelkar {
namespace {

// The consumers' work takes a fraction of a model's.
constexpr int kConsumerWaitInModels = 4;

}  // namespace

FramePacer::FramePacer(Bounds bounds) : bounds_(bounds) {}

absl::Duration FramePacer::NextWait() const {
  if (paused_frames_ > 0) return absl::ZeroDuration();
  // Until a run after the first was timed, the consumers' first frames
  // (compiling their kernels too) get the longest wait.
  if (!model_time_.has_value()) return bounds_.max_wait;
  return std::clamp(kConsumerWaitInModels * *model_time_, bounds_.min_wait,
                    bounds_.max_wait);
}

void FramePacer::WaitForConsumers(absl::Notification* last_outputs_done) {
  if (last_outputs_done == nullptr) return;
  if (paused_frames_ > 0) {
    --paused_frames_;
    return;
  }
  const absl::Duration wait = NextWait();
  if (last_outputs_done->WaitForNotificationWithTimeout(wait)) {
    next_pause_ = 1;
    return;
  }
  paused_frames_ = next_pause_;
  if (paused_frames_ == kLongestPause && !said_longest_pause_) {
    said_longest_pause_ = true;
    LOG(INFO) << "The consumers of the engine's images do not bring them to "
                 "the GPU within "
              << wait << ": models are submitted without waiting for them, "
              << "which is tried again after every " << kLongestPause
              << " frames";
  } else {
    VLOG(1) << "The consumers of the engine's images did not bring them to "
               "the GPU within "
            << wait << ": the next " << paused_frames_
            << " models do not wait for them";
  }
  next_pause_ = std::min(2 * next_pause_, kLongestPause);
}

void FramePacer::ModelRan(absl::Duration time) {
  if (std::exchange(ran_, true)) model_time_ = time;
}

}  // namespace pelkar
}  // namespace sorvane
