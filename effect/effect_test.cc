// Loading effect descriptions into effects.

#include "effect/effect.h"

#include <memory>
#include <string>

#include "effect/internal/canonicalization.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Sync = Effect::InputSyncType;

// Aborts the test binary through CHECK when the text does not parse, so callers always get a fully
// parsed description.
EffectProto Parse(const std::string& text) {
  EffectProto proto;
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &proto));
  return proto;
}

// The description the camera pipeline writes for every new effect.
constexpr char kCameraEffect[] = R"pb(
  graph {
    node { calculator: "X" input_stream: "input_image" output_stream: "output_image" }
  }
  input_frame_stream_name: "input_image"
  output_frame_stream_name: "output_image"
  max_frames_in_flight: 2
  inputs {
    control_input { name: "enable_blur_control" int_setting { default_value: 0 } }
    control_input { name: "enable_relight_control" int_setting { default_value: 0 } }
    control_input { name: "enable_replace_control" int_setting { default_value: 0 } }
    control_input { name: "blur_samples_control" int_setting { default_value: 8 } }
    control_input { name: "blur_resolution_control" int_setting { default_value: 200 } }
    control_input { name: "wait_on_render_control" int_setting { default_value: 0 } }
    control_input {
      name: "background_image_asset"
      string_setting { default_value: "/tavorodata/bg.png" }
    }
    control_input { name: "light_intensity_control" float_setting { default_value: 1.0 } }
  }
)pb";

// Loads the camera description and checks every derived view: controls, provider groups, stream
// names, metadata, and the audio track the effect gets even though it declares no audio.
TEST(LoadLocalEffectTest, CameraDescriptionLoadsWithFrameControls) {
  auto effect = Effect::LoadLocalEffect(Parse(kCameraEffect));
  ASSERT_TRUE(effect.ok()) << effect.status();
  const Effect& e = **effect;

  // Copied into a std::map so the comparison does not depend on the hash map's iteration order.
  std::map<std::string, size_t> kinds;
  for (const auto& [name, setting] : e.GetControls()) {
    // The variant index tells the setting kind: the expected map shows 0 for int settings, 1 for
    // float and 3 for string.
    kinds[name] = setting->index();
  }
  EXPECT_EQ(kinds, (std::map<std::string, size_t>{
                       {"enable_blur_control", 0},
                       {"enable_relight_control", 0},
                       {"enable_replace_control", 0},
                       {"blur_samples_control", 0},
                       {"blur_resolution_control", 0},
                       {"wait_on_render_control", 0},
                       {"background_image_asset", 3},
                       {"light_intensity_control", 1}}));
  // Alternative 0 is the int setting, and its current value starts at the declared default of 8.
  EXPECT_EQ(std::get<0>(*e.GetControls().at("blur_samples_control"))
                .GetCurrentValue(),
            8);
  // The effect consumes frames and has no audio input, so all eight control providers fall in the
  // frame group and the other two groups stay empty.
  EXPECT_EQ(e.GetSynchronizedInputProvidersForType(Sync::kFrame).size(), 8u);
  EXPECT_THAT(e.GetSynchronizedInputProvidersForType(Sync::kAudio), IsEmpty());
  EXPECT_THAT(e.GetSynchronizedInputProvidersForType(Sync::kSidePacket),
              IsEmpty());

  EXPECT_EQ(e.GetMaxFramesInFlight(), 2);
  EXPECT_EQ(e.GetInputFrameStreamName(), "input_image");
  EXPECT_EQ(e.GetOutputFrameStreamName(), "output_image");
  // No input audio stream is written, so the canonical copy fills in the pass-through name.
  EXPECT_EQ(e.GetInputAudioStreamName(),
            internal::kPassThroughAudioInputStreamName);
  EXPECT_TRUE(e.GetProcessingMetadata().consumes_input_frames);
  EXPECT_FALSE(e.GetProcessingMetadata().consumes_input_audio);
  EXPECT_FALSE(e.GetProcessingMetadata().has_frame_presentation_timestamp_input);

  // With no output audio config the map still holds exactly one track, the canonical one, fed from
  // the pass-through output stream and with an empty header stream name.
  const std::string canonical(kCanonicalAudioTrackId);
  ASSERT_EQ(e.GetOutputAudioTrackMap().size(), 1u);
  EXPECT_TRUE(e.GetOutputAudioTrackMap().at(canonical).is_canonical);
  const auto& info = e.GetOutputAudioProcessingInfo().stream_info.at(canonical);
  EXPECT_EQ(info.audio_output_stream_name,
            internal::kPassThroughAudioOutputStreamName);
  EXPECT_EQ(info.audio_header_stream_name, "");
  // Always empty for these effects, whatever stream name is passed.
  EXPECT_FALSE(e.GetScopedAuxOutputStreamName("output_image").has_value());

  // The providers feed the canonical graph's streams.
  absl::flat_hash_set<std::string> streams(
      e.GetGraphConfig().input_stream().begin(),
      e.GetGraphConfig().input_stream().end());
  // Each frame provider must accept the canonical graph's input stream names while every other
  // argument is empty or null.
  for (const auto& provider :
       e.GetSynchronizedInputProvidersForType(Sync::kFrame)) {
    EXPECT_TRUE(provider
                    ->GetGraphInput(streams, {}, std::nullopt, nullptr,
                                    nullptr, nullptr)
                    .ok());
  }

  // Clearing max_frames_in_flight turns the limit off, and the effect then reports an empty
  // optional, meaning no limit.
  EffectProto unlimited = Parse(kCameraEffect);
  unlimited.clear_max_frames_in_flight();
  auto no_limit = Effect::LoadLocalEffect(unlimited);
  ASSERT_TRUE(no_limit.ok()) << no_limit.status();
  EXPECT_FALSE((*no_limit)->GetMaxFramesInFlight().has_value());
}

