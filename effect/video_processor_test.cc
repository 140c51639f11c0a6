/*
 * Tests VideoProcessor's start and stop cycle, effect swaps, requests that supersede or cancel
 * each other, throttling, audio ordering, graph failure and cache delivery, in both processing
 * modes or only the asynchronous one. The fixture builds a processor whose callbacks record frame
 * and audio timestamps under `mutex_`. Each helper wraps one asynchronous call with a
 * StatusWaiter, so the test blocks until that call's status arrives. Most tests use the gate
 * effect from processing_test_util, which records its control values for each frame and can be
 * closed to hold frames. The gate is reset in SetUp and opened in TearDown so that held frames can
 * finish before the stop.
 */
#include "effect/video_processor.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "effect/processing_test_util.h"
#include "effect/status_kinds.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/matrix.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/cache.h"

namespace ombrix::effect {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Passes frames through and records, at Open, the cache its graph was given.
const kavemi::nubrix::Cache* probed_cache = nullptr;
// The cache service is declared Optional, so a graph without a cache still opens, and
// `probed_cache` is then null. `probed_cache` is a global, so a test must clear it before each
// load.
class CacheProbeCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    // The output takes whatever type the input has, so any frame packet passes through.
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    cc->UseService(kavemi::nubrix::kCacheService).Optional();
    return absl::OkStatus();
  }
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    auto service = cc->Service(kavemi::nubrix::kCacheService);
    probed_cache = service.IsAvailable() ? &service.GetObject() : nullptr;
    return absl::OkStatus();
  }
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(CacheProbeCalculator);

// Its stream names match the effect's input and output frame streams, so it can replace the gate
// effect in a session.
constexpr char kCacheProbeEffect[] = R"pb(
  graph {
    node {
      calculator: "CacheProbeCalculator"
      input_stream: "input_image"
      output_stream: "output_image"
    }
  }
  input_frame_stream_name: "input_image"
  output_frame_stream_name: "output_image"
)pb";

// A status delivered to a callback on a queue thread.
class StatusWaiter {
 public:
  // The callback captures `this`, so the waiter must outlive the callback's call. Statuses are
  // queued in arrival order, so one waiter can collect several.
  StatusCallback Callback() {
    return [this](const absl::Status& status) {
      absl::MutexLock lock(&mutex_);
      statuses_.push_back(status);
    };
  }
  absl::Status Wait() {
    absl::MutexLock lock(&mutex_);
    // Await releases the mutex until at least one status has arrived. Statuses are then taken
    // first in, first out.
    mutex_.Await(absl::Condition(
        +[](std::vector<absl::Status>* s) { return !s->empty(); }, &statuses_));
    absl::Status status = statuses_.front();
    statuses_.erase(statuses_.begin());
    return status;
  }
  // Does not block: it reports whether any status has arrived yet.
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
  // Clears gate state left by an earlier test before the processor exists.
  void SetUp() override {
    testing::ResetGate();
    processor_ = MakeProcessor(ExternalGraphComponents{});
  }
  std::unique_ptr<VideoProcessor> MakeProcessor(
      const ExternalGraphComponents& components) {
    auto processor = VideoProcessor::Make(
        GetParam(),
        [this](const Packet& p) {
          absl::MutexLock lock(&mutex_);
          frames_.push_back(p.Timestamp().Value());
        },
        [this](const Packet& p) {
          absl::MutexLock lock(&mutex_);
          audio_.push_back(p.Timestamp().Value());
        },
        nullptr, components);
    EXPECT_TRUE(processor.ok()) << processor.status();
    // EXPECT rather than ASSERT, because this helper returns a value. On failure it returns null,
    // and callers check that with ASSERT_NE.
    return processor.ok() ? *std::move(processor) : nullptr;
  }
  // The gate is opened before the stop, so frames held by a closed gate can complete.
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
  // The payload is an int; only the timestamp matters to the effects used here.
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
    // The caller owns `second_done` because the second request may complete only later, for
    // example at Start. The first request's status is awaited here.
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
  // No session exists before the first start.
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
  // Changing b_control from its default 2 to 5 shows up in the next frame's record: "20:1,5" holds
  // the timestamp, then the values of a_control and b_control.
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
  // Three records: 10, 20 and 30. Frame 40 ran with no effect, so the gate saw nothing.
  EXPECT_EQ(testing::GateRecord().size(), 3u);
  // After a stop the last effect is loaded again by the next start.
  ASSERT_TRUE(Set(effect).ok());
  Stop();
  EXPECT_FALSE(processor_->IsProcessing());
  // A frame sent while stopped passes through without the effect, so 50 appears in Frames but not
  // in the gate record.
  ASSERT_TRUE(Send(50).ok());
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(Send(60).ok());
  ASSERT_TRUE(Idle().ok());
  EXPECT_THAT(Frames(), ElementsAre(1, 10, 20, 30, 40, 50, 60));
  // The fourth record is frame 60, from the effect that the restart loaded again.
  EXPECT_EQ(testing::GateRecord().size(), 4u);
}

