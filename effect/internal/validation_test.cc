/*
 * Checks ValidateEffectProto against a table of descriptions, each either valid or paired with the
 * exact error text it must produce. Expected texts are built from small helpers: Check gives one
 * failed condition, Wrap nests an inner failure inside the check that called it, and InInputs,
 * InInput, InControl, InMode, InAssets and InEntry add the fixed chain of wrappers that surrounds
 * inputs, controls, modes and assets. Descriptions are built the same way from kFrames, a minimal
 * passing frame-in, frame-out effect, so each row differs from a valid description only by what it
 * adds. Normalized erases the implementation's file:line sites before any comparison.
 */
#include "effect/internal/validation.h"

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

// Parses text format. A parse failure fails the test and prints the text, but the partly filled
// message is still returned and validated.
EffectProto Parse(const std::string& text) {
  EffectProto effect;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &effect))
      << text;
  return effect;
}

// The validated message with every check site "(file:line)" as "(@)": sites
// are the implementation's own, the rest of the text is fixed.
std::string Normalized(const absl::Status& status) {
  // Each site is the text between this prefix and the next ") ". For example, "RET_CHECK failure
  // (a.cc:7) x" becomes "RET_CHECK failure (@) x".
  const std::string kPrefix = "RET_CHECK failure (";
  // The message is copied, so the replacements below never touch the status itself.
  std::string text(status.message());
  // The search resumes one past the prefix just handled. Every nested failure in a wrapped message
  // is therefore normalized, outermost first, even though each replacement shortens the text.
  for (size_t at = text.find(kPrefix); at != std::string::npos;
       at = text.find(kPrefix, at + 1)) {
    // Index just past "(", where the site begins.
    const size_t site = at + kPrefix.size();
    // The site ends at the first ") " after the prefix, so a site cannot itself contain ") ".
    const size_t end = text.find(") ", site);
    // A prefix with no closing ") " after it ends the loop and leaves the rest of the text as it
    // was.
    if (end == std::string::npos) break;
    text.replace(site, end - site, "@");
  }
  return text;
}

// The text of a failed plain or comparison check: condition, then message.
std::string Check(const std::string& condition, const std::string& message) {
  // With an empty message the expected text ends in a single space. kDuplicate and many rows
  // depend on that trailing space.
  return absl::StrCat("RET_CHECK failure (@) ", condition, " ", message);
}
// A status check wrapping a nested internal error `inner` (a Check or a
// Wrap) or, with `space_code`, an error of another code.
std::string Wrap(const std::string& expression, const std::string& inner,
                 const std::string& message = "",
                 const std::string& space_code = "generic::internal") {
  // The nested text sits between "returned <code>: " and the wrapper's own message, so a chain of
  // wraps reads outermost first. Worked example: Wrap("f()", Check("c", "")) gives "RET_CHECK
  // failure (@) f() returned generic::internal: RET_CHECK failure (@) c  ", ending in two spaces.
  return absl::StrCat("RET_CHECK failure (@) ", expression, " returned ",
                      space_code, ": ", inner, " ", message);
}
// Outermost wrapper for any failure under effect_proto.inputs(). The expected call passes true, so
// dynamic inputs are allowed at this level.
std::string InInputs(const std::string& inner) {
  return Wrap(
      "ValidateGraphInputConfigProto(effect_proto.inputs(), true, "
      "&required_asset_ids, &managed_input_stream_names)",
      inner);
}
// A failure of one plain input, nested inside the inputs wrapper.
std::string InInput(const std::string& inner) {
  return InInputs(Wrap(
      "ValidateInput(input, allow_dynamic_inputs, required_asset_ids, "
      "managed_input_names)",
      inner));
}
// A failure of one control input, nested inside the inputs wrapper.
std::string InControl(const std::string& inner) {
  return InInputs(Wrap(
      "ValidateControlInput(control_input, required_asset_ids, "
      "managed_input_names)",
      inner));
}
// Mode failures sit three wrappers deep: the mode setting, then the control input, then the
// inputs.
std::string InMode(const std::string& inner) {
  return InControl(
      Wrap("ValidateModeControlSetting(control_input.mode_setting(), "
           "required_asset_ids, managed_input_stream_names)",
           inner));
}
// Registry failures are wrapped once, outside the inputs chain. The registry check receives the
// asset ids the inputs collected.
std::string InAssets(const std::string& inner) {
  return Wrap(
      "ValidateAssetRegistry(effect_proto, std::move(required_asset_ids))",
      inner);
}
// An entry's failure, wrapped by the entry check and then by the registry check. space_code lets
// the entry's inner error carry a code other than internal, as the empty-location row needs.
std::string InEntry(const std::string& inner,
                    const std::string& space_code = "generic::internal") {
  return InAssets(
      Wrap("ValidateAssetRegistryProtoEntry(entry)", inner, "", space_code));
}
// Expected failure when a name is already in the set: count was 1 where 0 was required. The
// message is empty, so the text ends in a space.
const std::string kDuplicate =
    Check("identifiers->count(identifier) == 0 (1 vs. 0)", "");

