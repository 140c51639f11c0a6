/*
 * Drives ProcessingSession end to end with the gate effect, steering its GateCalculator through
 * the test utility's process-wide gate state. Closing the gate holds frames inside the graph,
 * which is how the tests fill the frames-in-flight limit. Swallowing or failing chosen timestamps
 * covers frames that produce no output and runs that fail. The frame and audio callbacks run on
 * graph threads, so they append timestamps under the fixture's mutex, and the tests read them back
 * only after WaitUntilIdle or after the session is destroyed.
 */
#include "effect/processing_session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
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
using ::testing::HasSubstr;

class ProcessingSessionTest : public ::testing::Test {
 protected:
  // The gate state is static and shared by every test, so each test starts from an open gate with
  // no record and no swallowed or failing timestamps.
  void SetUp() override { testing::ResetGate(); }
  void TearDown() override { testing::OpenGate(); }

  // Audio formats come only through `values`, and the aux callback, GPU resources and service
  // packets are left empty. The frame source value 3 is passed through unchanged.
  absl::StatusOr<std::unique_ptr<ProcessingSession>> Load(
      std::shared_ptr<Effect> effect, ProcessingMode mode = kAsynchronous,
      RuntimeSuppliedValues values = {}) {
    return ProcessingSession::Load(
        mode, std::move(effect), UserInteractionManager::Make(),
        EventManager::Make(), InputFrameSource(3), std::nullopt, values,
        [this](const Packet& p, const ProcessingSession*) {
          absl::MutexLock lock(&mutex_);
          frames_.push_back(p.Timestamp().Value());
        },
        [this](const Packet& p, const ProcessingSession*) {
          absl::MutexLock lock(&mutex_);
          audio_.push_back(p.Timestamp().Value());
        },
        nullptr, nullptr, {});
  }
  // The payload is an int: the gate's first input accepts any type, so only the timestamp matters
  // here.
  absl::Status Send(ProcessingSession& session, int64_t t) {
    return session.SendSourceInputFramePacket(
        MakePacket<int>(0).At(Timestamp(t)), std::nullopt);
  }
  // Returns a copy so the caller can inspect it without holding the lock while callbacks keep
  // arriving.
  std::vector<int64_t> Frames() {
    absl::MutexLock lock(&mutex_);
    return frames_;
  }

  absl::Mutex mutex_;
  std::vector<int64_t> frames_ ABSL_GUARDED_BY(mutex_);
  std::vector<int64_t> audio_ ABSL_GUARDED_BY(mutex_);
};

TEST_F(ProcessingSessionTest, ControlsEnterWithEveryFrame) {
  auto effect = testing::LoadEffectForTest(testing::kGateEffect);
  auto session = Load(effect);
  ASSERT_TRUE(session.ok()) << session.status();
  ASSERT_TRUE(Send(**session, 10).ok());
  ASSERT_TRUE((*session)->WaitUntilIdle().ok());
  // The control's new value enters the graph with the next frame, not with the one already
  // processed.
  ASSERT_TRUE(std::get<0>(*effect->GetControls().at("a_control"))
                  .SetCurrentValue(7)
                  .ok());
  ASSERT_TRUE(Send(**session, 20).ok());
  ASSERT_TRUE((*session)->WaitUntilIdle().ok());
  // Values appear in the node's input order (a_control, then b_control), not in the order the
  // effect declares the controls. Frame 10 sees the defaults 1 and 2, and frame 20 sees the new 7
  // next to b's unchanged 2.
  EXPECT_THAT(testing::GateRecord(), ElementsAre("10:1,2", "20:7,2"));
  EXPECT_THAT(Frames(), ElementsAre(10, 20));
  EXPECT_EQ((*session)->GetFramesInFlight(), 0);
}

TEST_F(ProcessingSessionTest, ThrottlesAtTheLimitAndRecoversAfterASwallow) {
  auto session = Load(testing::LoadEffectForTest(testing::kGateEffect));
  ASSERT_TRUE(session.ok()) << session.status();
  // Frame 20 still counts against the limit while it is inside the graph, even though it will
  // produce no output.
  testing::SwallowFrameAt(20);
  testing::CloseGate();
  ASSERT_TRUE(Send(**session, 10).ok());
  ASSERT_TRUE(Send(**session, 20).ok());
  // With 10 and 20 held at the closed gate, two frames are in flight, which reaches
  // max_frames_in_flight 2, so 30 is refused and never enters the graph.
  EXPECT_EQ(Send(**session, 30), InputWasThrottledStatus());
  testing::OpenGate();
  ASSERT_TRUE((*session)->WaitUntilIdle().ok());
  // Frame 20 produced no output, yet its bound settled it.
  EXPECT_THAT(Frames(), ElementsAre(10));
  EXPECT_EQ((*session)->GetFramesInFlight(), 0);
  // A second round proves both slots were freed: 40 and 50 enter, and 60 is throttled again.
  testing::CloseGate();
  ASSERT_TRUE(Send(**session, 40).ok());
  ASSERT_TRUE(Send(**session, 50).ok());
  EXPECT_EQ(Send(**session, 60), InputWasThrottledStatus());
  testing::OpenGate();
  ASSERT_TRUE((*session)->WaitUntilIdle().ok());
  EXPECT_THAT(Frames(), ElementsAre(10, 40, 50));
}

