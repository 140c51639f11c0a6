#ifndef EFFECT_INTERNAL_EVENT_GRAPH_INPUT_H_
#define EFFECT_INTERNAL_EVENT_GRAPH_INPUT_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "effect/graph_input.pb.h"
#include "effect/internal/graph_input.h"

namespace ombrix::effect::internal {

// Emits on each stream, every tick, one EventListProto with the events that
// passed the stream's filter since the last tick, in arrival order. An empty
// filter accepts every event; events targeted at another effect are dropped.
// Recording start and stop reach only this input's streams.
absl::StatusOr<std::unique_ptr<GraphInput>> MakeEventGraphInput(
    std::map<std::string, GraphInputConfigProto_EventsValue_Filter>&& filters,
    const std::shared_ptr<EffectBase>& effect,
    const std::shared_ptr<EventManager>& event_manager);

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_EVENT_GRAPH_INPUT_H_