// An audio-only description with a value, a side packet, a control and a presentation timestamp
// stream, showing how inputs split between the audio and side-packet groups.
TEST(LoadLocalEffectTest, GroupsFollowTheMediaAndSidePackets) {
  constexpr char kAudioOnly[] = R"pb(
    graph {
      node {
        calculator: "X"
        input_stream: "audio_in"
        input_stream: "gain"
        input_stream: "level"
        input_side_packet: "seed"
        output_stream: "audio_out"
      }
    }
    input_audio_stream_name: "audio_in"
    output_audio_config {
      canonical_output_track { audio_output_stream_name: "audio_out" }
      auxiliary_output_track { audio_output_stream_name: "aux" }
      auxiliary_output_track {
        audio_output_stream_name: "aux"
        audio_header_stream_name: "aux_header"
      }
    }
    input_audio_presentation_timestamp_stream_name: "pts"
    inputs {
      input { name: "gain" float_value: 2 }
      input { name: "seed" int_value: 7 }
      control_input { name: "level" int_setting { default_value: 1 } }
    }
  )pb";
  auto effect = Effect::LoadLocalEffect(Parse(kAudioOnly));
  ASSERT_TRUE(effect.ok()) << effect.status();
  const Effect& e = **effect;
  EXPECT_TRUE(e.GetProcessingMetadata().consumes_input_audio);
  EXPECT_FALSE(e.GetProcessingMetadata().consumes_input_frames);
  EXPECT_TRUE(e.GetProcessingMetadata().has_audio_presentation_timestamp_input);
  // Values, presentation timestamp, then the control.
  EXPECT_EQ(e.GetSynchronizedInputProvidersForType(Sync::kAudio).size(), 3u);
  EXPECT_THAT(e.GetSynchronizedInputProvidersForType(Sync::kFrame), IsEmpty());
  // seed is a side packet of the graph rather than a stream, so its value goes to the side-packet
  // group, leaving gain, the timestamp and level in the audio group.
  ASSERT_EQ(e.GetSynchronizedInputProvidersForType(Sync::kSidePacket).size(),
            1u);
  std::map<std::string, orvanta::Packet> side_packets;
  // The single side-packet provider fills the map with the int value 7 under its graph name.
  ASSERT_TRUE(e.GetSynchronizedInputProvidersForType(Sync::kSidePacket)[0]
                  ->GetSidePackets({"seed"}, {}, std::nullopt, &side_packets)
                  .ok());
  EXPECT_EQ(side_packets.at("seed").Get<int32_t>(), 7);
  EXPECT_EQ(e.GetControls().count("level"), 1u);

  // A later auxiliary track of the same id replaces the earlier one.
  EXPECT_EQ(e.GetOutputAudioTrackMap().size(), 2u);
  // There are two entries, the canonical track and one aux track, and the aux track is not
  // canonical.
  EXPECT_FALSE(e.GetOutputAudioTrackMap().at("aux").is_canonical);
  // The second aux entry wins, so its header stream name is the one kept.
  EXPECT_EQ(e.GetOutputAudioProcessingInfo()
                .stream_info.at("aux")
                .audio_header_stream_name,
            "aux_header");
  // The canonical track's stream info is stored under the canonical track id, not under its stream
  // name.
  EXPECT_EQ(e.GetOutputAudioProcessingInfo()
                .stream_info.at(std::string(kCanonicalAudioTrackId))
                .audio_output_stream_name,
            "audio_out");
}

// Each load failure comes back as kInternal, with a message naming the step that failed.
TEST(LoadLocalEffectTest, FailuresNameTheirStep) {
  EffectProto remote = Parse(kCameraEffect);
  // The ids are added zeta first, yet the message must show alpha right after the colon.
  for (const char* id : {"zeta", "alpha"}) {
    auto* entry = remote.mutable_assets()->add_entry();
    entry->set_asset_id(id);
    entry->mutable_asset_location()->set_remote_url("https://h/x.png");
  }
  absl::Status status = Effect::LoadLocalEffect(remote).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("Local effects cannot require remote assets: alpha"));

  EffectProto invalid = Parse(kCameraEffect);
  // Without a graph the description fails validation, and the message carries the text of the
  // failed call.
  invalid.clear_graph();
  status = Effect::LoadLocalEffect(invalid).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("ValidateEffectProto(effect_proto)"));
}

// A raw asset filename is registered as given, with no check that the file exists, and it appears
// in both the serialization and the live registry.
TEST(LoadLocalEffectTest, SerializationHoldsTheCanonicalCopyAndRegistry) {
  EffectProto proto = Parse(kCameraEffect);
  auto* entry = proto.mutable_assets()->add_entry();
  entry->set_asset_id("bg");
  entry->set_raw_asset_filename("/data/bg.png");
  auto effect = Effect::LoadLocalEffect(proto);
  ASSERT_TRUE(effect.ok()) << effect.status();
  LoadedEffectSerializationProto serialized =
      (*effect)->GetLoadedEffectSerializationProto();
  // The serialized effect is the canonical copy, not the description that was passed in.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      serialized.effect(), *internal::CanonicalizeEffectProto(proto)));
  EXPECT_THAT(serialized.asset_registry(),
              UnorderedElementsAre(Pair("bg", "/data/bg.png")));
  EXPECT_EQ((*effect)->GetAssetRegistry()->GetPathForAsset("bg"),
            "/data/bg.png");
}

}  // namespace
}  // namespace ombrix::effect
