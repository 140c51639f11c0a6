#ifndef EFFECT_INTERNAL_VALUE_INPUT_PROVIDER_H_
#define EFFECT_INTERNAL_VALUE_INPUT_PROVIDER_H_

#include <memory>

#include "absl/types/span.h"
#include "effect/asset_registry.h"
#include "effect/graph_input.pb.h"
#include "effect/internal/graph_input.h"

namespace ombrix::effect::internal {

// Serves validated value inputs of one synchronisation group: constants
// (made once here) and dynamic values as side packets, or as a graph input
// that re-sends them at every tick merged with the motion, user-interaction
// and event inputs the declarations ask for.
std::unique_ptr<GraphInputProvider> MakeValuesInputProvider(
    absl::Span<const GraphInputConfigProto::Input* const> inputs,
    const AssetRegistry& asset_registry);

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_VALUE_INPUT_PROVIDER_H_
