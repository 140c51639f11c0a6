// The engine's calculator submits a frame's model only after the last
// frame's consumers brought their GPU work to the queue, waiting for them
// within bounds.

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator_base.h"
#include "framework/calculator_contract.h"
#include "framework/calculator_context.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gtest/gtest.h"
#include "sorvane/common/model_builder_test_util.h"
#include "sorvane/pelkar/orvanta/frame_pacer.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::orvanta::VulkanImage;

// The engine's frames emitted so far, and what that count was when the
// delay below let each frame go on.
std::atomic<int> engine_frames_sent{0};
absl::Mutex pacing_mu;
std::vector<int> sent_when_released ABSL_GUARDED_BY(pacing_mu);

// Holds each packet for a while before passing it on: a consumer slower to
// record its work than the next frame's model takes to run.
class SlowConsumerDelayCalculator : public orvanta::CalculatorBase {
 public:
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    return absl::OkStatus();
  }
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    absl::SleepFor(absl::Milliseconds(100));
    {
      absl::MutexLock lock(&pacing_mu);
      sent_when_released.push_back(engine_frames_sent.load());
    }
    cc->Outputs().Get("", 0).AddPacket(cc->Inputs().Get("", 0).Value());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(SlowConsumerDelayCalculator);

TEST(FramePacerTest, WaitIsBoundedAndLeavesTheFirstRunOut) {
  // The first run compiles every kernel, and the consumers' first frame
  // compiles theirs: until a later run is timed, the longest wait.
  const FramePacer::Bounds bounds;
  FramePacer pacer(bounds);
  EXPECT_EQ(pacer.NextWait(), bounds.max_wait);
  pacer.ModelRan(absl::Seconds(10));
  EXPECT_EQ(pacer.NextWait(), bounds.max_wait);
  struct Case {
    absl::Duration model;
    absl::Duration wait;
  };
  for (const Case& c : std::vector<Case>{
           {absl::Milliseconds(100), absl::Milliseconds(400)},
           {absl::Seconds(2), bounds.max_wait},
           {absl::Milliseconds(10), bounds.min_wait},
       }) {
    SCOPED_TRACE(c.model);
    pacer.ModelRan(c.model);
    EXPECT_EQ(pacer.NextWait(), c.wait);
  }
}

TEST(FramePacerTest, TimeoutPausesPacingThenRearmsIt) {
  // Bounds the waits below cannot miss: a notification never given times
  // out, one already given never does.
  FramePacer pacer({absl::Milliseconds(1), absl::Milliseconds(1)});
  absl::Notification never;
  absl::Notification given;
  given.Notify();
  // Frames that do not wait, after a timeout.
  const auto paused_frames = [&] {
    int frames = 0;
    while (pacer.NextWait() == absl::ZeroDuration() && frames < 1000) {
      pacer.WaitForConsumers(&never);
      ++frames;
    }
    return frames;
  };
  pacer.WaitForConsumers(nullptr);  // the first frame: nothing to wait for
  EXPECT_GT(pacer.NextWait(), absl::ZeroDuration());
  // Consumers that never bring the copy cost one wait in ever longer spans.
  for (const int pause : {1, 2, 4, 8, 16, 32, 64, 64}) {
    pacer.WaitForConsumers(&never);
    EXPECT_EQ(paused_frames(), pause);
  }
  // Consumers that do: back to pausing for one frame after a timeout.
  pacer.WaitForConsumers(&given);
  EXPECT_GT(pacer.NextWait(), absl::ZeroDuration());
  pacer.WaitForConsumers(&never);
  EXPECT_EQ(paused_frames(), 1);
}

TEST(PelkarInferencePacingTest, NextModelWaitsForTheLastFramesConsumers) {
  constexpr int kSide = 8, kFrames = 4;
  sorvane::testing::TestModel m;
  const int x = m.Input({1, kSide, kSide, 3});
  const int one = m.Const<float>({1}, {1.0f});
  const int y = m.Output({1, kSide, kSide, 3});
  m.Op(tflite::BuiltinOperator_MUL, {x, one}, {y});
  const std::string path =
      absl::StrCat(::testing::TempDir(), "/pelkar_pacing_model.tflite");
  std::ofstream(path, std::ios::binary) << m.Serialize();

  orvanta::VulkanContextBuilder builder;
  ASSERT_OK(PelkarModel::EnablePelkarSupportInBuilder(&builder));
  absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
      builder.Build();
  ASSERT_OK(context.status());
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> created =
      orvanta::VulkanService::Create(**context);
  ASSERT_OK(created.status());
  std::shared_ptr<orvanta::VulkanService> service = *std::move(created);

  // The consumer's chain ends with the read-back, which waits for its task.
  kavemi::CalculatorGraphConfig config;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      absl::StrCat(R"pb(
        input_stream: "image"
        node {
          calculator: "PelkarInferenceCalculator"
          input_stream: "IN_IMAGES:image"
          output_stream: "OUT_IMAGES:mask"
          options {
            [sorvane.pelkar.PelkarInferenceCalculatorOptions.ext] {
              tflite_model { model_path: ")pb",
                   path, R"pb(" }
            }
          }
        }
        node {
          calculator: "SlowConsumerDelayCalculator"
          input_stream: "mask"
          output_stream: "late_mask"
        }
        node {
          calculator: "VulkanImageToImageFrameCalculator"
          input_stream: "late_mask"
          output_stream: "frame"
        }
      )pb"),
      &config));
  orvanta::CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(config));
  ASSERT_OK(graph.ObserveOutputStream("mask", [](const Packet&) {
    ++engine_frames_sent;
    return absl::OkStatus();
  }));
  int frames_read = 0;
  ASSERT_OK(graph.ObserveOutputStream("frame", [&](const Packet&) {
    ++frames_read;
    return absl::OkStatus();
  }));
  ASSERT_OK(graph.SetServicePacket(
      orvanta::kVulkanService,
      orvanta::MakePacket<std::shared_ptr<orvanta::VulkanService>>(service)));
  ASSERT_OK(graph.StartRun({}));
  absl::StatusOr<std::shared_ptr<VulkanImage>> image =
      orvanta::UploadImageForTest(*service, vk::Format::eR8G8B8A8Unorm, kSide,
                                  kSide,
                                  std::vector<uint8_t>(kSide * kSide * 4, 77));
  ASSERT_OK(image.status());
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_OK(graph.AddPacketToInputStream(
        "image",
        orvanta::MakePacket<std::shared_ptr<VulkanImage>>(*image).At(
            Timestamp(f))));
  }
  ASSERT_OK(graph.CloseAllPacketSources());
  ASSERT_OK(graph.WaitUntilDone());
  EXPECT_EQ(frames_read, kFrames);
  // Frame f + 1's model waited for frame f's read-back: when frame f went
  // on to it, the engine had sent frames 0 to f only.
  absl::MutexLock lock(&pacing_mu);
  std::vector<int> expected;
  for (int f = 0; f < kFrames; ++f) expected.push_back(f + 1);
  EXPECT_EQ(sent_when_released, expected);
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
