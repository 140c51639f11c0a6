/*
 * Checks that effect descriptions keep their content through the wire format and canonicalization.
 * A camera description must round-trip with its explicit zero defaults intact, and extensions and
 * unknown fields must survive a copy and canonicalization. Fields must serialize in a fixed order,
 * and value message packets must be buildable from type names.
 */
#include <memory>
#include <string>

#include "effect/color.pb.h"
#include "effect/effect.pb.h"
#include "effect/event_list.pb.h"
#include "effect/internal/canonicalization.h"
#include "effect/runtime_options.pb.h"
#include "effect/testdata/effect_extension_for_test.pb.h"
#include "framework/message_holder_registry.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

using google::protobuf::util::MessageDifferencer;

// The description the camera pipeline writes for every new effect.
constexpr char kProtoCameraEffect[] = R"pb(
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

// Parses the text form, then serializes and reparses it, and requires the two messages to be equal
// field for field before checking single values.
TEST(EffectProtoTest, CameraDescriptionRoundTripsThroughTheWireFormat) {
  EffectProto written;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kProtoCameraEffect,
                                                          &written));
  EffectProto read;
  ASSERT_TRUE(read.ParseFromString(written.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(read, written));

  // All eight controls come back in their written order, so indexes 0, 4, 6 and 7 below pick the
  // first blur flag, the blur resolution, the background image and the light intensity.
  ASSERT_EQ(read.inputs().control_input_size(), 8);
  // Zero defaults are set, not merely read as zero.
  const auto& blur = read.inputs().control_input(0);
  EXPECT_EQ(blur.name(), "enable_blur_control");
  EXPECT_TRUE(blur.int_setting().has_default_value());
  // min_value was never written, so unlike the zero default it reports no presence.
  EXPECT_FALSE(blur.int_setting().has_min_value());
  EXPECT_EQ(read.inputs().control_input(4).int_setting().default_value(), 200);
  EXPECT_EQ(read.inputs().control_input(6).string_setting().default_value(),
            "/tavorodata/bg.png");
  // The setting is a oneof, and the light intensity control must come back as its float
  // alternative.
  EXPECT_EQ(read.inputs().control_input(7).setting_case(),
            GraphInputConfigProto::ControlInput::kFloatSetting);
  EXPECT_FLOAT_EQ(read.inputs().control_input(7).float_setting().default_value(),
                  1.0f);
  EXPECT_EQ(read.max_frames_in_flight(), 2);
  // Fields absent from the text stay absent after the round trip.
  EXPECT_FALSE(read.has_assets());
  EXPECT_FALSE(read.has_input_audio_stream_name());
}

TEST(EffectProtoTest, ExtensionsAndUnknownFieldsSurviveEveryStep) {
  EffectProto original;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kProtoCameraEffect,
                                                          &original));
  // The extension is set before serialization so that it travels through the wire bytes.
  original.SetExtension(test::author_note, "kept");
  // Fields 999 of the description and 777 of a control are unknown to the
  // schema.
  std::string wire = original.SerializeAsString();
  // Appending raw bytes adds a top-level field that ParseFromString keeps as unknown rather than
  // dropping.
  wire += std::string("\xb8\x3e\x2a", 3);  // field 999, varint 42
  EffectProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  // This unknown field is added after parsing and on a nested message, so canonicalization must
  // keep unknown fields below the top level too.
  parsed.mutable_inputs()->mutable_control_input(0)
      ->mutable_unknown_fields()->AddVarint(777, 5);

  EffectProto copy;
  copy.CopyFrom(parsed);
  // Canonicalization works on the copy, leaving parsed untouched, and returns a new message.
  std::unique_ptr<EffectProto> canonical =
      internal::CanonicalizeEffectProto(copy);

  EffectProto reread;
  ASSERT_TRUE(reread.ParseFromString(canonical->SerializeAsString()));
  EXPECT_EQ(reread.GetExtension(test::author_note), "kept");
  // Exactly one unknown field: canonicalization neither drops it nor duplicates it.
  ASSERT_EQ(reread.unknown_fields().field_count(), 1);
  EXPECT_EQ(reread.unknown_fields().field(0).number(), 999);
  EXPECT_EQ(reread.unknown_fields().field(0).varint(), 42u);
  const auto& control_unknown =
      reread.inputs().control_input(0).unknown_fields();
  ASSERT_EQ(control_unknown.field_count(), 1);
  EXPECT_EQ(control_unknown.field(0).number(), 777);
  // The canonical copy is still the same description otherwise.
  EXPECT_EQ(reread.input_audio_stream_name(),
            internal::kPassThroughAudioInputStreamName);
}

// The text lists the fields out of field-number order, and the expected eight bytes fix the order
// the serializer must emit.
TEST(EffectProtoTest, SerializesFieldsInNumberOrder) {
  EffectProto effect;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(output_audio_stream_name: "b"
           input_frame_stream_name: "f"
           max_frames_in_flight: 1)pb",
      &effect));
  EXPECT_EQ(effect.SerializeAsString(), std::string("\x12\x01" "f"
                                                    "\x20\x01"
                                                    "\x42\x01" "b",
                                                    8));
}

// Each value message type used by effects must be registered by its full type name so that an
// empty packet of it can be made.
TEST(EffectProtoTest, ValueMessagePacketsAreMadeByTypeName) {
  for (const std::string name :
       {"ombrix.effect.RuntimeOptionsProto", "ombrix.effect.ColorProto",
        "ombrix.effect.EventListProto",
        "ombrix.effect.input.TouchInputProto",
        "ombrix.effect.input.GestureInputProto"}) {
    SCOPED_TRACE(name);
    absl::StatusOr<orvanta::Packet> packet =
        orvanta::MakeEmptyMessagePacket(name);
    ASSERT_TRUE(packet.ok()) << packet.status();
    ASSERT_NE(packet->GetProtoMessageLite(), nullptr);
    EXPECT_EQ(packet->GetProtoMessageLite()->GetTypeName(), name);
  }
  // EffectProto is not registered for packets, so asking for it fails with kNotFound instead of
  // returning an empty packet.
  EXPECT_EQ(orvanta::MakeEmptyMessagePacket("ombrix.effect.EffectProto")
                .status()
                .code(),
            absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace ombrix::effect
