/*
 * Checks each status kind against a table of its maker and exact message. The code must be aborted
 * and the message must match byte for byte, including the trailing blank of the unset-control
 * kind. A fresh status of the same kind must compare equal, and every other kind unequal.
 */
#include "effect/status_kinds.h"

#include <functional>
#include <vector>

#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

TEST(StatusKindsTest, EachKindIsAnAbortedStatusNamedAfterItsMaker) {
  struct Case {
    std::function<absl::Status()> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {EffectWasReconfiguredStatus,
       "ombrix::effect::EffectWasReconfiguredStatus()"},
      {InputWasThrottledStatus, "ombrix::effect::InputWasThrottledStatus()"},
      {RequiredImageControlInputWasUnsetStatus,
       "ombrix::effect::RequiredImageControlInputWasUnsetStatus() "},
      {StartProcessingWasCancelledStatus,
       "ombrix::effect::StartProcessingWasCancelledStatus()"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Labels any failure in this iteration with the case's message.
    SCOPED_TRACE(cases[i].message);
    const absl::Status status = cases[i].make();
    EXPECT_EQ(status.code(), absl::StatusCode::kAborted);
    EXPECT_EQ(status.message(), cases[i].message);
    // Callers recognise a kind by comparing with a freshly made one.
    EXPECT_EQ(status, cases[i].make());
    for (size_t j = 0; j < cases.size(); ++j) {
      if (j != i) {
        EXPECT_NE(status, cases[j].make());
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::effect
