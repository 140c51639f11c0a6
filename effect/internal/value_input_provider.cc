/*
 * Turns the configured graph inputs into a provider of side packets and per-tick graph inputs.
 * MakeValuesInputProvider sorts every input once: fixed values, asset paths and serialized
 * messages become ready packets, while dynamic, motion, user interaction and event inputs are kept
 * as requests by name. GetSidePackets and GetGraphInput both draw ready packets and dynamic values
 * from the same stored requests, filtered by the names the caller passes. GetGraphInput also
 * builds one live input per kind of request present and merges them all behind a MergedInput that
 * runs them in order on each tick.
 */
#include "effect/internal/value_input_provider.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compat/log/log.h"
#include "effect/internal/event_graph_input.h"
#include "effect/internal/motion_graph_input.h"
#include "effect/internal/user_interaction_graph_input.h"
#include "framework/packet.h"
#include "util/task/status_macros.h"

namespace ombrix::effect::internal {
namespace {

using Input = GraphInputConfigProto::Input;
using PacketMap = std::map<std::string, orvanta::Packet>;

// Requests keyed by input name. A name stored in both constant_packets and dynamic_inputs fails
// GetPacketSubset's duplicate check whenever that name is requested.
struct AggregatedInputValueRequests {
  PacketMap constant_packets;
  std::map<std::string, GraphInputConfigProto::DynamicInput> dynamic_inputs;
  std::map<std::string, GraphInputConfigProto::IMUValue> imu_values;
  std::map<std::string, GraphInputConfigProto::UserInteractionValue>
      user_interaction_values;
  std::map<std::string, GraphInputConfigProto::EventsValue> event_values;
};

// Ready-made values become packets at once. The other kinds store their proto message under the
// input's name and return early, skipping the packet store at the end. A repeated name within the
// same map keeps the last input.
void AggregateInput(const Input& input, const AssetRegistry& asset_registry,
                    AggregatedInputValueRequests* aggregate) {
  const std::string& name = input.name();
  orvanta::Packet packet;
  switch (input.input_case()) {
    case Input::kIntValue:
      packet = orvanta::MakePacket<int32_t>(input.int_value());
      break;
    case Input::kInt64Value:
      packet = orvanta::MakePacket<int64_t>(input.int64_value());
      break;
    case Input::kFloatValue:
      packet = orvanta::MakePacket<float>(input.float_value());
      break;
    case Input::kBoolValue:
      packet = orvanta::MakePacket<bool>(input.bool_value());
      break;
    case Input::kStringValue:
      packet = orvanta::MakePacket<std::string>(input.string_value());
      break;
    case Input::kDoubleValue:
      packet = orvanta::MakePacket<double>(input.double_value());
      break;
    // Options and Any messages reach the graph as serialized bytes in a string packet.
    case Input::kOptionsValue:
      packet = orvanta::MakePacket<std::string>(
          input.options_value().SerializeAsString());
      break;
    case Input::kAnyValue:
      packet =
          orvanta::MakePacket<std::string>(input.any_value().SerializeAsString());
      break;
    case Input::kAssetRegistryValue:
      // The asset id is resolved to a path here. An id the registry cannot resolve yields an
      // empty-string packet rather than an error.
      packet = orvanta::MakePacket<std::string>(
          asset_registry
              .GetPathForAsset(input.asset_registry_value().asset_id())
              .value_or(""));
      break;
    case Input::kDynamicInputValue:
      aggregate->dynamic_inputs[name] = input.dynamic_input_value();
      return;
    case Input::kImuValue:
      aggregate->imu_values[name] = input.imu_value();
      return;
    case Input::kUserInteractionValue:
      aggregate->user_interaction_values[name] = input.user_interaction_value();
      return;
    case Input::kEventsValue:
      aggregate->event_values[name] = input.events_value();
      return;
    case Input::INPUT_NOT_SET:
      // Validation refuses inputs without a value.
      LOG(DFATAL) << "Unhandled input type";
      return;
  }
  // Reached only by the cases that break out of the switch with a packet.
  aggregate->constant_packets[name] = std::move(packet);
}

absl::Status InsertData(const std::string& name, orvanta::Packet data,
                        PacketMap* output) {
  // emplace leaves an existing entry untouched and reports false, so a name already present in
  // output fails instead of being overwritten.
  RET_CHECK(output->emplace(name, data).second)
      << "Duplicate name identifier in inputs" << name;
  return absl::OkStatus();
}

// Builds a packet from values the processor passes at call time, so it runs again on every request
// rather than being cached.
absl::StatusOr<orvanta::Packet> MakeDynamicPacket(
    const GraphInputConfigProto::DynamicInput& input,
    const RuntimeSuppliedValues& runtime_supplied_values,
    std::optional<InputFrameSource> input_frame_source) {
  using DynamicInput = GraphInputConfigProto::DynamicInput;
  switch (input.value_case()) {
    case DynamicInput::kFrameSize:
      // The caller must have supplied a frame size; otherwise a check failure names the missing
      // value.
      RET_CHECK(runtime_supplied_values.frame_size)
          << "Frame size requested by effect but not passed to the processor";
      return orvanta::MakePacket<std::pair<int32_t, int32_t>>(
          *runtime_supplied_values.frame_size);
    case DynamicInput::kPreprocessingPacket:
      return absl::UnimplementedError(
          "Preprocessing packets are not currently supported");
    case DynamicInput::kFrameSource:
      RET_CHECK(input_frame_source.has_value())
          << "Frame source requested by effect but not passed to the processor";
      return orvanta::MakePacket<InputFrameSource>(*input_frame_source);
    // An unset value falls through to the invalid-argument error below.
    case DynamicInput::VALUE_NOT_SET:
      break;
  }
  return absl::InvalidArgumentError("Unsupported/unknown dynamic input type");
}

// Sends fixed packets at every tick's timestamp, sharing their payloads.
class PacketsInput : public GraphInput {
 public:
  explicit PacketsInput(PacketMap packets) : packets_(std::move(packets)) {}

