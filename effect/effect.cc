/*
 * Builds the concrete Effect from an effect proto. It canonicalizes the proto once and derives
 * processing metadata from the streams the proto names. It then sorts the declared inputs and
 * controls into frame, audio and side-packet synchronisation groups, each with its own graph input
 * providers. Construction order matters. The metadata must exist before the grouping reads it, and
 * the provider map is filled with all three keys first, so lookups by type always find an entry.
 * After construction the accessors only read this state. The control settings stay reachable by
 * name through GetControls.
 */
#include "effect/effect.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "compat/log/check.h"
#include "effect/internal/canonicalization.h"
#include "effect/internal/control_input_provider.h"
#include "effect/internal/load_local_effect.h"
#include "effect/internal/presentation_timestamp_input.h"
#include "effect/internal/value_input_provider.h"

namespace ombrix::effect {
namespace {

using ControlSettings =
    absl::flat_hash_map<std::string, std::shared_ptr<ControlSettingVariant>>;
using ProviderMap =
    absl::flat_hash_map<Effect::InputSyncType, Effect::GraphInputProviders>;

class EffectImpl : public Effect {
 public:
  // Members are initialized in declaration order. effect_proto_ comes first, because
  // processing_metadata_ and auxiliary_output_stream_names_ read the canonicalized proto, not the
  // argument.
  EffectImpl(const EffectProto& effect_proto,
             std::shared_ptr<AssetRegistry> asset_registry)
      : effect_proto_(internal::CanonicalizeEffectProto(effect_proto)),
        asset_registry_(std::move(asset_registry)),
        processing_metadata_(ComputeProcessingMetadata(*effect_proto_)),
        auxiliary_output_stream_names_(
            effect_proto_->auxiliary_output_stream_name().begin(),
            effect_proto_->auxiliary_output_stream_name().end()) {
    for (InputSyncType type : {InputSyncType::kFrame, InputSyncType::kAudio,
                               InputSyncType::kSidePacket}) {
      // operator[] default-inserts an empty provider list for each type, which keeps the CHECK in
      // GetSynchronizedInputProvidersForType true even for groups that have no inputs.
      synchronized_input_providers_[type];
    }
    LoadSynchronizedInputsAndControls();
    ParseOutputAudioConfig();
  }

  const kavemi::CalculatorGraphConfig& GetGraphConfig() const override {
    return effect_proto_->graph();
  }
  absl::Span<const std::string> GetAuxiliaryOutputStreamNames() const override {
    return auxiliary_output_stream_names_;
  }
  std::shared_ptr<AssetRegistry> GetAssetRegistry() const override {
    return asset_registry_;
  }
  const ControlSettings& GetControls() const override { return controls_; }

  LoadedEffectSerializationProto GetLoadedEffectSerializationProto()
      const override {
    // The serialization holds the canonicalized proto, not the one passed to the constructor, plus
    // each registered asset id with its path.
    LoadedEffectSerializationProto result;
    *result.mutable_effect() = *effect_proto_;
    for (const auto& [id, path] : asset_registry_->GetRegistryMap()) {
      (*result.mutable_asset_registry())[id] = path;
    }
    return result;
  }
  const ProcessingMetadata& GetProcessingMetadata() const override {
    return processing_metadata_;
  }
  const GraphInputProviders& GetSynchronizedInputProvidersForType(
      InputSyncType type) const override {
    auto it = synchronized_input_providers_.find(type);
    CHECK(it != synchronized_input_providers_.end())
        << "This should never happen; the map is constructed with all keys";
    return it->second;
  }
  const std::string& GetInputFrameStreamName() const override {
    return effect_proto_->input_frame_stream_name();
  }
  const std::string& GetInputAudioStreamName() const override {
    return effect_proto_->input_audio_stream_name();
  }
  const std::string& GetOutputFrameStreamName() const override {
    return effect_proto_->output_frame_stream_name();
  }
  const OutputAudioTrackMap& GetOutputAudioTrackMap() const override {
    return output_audio_tracks_;
  }
  const OutputAudioProcessingInfo& GetOutputAudioProcessingInfo()
      const override {
    return output_audio_processing_info_;
  }
  std::optional<int32_t> GetMaxFramesInFlight() const override {
    // An unset field gives nullopt, which stays distinct from an explicit value of 0.
    if (!effect_proto_->has_max_frames_in_flight()) return std::nullopt;
    return effect_proto_->max_frames_in_flight();
  }

 private:
  static ProcessingMetadata ComputeProcessingMetadata(
      const EffectProto& proto) {
    ProcessingMetadata metadata;
    metadata.has_frame_presentation_timestamp_input =
        proto.has_input_frame_presentation_timestamp_stream_name();
    metadata.has_audio_presentation_timestamp_input =
        proto.has_input_audio_presentation_timestamp_stream_name();
    // An audio stream named with the pass-through name does not count as consumed. The same rule
    // applies to frames below.
    metadata.consumes_input_audio =
        proto.has_input_audio_stream_name() &&
        proto.input_audio_stream_name() !=
            internal::kPassThroughAudioInputStreamName;
    metadata.consumes_input_frames =
        proto.has_input_frame_stream_name() &&
        proto.input_frame_stream_name() !=
            internal::kPassThroughFrameInputStreamName;
    return metadata;
  }

