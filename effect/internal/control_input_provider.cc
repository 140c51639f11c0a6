/*
 * Turns each control input of an effect description into a shared, mutable setting and a provider
 * that reads it while the graph runs. MakeControls sends each control to MakeProvider. That builds
 * a ControlSettingVariant on the heap with the matching alternative, plus a factory holding a raw
 * pointer to that alternative. The provider and the returned map both hold the shared handle,
 * which keeps the pointer valid. On GetGraphInput the provider checks its stream names against the
 * graph and calls the factory. The resulting GraphInput then, on each GetPackets, reads the
 * setting's current value and writes packets stamped with the given timestamp.
 */
#include "effect/internal/control_input_provider.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "effect/status_kinds.h"
#include "framework/packet.h"
#include "util/task/status_macros.h"

namespace ombrix::effect::internal {
namespace {

using ControlInput = GraphInputConfigProto::ControlInput;
using ModeSetting = ControlInput::ModeSetting;
using StreamPackets = absl::flat_hash_map<std::string, orvanta::Packet>;
using GraphInputFactory =
    std::function<absl::StatusOr<std::unique_ptr<GraphInput>>()>;

// Owns one control's setting handle, a factory for the GraphInput that reads it, and the set of
// graph input streams that input writes.
class ControlInputProvider : public GraphInputProvider {
 public:
  ControlInputProvider(std::shared_ptr<ControlSettingVariant> setting,
                       GraphInputFactory graph_input_factory,
                       absl::flat_hash_set<std::string> stream_names)
      : setting_(std::move(setting)),
        graph_input_factory_(std::move(graph_input_factory)),
        stream_names_(std::move(stream_names)) {}

  // This is the same handle MakeControls puts into the ControlMap, so values set through the map
  // are the ones later GetPackets calls read.
  const std::shared_ptr<ControlSettingVariant>& setting() const {
    return setting_;
  }

  // Controls never become side packets.
  absl::Status GetSidePackets(const absl::flat_hash_set<std::string>&,
                              const RuntimeSuppliedValues&,
                              std::optional<InputFrameSource>,
                              std::map<std::string, orvanta::Packet>*) override {
    return absl::OkStatus();
  }

  absl::StatusOr<std::unique_ptr<GraphInput>> GetGraphInput(
      const absl::flat_hash_set<std::string>& all_input_stream_names,
      const RuntimeSuppliedValues&, std::optional<InputFrameSource>,
      const std::shared_ptr<UserInteractionManager>&,
      const std::shared_ptr<EffectBase>&,
      const std::shared_ptr<EventManager>&) override {
    // Fails on the first stream this control would write that the graph does not declare as an
    // input. Each successful call builds a new GraphInput through the factory.
    for (const std::string& stream_name : stream_names_) {
      RET_CHECK(all_input_stream_names.count(stream_name) != 0)
          << "Control maps to unexpected stream name: " << stream_name;
    }
    return graph_input_factory_();
  }

 private:
  const std::shared_ptr<ControlSettingVariant> setting_;
  const GraphInputFactory graph_input_factory_;
  const absl::flat_hash_set<std::string> stream_names_;
};

absl::Status AddPacketToOutput(const std::string& name, orvanta::Packet packet,
                               GraphInputPackets* output) {
  // emplace leaves the map untouched and returns false when the name is already present, so two
  // controls writing the same stream fail instead of one overwriting the other.
  RET_CHECK(output->emplace(name, std::move(packet)).second)
      << "Basic control input manages duplicate input stream: " << name;
  return absl::OkStatus();
}

// Reads the setting at every GetPackets call, so a value changed between frames appears at the
// next timestamp.
template <typename T>
class ValueControlInput : public GraphInput {
 public:
  // `setting` is borrowed from the provider's shared handle.
  ValueControlInput(std::string name, const ControlSetting<T>* setting)
      : name_(std::move(name)), setting_(setting) {}

  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps&,
                          GraphInputPackets* output) override {
    orvanta::Packet packet;
    if constexpr (std::is_same_v<T, orvanta::GpuBuffer>) {
      orvanta::GpuBuffer buffer = setting_->GetCurrentValue();
      // An empty buffer is an error only when the control is required; otherwise the empty buffer
      // is sent.
      if (!buffer && setting_->is_required()) {
        return RequiredImageControlInputWasUnsetStatus();
      }
      packet = orvanta::MakePacket<orvanta::GpuBuffer>(std::move(buffer));
    } else if constexpr (std::is_same_v<T, orvanta::ImageFrame>) {
      std::unique_ptr<orvanta::ImageFrame> image = setting_->GetCurrentValue();
      if (image->IsEmpty() && setting_->is_required()) {
        return RequiredImageControlInputWasUnsetStatus();
      }
      // Ownership of the frame passes to the packet.
      packet = orvanta::Adopt(image.release());
    } else {
      // Every other type is copied by value into a new packet.
      packet = orvanta::MakePacket<T>(setting_->GetCurrentValue());
    }
    RET_CHECK_OK(
        AddPacketToOutput(name_, std::move(packet).At(timestamp), output));
    return absl::OkStatus();
  }