  // The presentation timestamps are ignored; every packet is restamped with the tick's timestamp.
  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps&,
                          GraphInputPackets* output) override {
    for (const auto& [name, packet] : packets_) {
      // A name already in output stops the tick with an error and leaves the earlier packets in
      // place.
      RETURN_IF_ERROR(InsertData(name, packet.At(timestamp), output));
    }
    return absl::OkStatus();
  }

 private:
  const PacketMap packets_;
};

// Runs its inputs in vector order as one input. Recording notices go to every input, and
// GetPackets stops at the first input that fails.
class MergedInput : public GraphInput {
 public:
  explicit MergedInput(std::vector<std::unique_ptr<GraphInput>> inputs)
      : inputs_(std::move(inputs)) {}

  void PrepareInputToStartRecording() override {
    for (auto& input : inputs_) input->PrepareInputToStartRecording();
  }
  void PrepareInputToStopRecording() override {
    for (auto& input : inputs_) input->PrepareInputToStopRecording();
  }

  absl::Status GetPackets(const orvanta::Timestamp& timestamp,
                          const PresentationTimestamps& presentation_timestamps,
                          GraphInputPackets* output) override {
    // Each input writes into the same output after the ones before it, so a failure can leave the
    // output partly filled.
    for (auto& input : inputs_) {
      RETURN_IF_ERROR(
          input->GetPackets(timestamp, presentation_timestamps, output));
    }
    return absl::OkStatus();
  }

 private:
  const std::vector<std::unique_ptr<GraphInput>> inputs_;
};

class ValuesInputProvider : public GraphInputProvider {
 public:
  explicit ValuesInputProvider(AggregatedInputValueRequests requests)
      : requests_(std::move(requests)) {}

  absl::Status GetSidePackets(
      const absl::flat_hash_set<std::string>& side_packets_names,
      const RuntimeSuppliedValues& runtime_supplied_values,
      std::optional<InputFrameSource> source, PacketMap* output) override {
    // Any failure from the subset is reported as a check failure that carries the inner status.
    RET_CHECK_OK(GetPacketSubset(side_packets_names, runtime_supplied_values,
                                 source, output));
    return absl::OkStatus();
  }