// Smallest description that passes: one node reading the input frame stream and writing the output
// frame stream.
constexpr char kFrames[] = R"pb(
  graph { node { calculator: "X" input_stream: "in" output_stream: "out" } }
  input_frame_stream_name: "in"
  output_frame_stream_name: "out"
)pb";

// Appends top-level fields to the passing base, so a row fails only because of what it adds.
std::string Frames(const std::string& more) {
  return absl::StrCat(kFrames, more);
}
// Puts raw input and control text inside a single inputs block.
std::string Controls(const std::string& controls) {
  return Frames(absl::StrCat("inputs { ", controls, " }"));
}
// A float control named f with the given setting fields. An empty string leaves the setting with
// no default.
std::string FloatControl(const std::string& setting) {
  return Controls(
      absl::StrCat("control_input { name: \"f\" float_setting { ", setting,
                   " } }"));
}
// Float setting failures, wrapped as a failure of the control that holds them.
std::string FloatFailure(const std::string& inner) {
  return InControl(
      Wrap("ValidateFloatControlSetting(control_input.float_setting())",
           inner));
}
// A mode control m with modes a and b, whose bodies are first and second. default_mode names the
// default and need not match either mode, which the default-mode-missing row relies on.
std::string TwoModes(const std::string& first, const std::string& second,
                     const std::string& default_mode = "a") {
  return Controls(absl::StrCat(
      "control_input { name: \"m\" mode_setting { default_mode_name: \"",
      default_mode, "\" mode { mode_name: \"a\" ", first,
      " } mode { mode_name: \"b\" ", second, " } } }"));
}

// One table row. A row passes when message is empty; otherwise validation must fail with exactly
// that message.
struct Case {
  // Shown through SCOPED_TRACE when a row fails, so each name should be unique and readable.
  const char* name;
  std::string description;
  std::string message;  // normalized; empty when the description is valid
};