TEST_F(ProcessingSessionTest, SynchronousModeNeverThrottles) {
  auto session =
      Load(testing::LoadEffectForTest(testing::kGateEffect), kSynchronous);
  ASSERT_TRUE(session.ok()) << session.status();
  testing::CloseGate();
  // Three frames held at a closed gate exceed the limit of 2, yet every one is accepted.
  for (int64_t t : {10, 20, 30}) EXPECT_TRUE(Send(**session, t).ok());
  testing::OpenGate();
  ASSERT_TRUE((*session)->WaitUntilIdle().ok());
  EXPECT_THAT(Frames(), ElementsAre(10, 20, 30));
}

TEST_F(ProcessingSessionTest, AFailedRunGivesItsErrorNotThrottling) {
  auto session = Load(testing::LoadEffectForTest(testing::kGateEffect));
  ASSERT_TRUE(session.ok()) << session.status();
  testing::FailFrameAt(10);
  testing::CloseGate();
  // Both frames are held at the gate, so the limit is reached when the run fails.
  ASSERT_TRUE(Send(**session, 10).ok());
  ASSERT_TRUE(Send(**session, 20).ok());
  testing::OpenGate();
  EXPECT_FALSE((*session)->WaitUntilIdle().ok());
  const absl::Status status = Send(**session, 30);
  // Once the run has failed, the send reports the graph's own error instead of the throttling
  // status.
  EXPECT_NE(status, InputWasThrottledStatus());
  EXPECT_THAT(std::string(status.message()), HasSubstr("gate failure"));
}

TEST_F(ProcessingSessionTest, AudioBoundIsTheLastSampleTime) {
  RuntimeSuppliedValues values;
  values.input_audio_format = RuntimeSuppliedValues::AudioFormat{1, 48000};
  auto session = Load(testing::LoadEffectForTest(testing::kGateEffect),
                      kAsynchronous, values);
  ASSERT_TRUE(session.ok()) << session.status();
  EXPECT_EQ((*session)->GetAudioTimestampBound(), Timestamp::Unset());
  ASSERT_TRUE((*session)
                  ->SendSourceInputAudioPacket(
                      MakePacket<orvanta::Matrix>(orvanta::Matrix(1, 480))
                          .At(Timestamp(1000000)),
                      std::nullopt)
                  .ok());
  // 480 samples at 48000 Hz starting at 1000000 µs: the last sample is 479/48000 s later, which is
  // about 9979 µs, giving 1009979.
  EXPECT_EQ((*session)->GetAudioTimestampBound(), Timestamp(1009979));
  ASSERT_TRUE((*session)->WaitUntilIdle().ok());
  absl::MutexLock lock(&mutex_);
  EXPECT_THAT(audio_, ElementsAre(1000000));
}

TEST_F(ProcessingSessionTest, AudioNeedsAFormatAndAMatrix) {
  auto session = Load(testing::LoadEffectForTest(testing::kGateEffect));
  ASSERT_TRUE(session.ok()) << session.status();
  const absl::Status status = (*session)->SendSourceInputAudioPacket(
      MakePacket<orvanta::Matrix>(orvanta::Matrix(1, 4)).At(Timestamp(0)),
      std::nullopt);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("Caller failed to supply input audio format in "
                        "RuntimeSuppliedValues"));
  RuntimeSuppliedValues values;
  values.input_audio_format = RuntimeSuppliedValues::AudioFormat{1, 48000};
  // Reassigning destroys the previous session first.
  session = Load(testing::LoadEffectForTest(testing::kGateEffect),
                 kAsynchronous, values);
  ASSERT_TRUE(session.ok()) << session.status();
  // A format is now supplied, but the packet holds an int rather than a Matrix, so it is refused.
  EXPECT_FALSE((*session)
                   ->SendSourceInputAudioPacket(
                       MakePacket<int>(1).At(Timestamp(0)), std::nullopt)
                   .ok());
  // `values` is taken by value on each Load, so changing it only affects the next load, which must
  // now fail its sample-rate check.
  values.input_audio_format->sample_rate = 0;
  EXPECT_THAT(std::string(Load(testing::LoadEffectForTest(testing::kGateEffect),
                               kAsynchronous, values)
                              .status()
                              .message()),
              HasSubstr("input_audio_format_->sample_rate > 0"));
}

TEST_F(ProcessingSessionTest, LoadChecksItsArguments) {
  // The null effect is reported even though every callback is null as well.
  auto status = ProcessingSession::Load(
      kAsynchronous, nullptr, UserInteractionManager::Make(),
      EventManager::Make(), InputFrameSource(3), std::nullopt, {}, nullptr,
      nullptr, nullptr, nullptr, {});
  EXPECT_THAT(std::string(status.status().message()),
              HasSubstr("effect must be non-null"));
}

TEST_F(ProcessingSessionTest, DestructionDeliversFramesStillInside) {
  auto session = Load(testing::LoadEffectForTest(testing::kGateEffect));
  ASSERT_TRUE(session.ok()) << session.status();
  ASSERT_TRUE(Send(**session, 10).ok());
  // Destruction closes the graph and waits for its outputs, so frame 10 is delivered without any
  // WaitUntilIdle.
  session->reset();
  EXPECT_THAT(Frames(), ElementsAre(10));
}

TEST_F(ProcessingSessionTest, ProfilesComeFromTheGraph) {
  auto session = Load(testing::LoadEffectForTest(testing::kGateEffect));
  ASSERT_TRUE(session.ok()) << session.status();
  EXPECT_TRUE((*session)->GetCalculatorProfiles().ok());
}

}  // namespace
}  // namespace ombrix::effect
