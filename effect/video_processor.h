#ifndef EFFECT_VIDEO_PROCESSOR_H_
#define EFFECT_VIDEO_PROCESSOR_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "effect/effect.h"
#include "effect/event_manager.h"
#include "effect/processor_types.h"
#include "effect/user_interaction_manager.h"
#include "framework/calculator_profile.pb.h"
#include "framework/packet.h"
#include "framework/timestamp.h"

namespace ombrix::effect {

using StatusCallback = std::function<void(const absl::Status&)>;

// What the host drives: effects are loaded and swapped on the load queue
// while frames and audio flow on the process queue. Asynchronous operations
// return at once and call their callback on a queue thread.
class ProcessorBase {
 public:
  virtual ~ProcessorBase() = default;
  virtual std::shared_ptr<Effect> GetEffect() = 0;
  virtual std::shared_ptr<UserInteractionManager>
  GetUserInteractionManager() = 0;
  virtual std::shared_ptr<EventManager> GetEventManager() = 0;
  // An empty effect clears the current one and closes its session.
  virtual void SetEffect(std::shared_ptr<Effect> effect,
                         const StatusCallback& callback) = 0;
  virtual bool IsProcessing() const = 0;
  virtual void PrepareCurrentEffectToStartRecording() = 0;
  virtual void PrepareCurrentEffectToStopRecording() = 0;
  // Completes after every frame and audio packet sent before has entered
  // the graph and the graph is idle.
  virtual void WaitUntilIdleWithCompletion(const StatusCallback& callback) = 0;
  virtual bool HasFramesInFlight() = 0;
  virtual absl::StatusOr<std::vector<kavemi::CalculatorProfile>>
  GetCalculatorProfiles() = 0;
};

class VideoProcessor : public ProcessorBase {
 public:
  using FrameCallback = std::function<void(const orvanta::Packet&)>;
  using AuxOutputCallback =
      std::function<void(const orvanta::Packet&, const std::string&,
                         const std::shared_ptr<Effect>&)>;

  // `output_frame_callback` must not be empty; it runs on graph threads, or
  // on the process queue for frames that pass through. Fails when a queue's
  // thread cannot start.
  static absl::StatusOr<std::unique_ptr<VideoProcessor>> Make(
      ProcessingMode mode, const FrameCallback& output_frame_callback,
      const FrameCallback& output_audio_callback,
      const AuxOutputCallback& aux_output_callback,
      const ExternalGraphComponents& components);

  virtual void SendInputFramePacket(const orvanta::Packet& packet,
                                    const StatusCallback& callback) = 0;
  virtual void SendInputFramePacket(
      const orvanta::Packet& packet,
      std::optional<orvanta::Timestamp> presentation_timestamp,
      const StatusCallback& callback) = 0;
  virtual void SendInputAudioPacket(const orvanta::Packet& packet,
                                    const StatusCallback& callback) = 0;
  virtual void SendInputAudioPacket(
      const orvanta::Packet& packet,
      std::optional<orvanta::Timestamp> presentation_timestamp,
      const StatusCallback& callback) = 0;
  virtual void StartProcessing(InputFrameSource source,
                               RuntimeSuppliedValues values,
                               const StatusCallback& callback) = 0;
  // Closes the session; the current effect stays for a later start. Starts
  // requested before are cancelled.
  virtual void StopProcessing(const std::function<void()>& callback) = 0;
  virtual void Invalidate(const std::function<void()>& callback) = 0;
  // Sends the still image again at `timestamp`.
  virtual void Tick(orvanta::Timestamp timestamp,
                    const StatusCallback& callback) = 0;
  // The error that ended the current session's graph (a calculator failed):
  // such a session takes no more frames, and a SetEffect, even of the same
  // effect, loads a new one. OK while the graph runs or without a session.
  // Known once a frame, audio packet or idle wait has met the failure.
  virtual absl::Status CurrentSessionError() = 0;
};

// The same processor driven by ticks over a still image.
class ImageProcessor : public ProcessorBase {
 public:
  virtual void Tick(orvanta::Timestamp timestamp,
                    const StatusCallback& callback) = 0;
  virtual void Invalidate(const std::function<void()>& callback) = 0;
};

}  // namespace ombrix::effect

#endif  // EFFECT_VIDEO_PROCESSOR_H_