  absl::StatusOr<std::unique_ptr<GraphInput>> GetGraphInput(
      const absl::flat_hash_set<std::string>& all_input_stream_names,
      const RuntimeSuppliedValues& runtime_supplied_values,
      std::optional<InputFrameSource> source,
      const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
      const std::shared_ptr<EffectBase>& effect,
      const std::shared_ptr<EventManager>& event_manager) override {
    // Constants and dynamic values are filtered by the stream names. The live requests below are
    // built whatever names the graph has.
    PacketMap packets;
    RET_CHECK_OK(GetPacketSubset(all_input_stream_names,
                                 runtime_supplied_values, source, &packets));
    std::vector<std::unique_ptr<GraphInput>> inputs;
    // The fixed-packet input always comes first, even when no names matched and it is empty.
    inputs.push_back(std::make_unique<PacketsInput>(std::move(packets)));

    if (!requests_.imu_values.empty()) {
      std::map<std::string, MotionDataType> streams;
      for (const auto& [name, value] : requests_.imu_values) {
        // Only orientation matrices are supported; any other motion request fails the whole call.
        if (!value.has_current_orientation_matrix()) {
          return absl::UnimplementedError("Unknown imu value type");
        }
        streams[name] = MotionDataType::kOrientationMatrix;
      }
      ASSIGN_OR_RETURN(std::unique_ptr<GraphInput> input,
                       MakeMotionGraphInput(std::move(streams)));
      inputs.push_back(std::move(input));
    }
    if (!requests_.user_interaction_values.empty()) {
      std::map<std::string, UserInteractionDataType> streams;
      for (const auto& [name, value] : requests_.user_interaction_values) {
        // Touches take precedence when both touches and gestures are set.
        if (value.has_touches()) {
          streams[name] = UserInteractionDataType::kTouches;
        } else if (value.has_gestures()) {
          streams[name] = UserInteractionDataType::kGestures;
        } else {
          return absl::UnimplementedError(
              "Unknown user interaction value type");
        }
      }
      ASSIGN_OR_RETURN(std::unique_ptr<GraphInput> input,
                       MakeUserInteractionGraphInput(
                           std::move(streams), user_interaction_manager));
      inputs.push_back(std::move(input));
    }
    if (!requests_.event_values.empty()) {
      std::map<std::string, GraphInputConfigProto::EventsValue::Filter> filters;
      for (const auto& [name, value] : requests_.event_values) {
        filters[name] = value.filter();
      }
      ASSIGN_OR_RETURN(
          std::unique_ptr<GraphInput> input,
          MakeEventGraphInput(std::move(filters), effect, event_manager));
      inputs.push_back(std::move(input));
    }
    return std::make_unique<MergedInput>(std::move(inputs));
  }

 private:
  // Constants and dynamic values whose names are in `names`; live-data
  // inputs are never side packets.
  absl::Status GetPacketSubset(
      const absl::flat_hash_set<std::string>& names,
      const RuntimeSuppliedValues& runtime_supplied_values,
      std::optional<InputFrameSource> source, PacketMap* output) const {
    // Constants are inserted before dynamic values. Both loops read the stored requests, which
    // stay unchanged across calls.
    for (const auto& [name, packet] : requests_.constant_packets) {
      if (!names.contains(name)) continue;
      RETURN_IF_ERROR(InsertData(name, packet, output));
    }
    for (const auto& [name, input] : requests_.dynamic_inputs) {
      if (!names.contains(name)) continue;
      // A dynamic value that cannot be built, such as a frame size the caller did not pass, fails
      // the whole subset.
      ASSIGN_OR_RETURN(orvanta::Packet packet,
                       MakeDynamicPacket(input, runtime_supplied_values, source));
      RETURN_IF_ERROR(InsertData(name, std::move(packet), output));
    }
    return absl::OkStatus();
  }

  // Fixed after construction, so repeated calls see the same constants and requests.
  const AggregatedInputValueRequests requests_;
};

}  // namespace

// Each pointer in inputs is dereferenced here. Asset ids are resolved against asset_registry once,
// at this point, and the registry itself is not kept.
std::unique_ptr<GraphInputProvider> MakeValuesInputProvider(
    absl::Span<const GraphInputConfigProto::Input* const> inputs,
    const AssetRegistry& asset_registry) {
  AggregatedInputValueRequests requests;
  for (const Input* input : inputs) {
    AggregateInput(*input, asset_registry, &requests);
  }
  return std::make_unique<ValuesInputProvider>(std::move(requests));
}

}  // namespace ombrix::effect::internal
