#ifndef EFFECT_INTERNAL_MOTION_GRAPH_INPUT_H_
#define EFFECT_INTERNAL_MOTION_GRAPH_INPUT_H_

#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "effect/internal/graph_input.h"
#include "effect/internal/motion_manager.h"

namespace ombrix::effect::internal {

// Emits on each stream, every tick, the latest orientation matrix the shared
// motion manager delivered (a std::vector<float>; the 3 by 3 identity until
// the first sample). Fails when the device cannot deliver a stream's data.
absl::StatusOr<std::unique_ptr<GraphInput>> MakeMotionGraphInput(
    std::map<std::string, MotionDataType>&& streams);

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_MOTION_GRAPH_INPUT_H_
