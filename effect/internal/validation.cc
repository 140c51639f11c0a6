/*
 * Checks an EffectProto before it is used and returns the first rule it breaks as an error status.
 * ValidateEffectProto first checks how the top-level stream fields relate to each other. It then
 * walks the graph inputs and control inputs and gathers two sets. One holds every stream name that
 * an input manages, and these names must be unique across inputs and controls. The other holds
 * every asset id that is referenced. The asset registry is checked last, because it must cover
 * every id gathered before it.
 */
#include "effect/internal/validation.h"

#include <cmath>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "effect/internal/asset_parsing.h"
#include "effect/internal/motion_manager.h"
#include "util/task/status_macros.h"

// The deprecated single output audio stream is still accepted and checked.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ombrix::effect {
namespace {

using IdentifierSet = absl::flat_hash_set<std::string>;
using ControlInput = GraphInputConfigProto::ControlInput;

// A duplicate makes this fail and leaves the set unchanged; otherwise the identifier is inserted.
// The second check only confirms that the insert happened.
absl::Status AddUniqueIdentifier(const std::string& identifier,
                                 IdentifierSet* identifiers) {
  RET_CHECK_EQ(identifiers->count(identifier), 0);
  RET_CHECK(identifiers->insert(identifier).second);
  return absl::OkStatus();
}

// This runs only when output_audio_config is set. Example: a config that has only aux tracks
// passes without an input audio stream, but a canonical track needs one, because it sends out the
// canonical source.
absl::Status ValidateOutputAudioConfig(const EffectProto& effect_proto) {
  const OutputAudioConfigProto& config = effect_proto.output_audio_config();
  RET_CHECK(config.has_canonical_output_track() ||
            config.auxiliary_output_track_size() > 0)
      << "Must have a canonical output and/or at least one aux output";
  // Every track, whether canonical or auxiliary, must name its output stream.
  auto validate_track =
      [](const OutputAudioConfigProto::Track& track) -> absl::Status {
    RET_CHECK(track.has_audio_output_stream_name())
        << "track is missing audio_output_stream_name";
    return absl::OkStatus();
  };
  if (config.has_canonical_output_track()) {
    RET_CHECK(effect_proto.has_input_audio_stream_name())
        << "An effect cannot output canonical source without accepting it as an"
        << " input";
    RET_CHECK_OK(validate_track(config.canonical_output_track()))
        << "Invalid canonical source output track";
  }
  for (const OutputAudioConfigProto::Track& aux_track :
       config.auxiliary_output_track()) {
    RET_CHECK_OK(validate_track(aux_track)) << "Invalid aux audio output track";
  }
  return absl::OkStatus();
}

absl::Status ValidateInput(const GraphInputConfigProto::Input& input,
                           bool allow_dynamic_inputs,
                           IdentifierSet* required_asset_ids,
                           IdentifierSet* managed_input_stream_names) {
  // Dynamic inputs are always allowed in effects, the only caller.
  (void)allow_dynamic_inputs;
  RET_CHECK(input.has_name()) << "Graph input specifies no input name";
  // The input's name becomes one of the managed stream names, so no other input or control may use
  // it.
  RET_CHECK_OK(AddUniqueIdentifier(input.name(), managed_input_stream_names))
      << "Input manages duplicate stream name: " << input.name();
  // At least one kind of value must be set, so an input that has only a name fails here.
  RET_CHECK(input.has_int_value() || input.has_int64_value() ||
            input.has_bool_value() || input.has_float_value() ||
            input.has_string_value() || input.has_options_value() ||
            input.has_any_value() || input.has_asset_registry_value() ||
            input.has_dynamic_input_value() || input.has_imu_value() ||
            input.has_user_interaction_value() || input.has_double_value() ||
            input.has_events_value());
  // Asset ids are only gathered here. ValidateAssetRegistry checks later whether the registry
  // holds them.
  if (input.has_asset_registry_value()) {
    RET_CHECK(input.asset_registry_value().has_asset_id());
    required_asset_ids->insert(input.asset_registry_value().asset_id());
  }
  if (input.has_imu_value() &&
      input.imu_value().has_current_orientation_matrix()) {
    // The result depends on the device at validation time, so the same proto can pass on one
    // device and fail on a device without this sensor.
    RET_CHECK(internal::MotionManager::GetSharedInstance()->DeviceHasSensorsForType(
        internal::MotionDataType::kOrientationMatrix))
        << "Device does not have sensor for measuring orientation matrix";
  }
  return absl::OkStatus();
}

// A default is required. The bounds are optional but must come as a pair. Example: min 0, max 10,
// default 5 passes and default 11 fails. Min 3 with max 3 fails because the range has no room. A
// min above the max always fails, since no default can be both at least the min and at most the
// max.
absl::Status ValidateIntControlSetting(
    const ControlInput::IntSetting& int_setting) {
  RET_CHECK(int_setting.has_default_value());
  RET_CHECK(int_setting.has_max_value() == int_setting.has_min_value())
      << "Int control setting must have both min/max values or neither";
  if (int_setting.has_min_value()) {
    RET_CHECK_GE(int_setting.default_value(), int_setting.min_value());
    RET_CHECK_LE(int_setting.default_value(), int_setting.max_value());
    RET_CHECK_NE(int_setting.min_value(), int_setting.max_value());
  }
  return absl::OkStatus();
}

// The tolerances are the types' machine epsilons, written out so that the
// failure texts show them.
absl::Status ValidateFloatControlSetting(
    const ControlInput::FloatSetting& float_setting) {
  RET_CHECK(float_setting.has_default_value());
  RET_CHECK(float_setting.has_min_value() == float_setting.has_max_value())
      << "Float control setting must have both min/max values or neither";
  // Example: with min 0 and max 1, a default of exactly 0 or exactly 1 passes, because each bound
  // is widened by the tolerance before the strict comparison. Equal min and max fail the third
  // check.
  if (float_setting.has_min_value()) {
    RET_CHECK_GT(float_setting.default_value(),
                 float_setting.min_value() - 1.19209290e-7F);
    RET_CHECK_LT(float_setting.default_value(),
                 float_setting.max_value() + 1.19209290e-7F);
    RET_CHECK_GE(fabsf(float_setting.max_value() - float_setting.min_value()),
                 1.19209290e-7F);
  }
  return absl::OkStatus();
}

absl::Status ValidateDoubleControlSetting(
    const ControlInput::DoubleSetting& double_setting) {
  RET_CHECK(double_setting.has_default_value());
  RET_CHECK(double_setting.has_min_value() == double_setting.has_max_value())
      << "Double control setting must have both min/max values or neither";
  // The rules are the same as for float settings, but use the double tolerance.
  if (double_setting.has_min_value()) {
    RET_CHECK_GT(double_setting.default_value(),
                 double_setting.min_value() - 2.2204460492503131e-16);
    RET_CHECK_LT(double_setting.default_value(),
                 double_setting.max_value() + 2.2204460492503131e-16);
    RET_CHECK_GE(fabs(double_setting.max_value() - double_setting.min_value()),
                 2.2204460492503131e-16);
  }
  return absl::OkStatus();
}

absl::Status ValidateStringControlSetting(
    const ControlInput::StringSetting& string_setting) {
  RET_CHECK(string_setting.has_default_value());
  // The list of possible values is optional, and an empty list accepts any default. Example: the
  // values "a" and "b" with a default of "c" fail the check below.
  if (string_setting.possible_value_size() > 0) {
    RET_CHECK_GT(string_setting.possible_value_size(), 1)
        << "String settings with only one possible value are non-modifiable "
        << "and should be declared as a static input";
    bool contains_default_value = false;
    for (const std::string& value : string_setting.possible_value()) {
      if (value == string_setting.default_value()) {
        contains_default_value = true;
        break;
      }
    }
    RET_CHECK(contains_default_value)
        << "String control setting default value not in possible values";
  }
  return absl::OkStatus();
}

absl::Status ValidateColorControlSetting(
    const ControlInput::ColorSetting& color_setting) {
  RET_CHECK(color_setting.has_default_value());
  // Each channel must lie between 0 and 1, both ends included, and color settings have no range
  // fields.
  RET_CHECK_GE(color_setting.default_value().red(), 0.0);
  RET_CHECK_LE(color_setting.default_value().red(), 1.0);
  RET_CHECK_GE(color_setting.default_value().green(), 0.0);
  RET_CHECK_LE(color_setting.default_value().green(), 1.0);
  RET_CHECK_GE(color_setting.default_value().blue(), 0.0);
  RET_CHECK_LE(color_setting.default_value().blue(), 1.0);
  RET_CHECK_GE(color_setting.default_value().alpha(), 0.0);
  RET_CHECK_LE(color_setting.default_value().alpha(), 1.0);
  return absl::OkStatus();
}

// Stream name to the kind of value a mode sends on it.
using ModeDescriptorMap = absl::flat_hash_map<std::string, std::string>;

absl::Status ValidateModeControlSetting(
    const ControlInput::ModeSetting& mode_setting,
    IdentifierSet* required_asset_ids,
    IdentifierSet* managed_input_stream_names) {
  using Entry = ControlInput::ModeSetting::Mode::StreamNamePacketValuePair;
  // There must be more than one mode, and the mode names must be unique. The default name must
  // match one of the modes. Every mode must map at least one stream, and all modes must map the
  // same stream names to the same kinds of value.
  RET_CHECK_GT(mode_setting.mode_size(), 1)
      << "Mode settings with only one mode are non-modifiable and should be "
      << "delcared as static inputs";
  RET_CHECK(mode_setting.has_default_mode_name());
  IdentifierSet mode_names;
  bool modes_contain_default_mode_name = false;
  // This keeps the first mode's stream names and their value kinds, which every later mode must
  // match exactly.
  ModeDescriptorMap first_mode_stream_name_to_value_descriptor_map;
  for (int i = 0; i < mode_setting.mode_size(); ++i) {
    const ControlInput::ModeSetting::Mode& mode = mode_setting.mode(i);
    RET_CHECK_OK(AddUniqueIdentifier(mode.mode_name(), &mode_names))
        << "Mode has duplicate name: " << mode.mode_name();
    if (mode.mode_name() == mode_setting.default_mode_name()) {
      modes_contain_default_mode_name = true;
    }
    RET_CHECK_GT(mode.stream_name_to_value_map_size(), 0);
    ModeDescriptorMap current_mode_stream_name_to_value_descriptor_map;
    for (const Entry& entry : mode.stream_name_to_value_map()) {
      RET_CHECK(entry.has_stream_name())
          << "Mode declares mapped packet without any stream name";
      // Only the field that is set is recorded, not its value. Example: mode A maps s to int 1 and
      // mode B maps s to int 2, which passes. If B maps s to float 2, the comparison below fails.
      std::string value_kind;
      switch (entry.value_case()) {
        case Entry::kIntValue:
          value_kind = "int_value";
          break;
        case Entry::kFloatValue:
          value_kind = "float_value";
          break;
        case Entry::kBoolValue:
          value_kind = "bool_value";
          break;
        case Entry::kStringValue:
          value_kind = "string_value";
          break;
        case Entry::kOptionsValue:
          value_kind = "options_value";
          break;
        case Entry::kColorValue:
          value_kind = "color_value";
          break;
        case Entry::kAssetRegistryValue:
          RET_CHECK(entry.asset_registry_value().has_asset_id());
          required_asset_ids->insert(entry.asset_registry_value().asset_id());
          value_kind = "asset_registry_value";
          break;
        default:
          // Any other case fails here, including an entry with no value set.
          RET_CHECK_FAIL() << "Mode specifies unknown value type for stream name: "
                           << entry.stream_name();
      }
      // Only the first mode's stream names are registered as managed, because later modes must
      // repeat the same names. Registering them also catches a name that appears twice within the
      // first mode.
      if (i == 0) {
        RET_CHECK_OK(
            AddUniqueIdentifier(entry.stream_name(), managed_input_stream_names))
            << "Mode control input manages duplicate stream name: "
            << entry.stream_name();
        first_mode_stream_name_to_value_descriptor_map[entry.stream_name()] =
            value_kind;
      } else {
        current_mode_stream_name_to_value_descriptor_map[entry.stream_name()] =
            value_kind;
      }
    }
    if (i > 0) {
      // Maps compare equal only if they have the same keys and the same kinds, so a later mode
      // fails if it adds a stream, drops one or changes its type.
      RET_CHECK(first_mode_stream_name_to_value_descriptor_map ==
                current_mode_stream_name_to_value_descriptor_map);
    }
  }
  // This is checked after the loop so that the default can name any mode, not only one seen early.
  RET_CHECK(modes_contain_default_mode_name)
      << "Default mode does not map to an actual mode: "
      << mode_setting.default_mode_name();
  return absl::OkStatus();
}

absl::Status ValidateControlInput(const ControlInput& control_input,
                                  IdentifierSet* required_asset_ids,
                                  IdentifierSet* managed_input_stream_names) {
  // For settings other than mode, the control's name is also its stream name. A mode control gets
  // its streams from its modes instead.
  RET_CHECK(control_input.has_name()) << "Control input specifies no name";
  if (control_input.has_mode_setting()) {
    RET_CHECK_OK(ValidateModeControlSetting(control_input.mode_setting(),
                                            required_asset_ids,
                                            managed_input_stream_names));
    // Returning early keeps the mode control's own name out of the managed stream names.
    return absl::OkStatus();
  }
  RET_CHECK_OK(
      AddUniqueIdentifier(control_input.name(), managed_input_stream_names))
      << "Control input manages duplicate stream name: "
      << control_input.name();
  switch (control_input.setting_case()) {
    case ControlInput::kIntSetting:
      RET_CHECK_OK(ValidateIntControlSetting(control_input.int_setting()));
      break;
    case ControlInput::kFloatSetting:
      RET_CHECK_OK(ValidateFloatControlSetting(control_input.float_setting()));
      break;
    case ControlInput::kBoolSetting:
      RET_CHECK(control_input.bool_setting().has_default_value());
      break;
    case ControlInput::kStringSetting:
      RET_CHECK_OK(ValidateStringControlSetting(control_input.string_setting()));
      break;
    // These settings have no fields that need checking.
    case ControlInput::kRuntimeOptionsSetting:
    case ControlInput::kGpuBufferSetting:
    case ControlInput::kImageFrameSetting:
      break;
    case ControlInput::kColorSetting:
      // The color result is returned directly, which has the same effect as the RET_CHECK_OK and
      // break used by the other cases.
      return ValidateColorControlSetting(control_input.color_setting());
    case ControlInput::kDoubleSetting:
      RET_CHECK_OK(
          ValidateDoubleControlSetting(control_input.double_setting()));
      break;
    // kModeSetting cannot reach this point because of the early return above. Both cases give an
    // InvalidArgument error.
    case ControlInput::kModeSetting:  // handled above
    case ControlInput::SETTING_NOT_SET:
      return absl::InvalidArgumentError(absl::StrCat(
          "Control input '", control_input.name(), "' has no setting set"));
  }
  return absl::OkStatus();
}

absl::Status ValidateGraphInputConfigProto(
    const GraphInputConfigProto& config, bool allow_dynamic_inputs,
    IdentifierSet* required_asset_ids, IdentifierSet* managed_input_names) {
  // Inputs are checked before controls, and both share managed_input_names, so a control cannot
  // reuse a stream name that an input already manages.
  for (const GraphInputConfigProto::Input& input : config.input()) {
    RET_CHECK_OK(ValidateInput(input, allow_dynamic_inputs, required_asset_ids,
                               managed_input_names));
  }
  IdentifierSet control_names;
  for (const ControlInput& control_input : config.control_input()) {
    RET_CHECK_OK(ValidateControlInput(control_input, required_asset_ids,
                                      managed_input_names));
    // Control names are tracked on their own. This catches two mode controls with the same name,
    // because their names are never added to the managed names.
    RET_CHECK_OK(AddUniqueIdentifier(control_input.name(), &control_names))
        << "Control has duplicate name: " << control_input.name();
  }
  return absl::OkStatus();
}

absl::Status ValidateAssetRegistryProtoEntry(
    const AssetRegistryProto::AssetEntry& entry) {
  using Location = AssetRegistryProto::AssetLocation;
  RET_CHECK(entry.has_asset_id()) << "AssetRegistry entry has no asset ID";
  // An entry that has only a raw filename passes without any further checks.
  RET_CHECK(entry.has_asset_location() || entry.has_raw_asset_filename())
      << "AssetRegistry entry has no asset location or raw filename";
  if (!entry.has_asset_location()) return absl::OkStatus();
  const Location& asset_location = entry.asset_location();
  // Each remote form returns right away. The built-in path is only looked at when no remote form
  // is set.
  switch (asset_location.remote_info_case()) {
    case Location::kRemoteUrl:
      return absl::OkStatus();
    case Location::kRemoteFileSet:
      RET_CHECK_GT(asset_location.remote_file_set().remote_url_size(), 0);
      return absl::OkStatus();
    case Location::kRemoteFileSetArchive: {
      const Location::RemoteFileSetArchive& archive =
          asset_location.remote_file_set_archive();
      // An archive needs at least one URL and a known archive type.
      RET_CHECK_NE(archive.remote_url_size(), 0);
      RET_CHECK(archive.has_archive_type());
      RET_CHECK_NE(archive.archive_type(),
                   AssetRegistryProto::AssetLocation::UNKNOWN_ARCHIVE);
      return absl::OkStatus();
    }
    case Location::REMOTE_INFO_NOT_SET:
      break;
  }
  if (asset_location.has_built_in_path_info()) {
    // The result of the lookup is used as a flag, so an asset with no path for the current
    // platform fails here.
    RET_CHECK(GetPathForCurrentPlatform(asset_location.built_in_path_info()))
        << "Asset: " << entry.asset_id() << " has no path for current platform";
    return absl::OkStatus();
  }
  // This is reached only when the location has neither a remote form nor a built-in path.
  return absl::InvalidArgumentError("Asset location has unknown value");
}

// The required ids are taken by value, and each registered id is erased from them. Any id left
// over was referenced but never registered. An effect with no assets passes only if nothing
// required an asset.
absl::Status ValidateAssetRegistry(const EffectProto& effect_proto,
                                   IdentifierSet required_asset_ids) {
  if (effect_proto.has_assets()) {
    for (const AssetRegistryProto::AssetEntry& entry :
         effect_proto.assets().entry()) {
      RET_CHECK_OK(ValidateAssetRegistryProtoEntry(entry));
      required_asset_ids.erase(entry.asset_id());
    }
  }
  // The message names just one missing id, and which one is arbitrary because flat_hash_set
  // iteration has no fixed order.
  RET_CHECK(required_asset_ids.empty())
      << "Effect requires asset not found in registry: "
      << (required_asset_ids.empty() ? "" : *required_asset_ids.begin());
  return absl::OkStatus();
}

}  // namespace

