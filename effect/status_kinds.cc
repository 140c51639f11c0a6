/*
 * Makes the expected, non-fatal statuses. Each maker starts from an aborted status with an empty
 * message and lets the status builder append the maker's qualified name. Every kind therefore
 * carries a fixed message that differs from the others.
 */
#include "effect/status_kinds.h"

#include "compat/source_location.h"
#include "util/task/status_builder.h"

namespace ombrix::effect {

absl::Status EffectWasReconfiguredStatus() {
  return util::StatusBuilder(absl::AbortedError(""), ABSL_LOC)
         << "ombrix::effect::EffectWasReconfiguredStatus()";
}

absl::Status InputWasThrottledStatus() {
  return util::StatusBuilder(absl::AbortedError(""), ABSL_LOC)
         << "ombrix::effect::InputWasThrottledStatus()";
}

absl::Status RequiredImageControlInputWasUnsetStatus() {
  return util::StatusBuilder(absl::AbortedError(""), ABSL_LOC)
         << "ombrix::effect::RequiredImageControlInputWasUnsetStatus() ";
}

absl::Status StartProcessingWasCancelledStatus() {
  return util::StatusBuilder(absl::AbortedError(""), ABSL_LOC)
         << "ombrix::effect::StartProcessingWasCancelledStatus()";
}

}  // namespace ombrix::effect
