#ifndef EFFECT_EFFECT_H_
#define EFFECT_EFFECT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/types/span.h"
#include "effect/asset_registry.h"
#include "effect/control.h"
#include "effect/effect.pb.h"
#include "effect/internal/graph_input.h"
#include "effect/loaded_effect_serialization.pb.h"
#include "framework/calculator.pb.h"

namespace ombrix::effect {

// What the event input knows of an effect: its identity.
class EffectBase {
 public:
  virtual ~EffectBase() = default;

  virtual const kavemi::CalculatorGraphConfig& GetGraphConfig() const = 0;
  virtual absl::Span<const std::string> GetAuxiliaryOutputStreamNames()
      const = 0;
  virtual std::shared_ptr<AssetRegistry> GetAssetRegistry() const = 0;
  // Control name to setting; the settings may be changed from any thread.
  virtual const absl::flat_hash_map<std::string,
                                    std::shared_ptr<ControlSettingVariant>>&
  GetControls() const = 0;
};

// The track id of an effect's canonical output audio track.
inline constexpr absl::string_view kCanonicalAudioTrackId =
    "ombrix.effect.canonical_audio_track";

// A loaded effect: everything a processing session needs, derived once from
// the canonical copy of the description. Immutable, so any thread may read
// it; only the control settings change, under their own locks.
class Effect : public EffectBase {
 public:
  // What a group of graph inputs is fed with.
  enum class InputSyncType : int32_t {
    kFrame = 0,       // once per input frame
    kAudio = 1,       // once per input audio packet
    kSidePacket = 2,  // once, when the graph starts
  };

  struct ProcessingMetadata {
    bool has_frame_presentation_timestamp_input = false;
    bool has_audio_presentation_timestamp_input = false;
    bool consumes_input_audio = false;
    bool consumes_input_frames = false;
  };

  struct OutputAudioTrackMetadata {
    std::string track_id;
    bool is_canonical = false;
  };

  struct OutputAudioProcessingInfo {
    struct StreamInfo {
      std::string audio_output_stream_name;
      std::string audio_header_stream_name;  // "" when unset
    };
    absl::flat_hash_map<std::string, StreamInfo> stream_info;
  };

  // An auxiliary output stream as seen from inside a nested effect.
  struct ScopedAuxOutputStreamName {
    std::shared_ptr<Effect> effect;
    std::string stream_name;
  };

  using OutputAudioTrackMap =
      absl::flat_hash_map<std::string, OutputAudioTrackMetadata>;
  using GraphInputProviders =
      std::vector<std::unique_ptr<internal::GraphInputProvider>>;

  // Validates `effect_proto`, resolves its assets (all must be on the
  // device) and builds the effect from its canonical copy.
  static absl::StatusOr<std::shared_ptr<Effect>> LoadLocalEffect(
      const EffectProto& effect_proto);

  virtual LoadedEffectSerializationProto GetLoadedEffectSerializationProto()
      const = 0;
  virtual const ProcessingMetadata& GetProcessingMetadata() const = 0;
  // In the order a session asks them: values, presentation timestamp,
  // controls.
  virtual const GraphInputProviders& GetSynchronizedInputProvidersForType(
      InputSyncType type) const = 0;
  virtual const std::string& GetInputFrameStreamName() const = 0;
  virtual const std::string& GetInputAudioStreamName() const = 0;
  virtual const std::string& GetOutputFrameStreamName() const = 0;
  virtual const OutputAudioTrackMap& GetOutputAudioTrackMap() const = 0;
  virtual const OutputAudioProcessingInfo& GetOutputAudioProcessingInfo()
      const = 0;
  // Empty: no limit.
  virtual std::optional<int32_t> GetMaxFramesInFlight() const = 0;
  // No effect of this system is nested, so always empty.
  virtual std::optional<ScopedAuxOutputStreamName>
  GetScopedAuxOutputStreamName(std::string aux_output_stream_name) const;

  // Held exclusively by a caller that changes several controls as one
  // request, and shared while a tick reads them, so that no frame sees half
  // of a request. Only the settings' own locks are taken inside it.
  absl::Mutex& controls_mutex() const { return controls_mutex_; }

 private:
  mutable absl::Mutex controls_mutex_;
};

}  // namespace ombrix::effect

#endif  // EFFECT_EFFECT_H_
