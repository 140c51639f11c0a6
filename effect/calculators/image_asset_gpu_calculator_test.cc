// The asset calculators inside an effect run by the video processor, with a
// test-made host GL context on llvmpipe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "effect/calculators/png_for_test.h"
#include "effect/processing_test_util.h"
#include "effect/video_processor.h"
#include "framework/asset_calculator.pb.h"
#include "framework/calculator_graph.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gpu/gpu_resources.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

using ::ombrix::effect::ExternalGraphComponents;
using ::ombrix::effect::InputFrameSource;
using ::ombrix::effect::kAsynchronous;
using ::ombrix::effect::StatusCallback;
using ::ombrix::effect::VideoProcessor;
using ::orvanta::GpuBuffer;
using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;

// A 2x1 RGBA PNG at `name` in the temp directory.
std::string WriteRgbaPng(const std::string& name,
                         const std::vector<uint8_t>& row) {
  // The row holds 4 bytes per pixel, 8 for the two pixels.
  return WritePngForTest(name, 2, 1, PNG_COLOR_TYPE_RGBA, row);
}

// RGBA bytes of a GPU buffer, read back through its producer context.
std::vector<uint8_t> ReadBack(const GpuBuffer& buffer) {
  auto frame = buffer.GetReadView<orvanta::ImageFrame>();
  const uint8_t* p = frame->PixelData();
  // Takes 4 bytes per pixel from the first row only, which covers all of these one-row test
  // images.
  return std::vector<uint8_t>(p, p + 4 * frame->Width());
}

// SetUp replaces $FIRST and $SECOND with the two PNG paths. The first node reads its path from a
// control input that defaults to the first image. The second node gets an empty path, so it falls
// back to its registry id bg, which the effect's asset table maps to the second image. The
// pass-through node only gives the input frames a consumer.
constexpr char kBackgroundEffect[] = R"pb(
  graph {
    node {
      calculator: "ImageAssetGpuCalculator"
      input_stream: "IMG_FILE_PATH:background_image_asset"
      output_stream: "IMG:output_image"
    }
    node {
      calculator: "ImageAssetGpuCalculator"
      input_stream: "IMG_FILE_PATH:registry_path"
      output_stream: "IMG:registry_image"
      options {
        [kavemi.AssetCalculatorOptions.ext] { asset_registry_id: "bg" }
      }
    }
    node {
      calculator: "PassThroughCalculator"
      input_stream: "input_image"
      output_stream: "unused_image"
    }
  }
  input_frame_stream_name: "input_image"
  output_frame_stream_name: "output_image"
  auxiliary_output_stream_name: "registry_image"
  inputs {
    control_input {
      name: "background_image_asset"
      string_setting { default_value: "$FIRST" }
    }
    control_input {
      name: "registry_path"
      string_setting { default_value: "" }
    }
  }
  assets {
    entry {
      asset_id: "bg"
      asset_location { built_in_path_info { desktop_full_path: "$SECOND" } }
    }
  }
)pb";

class ImageAssetGpuCalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    // At alpha 128 the first pixel premultiplies to 100, 50, 25, since 200*128/255 = 100.39
    // truncates to 100. In the second image every color truncates to 0: alpha 0 zeroes the first
    // pixel, and 9*6/255 and the rest are below 1.
    first_ = WriteRgbaPng("asset_first.png", {200, 100, 50, 128, 1, 2, 3, 255});
    second_ = WriteRgbaPng("asset_second.png", {255, 255, 255, 0, 9, 8, 7, 6});
    ExternalGraphComponents components;
    components.gl_context = host_.context();
    // Main outputs and auxiliary outputs are collected under mutex_, since the callbacks may run
    // on threads other than the test's.
    auto processor = VideoProcessor::Make(
        kAsynchronous,
        [this](const Packet& p) {
          absl::MutexLock lock(&mutex_);
          frames_.push_back(p);
        },
        nullptr,
        [this](const Packet& p, const std::string&,
               const std::shared_ptr<ombrix::effect::Effect>&) {
          absl::MutexLock lock(&mutex_);
          aux_.push_back(p);
        },
        components);
    ASSERT_TRUE(processor.ok()) << processor.status();
    processor_ = *std::move(processor);
    effect_ = ombrix::effect::testing::LoadEffectForTest(absl::StrReplaceAll(
        kBackgroundEffect, {{"$FIRST", first_}, {"$SECOND", second_}}));
    ASSERT_NE(effect_, nullptr);
    // Processing is started and then the effect is set, each step waiting for its status callback.
    ASSERT_TRUE(Run([&](const StatusCallback& cb) {
                  processor_->StartProcessing(InputFrameSource(3), {}, cb);
                }).ok());
    ASSERT_TRUE(Run([&](const StatusCallback& cb) {
                  processor_->SetEffect(effect_, cb);
                }).ok());
  }
  void TearDown() override {
    absl::Notification stopped;
    // Stopping is awaited before the processor is destroyed, because its callbacks capture this.
    processor_->StopProcessing([&] { stopped.Notify(); });
    stopped.WaitForNotification();
    processor_.reset();
  }

  // Turns a callback-based processor call into a blocking one that returns the reported status.
  absl::Status Run(const std::function<void(const StatusCallback&)>& op) {
    absl::Notification done;
    absl::Status result;
    op([&](const absl::Status& status) {
      result = status;
      done.Notify();
    });
    done.WaitForNotification();
    return result;
  }
  // An int payload is enough, since the input frames only reach the pass-through node. Waiting for
  // idle makes both calculators send their outputs before the test reads them.
  absl::Status SendAndWait(int64_t t) {
    auto frame = MakePacket<int>(0).At(Timestamp(t));
    RETURN_IF_ERROR(Run([&](const StatusCallback& cb) {
      processor_->SendInputFramePacket(frame, cb);
    }));
    return Run([&](const StatusCallback& cb) {
      processor_->WaitUntilIdleWithCompletion(cb);
    });
  }
  // Changes the control input of the first node, so its next input carries this path.
  void SetPath(const std::string& path) {
    ASSERT_TRUE(
        std::get<3>(*effect_->GetControls().at("background_image_asset"))
            .SetCurrentValue(path)
            .ok());
  }
  std::vector<Packet> Frames() {
    absl::MutexLock lock(&mutex_);
    return frames_;
  }

  orvanta::HostContextForTest host_;
  std::string first_, second_;
  std::unique_ptr<VideoProcessor> processor_;
  std::shared_ptr<ombrix::effect::Effect> effect_;
  absl::Mutex mutex_;
  std::vector<Packet> frames_ ABSL_GUARDED_BY(mutex_);
  std::vector<Packet> aux_ ABSL_GUARDED_BY(mutex_);
};

TEST_F(ImageAssetGpuCalculatorTest, SendsOneSharedBufferPerPath) {
  // Frames 10 and 20 reuse the first image's upload; after the path change, frame 30 carries a new
  // upload of the second image.
  ASSERT_TRUE(SendAndWait(10).ok());
  ASSERT_TRUE(SendAndWait(20).ok());
  SetPath(second_);
  ASSERT_TRUE(SendAndWait(30).ok());
  const std::vector<Packet> frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  const GpuBuffer& a = frames[0].Get<GpuBuffer>();
  const GpuBuffer& b = frames[1].Get<GpuBuffer>();
  const GpuBuffer& c = frames[2].Get<GpuBuffer>();
  EXPECT_EQ(frames[1].Timestamp(), Timestamp(20));
  // Equal storage shows there was no reload at 20; different storage shows a reload at 30.
  EXPECT_EQ(a.internal_storage<orvanta::GlTextureBuffer>(),
            b.internal_storage<orvanta::GlTextureBuffer>());
  EXPECT_NE(a.internal_storage<orvanta::GlTextureBuffer>(),
            c.internal_storage<orvanta::GlTextureBuffer>());
  // Premultiplied with integer truncation.
  EXPECT_EQ(ReadBack(a),
            (std::vector<uint8_t>{100, 50, 25, 128, 1, 2, 3, 255}));
  EXPECT_EQ(ReadBack(c), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 6}));
  // The registry id resolves to the second image.
  absl::MutexLock lock(&mutex_);
  // The registry node's path never changes, so its first and last outputs share one texture.
  ASSERT_EQ(aux_.size(), 3u);
  EXPECT_EQ(ReadBack(aux_[0].Get<GpuBuffer>()), ReadBack(c));
  EXPECT_EQ(
      aux_[0].Get<GpuBuffer>().internal_storage<orvanta::GlTextureBuffer>(),
      aux_[2].Get<GpuBuffer>().internal_storage<orvanta::GlTextureBuffer>());
}