// Every failing row expects the whole nested text. Renaming or reordering any wrapper on a row's
// path, or changing one word of a message, breaks that row.
TEST(ValidateEffectProtoTest, RulesInOrderWithTheirExactMessages) {
  // One float step above 0.5 is 2^-24, half of FLT_EPSILON (2^-23). The bound is 0.5 + FLT_EPSILON
  // = 0.50000012, so 0.50000006 < 0.50000012 passes, while 0.50000012 itself fails the strict
  // less-than.
  const std::string kFloatEpsilonUp = "0.50000006";  // 0.5 + 2^-24
  // Values printed inside conditions come from the implementation's number formatting, so unequal
  // floats can print alike. For example, 0.50000012 against max 0.5 shows as (0.5 vs. 0.5), and
  // alpha 1.0000001 shows as (1 vs. 1).
  const std::vector<Case> cases = {
      // Presence and output rules.
      {"no graph", R"pb(input_frame_stream_name: "in")pb",
       Check("effect_proto.has_graph()", "Effect proto is missing graph config")},
      {"no input", R"pb(graph {} output_frame_stream_name: "out")pb",
       Check("effect_proto.has_input_frame_stream_name() || "
             "effect_proto.has_input_audio_stream_name()",
             "effect proto must have one or both of input frame and audio "
             "streams defined")},
      {"both audio outputs, before the missing-output rule",
       R"pb(graph {}
            input_audio_stream_name: "a"
            output_audio_stream_name: "b"
            output_audio_config { canonical_output_track {} })pb",
       Check("!(effect_proto.has_output_audio_stream_name() && "
             "effect_proto.has_output_audio_config())",
             "effect proto cannot have both output audio stream name and "
             "output audio config")},
      {"no output", R"pb(graph {} input_frame_stream_name: "in")pb",
       Check("effect_proto.has_output_frame_stream_name() || "
             "has_output_audio_specification",
             "effect proto must have one or both of output frame and audio "
             "streams defined")},
      {"frames out without frames in",
       R"pb(graph {}
            input_audio_stream_name: "a"
            output_frame_stream_name: "out")pb",
       Check("effect_proto.has_input_frame_stream_name()",
             "In order to output frames, the effect must process frames from "
             "the external input source")},
      {"audio out without audio in", Frames(R"pb(output_audio_stream_name: "b")pb"),
       Check("effect_proto.has_input_audio_stream_name()",
             "In order to output audio, the effect must process audio from "
             "the external input source")},
      {"empty audio config", Frames("output_audio_config {}"),
       Wrap("ValidateOutputAudioConfig(effect_proto)",
            Check("config.has_canonical_output_track() || "
                  "config.auxiliary_output_track_size() > 0",
                  "Must have a canonical output and/or at least one aux "
                  "output"),
            "Output audio config has invalid field(s)")},
      {"canonical track without audio input",
       Frames("output_audio_config { canonical_output_track {} }"),
       Wrap("ValidateOutputAudioConfig(effect_proto)",
            Check("effect_proto.has_input_audio_stream_name()",
                  "An effect cannot output canonical source without "
                  "accepting it as an input"),
            "Output audio config has invalid field(s)")},
      {"canonical track without stream",
       Frames(R"pb(input_audio_stream_name: "a"
                   output_audio_config { canonical_output_track {} })pb"),
       Wrap("ValidateOutputAudioConfig(effect_proto)",
            Wrap("validate_track(config.canonical_output_track())",
                 Check("track.has_audio_output_stream_name()",
                       "track is missing audio_output_stream_name"),
                 "Invalid canonical source output track"),
            "Output audio config has invalid field(s)")},
      {"aux track without stream",
       Frames(R"pb(output_audio_config {
                     auxiliary_output_track { audio_output_stream_name: "x" }
                     auxiliary_output_track { audio_header_stream_name: "h" }
                   })pb"),
       Wrap("ValidateOutputAudioConfig(effect_proto)",
            Wrap("validate_track(aux_track)",
                 Check("track.has_audio_output_stream_name()",
                       "track is missing audio_output_stream_name"),
                 "Invalid aux audio output track"),
            "Output audio config has invalid field(s)")},
      {"aux tracks need no audio input",
       Frames(R"pb(output_audio_config {
                     auxiliary_output_track { audio_output_stream_name: "x" }
                   })pb"),
       ""},
      {"zero frames in flight", Frames("max_frames_in_flight: 0"),
       Check("effect_proto.max_frames_in_flight() > 0 (0 vs. 0)",
             "If set, max frames in flight must specify a positive value")},
      {"frame timestamps without frames",
       R"pb(graph {}
            input_audio_stream_name: "a"
            output_audio_stream_name: "b"
            input_frame_presentation_timestamp_stream_name: "pts")pb",
       Check("effect_proto.has_input_frame_stream_name()",
             "input_frame_presentation_timestamp_stream_name can only be set "
             "if input_frame_stream_name is set")},
      {"audio timestamps without audio",
       Frames(R"pb(input_audio_presentation_timestamp_stream_name: "pts")pb"),
       Check("effect_proto.has_input_audio_stream_name()",
             "input_audio_presentation_timestamp_stream_name can only be set "
             "if input_audio_stream_name is set")},
      {"empty names count as set",
       R"pb(graph {} input_frame_stream_name: "" output_frame_stream_name: ""
            max_frames_in_flight: 1)pb",
       ""},

      // Inputs.
      {"input without name", Controls("input { int_value: 1 }"),
       InInput(Check("input.has_name()", "Graph input specifies no input name"))},
      {"input without value", Controls(R"pb(input { name: "x" })pb"),
       InInput(Check(
           "input.has_int_value() || input.has_int64_value() || "
           "input.has_bool_value() || input.has_float_value() || "
           "input.has_string_value() || input.has_options_value() || "
           "input.has_any_value() || input.has_asset_registry_value() || "
           "input.has_dynamic_input_value() || input.has_imu_value() || "
           "input.has_user_interaction_value() || input.has_double_value() || "
           "input.has_events_value()",
           ""))},
      {"two inputs of one name",
       Controls(R"pb(input { name: "x" int_value: 1 }
                     input { name: "x" bool_value: true })pb"),
       InInput(Wrap("AddUniqueIdentifier(input.name(), "
                    "managed_input_stream_names)",
                    kDuplicate, "Input manages duplicate stream name: x"))},
      {"asset input without id",
       Controls(R"pb(input { name: "x" asset_registry_value {} })pb"),
       InInput(Check("input.asset_registry_value().has_asset_id()", ""))},
      {"imu input without value type passes",
       Controls(R"pb(input { name: "x" imu_value {} })pb"), ""},

      // Controls and names shared between inputs, controls and modes.
      {"control without name", Controls("control_input { int_setting { default_value: 1 } }"),
       InControl(Check("control_input.has_name()",
                       "Control input specifies no name"))},
      {"control without setting", Controls(R"pb(control_input { name: "c" })pb"),
       InInputs(Wrap("ValidateControlInput(control_input, required_asset_ids, "
                     "managed_input_names)",
                     "Control input 'c' has no setting set", "",
                     "generic::invalid_argument"))},
      {"input and control of one name",
       Controls(R"pb(input { name: "x" int_value: 1 }
                     control_input { name: "x" bool_setting { default_value: false } })pb"),
       InControl(Wrap("AddUniqueIdentifier(control_input.name(), "
                      "managed_input_stream_names)",
                      kDuplicate,
                      "Control input manages duplicate stream name: x"))},
      {"control and later mode control of one name",
       Controls(R"pb(control_input { name: "c" bool_setting { default_value: true } }
                     control_input {
                       name: "c"
                       mode_setting {
                         default_mode_name: "a"
                         mode { mode_name: "a" stream_name_to_value_map { stream_name: "s" int_value: 1 } }
                         mode { mode_name: "b" stream_name_to_value_map { stream_name: "s" int_value: 2 } }
                       }
                     })pb"),
       InInputs(Wrap("AddUniqueIdentifier(control_input.name(), &control_names)",
                     kDuplicate, "Control has duplicate name: c"))},
      {"two mode controls feeding one stream",
       Controls(R"pb(control_input {
                       name: "m1"
                       mode_setting {
                         default_mode_name: "a"
                         mode { mode_name: "a" stream_name_to_value_map { stream_name: "s" int_value: 1 } }
                         mode { mode_name: "b" stream_name_to_value_map { stream_name: "s" int_value: 2 } }
                       }
                     }
                     control_input {
                       name: "m2"
                       mode_setting {
                         default_mode_name: "a"
                         mode { mode_name: "a" stream_name_to_value_map { stream_name: "s" int_value: 1 } }
                         mode { mode_name: "b" stream_name_to_value_map { stream_name: "s" int_value: 2 } }
                       }
                     })pb"),
       InMode(Wrap("AddUniqueIdentifier(entry.stream_name(), "
                   "managed_input_stream_names)",
                   kDuplicate,
                   "Mode control input manages duplicate stream name: s"))},
      {"bool control without default",
       Controls(R"pb(control_input { name: "b" bool_setting {} })pb"),
       InControl(Check("control_input.bool_setting().has_default_value()", ""))},

      // Mode rules.
      {"one mode",
       Controls(R"pb(control_input {
                       name: "m"
                       mode_setting {
                         default_mode_name: "a"
                         mode { mode_name: "a" stream_name_to_value_map { stream_name: "s" int_value: 1 } }
                       }
                     })pb"),
       InMode(Check("mode_setting.mode_size() > 1 (1 vs. 1)",
                    "Mode settings with only one mode are non-modifiable and "
                    "should be delcared as static inputs"))},
      {"modes of different value kinds",
       TwoModes(R"pb(stream_name_to_value_map { stream_name: "s" int_value: 1 })pb",
                R"pb(stream_name_to_value_map { stream_name: "s" float_value: 1 })pb"),
       InMode(Check("first_mode_stream_name_to_value_descriptor_map == "
                    "current_mode_stream_name_to_value_descriptor_map",
                    ""))},
      {"default mode missing",
       TwoModes(R"pb(stream_name_to_value_map { stream_name: "s" int_value: 1 })pb",
                R"pb(stream_name_to_value_map { stream_name: "s" int_value: 2 })pb",
                "z"),
       InMode(Check("modes_contain_default_mode_name",
                    "Default mode does not map to an actual mode: z"))},
      {"mode sending runtime options",
       TwoModes(R"pb(stream_name_to_value_map { stream_name: "s" runtime_options_value {} })pb",
                R"pb(stream_name_to_value_map { stream_name: "s" runtime_options_value {} })pb"),
       InMode("RET_CHECK failure (@) Mode specifies unknown value type for "
              "stream name: s")},
      {"mode without entries",
       TwoModes("", R"pb(stream_name_to_value_map { stream_name: "s" int_value: 2 })pb"),
       InMode(Check("mode.stream_name_to_value_map_size() > 0 (0 vs. 0)", ""))},
      {"valid mode control", TwoModes(
           R"pb(stream_name_to_value_map { stream_name: "s" color_value { red: 1 } })pb",
           R"pb(stream_name_to_value_map { stream_name: "s" color_value {} })pb"),
       ""},

      // Number settings.
      {"int with only min",
       Controls(R"pb(control_input { name: "i" int_setting { default_value: 1 min_value: 0 } })pb"),
       InControl(Wrap("ValidateIntControlSetting(control_input.int_setting())",
                      Check("int_setting.has_max_value() == "
                            "int_setting.has_min_value()",
                            "Int control setting must have both min/max "
                            "values or neither")))},
      {"int min equal max",
       Controls(R"pb(control_input { name: "i" int_setting { default_value: 1 min_value: 1 max_value: 1 } })pb"),
       InControl(Wrap("ValidateIntControlSetting(control_input.int_setting())",
                      Check("int_setting.min_value() != "
                            "int_setting.max_value() (1 vs. 1)",
                            "")))},
      {"float default at max", FloatControl("default_value: 0.5 min_value: 0 max_value: 0.5"), ""},
      {"float default half an epsilon above max",
       FloatControl(absl::StrCat("default_value: ", kFloatEpsilonUp,
                                 " min_value: 0 max_value: 0.5")),
       ""},
      {"float default one epsilon above max",
       FloatControl("default_value: 0.50000012 min_value: 0 max_value: 0.5"),
       FloatFailure(Check("float_setting.default_value() < "
                          "float_setting.max_value() + 1.19209290e-7F "
                          "(0.5 vs. 0.5)",
                          ""))},
      {"float default below min",
       FloatControl("default_value: -1 min_value: 0 max_value: 0.5"),
       FloatFailure(Check("float_setting.default_value() > "
                          "float_setting.min_value() - 1.19209290e-7F "
                          "(-1 vs. -1.19209e-07)",
                          ""))},
      {"float empty range",
       FloatControl("default_value: 0.5 min_value: 0.5 max_value: 0.5"),
       FloatFailure(Check("fabsf(float_setting.max_value() - "
                          "float_setting.min_value()) >= 1.19209290e-7F "
                          "(0 vs. 1.19209e-07)",
                          ""))},
      {"float without default", FloatControl(""),
       FloatFailure(Check("float_setting.has_default_value()", ""))},
      {"double default one epsilon above max",
       Controls(R"pb(control_input { name: "d" double_setting { default_value: 1.0000000000000002 min_value: 0 max_value: 1 } })pb"),
       InControl(Wrap(
           "ValidateDoubleControlSetting(control_input.double_setting())",
           Check("double_setting.default_value() < "
                 "double_setting.max_value() + 2.2204460492503131e-16 "
                 "(1 vs. 1)",
                 "")))},
      {"double default half an epsilon below min",
       Controls(R"pb(control_input { name: "d" double_setting { default_value: 0.99999999999999994 min_value: 1 max_value: 2 } })pb"),
       ""},

      // String and colour settings.
      {"string with one possible value",
       Controls(R"pb(control_input { name: "s" string_setting { default_value: "a" possible_value: "a" } })pb"),
       InControl(Wrap(
           "ValidateStringControlSetting(control_input.string_setting())",
           Check("string_setting.possible_value_size() > 1 (1 vs. 1)",
                 "String settings with only one possible value are "
                 "non-modifiable and should be declared as a static input")))},
      {"string default not possible",
       Controls(R"pb(control_input { name: "s" string_setting { default_value: "c" possible_value: "a" possible_value: "b" } })pb"),
       InControl(Wrap(
           "ValidateStringControlSetting(control_input.string_setting())",
           Check("contains_default_value",
                 "String control setting default value not in possible "
                 "values")))},
      {"string with any value",
       Controls(R"pb(control_input { name: "s" string_setting { default_value: "anything" } })pb"),
       ""},
      {"colour alpha at one",
       Controls(R"pb(control_input { name: "c" color_setting { default_value { red: 0 green: 1 blue: 0.5 alpha: 1 } } })pb"),
       ""},
      {"colour alpha above one, returned unwrapped",
       Controls(R"pb(control_input { name: "c" color_setting { default_value { alpha: 1.0000001 } } })pb"),
       InControl(Check("color_setting.default_value().alpha() <= 1.0 "
                       "(1 vs. 1)",
                       ""))},
      {"colour red below zero",
       Controls(R"pb(control_input { name: "c" color_setting { default_value { red: -0.5 } } })pb"),
       InControl(Check("color_setting.default_value().red() >= 0.0 "
                       "(-0.5 vs. 0)",
                       ""))},

      // Assets.
      {"undeclared asset",
       Controls(R"pb(input { name: "x" asset_registry_value { asset_id: "bg" } })pb"),
       InAssets(Check("required_asset_ids.empty()",
                      "Effect requires asset not found in registry: bg"))},
      {"asset declared by raw file name",
       Frames(R"pb(inputs { input { name: "x" asset_registry_value { asset_id: "bg" } } }
                   assets { entry { asset_id: "bg" raw_asset_filename: "bg.png" } })pb"),
       ""},
      {"asset entry without id",
       Frames(R"pb(assets { entry { raw_asset_filename: "bg.png" } })pb"),
       InEntry(Check("entry.has_asset_id()",
                     "AssetRegistry entry has no asset ID"))},
      {"asset entry without location",
       Frames(R"pb(assets { entry { asset_id: "bg" } })pb"),
       InEntry(Check("entry.has_asset_location() || "
                     "entry.has_raw_asset_filename()",
                     "AssetRegistry entry has no asset location or raw "
                     "filename"))},
      {"empty remote file set",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location { remote_file_set {} } } })pb"),
       InEntry(Check("asset_location.remote_file_set().remote_url_size() > 0 "
                     "(0 vs. 0)",
                     ""))},
      {"archive without type",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location { remote_file_set_archive { remote_url: "u" } } } })pb"),
       InEntry(Check("archive.has_archive_type()", ""))},
      {"archive of unknown type",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location { remote_file_set_archive { remote_url: "u" archive_type: UNKNOWN_ARCHIVE } } } })pb"),
       InEntry(Check("archive.archive_type() != "
                     "AssetRegistryProto::AssetLocation::UNKNOWN_ARCHIVE "
                     "(0 vs. 0)",
                     ""))},
      {"zip archive",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location { remote_file_set_archive { remote_url: "u" archive_type: ZIP_ARCHIVE } } } })pb"),
       ""},
      {"built-in path with no path here",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location { built_in_path_info { default_relative_path: "bg.png" ios_relative_bundle_path: "bg.png" } } } })pb"),
       InEntry(Check("GetPathForCurrentPlatform(asset_location.built_in_path_info())",
                     "Asset: bg has no path for current platform"))},
      {"embedded default path",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location { built_in_path_info { default_relative_path: "embedded:bg.png" } } } })pb"),
       ""},
      {"relative desktop path passes validation",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location { built_in_path_info { desktop_full_path: "bg.png" } } } })pb"),
       ""},
      {"empty location",
       Frames(R"pb(assets { entry { asset_id: "bg" asset_location {} } })pb"),
       InEntry("Asset location has unknown value", "generic::invalid_argument")},
  };
  // Rows run in table order, each against a freshly parsed description.
  for (const Case& c : cases) {
    // Labels any failed expectation with the row's name.
    SCOPED_TRACE(c.name);
    const absl::Status status = ValidateEffectProto(Parse(c.description));
    // An empty message marks a row that must validate; the failing status is printed if it does
    // not.
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    // Every failing row expects kInternal at the top, even when the innermost error is
    // invalid_argument, as in the control-without-setting and empty-location rows.
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    // Compared after site erasure, so only the conditions, codes, nesting and messages have to
    // match.
    EXPECT_EQ(Normalized(status), c.message);
  }
}

// A fuller description: int controls with no min or max, a string control with no possible values
// and a float control with only a default. All of these are accepted by the number and string
// rules.
TEST(ValidateEffectProtoTest, TheCameraDescriptionPasses) {
  EXPECT_TRUE(ValidateEffectProto(Parse(R"pb(
    graph { node { calculator: "X" input_stream: "input_image" output_stream: "output_image" } }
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
      control_input { name: "background_image_asset" string_setting { default_value: "/tavorodata/bg.png" } }
      control_input { name: "light_intensity_control" float_setting { default_value: 1.0 } }
    }
  )pb"))
                  .ok());
}

}  // namespace
}  // namespace ombrix::effect
