// The Vulkan segmentation road without its inference node: the person mask
// of the CPU segmenter goes up as "vulkan_mask", and the subgraph's other
// nodes combine, filter, suppress and read it back. On the same photograph
// its mask matches the GL road's.

#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/substitute.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/subgraph.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/gl_test_util.h"
#include "segmentation/vulkan/vulkan_effect_test_util.h"
#include "testing/data_dir.h"

namespace hobrim_vandrix {
namespace {

using ::kavemi::CalculatorGraphConfig;

// The first channel of a mask frame, as floats in [0, 1].
cv::Mat MaskValues(const orvanta::ImageFrame& frame) {
  const cv::Mat view =
      orvanta::formats::MatView(const_cast<orvanta::ImageFrame*>(&frame));
  cv::Mat first, values;
  cv::extractChannel(view, first, 0);
  first.convertTo(values, CV_32F, view.depth() == CV_8U ? 1.0 / 255 : 1.0);
  return values;
}

constexpr char kSegmenterOptions[] = R"pb(
  [kavemi.nubrix.SegmenterOptions.ext] {
    combine_with_previous_ratio: 1.0
    model_path: "$0"
    use_optimal_output_mask_size: true
    gpu_origin: TOP_LEFT
  }
)pb";

class PelkarVulkanSegmentationRoadTest : public VulkanEffectTest {
 protected:
  void SetUp() override {
    VulkanEffectTest::SetUp();
    const cv::Mat bgr =
        cv::imread(orvanta::testdata::DataPath("images/grace_hopper.bmp"));
    ASSERT_FALSE(bgr.empty());
    cv::cvtColor(bgr, frame_, cv::COLOR_BGR2RGBA);
    cv::resize(frame_, downscaled_, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  }

  // The expanded Vulkan subgraph without its inference node; "vulkan_mask"
  // comes from the CPU segmenter on the same CPU frame, or from the graph
  // input "mask_cpu" when `segment` is false. The mask is read back on
  // "mask".
  CalculatorGraphConfig VulkanRoad(bool segment) {
    CalculatorGraphConfig::Node node;
    node.set_calculator("PelkarVulkanSegmentationSubgraph");
    orvanta::SubgraphContext context(&node);
    absl::StatusOr<CalculatorGraphConfig> config =
        orvanta::GraphRegistry::global_graph_registry.CreateByName(
            "", "PelkarVulkanSegmentationSubgraph", &context);
    EXPECT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(config->node(3).calculator(), "PelkarInferenceCalculator");
    config->mutable_node()->DeleteSubrange(3, 1);
    const std::string mask_source =
        segment ? absl::Substitute(R"pb(
                                     node {
                                       calculator: "kavemi.nubrix.SegmenterCpu"
                                       input_stream: "IMAGE:input_image_cpu"
                                       output_stream: "MASK:mask_cpu"
                                       options { $0 }
                                     }
                                   )pb",
                                   absl::Substitute(kSegmenterOptions,
                                                    ORV_PERSON_SEGMENTER_MODEL))
                : R"pb(input_stream: "mask_cpu")pb";
    CalculatorGraphConfig extra;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        mask_source + R"pb(
          node {
            calculator: "ImageFrameToVulkanImageCalculator"
            input_stream: "mask_cpu"
            output_stream: "vulkan_mask"
          }
          node {
            calculator: "GpuBufferToImageFrameCalculator"
            input_stream: "segmentation_mask"
            output_stream: "mask"
          }
        )pb",
        &extra));
    config->MergeFrom(extra);
    config->add_input_stream("downscaled_cpu");
    config->add_node()->CopyFrom(ParseNode(R"pb(
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "downscaled_cpu"
      output_stream: "downscaled_input"
    )pb"));
    // "downscaled_input" is now made inside.
    config->mutable_input_stream()->erase(config->input_stream().begin());
    return *config;
  }

  static CalculatorGraphConfig::Node ParseNode(const std::string& text) {
    CalculatorGraphConfig::Node node;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &node));
    return node;
  }

  // The GL road's mask ("SegmentationSubgraph", inference on the CPU).
  cv::Mat GlRoadMask() {
    const std::string config = kavemi::nubrix::GlSegmentationRoadGraph(
        ORV_PERSON_SEGMENTER_MODEL, R"pb(
          node {
            calculator: "GpuBufferToImageFrameCalculator"
            input_stream: "mask_gpu"
            output_stream: "mask"
          }
        )pb");
    auto out = RunGraph(
        config,
        {{"frame", {kavemi::nubrix::FramePacket(frame_, 0)}},
         {"downscaled", {kavemi::nubrix::FramePacket(downscaled_, 0)}}},
        {"mask"});
    EXPECT_TRUE(out.ok()) << out.status();
    if (!out.ok() || (*out)["mask"].size() != 1) return cv::Mat();
    return MaskValues((*out)["mask"][0].Get<orvanta::ImageFrame>());
  }

  cv::Mat frame_, downscaled_;
};

