/*
 * Checks CanonicalizeEffectProto against golden descriptions written in text format. Each case is
 * parsed, canonicalised and compared field by field with its expected form. The same loop also
 * checks that the argument is left unchanged and that canonicalising the result again gives it
 * back unchanged. Placeholders stand for the long pass-through stream names so the goldens stay
 * readable.
 */
#include "effect/internal/canonicalization.h"

#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace ombrix::effect::internal {
namespace {

using google::protobuf::util::MessageDifferencer;

// Parses a description in which $FI, $FO, $AI and $AO stand for the
// pass-through stream names.
EffectProto ParseEffect(const std::string& text) {
  // Each placeholder is replaced everywhere it occurs, in descriptions and goldens alike, so
  // expected pass-through names always match the constants.
  const std::string expanded = absl::StrReplaceAll(
      text, {{"$FI", kPassThroughFrameInputStreamName},
             {"$FO", kPassThroughFrameOutputStreamName},
             {"$AI", kPassThroughAudioInputStreamName},
             {"$AO", kPassThroughAudioOutputStreamName}});
  EffectProto effect;
  // A text that fails to parse is reported without stopping the test; whatever was read is
  // returned, and the comparison usually fails next.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(expanded, &effect))
      << expanded;
  return effect;
}

// One golden pair: name goes into the failure trace, description is the input, and canonical is
// the exact expected output.
struct CanonicalCase {
  const char* name;
  const char* description;
  const char* canonical;
};

TEST(CanonicalizeEffectProtoTest, GoldenCanonicalForms) {
  // The first three cases add a pass-through for a missing medium. Frames only gets an audio node
  // and drops the stale input, side packet and output declarations. Audio only gets a frame node.
  // Frame input without output gets a node reading the effect's own "in". Pass-through nodes come
  // after the effect's nodes. The fourth case moves the deprecated audio output name into the
  // canonical track, so no audio node is added. Declarations are sorted, so "$AI", which expands
  // to a name starting with "com_", precedes "in".
  const std::vector<CanonicalCase> cases = {
      {"frames only: audio passes through; stale declarations go",
       R"pb(
         graph {
           node { calculator: "X" input_stream: "in" output_stream: "out" }
           input_stream: "stale"
           input_side_packet: "stale_side"
           output_stream: "stale_out"
         }
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
       )pb",
       R"pb(
         graph {
           node { calculator: "X" input_stream: "in" output_stream: "out" }
           node {
             calculator: "PassThroughCalculator"
             input_stream: "$AI"
             output_stream: "$AO"
           }
           input_stream: "$AI"
           input_stream: "in"
           output_stream: "$AO"
           output_stream: "out"
         }
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
         input_audio_stream_name: "$AI"
         output_audio_config { canonical_output_track { audio_output_stream_name: "$AO" } }
       )pb"},
      {"audio only: frames pass through",
       R"pb(
         graph { node { calculator: "X" input_stream: "audio_in" output_stream: "audio_out" } }
         input_audio_stream_name: "audio_in"
         output_audio_config { canonical_output_track { audio_output_stream_name: "audio_out" } }
       )pb",
       R"pb(
         graph {
           node { calculator: "X" input_stream: "audio_in" output_stream: "audio_out" }
           node {
             calculator: "PassThroughCalculator"
             input_stream: "$FI"
             output_stream: "$FO"
           }
           input_stream: "audio_in"
           input_stream: "$FI"
           output_stream: "audio_out"
           output_stream: "$FO"
         }
         input_frame_stream_name: "$FI"
         output_frame_stream_name: "$FO"
         input_audio_stream_name: "audio_in"
         output_audio_config { canonical_output_track { audio_output_stream_name: "audio_out" } }
       )pb"},
      {"frames in but not out: the pass-through reads the effect's input",
       R"pb(
         graph {}
         input_frame_stream_name: "in"
         input_audio_stream_name: "a"
         output_audio_config { canonical_output_track { audio_output_stream_name: "b" } }
       )pb",
       R"pb(
         graph {
           node { calculator: "PassThroughCalculator" input_stream: "in" output_stream: "$FO" }
           input_stream: "a"
           input_stream: "in"
           output_stream: "b"
           output_stream: "$FO"
         }
         input_frame_stream_name: "in"
         output_frame_stream_name: "$FO"
         input_audio_stream_name: "a"
         output_audio_config { canonical_output_track { audio_output_stream_name: "b" } }
       )pb"},
      {"deprecated audio output moves into the canonical track",
       R"pb(
         graph {}
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
         input_audio_stream_name: "a_in"
         output_audio_stream_name: "a_out"
       )pb",
       R"pb(
         graph {
           input_stream: "a_in"
           input_stream: "in"
           output_stream: "a_out"
           output_stream: "out"
         }
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
         input_audio_stream_name: "a_in"
         output_audio_config { canonical_output_track { audio_output_stream_name: "a_out" } }
       )pb"},
      {"inputs taken as side packets versus streams",
       R"pb(
         graph {
           node {
             calculator: "X"
             input_stream: "in"
             output_stream: "out"
             input_side_packet: "MODEL:x"
             input_side_packet: "made_by_graph"
             input_side_packet: "not a reference!"
           }
           packet_generator { packet_generator: "G" input_side_packet: "TAG:1:w" }
         }
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
         input_frame_presentation_timestamp_stream_name: "pts"
         auxiliary_output_stream_name: "aux"
         output_audio_config { auxiliary_output_track { audio_output_stream_name: "aux_audio" } }
         inputs {
           input { name: "x" string_value: "model.tflite" }
           input { name: "y" int_value: 1 }
           input { name: "w" bool_value: true }
         }
       )pb",
       R"pb(
         graph {
           node {
             calculator: "X"
             input_stream: "in"
             output_stream: "out"
             input_side_packet: "MODEL:x"
             input_side_packet: "made_by_graph"
             input_side_packet: "not a reference!"
           }
           packet_generator { packet_generator: "G" input_side_packet: "TAG:1:w" }
           input_stream: "$AI"
           input_stream: "in"
           input_stream: "pts"
           input_stream: "y"
           input_side_packet: "w"
           input_side_packet: "x"
           output_stream: "aux"
           output_stream: "aux_audio"
           output_stream: "out"
         }
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
         input_frame_presentation_timestamp_stream_name: "pts"
         auxiliary_output_stream_name: "aux"
         input_audio_stream_name: "$AI"
         output_audio_config { auxiliary_output_track { audio_output_stream_name: "aux_audio" } }
         inputs {
           input { name: "x" string_value: "model.tflite" }
           input { name: "y" int_value: 1 }
           input { name: "w" bool_value: true }
         }
       )pb"},
      {"a mode control declares its first mode's streams, not its name",
       R"pb(
         graph {}
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
         input_audio_stream_name: "a"
         output_audio_stream_name: "b"
         input_audio_presentation_timestamp_stream_name: "apts"
         inputs {
           control_input { name: "c" int_setting { default_value: 1 } }
           control_input {
             name: "m"
             mode_setting {
               default_mode_name: "one"
               mode {
                 mode_name: "one"
                 stream_name_to_value_map { stream_name: "s2" int_value: 1 }
                 stream_name_to_value_map { stream_name: "s1" bool_value: true }
               }
               mode {
                 mode_name: "two"
                 stream_name_to_value_map { stream_name: "s2" int_value: 2 }
                 stream_name_to_value_map { stream_name: "s1" bool_value: false }
               }
             }
           }
         }
       )pb",
       R"pb(
         graph {
           input_stream: "a"
           input_stream: "apts"
           input_stream: "c"
           input_stream: "in"
           input_stream: "s1"
           input_stream: "s2"
           output_stream: "b"
           output_stream: "out"
         }
         input_frame_stream_name: "in"
         output_frame_stream_name: "out"
         input_audio_stream_name: "a"
         input_audio_presentation_timestamp_stream_name: "apts"
         output_audio_config { canonical_output_track { audio_output_stream_name: "b" } }
         inputs {
           control_input { name: "c" int_setting { default_value: 1 } }
           control_input {
             name: "m"
             mode_setting {
               default_mode_name: "one"
               mode {
                 mode_name: "one"
                 stream_name_to_value_map { stream_name: "s2" int_value: 1 }
                 stream_name_to_value_map { stream_name: "s1" bool_value: true }
               }
               mode {
                 mode_name: "two"
                 stream_name_to_value_map { stream_name: "s2" int_value: 2 }
                 stream_name_to_value_map { stream_name: "s1" bool_value: false }
               }
             }
           }
         }
       )pb"},
      {"empty names count as set",
       R"pb(
         input_frame_stream_name: ""
         output_frame_stream_name: "out"
         input_audio_stream_name: "a"
         output_audio_config { canonical_output_track { audio_output_stream_name: "b" } }
       )pb",
       R"pb(
         graph {
           input_stream: ""
           input_stream: "a"
           output_stream: "b"
           output_stream: "out"
         }
         input_frame_stream_name: ""
         output_frame_stream_name: "out"
         input_audio_stream_name: "a"
         output_audio_config { canonical_output_track { audio_output_stream_name: "b" } }
       )pb"},
  };
  // In the side-packet case, x and w are taken as side packets (through "MODEL:x" and the
  // generator's "TAG:1:w") and declared as such, y becomes a stream, and unparsable or undeclared
  // references add nothing. An auxiliary audio track alone still counts as audio output, so no
  // audio node appears. A mode control declares s1 and s2 from its first mode, and an int control
  // declares its name c. An explicitly empty frame name counts as set and is declared as "".
  for (const CanonicalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EffectProto description = ParseEffect(c.description);
    // Copied before the call so the argument can be compared afterwards.
    const EffectProto before = description;
    std::unique_ptr<EffectProto> canonical =
        CanonicalizeEffectProto(description);
    // Repeated fields are compared in order, so both node order and sorted declaration order must
    // match the golden exactly.
    EXPECT_TRUE(
        MessageDifferencer::Equals(*canonical, ParseEffect(c.canonical)))
        << canonical->DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(description, before))
        << "the argument must not change";
    // A canonical description is its own canonical form.
    std::unique_ptr<EffectProto> again = CanonicalizeEffectProto(*canonical);
    // The second pass adds no node because every stream name and the output audio config are now
    // set. It rebuilds the same sorted declarations from the same fields.
    EXPECT_TRUE(MessageDifferencer::Equals(*again, *canonical))
        << again->DebugString();
  }
}

}  // namespace
}  // namespace ombrix::effect::internal
