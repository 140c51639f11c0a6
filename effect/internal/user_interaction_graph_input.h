#ifndef EFFECT_INTERNAL_USER_INTERACTION_GRAPH_INPUT_H_
#define EFFECT_INTERNAL_USER_INTERACTION_GRAPH_INPUT_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "effect/internal/graph_input.h"
#include "effect/user_interaction_manager.h"

namespace ombrix::effect::internal {

// Emits on each stream, every tick, a TouchInputProto or GestureInputProto
// holding every touch or gesture reported since the last tick, in arrival
// order; every stream of a kind gets the same list.
absl::StatusOr<std::unique_ptr<GraphInput>> MakeUserInteractionGraphInput(
    std::map<std::string, UserInteractionDataType>&& streams,
    const std::shared_ptr<UserInteractionManager>& manager);

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_USER_INTERACTION_GRAPH_INPUT_H_