TEST_F(ImageAssetGpuCalculatorTest, ABadNewPathKeepsTheHeldImage) {
  ASSERT_TRUE(SendAndWait(10).ok());
  // The load at 20 fails while the first image is held, so frame 20 still sends that image, and
  // frame 30 skips the failed path without retrying.
  SetPath("/nonexistent/background.png");
  ASSERT_TRUE(SendAndWait(20).ok());
  ASSERT_TRUE(SendAndWait(30).ok());
  const std::vector<Packet> frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(ReadBack(frames[2].Get<GpuBuffer>()),
            (std::vector<uint8_t>{100, 50, 25, 128, 1, 2, 3, 255}));
}

TEST_F(ImageAssetGpuCalculatorTest, WithoutAHeldImageABadPathFailsTheRun) {
  // A fresh effect whose first path cannot be read.
  SetPath("/nonexistent/background.png");
  // The fresh effect's node holds no image when its first path fails, so SendAndWait reports an
  // error.
  auto fresh = ombrix::effect::testing::LoadEffectForTest(absl::StrReplaceAll(
      kBackgroundEffect,
      {{"$FIRST", "/nonexistent/background.png"}, {"$SECOND", second_}}));
  ASSERT_TRUE(Run([&](const StatusCallback& cb) {
                processor_->SetEffect(fresh, cb);
              }).ok());
  EXPECT_FALSE(SendAndWait(10).ok());
}

// An empty path falls back to the node's options; what they cannot resolve
// fails the run.
TEST(ImageAssetGpuCalculatorOptionsTest, UnresolvablePathsFailTheRun) {
  orvanta::HostContextForTest host;
  ASSERT_TRUE(host.ok());
  struct Case {
    const char* options;
    const char* message;
  };
  // Each case sends one empty path, so the node's options decide. Unset and asset_name both reach
  // the default branch, and an empty image_file_path leaves nothing loaded. A registry id finds no
  // registry because this graph installs no service.
  for (const Case& c : std::vector<Case>{
           {"", "No asset requested."},
           {"asset_name: \"bg\"", "No asset requested."},
           {"image_file_path: \"\"", "Not initialized properly."},
           {"asset_registry_id: \"bg\"", "Couldn't get asset registry."},
       }) {
    SCOPED_TRACE(c.options);
    CalculatorGraphConfig config;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        absl::StrCat(R"pb(
                       input_stream: "path"
                       node { calculator: "ImageAssetGpuCalculator"
                              input_stream: "IMG_FILE_PATH:path"
                              output_stream: "IMG:image"
                              options {
                                [kavemi.AssetCalculatorOptions.ext] {)pb",
                     c.options, "} } }"),
        &config));
    orvanta::CalculatorGraph graph;
    ASSERT_TRUE(graph.Initialize(config).ok());
    // The graph needs GPU resources because the node's contract includes the GL helper's.
    auto resources = orvanta::GpuResources::Create(host.context());
    ASSERT_TRUE(resources.ok()) << resources.status();
    ASSERT_TRUE(graph.SetGpuResources(*resources).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    (void)graph.AddPacketToInputStream(
        "path", MakePacket<std::string>("").At(Timestamp(1)));
    (void)graph.CloseAllPacketSources();
    // The add and close results are ignored; the run's final status carries the expected message.
    EXPECT_THAT(std::string(graph.WaitUntilDone().message()),
                ::testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace kavemi
