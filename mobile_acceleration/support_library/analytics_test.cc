/*
 * Checks the no-op side of analytics: every receiver name resolving to one no-op receiver, the
 * adaptor's status bookkeeping, the rule that an event ends exactly once, and a mini benchmark
 * that proposes nothing.
 */
#include <string>
#include <vector>

#include "base/captured_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mobile_acceleration/support_library/analytics.h"
#include "mobile_acceleration/support_library/analytics_adaptor.h"
#include "mobile_acceleration/support_library/mini_benchmark.h"

namespace acceleration {
namespace {

using ::testing::Contains;

TEST(AnalyticsReceiverTest, EveryNameEndsAtTheSameNoOpReceiver) {
  // The empty name and any other unregistered name must all resolve to the same pointer.
  AnalyticsReceiver* receiver = AnalyticsReceiver::GetReceiver("");
  ASSERT_NE(receiver, nullptr);
  EXPECT_EQ(AnalyticsReceiver::GetReceiver("classifier"), receiver);
  EXPECT_EQ(AnalyticsReceiver::GetReceiver(""), receiver);
  const Acceleration acceleration;
  EXPECT_FALSE(receiver->ShouldDisableDueToCrashes(acceleration));
  // 2147483647 is the int32 maximum that the no-op receiver reports as its start count.
  EXPECT_EQ(receiver->GetStartCount(acceleration, EventType{1}), 2147483647);
  EXPECT_TRUE(receiver->GetValidationTestResults(acceleration).empty());
  EXPECT_NE(receiver->Start(acceleration, EventParams()), nullptr);
}

TEST(AnalyticsAdaptorTest, SuccessfulEventEndsClean) {
  AnalyticsAdaptor event =
      AnalyticsAdaptor::StartEvent(Acceleration(), {EventType{1}, 1, -1});
  EXPECT_NE(event.GetEvent(), nullptr);
  // An OK status passes through unchanged and ends the event, so the destructor at the end of the
  // test does not abort.
  EXPECT_TRUE(event(absl::OkStatus()).ok());
  EXPECT_EQ(event.results().status_code, 0);
  EXPECT_FALSE(event.results().fallback_happened);
  EXPECT_EQ(event.results().end_reason, "");
}

TEST(AnalyticsAdaptorTest, FailuresAfterAFallbackGoToTheFallbackCode) {
  AnalyticsAdaptor event =
      AnalyticsAdaptor::StartEvent(Acceleration(), {EventType{1}, 1, -1});
  event.FallbackDidHappen(absl::UnavailableError("delegate"));
  event.SetNnapiError(7);
  const absl::Status failure = absl::UnknownError("cpu");
  EXPECT_EQ(event(failure), failure);
  EXPECT_TRUE(event.results().fallback_happened);
  // The fallback came first, so its Unavailable code stays in status_code and the final failure
  // lands in fallback_status_code.
  EXPECT_EQ(event.results().status_code,
            static_cast<int>(absl::StatusCode::kUnavailable));
  EXPECT_EQ(event.results().fallback_status_code,
            static_cast<int>(absl::StatusCode::kUnknown));
  EXPECT_EQ(event.results().nnapi_errno, 7);
}

TEST(AnalyticsAdaptorTest, EndingTwiceOnlyLogs) {
  base::CapturedLog log;
  {
    AnalyticsAdaptor event =
        AnalyticsAdaptor::StartEvent(Acceleration(), {EventType{1}, 2, 0});
    event.EndEvent("");
    // Each end overwrites end_reason, so the last one wins.
    event.EndEvent("again");
    EXPECT_EQ(event.results().end_reason, "again");
  }
  EXPECT_THAT(log.lines(), Contains("E The event has already ended."));
}

// The adaptor is destroyed at the closing brace without ever ending, which must abort with the
// CHECK message.
TEST(AnalyticsAdaptorDeathTest, AnEventThatNeverEndedIsABug) {
  EXPECT_DEATH(
      {
        AnalyticsAdaptor event =
            AnalyticsAdaptor::StartEvent(Acceleration(), {EventType{1}, 1, -1});
      },
      "The started analytics event has not ended yet.");
}

TEST(MiniBenchmarkTest, WithoutAnImplementationNothingIsProposed) {
  std::unique_ptr<MiniBenchmark> benchmark =
      CreateMiniBenchmark(MinibenchmarkSettings(), "ns", "id");
  ASSERT_NE(benchmark, nullptr);
  const Acceleration best = benchmark->GetBestAcceleration();
  // Zero bytes means no field is set in the proposed acceleration.
  EXPECT_EQ(best.ByteSizeLong(), 0u);
  EXPECT_EQ(benchmark->NumRemainingAccelerationTests(), -1);
  benchmark->TriggerMiniBenchmark();
  // The test only requires these calls to return.
  benchmark->LogEvents(AnalyticsReceiver::GetReceiver("ns"));
}

}  // namespace
}  // namespace acceleration