  // Sorts the declared inputs and controls into synchronisation groups and
  // makes their providers: values, then presentation timestamp, then
  // controls. A control named like a side packet is dropped.
  void LoadSynchronizedInputsAndControls() {
    const absl::flat_hash_set<std::string> side_packets(
        effect_proto_->graph().input_side_packet().begin(),
        effect_proto_->graph().input_side_packet().end());
    // Used only when the effect reads audio but not frames. Then every input that is not a side
    // packet follows audio ticks, and in all other cases it follows frame ticks.
    const bool audio_only = processing_metadata_.consumes_input_audio &&
                            !processing_metadata_.consumes_input_frames;
    auto group_of = [&](const std::string& name) {
      // This is checked first, so a name listed among the graph's input side packets always goes
      // to kSidePacket, whatever the audio and frame setup.
      if (side_packets.contains(name)) return InputSyncType::kSidePacket;
      return audio_only ? InputSyncType::kAudio : InputSyncType::kFrame;
    };
    std::map<InputSyncType, std::vector<const GraphInputConfigProto::Input*>>
        inputs;
    std::map<InputSyncType,
             std::vector<const GraphInputConfigProto::ControlInput*>>
        controls;
    for (const auto& input : effect_proto_->inputs().input()) {
      inputs[group_of(input.name())].push_back(&input);
    }
    for (const auto& control : effect_proto_->inputs().control_input()) {
      controls[group_of(control.name())].push_back(&control);
    }

    // Within each group the values provider comes first, then the timestamp provider. Controls are
    // appended by the later loop, so they always come last.
    for (InputSyncType type : {InputSyncType::kAudio, InputSyncType::kFrame,
                               InputSyncType::kSidePacket}) {
      GraphInputProviders& providers = synchronized_input_providers_[type];
      // No values provider is made for a group with no declared inputs.
      if (!inputs[type].empty()) {
        providers.push_back(
            internal::MakeValuesInputProvider(inputs[type], *asset_registry_));
      }
      std::optional<std::string> timestamp_stream;
      // Only the frame and audio groups can get a presentation timestamp provider. The side-packet
      // group never gets one.
      if (type == InputSyncType::kFrame &&
          effect_proto_->has_input_frame_presentation_timestamp_stream_name()) {
        timestamp_stream =
            effect_proto_->input_frame_presentation_timestamp_stream_name();
      } else if (type == InputSyncType::kAudio &&
                 effect_proto_
                     ->has_input_audio_presentation_timestamp_stream_name()) {
        timestamp_stream =
            effect_proto_->input_audio_presentation_timestamp_stream_name();
      }
      if (timestamp_stream.has_value()) {
        providers.push_back(internal::MakeGraphInputProvider(
            [name = *timestamp_stream]() {
              return internal::
                  MakePresentationTimestampGraphInputForEffectProtoEffect(name);
            }));
      }
    }
    // Side-packet controls are skipped. A control whose name is an input side packet gets neither
    // a setting in controls_ nor a provider.
    for (InputSyncType type : {InputSyncType::kAudio, InputSyncType::kFrame}) {
      if (controls[type].empty()) continue;
      internal::ControlMap made =
          internal::MakeControls(controls[type], *asset_registry_);
      for (auto& [name, setting_and_provider] : made) {
        // The setting goes into controls_, where hosts find it by name, and its provider joins the
        // list of the group it was sorted into.
        controls_[name] = std::move(setting_and_provider.first);
        synchronized_input_providers_[type].push_back(
            std::move(setting_and_provider.second));
      }
    }
  }

  void ParseOutputAudioConfig() {
    const OutputAudioConfigProto& config = effect_proto_->output_audio_config();
    auto record = [&](const std::string& track_id, bool is_canonical,
                      const OutputAudioConfigProto::Track& track) {
      // Tracks are keyed by id, so a later track with the same id replaces both its entry and its
      // stream info.
      output_audio_tracks_[track_id] = {track_id, is_canonical};
      output_audio_processing_info_.stream_info[track_id] = {
          track.audio_output_stream_name(), track.audio_header_stream_name()};
    };
    if (config.has_canonical_output_track()) {
      // The canonical track is stored under the fixed canonical id and marked canonical. Auxiliary
      // tracks use their own output stream name as the id.
      record(std::string(kCanonicalAudioTrackId), true,
             config.canonical_output_track());
    }
    for (const auto& track : config.auxiliary_output_track()) {
      record(track.audio_output_stream_name(), false, track);
    }
  }

  const std::unique_ptr<EffectProto> effect_proto_;
  const std::shared_ptr<AssetRegistry> asset_registry_;
  const ProcessingMetadata processing_metadata_;
  // A contiguous copy of the canonical names, for spans.
  const std::vector<std::string> auxiliary_output_stream_names_;
  ControlSettings controls_;
  ProviderMap synchronized_input_providers_;
  OutputAudioTrackMap output_audio_tracks_;
  OutputAudioProcessingInfo output_audio_processing_info_;
};

absl::StatusOr<std::shared_ptr<Effect>> MakeEffect(
    const EffectProto& effect_proto,
    std::shared_ptr<AssetRegistry> asset_registry) {
  // This never returns an error. Construction always succeeds, and problems inside the proto are
  // not reported here.
  return std::make_shared<EffectImpl>(effect_proto, std::move(asset_registry));
}

}  // namespace

absl::StatusOr<std::shared_ptr<Effect>> Effect::LoadLocalEffect(
    const EffectProto& effect_proto) {
  // MakeEffect is passed as the factory that builds the EffectImpl.
  return internal::LoadLocalEffect<Effect>(effect_proto, MakeEffect);
}

std::optional<Effect::ScopedAuxOutputStreamName>
Effect::GetScopedAuxOutputStreamName(std::string) const {
  // The base implementation gives no scoped name for any stream and ignores its argument.
  return std::nullopt;
}

}  // namespace ombrix::effect