TEST_P(VideoProcessorTest, PendingRequestsAreSettledByStart) {
  StatusWaiter second_done;
  auto second = SetTwoEffectsInARow(second_done);
  // Requests made before a start stay pending, and none of them is answered until Start settles
  // them.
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
  // The empty request replaced the pending gate effect, so the start loads nothing and the gate
  // records no frames.
  EXPECT_THAT(testing::GateRecord(), IsEmpty());
}

TEST_P(VideoProcessorTest, AudioPassesThroughInOrder) {
  ASSERT_TRUE(Run([&](const StatusCallback& cb) {
                processor_->SendInputAudioPacket(
                    MakePacket<orvanta::Matrix>(orvanta::Matrix(1, 4))
                        .At(Timestamp(100)),
                    cb);
              }).ok());
  // Timestamp 50 is earlier than 100, so it is refused, and only 100 reaches the audio callback.
  EXPECT_FALSE(Run([&](const StatusCallback& cb) {
                 processor_->SendInputAudioPacket(
                     MakePacket<orvanta::Matrix>(orvanta::Matrix(1, 4))
                         .At(Timestamp(50)),
                     cb);
               }).ok());
  absl::MutexLock lock(&mutex_);
  EXPECT_THAT(audio_, ElementsAre(100));
}

// A calculator error ends the graph's run: the session takes no more frames,
// and the same effect loads a new one.
TEST_P(VideoProcessorTest, AFailedGraphIsReplacedByTheNextRequest) {
  ASSERT_TRUE(Start().ok());
  auto effect = testing::LoadEffectForTest(testing::kGateEffect);
  ASSERT_TRUE(Set(effect).ok());
  EXPECT_TRUE(processor_->CurrentSessionError().ok());
  testing::FailFrameAt(10);
  ASSERT_TRUE(Send(10).ok());
  // The failure surfaces at the next Idle. The session then keeps that error, and every later Send
  // returns it.
  const absl::Status idle = Idle();
  EXPECT_THAT(idle.message(), HasSubstr("gate failure"));
  EXPECT_EQ(processor_->CurrentSessionError(), idle);
  EXPECT_THAT(Send(20).message(), HasSubstr("gate failure"));
  // Setting the same effect again builds a new session, which clears the error. Frame 10 failed
  // and 20 was refused, so only 30 is delivered.
  ASSERT_TRUE(Set(effect).ok());
  EXPECT_TRUE(processor_->CurrentSessionError().ok());
  ASSERT_TRUE(Send(30).ok());
  ASSERT_TRUE(Idle().ok());
  EXPECT_THAT(Frames(), ElementsAre(30));
}