TEST_F(PelkarVulkanSegmentationRoadTest, MaskMatchesTheGlRoad) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(VulkanRoad(true), &text);
  auto out = RunGraph(
      text, {{"downscaled_cpu", {kavemi::nubrix::FramePacket(downscaled_, 0)}}},
      {"mask"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["mask"].size(), 1u);
  const cv::Mat vulkan =
      MaskValues((*out)["mask"][0].Get<orvanta::ImageFrame>());
  const cv::Mat gl = GlRoadMask();
  ASSERT_FALSE(gl.empty());
  // Both filters render the shorter side at 600 pixels.
  ASSERT_EQ(vulkan.size(), gl.size());
  EXPECT_EQ(vulkan.size(), cv::Size(600, 704));
  const double mean = cv::norm(vulkan, gl, cv::NORM_L1) / gl.total();
  std::cout << "mean absolute difference to the GL road: " << mean * 255
            << " / 255\n";
  EXPECT_LE(mean, 3.0 / 255);
  // Not trivially equal: the photograph has a person and a background.
  EXPECT_GT(cv::countNonZero(vulkan > 0.9f), 0);
  EXPECT_GT(cv::countNonZero(vulkan < 0.1f), 0);
  cv::Mat mask8;
  vulkan.convertTo(mask8, CV_8U, 255);
  cv::imwrite("grace_hopper_vulkan_mask.png", mask8);
}

// The chain's time per frame on lavapipe, the mask given: upload of frame
// and mask, combining, filter, ghost suppression and read-back, measured
// between the first and the last output (set-up and shutdown left out).
// Printed, not checked.
TEST_F(PelkarVulkanSegmentationRoadTest, ChainTimePerFrame) {
  cv::Mat mask(downscaled_.size(), CV_32F);
  cv::RNG(7).fill(mask, cv::RNG::UNIFORM, 0.0, 1.0);
  orvanta::CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(VulkanRoad(/*segment=*/false)));
  std::vector<absl::Time> arrivals;
  ASSERT_OK(
      graph.ObserveOutputStream("mask", [&arrivals](const orvanta::Packet&) {
        arrivals.push_back(absl::Now());
        return absl::OkStatus();
      }));
  ASSERT_OK(AddServices(graph));
  ASSERT_OK(graph.StartRun({}));
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) {
    const orvanta::Timestamp timestamp(i * 33333);
    ASSERT_OK(graph.AddPacketToInputStream(
        "downscaled_cpu",
        kavemi::nubrix::FramePacket(downscaled_, timestamp.Value())));
    ASSERT_OK(graph.AddPacketToInputStream(
        "mask_cpu", orvanta::Adopt(kavemi::nubrix::FrameOf(
                                       mask, kavemi::ImageFormat::VEC32F1)
                                       .release())
                        .At(timestamp)));
    // One frame at a time, as a camera at the chain's own pace would.
    ASSERT_OK(graph.WaitUntilIdle());
  }
  ASSERT_OK(graph.CloseAllPacketSources());
  ASSERT_OK(graph.WaitUntilDone());
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kFrames));
  std::cout << "Vulkan chain: "
            << absl::ToDoubleMilliseconds(arrivals.back() - arrivals.front()) /
                   (kFrames - 1)
            << " ms per " << downscaled_.cols << "x" << downscaled_.rows
            << " frame, mask filtered at 600x704\n";
}

}  // namespace
}  // namespace hobrim_vandrix
