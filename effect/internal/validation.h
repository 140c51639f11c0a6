#ifndef EFFECT_INTERNAL_VALIDATION_H_
#define EFFECT_INTERNAL_VALIDATION_H_

#include "absl/status/status.h"
#include "effect/effect.pb.h"

namespace ombrix::effect {

// Whether the description may be loaded: fields present and consistent,
// every name fed into the graph unique, control defaults in range, every
// asset the inputs name declared. Stops at the first broken rule; a nested
// failure is carried whole inside the message of each check that wraps it.
// Does not look into the graph itself.
absl::Status ValidateEffectProto(const EffectProto& effect_proto);

}  // namespace ombrix::effect

#endif  // EFFECT_INTERNAL_VALIDATION_H_
