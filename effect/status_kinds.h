#ifndef EFFECT_STATUS_KINDS_H_
#define EFFECT_STATUS_KINDS_H_

#include "absl/status/status.h"

namespace ombrix::effect {

// Expected, non-fatal outcomes. Each is an aborted status whose message names
// its maker; callers recognise a kind by comparing with a freshly made status
// of that kind (equality ignores the attached source location).

// A set-effect request overtaken by a newer one.
absl::Status EffectWasReconfiguredStatus();
// A frame refused because the frames-in-flight limit was reached.
absl::Status InputWasThrottledStatus();
// A required image or GPU-buffer control that has no value yet. Its message
// ends with a blank.
absl::Status RequiredImageControlInputWasUnsetStatus();
// A start of processing overtaken by a stop.
absl::Status StartProcessingWasCancelledStatus();

}  // namespace ombrix::effect

#endif  // EFFECT_STATUS_KINDS_H_