TEST_P(VideoProcessorTest, TheCacheReachesEveryGraphAsAService) {
  // The processor from SetUp is stopped before it is replaced; TearDown stops the new one.
  Stop();
  auto cache = std::make_shared<kavemi::nubrix::Cache>();
  ExternalGraphComponents components;
  components.cache = cache;
  processor_ = MakeProcessor(components);
  ASSERT_NE(processor_, nullptr);
  // Make leaves defer_when_borrowed set on the cache it is given.
  EXPECT_TRUE(cache->defer_when_borrowed());
  ASSERT_TRUE(Start().ok());
  // Two loads show that every new graph receives the same cache, not only the first.
  for (int i = 0; i < 2; ++i) {
    probed_cache = nullptr;
    ASSERT_TRUE(Set(testing::LoadEffectForTest(kCacheProbeEffect)).ok());
    EXPECT_EQ(probed_cache, cache.get());
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, VideoProcessorTest,
                         ::testing::Values(kAsynchronous, kSynchronous));

using AsynchronousVideoProcessorTest = VideoProcessorTest;

TEST_P(AsynchronousVideoProcessorTest, ANewerRequestSupersedesAnOlder) {
  ASSERT_TRUE(Start().ok());
  // The load queue is held until both requests are queued, so the first is
  // superseded before it loads however busy the machine is.
  absl::Notification queued;
  // This callback runs on the load queue, so blocking it holds back the later requests.
  // SetTwoEffectsInARow notifies `queued` only after both SetEffect calls return.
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
  // The stop's callback blocks the queue, so the start below and the second stop are both queued
  // behind it. The start is cancelled when its turn comes.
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
  // Frame 10 was held in the replaced session and is never delivered.
  EXPECT_THAT(Frames(), ElementsAre(20));
}

TEST_P(AsynchronousVideoProcessorTest, FramesBeyondTheLimitAreThrottled) {
  ASSERT_TRUE(Start().ok());
  ASSERT_TRUE(Set(testing::LoadEffectForTest(testing::kGateEffect)).ok());
  testing::CloseGate();
  ASSERT_TRUE(Send(10).ok());
  ASSERT_TRUE(Send(20).ok());
  // With the gate closed, two frames are held, and the third is refused with the throttled status
  // instead of being queued. Only 10 and 20 are delivered.
  EXPECT_EQ(Send(30), InputWasThrottledStatus());
  testing::OpenGate();
  ASSERT_TRUE(Idle().ok());
  EXPECT_THAT(Frames(), ElementsAre(10, 20));
}

// Controls changed together under the effect's controls mutex reach every
// frame together.
TEST_P(AsynchronousVideoProcessorTest, AFrameSeesAllOfAControlRequest) {
  ASSERT_TRUE(Start().ok());
  auto effect = testing::LoadEffectForTest(testing::kGateEffect);
  ASSERT_TRUE(Set(effect).ok());
  // The defaults (1 and 2) differ: from now on every value is a pair.
  for (const char* name : {"a_control", "b_control"}) {
    ASSERT_TRUE(
        std::get<0>(*effect->GetControls().at(name)).SetCurrentValue(0).ok());
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Values cycle from 0 to 999. Both controls are written under the writer lock, so no reader
    // sees one control updated without the other.
    for (int32_t value = 0; !done.load(); value = (value + 1) % 1000) {
      absl::WriterMutexLock lock(&effect->controls_mutex());
      for (const char* name : {"a_control", "b_control"}) {
        ASSERT_TRUE(std::get<0>(*effect->GetControls().at(name))
                        .SetCurrentValue(value)
                        .ok());
      }
    }
  });
  for (int64_t t = 1; t <= 200; ++t) {
    const absl::Status sent = Send(t);
    // A throttled frame is allowed, because earlier frames may still be in flight.
    ASSERT_TRUE(sent.ok() || sent == InputWasThrottledStatus()) << sent;
  }
  ASSERT_TRUE(Idle().ok());
  // `done` is set only after Idle, so the writer keeps changing values for the whole run of
  // frames.
  done = true;
  writer.join();
  for (const std::string& line : testing::GateRecord()) {
    // Each record has the form "t:a,b". The text after the colon is split into the two control
    // values.
    const std::vector<std::string> values =
        absl::StrSplit(line.substr(line.find(':') + 1), ',');
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], values[1]) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Asynchronous, AsynchronousVideoProcessorTest,
                         ::testing::Values(kAsynchronous));

}  // namespace
}  // namespace ombrix::effect
