#ifndef EFFECT_INTERNAL_GRAPH_INPUT_H_
#define EFFECT_INTERNAL_GRAPH_INPUT_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "effect/processor_types.h"
#include "framework/packet.h"
#include "framework/timestamp.h"

namespace ombrix::effect {

class EffectBase;
class EventManager;
class UserInteractionManager;

namespace internal {

// The presentation timestamps of one tick: the one the caller supplied with
// the frame or audio packet (possibly none), or one per input stream for
// effects with several input streams.
using PresentationTimestamps =
    std::variant<std::optional<orvanta::Timestamp>,
                 std::map<std::string, orvanta::Timestamp>>;

// Packets of one tick by graph input stream name; they enter the graph in
// name order, before the frame.
using GraphInputPackets = std::map<std::string, orvanta::Packet>;

// A per-session source of graph input packets. GetPackets and the recording
// calls come from the processor's process-queue thread, one at a time.
class GraphInput {
 public:
  virtual ~GraphInput() = default;

  virtual void PrepareInputToStartRecording() {}
  virtual void PrepareInputToStopRecording() {}

  // Writes every stream of this input into `output`, each packet at
  // `timestamp`, also when nothing changed since the last tick. On failure
  // entries already written may remain; the caller drops the whole map.
  virtual absl::Status GetPackets(
      const orvanta::Timestamp& timestamp,
      const PresentationTimestamps& presentation_timestamps,
      GraphInputPackets* output) = 0;
};

// A loaded effect's factory of side packets and graph inputs; each session
// asks it once when it starts its graph.
class GraphInputProvider {
 public:
  virtual ~GraphInputProvider() = default;

  virtual absl::Status GetSidePackets(
      const absl::flat_hash_set<std::string>& side_packets_names,
      const RuntimeSuppliedValues& runtime_supplied_values,
      std::optional<InputFrameSource> source,
      std::map<std::string, orvanta::Packet>* output) = 0;

  virtual absl::StatusOr<std::unique_ptr<GraphInput>> GetGraphInput(
      const absl::flat_hash_set<std::string>& all_input_stream_names,
      const RuntimeSuppliedValues& runtime_supplied_values,
      std::optional<InputFrameSource> source,
      const std::shared_ptr<UserInteractionManager>& user_interaction_manager,
      const std::shared_ptr<EffectBase>& effect,
      const std::shared_ptr<EventManager>& event_manager) = 0;
};

// A provider with no side packets whose every GetGraphInput returns a fresh
// input from `factory`, which must not be empty.
std::unique_ptr<GraphInputProvider> MakeGraphInputProvider(
    const std::function<std::unique_ptr<GraphInput>()>& factory);

}  // namespace internal
}  // namespace ombrix::effect

#endif  // EFFECT_INTERNAL_GRAPH_INPUT_H_
