#ifndef EFFECT_INTERNAL_PRESENTATION_TIMESTAMP_INPUT_H_
#define EFFECT_INTERNAL_PRESENTATION_TIMESTAMP_INPUT_H_

#include <memory>
#include <string>

#include "effect/internal/graph_input.h"

namespace ombrix::effect::internal {

// Sends, on `stream_name`, the presentation timestamp supplied with each
// frame (or audio packet) as an orvanta::Timestamp at the tick's timestamp.
// A tick without a supplied presentation timestamp fails.
std::unique_ptr<GraphInput> MakePresentationTimestampGraphInputForEffectProtoEffect(
    const std::string& stream_name);

}  // namespace ombrix::effect::internal

#endif  // EFFECT_INTERNAL_PRESENTATION_TIMESTAMP_INPUT_H_
