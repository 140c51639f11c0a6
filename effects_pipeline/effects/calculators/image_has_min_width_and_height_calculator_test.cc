/*
 * Runs ImageHasMinWidthAndHeightCalculator inside a real one-node graph and checks what comes out.
 * Node writes the graph text with the given minimums, CpuBackedBuffer makes frames of a chosen
 * size, and RunFrames feeds them at timestamps 1, 2, ... and collects every packet on the "dims"
 * stream. A configuration that the contract refuses makes RunFrames return that error before any
 * frame is sent, so the same helper serves both frame cases and validation cases.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gtest/gtest.h"

namespace quelvin {
namespace {

using ::orvanta::CalculatorGraph;
using ::orvanta::GpuBuffer;
using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::HasSubstr;

struct Size {
  int width, height;
};

// The minimums are pasted into the text as numbers, so negative values reach the option parser and
// then the contract. extra_ports lands inside the node block, after its two ports and before
// options. A test that adds a node port must declare the matching graph-level stream itself, by
// prefixing it to the result.
std::string Node(int min_width, int min_height,
                 const std::string& extra_ports = "") {
  return absl::StrCat(
      R"pb(
        input_stream: "frames"
        output_stream: "dims"
        node { calculator: "ImageHasMinWidthAndHeightCalculator"
               input_stream: "INPUT_IMAGE:frames"
               output_stream: "HAS_REQUIRED_DIMS:dims"
      )pb",
      extra_ports, R"pb(
        options {
          [quelvin.ml.effects.ImageHasMinWidthAndHeightCalculatorOptions.ext] {
            min_image_width:)pb",
      min_width, R"pb(
        min_image_height:)pb",
      min_height, R"pb(
        }
        }
    }
  )pb");
}

// The buffer has CPU-side ImageFrame storage of the given size, so width() and height() report
// exactly those numbers. The calculator reads only the size, so the pixel format does not change
// any answer.
GpuBuffer CpuBackedBuffer(Size size) {
  return GpuBuffer(std::make_unique<orvanta::GpuBufferStorageImageFrame>(
      size.width, size.height, orvanta::GpuBufferFormat::kBGRA32));
}

// Feeds one frame per timestamp 1, 2, ...; returns the answers.
absl::StatusOr<std::vector<Packet>> RunFrames(
    const std::string& config_text, const std::vector<GpuBuffer>& frames) {
  kavemi::CalculatorGraphConfig config;
  // A text that does not parse is reported as InvalidArgument, kept apart from errors raised by
  // the graph itself.
  if (!google::protobuf::TextFormat::ParseFromString(config_text, &config)) {
    return absl::InvalidArgumentError("unparsable test configuration");
  }
  CalculatorGraph graph;
  absl::Status status = graph.Initialize(std::move(config));
  if (!status.ok()) return status;
  std::vector<Packet> out;
  // The callback captures out by reference; this is sound because WaitUntilDone has returned
  // before out is handed back.
  status = graph.ObserveOutputStream("dims", [&out](const Packet& packet) {
    out.push_back(packet);
    return absl::OkStatus();
  });
  if (!status.ok()) return status;
  status = graph.StartRun({});
  if (!status.ok()) return status;
  // Feeding stops at the first refused packet. Frame i is sent at timestamp i + 1, so frame 0 goes
  // out at Timestamp(1).
  for (size_t i = 0; i < frames.size() && status.ok(); ++i) {
    status = graph.AddPacketToInputStream(
        "frames", MakePacket<GpuBuffer>(frames[i]).At(
                      Timestamp(static_cast<int64_t>(i) + 1)));
  }
  // Closing and waiting happen even when feeding failed, so the graph has stopped before RunFrames
  // returns. A feeding error is reported first, then a close error, then a run error.
  absl::Status closed = graph.CloseAllPacketSources();
  absl::Status done = graph.WaitUntilDone();
  if (!status.ok()) return status;
  if (!closed.ok()) return closed;
  if (!done.ok()) return done;
  return out;
}

TEST(ImageHasMinWidthAndHeightCalculatorTest, ComparesBothSidesInclusively) {
  struct Case {
    Size size;
    int expected;
  };
  // 256x144 equals both minimums and passes, so the test is inclusive. 255x144 falls one short in
  // width and 256x143 one short in height, and each yields 0. 100x1000 shows that a large height
  // cannot make up for a small width.
  const std::vector<Case> cases = {
      {{256, 144}, 1},  {{255, 144}, 0},  {{256, 143}, 0},
      {{1280, 720}, 1}, {{100, 1000}, 0},
  };
  std::vector<GpuBuffer> frames;
  for (const Case& c : cases) frames.push_back(CpuBackedBuffer(c.size));
  absl::StatusOr<std::vector<Packet>> out = RunFrames(Node(256, 144), frames);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(absl::StrCat(cases[i].size.width, "x", cases[i].size.height));
    EXPECT_EQ((*out)[i].Get<int>(), cases[i].expected);
    // Each answer must carry its frame's own timestamp: the second frame, for example, is answered
    // at Timestamp(2).
    EXPECT_EQ((*out)[i].Timestamp(), Timestamp(static_cast<int64_t>(i) + 1));
  }
}

TEST(ImageHasMinWidthAndHeightCalculatorTest, ZeroMinimumsAcceptAnEmptyBuffer) {
  // GpuBuffer() has no storage and reports 0 x 0; with minimums of 0 the checks are 0 >= 0 on both
  // sides, so it yields 1.
  absl::StatusOr<std::vector<Packet>> out =
      RunFrames(Node(0, 0), {GpuBuffer(), CpuBackedBuffer({1, 1})});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].Get<int>(), 1);
  EXPECT_EQ((*out)[1].Get<int>(), 1);

  // With minimums an empty buffer counts as 0 x 0.
  out = RunFrames(Node(1, 1), {GpuBuffer()});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Get<int>(), 0);
}

TEST(ImageHasMinWidthAndHeightCalculatorTest, BadConfigurationsFailValidation) {
  struct Case {
    std::string config;
    std::string message;
  };
  // Each expected message is the RET_CHECK text. For a negative minimum it also shows the value,
  // as in "(-1 vs. 0)". The extra-stream cases give the node a second input or output next to its
  // valid ports, so only the count check can fail.
  const std::vector<Case> cases = {
      {Node(-1, 144), "calculator_options.min_image_width() >= 0 (-1 vs. 0)"},
      {Node(256, -5), "calculator_options.min_image_height() >= 0 (-5 vs. 0)"},
      {absl::StrCat("input_stream: \"other\"\n",
                    Node(1, 1, "input_stream: \"other\"")),
       "cc->Inputs().NumEntries() == 1"},
      {absl::StrCat("output_stream: \"more\"\n",
                    Node(1, 1, "output_stream: \"more\"")),
       "cc->Outputs().NumEntries() == 1"},
      {R"pb(
         input_stream: "frames"
         node {
           calculator: "ImageHasMinWidthAndHeightCalculator"
           input_stream: "IMAGE:frames"
           output_stream: "HAS_REQUIRED_DIMS:dims"
         }
       )pb",
       "cc->Inputs().HasTag(kInputImageTag)"},
      // Another output tag is refused rather than crashing the contract.
      {R"pb(
         input_stream: "frames"
         node {
           calculator: "ImageHasMinWidthAndHeightCalculator"
           input_stream: "INPUT_IMAGE:frames"
           output_stream: "DIMS:dims"
         }
       )pb",
       "DIMS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // No frames are sent: every case here has to fail while the graph is being set up.
    absl::StatusOr<std::vector<Packet>> out = RunFrames(c.config, {});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace quelvin
