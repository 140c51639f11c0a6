#include "effect/video_processor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "effect/processing_test_util.h"
#include "effect/status_kinds.h"
#include "framework/formats/matrix.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A status delivered to a callback on a queue thread.
class StatusWaiter {
 public:
  StatusCallback Callback() {
    return [this](const absl::Status& status) {
      absl::MutexLock lock(&mutex_);
      statuses_.push_back(status);
    };
  }
  absl::Status Wait() {
    absl::MutexLock lock(&mutex_);
    mutex_.Await(absl::Condition(
        +[](std::vector<absl::Status>* s) { return !s->empty(); }, &statuses_));
    absl::Status status = statuses_.front();
    statuses_.erase(statuses_.begin());
    return status;
  }
  bool Called() {
    absl::MutexLock lock(&mutex_);
    return !statuses_.empty();
  }

 private:
  absl::Mutex mutex_;
  std::vector<absl::Status> statuses_ ABSL_GUARDED_BY(mutex_);
};

class VideoProcessorTest : public ::testing::TestWithParam<ProcessingMode> {
 protected:
  void SetUp() override {
    testing::ResetGate();
    processor_ = VideoProcessor::Make(
        GetParam(),
        [this](const Packet& p) {
          absl::MutexLock lock(&mutex_);
          frames_.push_back(p.Timestamp().Value());
        },
        [this](const Packet& p) {
          absl::MutexLock lock(&mutex_);
          audio_.push_back(p.Timestamp().Value());
        },
        nullptr, ExternalGraphComponents{});
  }
  void TearDown() override {
    testing::OpenGate();
    absl::Notification stopped;
    processor_->StopProcessing([&] { stopped.Notify(); });
    stopped.WaitForNotification();
    processor_.reset();
  }

  absl::Status Run(std::function<void(const StatusCallback&)> operation) {
    StatusWaiter waiter;
    operation(waiter.Callback());
    return waiter.Wait();
  }
  absl::Status Start() {
    return Run([this](const StatusCallback& cb) {
      processor_->StartProcessing(InputFrameSource(3), {}, cb);
    });
  }
  absl::Status Set(std::shared_ptr<Effect> effect) {
    return Run(
        [&](const StatusCallback& cb) { processor_->SetEffect(effect, cb); });
  }
  absl::Status Send(int64_t t) {
    return Run([&](const StatusCallback& cb) {
      processor_->SendInputFramePacket(MakePacket<int>(0).At(Timestamp(t)), cb);
    });
  }
  absl::Status Idle() {
    return Run([&](const StatusCallback& cb) {
      processor_->WaitUntilIdleWithCompletion(cb);
    });
  }
  void Stop() {
    absl::Notification stopped;
    processor_->StopProcessing([&] { stopped.Notify(); });
    stopped.WaitForNotification();
  }
  // The first of two back-to-back requests is superseded.
  // `queued`, if given, is notified once both requests are queued.
  std::shared_ptr<Effect> SetTwoEffectsInARow(
      StatusWaiter& second_done, absl::Notification* queued = nullptr) {
    StatusWaiter first_done;
    processor_->SetEffect(testing::LoadEffectForTest(testing::kGateEffect),
                          first_done.Callback());
    auto second = testing::LoadEffectForTest(testing::kGateEffect);
    processor_->SetEffect(second, second_done.Callback());
    if (queued != nullptr) queued->Notify();
    EXPECT_EQ(first_done.Wait(), EffectWasReconfiguredStatus());
    return second;
  }
  std::vector<int64_t> Frames() {
    absl::MutexLock lock(&mutex_);
    return frames_;
  }

  std::unique_ptr<VideoProcessor> processor_;
  absl::Mutex mutex_;
  std::vector<int64_t> frames_ ABSL_GUARDED_BY(mutex_);
  std::vector<int64_t> audio_ ABSL_GUARDED_BY(mutex_);
};

TEST_P(VideoProcessorTest, RunsAnEffectBetweenStartAndStop) {
  EXPECT_EQ(processor_->GetCalculatorProfiles().status().message(),
            "No active session");
  ASSERT_TRUE(Send(1).ok());  // passes through before any start
  ASSERT_TRUE(Start().ok());
  EXPECT_TRUE(processor_->IsProcessing());
  EXPECT_EQ(Start().message(), "Processing has already started.");
  auto effect = testing::LoadEffectForTest(testing::kGateEffect);
  ASSERT_TRUE(Set(effect).ok());
  EXPECT_EQ(processor_->GetEffect(), effect);
  ASSERT_TRUE(Send(10).ok());
  ASSERT_TRUE(std::get<0>(*effect->GetControls().at("b_control"))
                  .SetCurrentValue(5)
                  .ok());
  ASSERT_TRUE(Send(20).ok());
  ASSERT_TRUE(Idle().ok());
  EXPECT_FALSE(processor_->HasFramesInFlight());
  EXPECT_TRUE(processor_->GetCalculatorProfiles().ok());
  EXPECT_THAT(testing::GateRecord(), ElementsAre("10:1,2", "20:1,5"));
  // The same effect keeps its session; an empty one closes it.
  ASSERT_TRUE(Set(effect).ok());
  ASSERT_TRUE(Send(30).ok());
  ASSERT_TRUE(Idle().ok());
  ASSERT_TRUE(Set(nullptr).ok());
  EXPECT_EQ(processor_->GetEffect(), nullptr);
  ASSERT_TRUE(Send(40).ok());
  ASSERT_TRUE(Idle().ok());
  EXPECT_EQ(testing::GateRecord().size(), 3u);
  // After a stop the last effect is loaded again by the next start.
  ASSERT_TRUE(Set(effect).ok());
  Stop();
  EXPECT_FALSE(processor_->IsProcessing());
  ASSERT_TRUE(Send(50).ok());
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(Send(60).ok());
  ASSERT_TRUE(Idle().ok());
  EXPECT_THAT(Frames(), ElementsAre(1, 10, 20, 30, 40, 50, 60));
  EXPECT_EQ(testing::GateRecord().size(), 4u);
}