 private:
  const std::string name_;
  // Not owned; it stays valid while the provider's handle lives.
  const ControlSetting<T>* const setting_;
};

// Writes every stream of the current mode with that mode's fixed value. The packets are built once
// and only restamped on each call.
class ModeControlInput : public GraphInput {
 public:
  ModeControlInput(
      const ControlSetting<std::string>* setting,
      absl::flat_hash_map<std::string, StreamPackets> mode_name_to_packets_map)
      : setting_(setting),
        mode_name_to_packets_map_(std::move(mode_name_to_packets_map)) {}

  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps&,
                          GraphInputPackets* output) override {
    const std::string mode = setting_->GetCurrentValue();
    auto it = mode_name_to_packets_map_.find(mode);
    RET_CHECK(it != mode_name_to_packets_map_.end())
        << "Somebody messed up proto validation. "
        << "No associated packet map for mode with name: " << mode;
    // One mode can write several streams. A stream already in the output, whether from this
    // control or another, fails the call.
    for (const auto& [stream_name, packet] : it->second) {
      RET_CHECK(output->emplace(stream_name, packet.At(timestamp)).second)
          << "Mode control input manages duplicate input stream: "
          << stream_name;
    }
    return absl::OkStatus();
  }

 private:
  const ControlSetting<std::string>* const setting_;
  const absl::flat_hash_map<std::string, StreamPackets>
      mode_name_to_packets_map_;
};

// kIndex selects which alternative of the variant is constructed from args. T must be the value
// type of that alternative, or the pointer assignment does not compile. The graph stream takes the
// control's name.
template <size_t kIndex, typename T, typename... Args>
std::unique_ptr<ControlInputProvider> MakeValueProvider(absl::string_view name,
                                                        Args&&... args) {
  auto handle = std::make_shared<ControlSettingVariant>(
      std::in_place_index<kIndex>, std::forward<Args>(args)...);
  // The pointer refers into the heap object the handle owns, so moving the handle into the
  // provider leaves it valid.
  const ControlSetting<T>* setting = &std::get<kIndex>(*handle);
  std::string stream(name);
  GraphInputFactory factory =
      [stream, setting]() -> absl::StatusOr<std::unique_ptr<GraphInput>> {
    return std::make_unique<ValueControlInput<T>>(stream, setting);
  };
  return std::make_unique<ControlInputProvider>(
      std::move(handle), std::move(factory),
      absl::flat_hash_set<std::string>{std::string(name)});
}

// A range is given only when min_value is set. max_value is then read whether set or not, so an
// unset max gives the proto's default for it.
template <typename T, typename Setting>
std::optional<std::pair<T, T>> RangeOf(const Setting& setting) {
  if (!setting.has_min_value()) return std::nullopt;
  return std::make_pair(setting.min_value(), setting.max_value());
}

// Converts one mode entry's value into a packet of the matching type. Options are sent as their
// serialized bytes in a string, and an asset id as its registry path, or "" when the registry has
// none. An unset value gives an empty packet.
orvanta::Packet ModePacket(
    const ModeSetting::Mode::StreamNamePacketValuePair& entry,
    const AssetRegistry& asset_registry) {
  using Pair = ModeSetting::Mode::StreamNamePacketValuePair;
  switch (entry.value_case()) {
    case Pair::kIntValue:
      return orvanta::MakePacket<int32_t>(entry.int_value());
    case Pair::kFloatValue:
      return orvanta::MakePacket<float>(entry.float_value());
    case Pair::kBoolValue:
      return orvanta::MakePacket<bool>(entry.bool_value());
    case Pair::kStringValue:
      return orvanta::MakePacket<std::string>(entry.string_value());
    case Pair::kOptionsValue:
      return orvanta::MakePacket<std::string>(
          entry.options_value().SerializeAsString());
    case Pair::kAssetRegistryValue:
      return orvanta::MakePacket<std::string>(
          asset_registry
              .GetPathForAsset(entry.asset_registry_value().asset_id())
              .value_or(""));
    case Pair::kRuntimeOptionsValue:
      return orvanta::MakePacket<RuntimeOptionsProto>(
          entry.runtime_options_value());
    case Pair::kColorValue:
      return orvanta::MakePacket<ColorProto>(entry.color_value());
    case Pair::VALUE_NOT_SET:
      break;
  }
  return orvanta::Packet();
}

