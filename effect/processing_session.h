#ifndef EFFECT_PROCESSING_SESSION_H_
#define EFFECT_PROCESSING_SESSION_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "effect/effect.h"
#include "effect/event_manager.h"
#include "effect/internal/graph_input.h"
#include "effect/processor_types.h"
#include "effect/user_interaction_manager.h"
#include "framework/calculator_graph.h"
#include "framework/calculator_profile.pb.h"
#include "framework/graph_service.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/validated_graph_config.h"
#include "gpu/gpu_resources.h"

namespace ombrix::effect {

namespace internal {
// The names of all node input streams and input side packets of `config`:
// what graph input providers may feed.
void CollectConsumedNames(
    const orvanta::ValidatedGraphConfig& config,
    absl::flat_hash_set<std::string>* input_stream_names,
    absl::flat_hash_set<std::string>* input_side_packet_names);
}  // namespace internal

// One loaded effect running in one calculator graph. Built complete (started
// and idle) on the processor's load queue; fed frames and audio on its
// process queue under the processor's session mutex; destroyed on the load
// queue, which closes the graph and waits for its last outputs.
class ProcessingSession {
 public:
  using OutputCallback =
      std::function<void(const orvanta::Packet&, const ProcessingSession*)>;
  using AuxOutputCallback = std::function<void(
      const orvanta::Packet&, const std::string&, const ProcessingSession*)>;
  using ServicePackets =
      absl::flat_hash_map<const orvanta::GraphServiceBase*, orvanta::Packet>;

  // The callbacks run on graph threads. `gpu_resources` may be empty.
  // `preprocessing_side_packets` is accepted but not used by the run.
  static absl::StatusOr<std::unique_ptr<ProcessingSession>> Load(
      ProcessingMode mode, std::shared_ptr<Effect> effect,
      const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
      const std::shared_ptr<EventManager>& event_manager,
      InputFrameSource input_frame_source,
      const std::optional<std::map<std::string, orvanta::Packet>>&
          preprocessing_side_packets,
      const RuntimeSuppliedValues& runtime_supplied_values,
      const OutputCallback& frame_callback,
      const OutputCallback& audio_callback,
      const AuxOutputCallback& aux_callback,
      std::shared_ptr<orvanta::GpuResources> gpu_resources,
      const ServicePackets& graph_service_packets);

  ProcessingSession(const ProcessingSession&) = delete;
  ProcessingSession& operator=(const ProcessingSession&) = delete;
  ~ProcessingSession();

  // The frame's graph-input packets enter the graph, in stream-name order,
  // before the frame. In kAsynchronous mode a frame beyond the effect's
  // frames-in-flight limit gets InputWasThrottledStatus().
  absl::Status SendSourceInputFramePacket(
      const orvanta::Packet& packet,
      std::optional<orvanta::Timestamp> presentation_timestamp);
  // `packet` holds an orvanta::Matrix: one row per channel, one column per
  // sample, stamped with its first sample's time.
  absl::Status SendSourceInputAudioPacket(
      const orvanta::Packet& packet,
      std::optional<orvanta::Timestamp> presentation_timestamp);

  // The time of the last sample of the last audio packet added; unset
  // before any audio.
  orvanta::Timestamp GetAudioTimestampBound() const;
  int32_t GetFramesInFlight() const { return frames_in_flight_.load(); }
  // Whether the graph's run has failed (a calculator error, a refused
  // packet): it takes nothing more. Any thread.
  bool HasFailed() const { return graph_ != nullptr && graph_->HasError(); }
  absl::Status WaitUntilIdle();
  absl::StatusOr<std::vector<kavemi::CalculatorProfile>>
  GetCalculatorProfiles();
  void PrepareEffectInputToStartRecording();
  void PrepareEffectInputToStopRecording();
  const std::shared_ptr<Effect>& GetEffect() const { return effect_; }

 private:
  ProcessingSession(ProcessingMode mode, std::shared_ptr<Effect> effect,
                    OutputCallback frame_callback,
                    OutputCallback audio_callback,
                    AuxOutputCallback aux_callback);

  absl::Status LoadGraphAndInputProviders(
      InputFrameSource input_frame_source,
      const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
      const std::shared_ptr<EventManager>& event_manager,
      const RuntimeSuppliedValues& runtime_supplied_values,
      std::shared_ptr<orvanta::GpuResources> gpu_resources,
      const ServicePackets& graph_service_packets);
  absl::Status PropagateGraphInputPacketsForSourceMediaTick(
      std::vector<std::unique_ptr<internal::GraphInput>>& inputs,
      orvanta::Timestamp timestamp,
      std::optional<orvanta::Timestamp> presentation_timestamp);
  // Every frame at or before `settled` has left the graph: an output frame
  // at that time arrived, or the output stream's bound passed it.
  void SettleFramesUpTo(orvanta::Timestamp settled);
  static std::pair<orvanta::Timestamp, int64_t> GetMetadataFromAudioPacket(
      const orvanta::Packet& packet);

  const ProcessingMode mode_;
  const std::shared_ptr<Effect> effect_;
  const OutputCallback frame_callback_;
  const OutputCallback audio_callback_;
  const AuxOutputCallback aux_callback_;
  std::atomic<int32_t> frames_in_flight_{0};
  // Timestamps of the frames counted in `frames_in_flight_`, ascending.
  absl::Mutex in_flight_mutex_;
  std::deque<orvanta::Timestamp> in_flight_timestamps_
      ABSL_GUARDED_BY(in_flight_mutex_);
  std::unique_ptr<orvanta::CalculatorGraph> graph_;
  std::vector<std::unique_ptr<internal::GraphInput>> audio_graph_inputs_;
  std::vector<std::unique_ptr<internal::GraphInput>> frame_graph_inputs_;
  InputFrameSource input_frame_source_{};
  std::optional<RuntimeSuppliedValues::AudioFormat> input_audio_format_;
  mutable absl::Mutex audio_mutex_;
  orvanta::Timestamp last_audio_timestamp_ ABSL_GUARDED_BY(audio_mutex_);
  int64_t last_audio_sample_count_ ABSL_GUARDED_BY(audio_mutex_) = 0;
};

}  // namespace ombrix::effect

#endif  // EFFECT_PROCESSING_SESSION_H_