TEST_P(VideoProcessorTest, PendingRequestsAreSettledByStart) {
  StatusWaiter second_done;
  auto second = SetTwoEffectsInARow(second_done);
  EXPECT_FALSE(second_done.Called());
  ASSERT_TRUE(Start().ok());
  EXPECT_TRUE(second_done.Wait().ok());
  EXPECT_EQ(processor_->GetEffect(), second);
}

TEST_P(VideoProcessorTest, AnEmptyEffectWhileStoppedEndsThePendingRequest) {
  StatusWaiter pending;
  processor_->SetEffect(testing::LoadEffectForTest(testing::kGateEffect),
                        pending.Callback());
  ASSERT_TRUE(Set(nullptr).ok());
  EXPECT_EQ(pending.Wait(), EffectWasReconfiguredStatus());
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(processor_->GetEffect(), nullptr);
  ASSERT_TRUE(Send(10).ok());
  EXPECT_THAT(testing::GateRecord(), IsEmpty());
}

TEST_P(VideoProcessorTest, AudioPassesThroughInOrder) {
  ASSERT_TRUE(Run([&](const StatusCallback& cb) {
                processor_->SendInputAudioPacket(
                    MakePacket<orvanta::Matrix>(orvanta::Matrix(1, 4))
                        .At(Timestamp(100)),
                    cb);
              }).ok());
  EXPECT_FALSE(Run([&](const StatusCallback& cb) {
                 processor_->SendInputAudioPacket(
                     MakePacket<orvanta::Matrix>(orvanta::Matrix(1, 4))
                         .At(Timestamp(50)),
                     cb);
               }).ok());
  absl::MutexLock lock(&mutex_);
  EXPECT_THAT(audio_, ElementsAre(100));
}

INSTANTIATE_TEST_SUITE_P(BothModes, VideoProcessorTest,
                         ::testing::Values(kAsynchronous, kSynchronous));

using AsynchronousVideoProcessorTest = VideoProcessorTest;

TEST_P(AsynchronousVideoProcessorTest, ANewerRequestSupersedesAnOlder) {
  ASSERT_TRUE(Start().ok());
  // The load queue is held until both requests are queued, so the first is
  // superseded before it loads however busy the machine is.
  absl::Notification queued;
  processor_->SetEffect(nullptr, [&queued](const absl::Status&) {
    queued.WaitForNotification();
  });
  StatusWaiter second_done;
  auto second = SetTwoEffectsInARow(second_done, &queued);
  EXPECT_TRUE(second_done.Wait().ok());
  EXPECT_EQ(processor_->GetEffect(), second);
}

TEST_P(AsynchronousVideoProcessorTest, AStopCancelsAStartNotYetRun) {
  // Holds the load queue so that the start runs after the stop's call.
  absl::Notification release;
  processor_->StopProcessing([&] { release.WaitForNotification(); });
  StatusWaiter start;
  processor_->StartProcessing(InputFrameSource(3), {}, start.Callback());
  absl::Notification stopped;
  processor_->StopProcessing([&] { stopped.Notify(); });
  release.Notify();
  EXPECT_EQ(start.Wait(), StartProcessingWasCancelledStatus());
  stopped.WaitForNotification();
  EXPECT_FALSE(processor_->IsProcessing());
}

TEST_P(AsynchronousVideoProcessorTest, NoFrameOfAReplacedSessionArrives) {
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(Set(testing::LoadEffectForTest(testing::kGateEffect)).ok());
  testing::CloseGate();
  ASSERT_TRUE(Send(10).ok());  // held inside the first session's graph
  StatusWaiter swapped;
  processor_->SetEffect(testing::LoadEffectForTest(testing::kGateEffect),
                        swapped.Callback());
  // The first session keeps one frame in flight until it is replaced.
  while (processor_->HasFramesInFlight()) std::this_thread::yield();
  testing::OpenGate();
  EXPECT_TRUE(swapped.Wait().ok());
  ASSERT_TRUE(Send(20).ok());
  ASSERT_TRUE(Idle().ok());
  EXPECT_THAT(Frames(), ElementsAre(20));
}

TEST_P(AsynchronousVideoProcessorTest, FramesBeyondTheLimitAreThrottled) {
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(Set(testing::LoadEffectForTest(testing::kGateEffect)).ok());
  testing::CloseGate();
  ASSERT_TRUE(Send(10).ok());
  ASSERT_TRUE(Send(20).ok());
  EXPECT_EQ(Send(30), InputWasThrottledStatus());
  testing::OpenGate();
  ASSERT_TRUE(Idle().ok());
  EXPECT_THAT(Frames(), ElementsAre(10, 20));
}

INSTANTIATE_TEST_SUITE_P(Asynchronous, AsynchronousVideoProcessorTest,
                         ::testing::Values(kAsynchronous));

}  // namespace
}  // namespace ombrix::effect