absl::Status ValidateEffectProto(const EffectProto& effect_proto) {
  RET_CHECK(effect_proto.has_graph()) << "Effect proto is missing graph config";
  // At least one input stream is required, and each output stream below needs its matching input.
  RET_CHECK(effect_proto.has_input_frame_stream_name() ||
            effect_proto.has_input_audio_stream_name())
      << "effect proto must have one or both of input frame and audio streams "
         "defined";
  // There are two ways to specify audio output, and only one of them may be used.
  RET_CHECK(!(effect_proto.has_output_audio_stream_name() &&
              effect_proto.has_output_audio_config()))
      << "effect proto cannot have both output audio stream name and output "
      << "audio config";
  const bool has_output_audio_specification =
      effect_proto.has_output_audio_stream_name() ||
      effect_proto.has_output_audio_config();
  RET_CHECK(effect_proto.has_output_frame_stream_name() ||
            has_output_audio_specification)
      << "effect proto must have one or both of output frame and audio "
         "streams defined";
  if (effect_proto.has_output_frame_stream_name()) {
    RET_CHECK(effect_proto.has_input_frame_stream_name())
        << "In order to output frames, the effect must process frames from the "
        << "external input source";
  }
  if (effect_proto.has_output_audio_stream_name()) {
    RET_CHECK(effect_proto.has_input_audio_stream_name())
        << "In order to output audio, the effect must process audio from the "
        << "external input source";
  }
  // The config does its own check that an input audio stream exists, and it requires one only for
  // a canonical track.
  if (effect_proto.has_output_audio_config()) {
    RET_CHECK_OK(ValidateOutputAudioConfig(effect_proto))
        << "Output audio config has invalid field(s)";
  }
  if (effect_proto.has_max_frames_in_flight()) {
    // Zero or a negative value fails, and an unset field is not checked.
    RET_CHECK_GT(effect_proto.max_frames_in_flight(), 0)
        << "If set, max frames in flight must specify a positive value";
  }
  // Each presentation timestamp stream needs the input stream of the same kind.
  if (effect_proto.has_input_frame_presentation_timestamp_stream_name()) {
    RET_CHECK(effect_proto.has_input_frame_stream_name())
        << "input_frame_presentation_timestamp_stream_name can only be set if "
        << "input_frame_stream_name is set";
  }
  if (effect_proto.has_input_audio_presentation_timestamp_stream_name()) {
    RET_CHECK(effect_proto.has_input_audio_stream_name())
        << "input_audio_presentation_timestamp_stream_name can only be set if "
        << "input_audio_stream_name is set";
  }
  IdentifierSet required_asset_ids;
  IdentifierSet managed_input_stream_names;
  if (effect_proto.has_inputs()) {
    // Dynamic inputs are allowed here. The two sets are filled in for the asset check below.
    RET_CHECK_OK(ValidateGraphInputConfigProto(effect_proto.inputs(), true,
                                               &required_asset_ids,
                                               &managed_input_stream_names));
  }
  // This runs even when there are no inputs, so every registry entry is still checked, and the set
  // of required ids is then empty.
  RET_CHECK_OK(
      ValidateAssetRegistry(effect_proto, std::move(required_asset_ids)));
  return absl::OkStatus();
}

}  // namespace ombrix::effect