std::unique_ptr<ControlInputProvider> MakeModeControlInputProvider(
    const ModeSetting& setting, const AssetRegistry& asset_registry) {
  std::vector<std::string> mode_names;
  absl::flat_hash_map<std::string, StreamPackets> modes;
  absl::flat_hash_set<std::string> stream_names;
  // A repeated mode name adds to the same packet map, with a later value for the same stream
  // replacing the earlier one.
  for (const ModeSetting::Mode& mode : setting.mode()) {
    mode_names.push_back(mode.mode_name());
    StreamPackets& packets = modes[mode.mode_name()];
    for (const auto& entry : mode.stream_name_to_value_map()) {
      packets[entry.stream_name()] = ModePacket(entry, asset_registry);
      // Streams are gathered over all modes, so GetGraphInput checks every stream that any mode
      // writes.
      stream_names.insert(entry.stream_name());
    }
  }
  // Alternative 3 is the string setting also used for string controls. The mode names take the
  // place of a string control's possible values, and the default mode name serves as its default.
  auto handle = std::make_shared<ControlSettingVariant>(
      std::in_place_index<3>, setting.default_mode_name(),
      std::move(mode_names));
  const ControlSetting<std::string>* mode_setting = &std::get<3>(*handle);
  // The mode map is moved into the factory once, and each GraphInput the factory makes gets its
  // own copy.
  GraphInputFactory factory =
      [mode_setting,
       modes = std::move(modes)]() -> absl::StatusOr<std::unique_ptr<GraphInput>> {
    return std::make_unique<ModeControlInput>(mode_setting, modes);
  };
  return std::make_unique<ControlInputProvider>(
      std::move(handle), std::move(factory), std::move(stream_names));
}

std::unique_ptr<ControlInputProvider> MakeProvider(
    const ControlInput& control, const AssetRegistry& asset_registry) {
  const std::string& name = control.name();
  switch (control.setting_case()) {
    // Each case pairs a variant index with the value type stored there. Int, float and double
    // carry an optional range; bool carries only a default.
    case ControlInput::kIntSetting:
      return MakeValueProvider<0, int32_t>(
          name, control.int_setting().default_value(),
          RangeOf<int32_t>(control.int_setting()));
    case ControlInput::kFloatSetting:
      return MakeValueProvider<1, float>(
          name, control.float_setting().default_value(),
          RangeOf<float>(control.float_setting()));
    case ControlInput::kBoolSetting:
      return MakeValueProvider<2, bool>(name,
                                        control.bool_setting().default_value());
    case ControlInput::kStringSetting: {
      const auto& string_setting = control.string_setting();
      std::optional<std::vector<std::string>> possible_values;
      // An empty possible_value list gives nullopt rather than an empty vector.
      if (string_setting.possible_value_size() > 0) {
        possible_values.emplace(string_setting.possible_value().begin(),
                                string_setting.possible_value().end());
      }
      return MakeValueProvider<3, std::string>(
          name, string_setting.default_value(), std::move(possible_values));
    }
    case ControlInput::kModeSetting:
      return MakeModeControlInputProvider(control.mode_setting(),
                                          asset_registry);
    case ControlInput::kRuntimeOptionsSetting:
      return MakeValueProvider<4, RuntimeOptionsProto>(
          name, control.runtime_options_setting().default_value());
    // Image controls take no default, only whether a value is required.
    case ControlInput::kGpuBufferSetting:
      return MakeValueProvider<5, orvanta::GpuBuffer>(
          name, control.gpu_buffer_setting().is_required());
    case ControlInput::kImageFrameSetting:
      return MakeValueProvider<6, orvanta::ImageFrame>(
          name, control.image_frame_setting().is_required());
    case ControlInput::kColorSetting:
      return MakeValueProvider<7, ColorProto>(
          name, control.color_setting().default_value());
    case ControlInput::kDoubleSetting:
      return MakeValueProvider<8, double>(
          name, control.double_setting().default_value(),
          RangeOf<double>(control.double_setting()));
    case ControlInput::SETTING_NOT_SET:
      break;
  }
  // Reached for a control with no setting, or with a setting case not listed above.
  return nullptr;
}

}  // namespace

ControlMap MakeControls(
    absl::Span<const GraphInputConfigProto::ControlInput* const> controls,
    const AssetRegistry& asset_registry) {
  ControlMap result;
  // Controls are keyed by name, so a later control with the same name replaces the earlier entry.
  for (const ControlInput* control : controls) {
    std::unique_ptr<ControlInputProvider> provider =
        MakeProvider(*control, asset_registry);
    // Validation guarantees a setting; skip rather than end the process.
    if (provider == nullptr) continue;
    // The handle is copied out first because the provider is moved into the map in the same
    // statement.
    std::shared_ptr<ControlSettingVariant> setting = provider->setting();
    result[control->name()] = {std::move(setting), std::move(provider)};
  }
  return result;
}

}  // namespace ombrix::effect::internal
