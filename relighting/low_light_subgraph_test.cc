// "LowLightSubgraph": its fixed expansion, and the low-light road on a
// darkened photograph with the person mask of the GL segmenter (inference on
// the CPU).

#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/subgraph.h"
#include "framework/tool/subgraph_expansion.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gl_scaler_calculator.pb.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "relighting/fg_bg_exposure_calculator.pb.h"
#include "relighting/gl_contrast_blend_calculator.pb.h"
#include "segmentation/gl_test_util.h"
#include "testing/data_dir.h"

namespace kavemi {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What the node names besides its calculator; none of it may matter.
const char* const kNodeOptions[] = {
    "",
    "options { [kavemi.GlScalerCalculatorOptions.ext] { output_width: 7 } }",
    "options { [kavemi.FgBgExposureCalculatorOptions.ext] { "
    "smoothing_factor: 0.1 } }",
    "options { [kavemi.GlContrastBlendCalculatorOptions.ext] { "
    "bg_blend_strength: 0.9 } }",
    "node_options { [type.googleapis.com/kavemi.GlScalerCalculatorOptions] { "
    "output_height: 3 } }",
};

// The options string of the node must not change the expansion, because GetConfig ignores its
// node. For each entry of kNodeOptions this checks the boundary streams, the six nodes in order
// with their exact stream lists, and every option value written in kLowLightGraph.
TEST(LowLightSubgraphTest, SameSixNodesWhateverTheOptions) {
  // One expected node: the calculator name and the exact ordered "TAG:name" stream lists.
  struct Node {
    const char* calculator;
    std::vector<std::string> inputs, outputs;
  };
  // Mirrors kLowLightGraph node for node; the order matters because the loop below compares by
  // index.
  const std::vector<Node> kNodes = {
      {"GlScalerCalculator", {"VIDEO:mask"}, {"VIDEO:mask_frames_gpu_small"}},
      {"GpuBufferToImageFrameCalculator",
       {"mask_frames_gpu_small"},
       {"mask_frames_cpu_small"}},
      {"GlScalerCalculator",
       {"VIDEO:input_frames_gpu"},
       {"VIDEO:input_frames_gpu_small"}},
      {"GpuBufferToImageFrameCalculator",
       {"input_frames_gpu_small"},
       {"input_frames_cpu_small"}},
      {"FgBgExposureCalculator",
       {"IMAGE:input_frames_cpu_small", "MASK:mask_frames_cpu_small"},
       {"AVG_BRIGHTNESS:avg_br", "AVG_BRIGHTNESS_FG_BG:avg_br_fg_bg",
        "PERCENTILES:per_lo_hi"}},
      {"GlContrastBlendCalculator",
       {"IMAGE:input_frames_gpu", "PERCENTILES:per_lo_hi", "MASK:mask",
        "AVG_BRIGHTNESS_FG_BG:avg_br_fg_bg"},
       {"IMAGE:output_video_gpu"}},
  };
  for (const char* options : kNodeOptions) {
    // Labels any failure in this iteration with the options string, so the report shows which
    // entry broke the expansion.
    SCOPED_TRACE(options);
    CalculatorGraphConfig::Node node;
    // The empty entry gives a bare node; the others add scaler, exposure or blend options that the
    // expansion must ignore, including the node_options form.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        absl::StrCat("calculator: \"LowLightSubgraph\" ", options), &node));
    orvanta::SubgraphContext context(&node);
    // Builds the subgraph by its registered name with an empty namespace, so this fails if
    // REGISTER_SUBGRAPH did not register LowLightSubgraph.
    auto config = orvanta::GraphRegistry::global_graph_registry.CreateByName(
        "", "LowLightSubgraph", &context);
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_THAT(config->input_stream(),
                ElementsAre("IMAGE:input_frames_gpu", "MASK:mask"));
    EXPECT_THAT(config->output_stream(),
                ElementsAre("OUTPUT:output_video_gpu"));
    // An ASSERT rather than an EXPECT, so the indexed loop below never reads past the last node.
    ASSERT_EQ(config->node_size(), 6);
    for (int i = 0; i < 6; ++i) {
      const auto& got = config->node(i);
      EXPECT_EQ(got.calculator(), kNodes[i].calculator) << i;
      // ElementsAreArray also checks the order, so swapping two input tags of a node fails here.
      EXPECT_THAT(got.input_stream(), ElementsAreArray(kNodes[i].inputs)) << i;
      EXPECT_THAT(got.output_stream(), ElementsAreArray(kNodes[i].outputs))
          << i;
    }
    // Nodes 0 and 2 are the mask scaler and the frame scaler. Both stay at 128 x 72 even when the
    // node asked for output_width 7 or output_height 3.
    for (int i : {0, 2}) {
      const auto& scaler = config->node(i).options().GetExtension(
          GlScalerCalculatorOptions::ext);
      EXPECT_EQ(scaler.output_width(), 128);
      EXPECT_EQ(scaler.output_height(), 72);
    }
    // The two GPU-to-CPU converters carry no options at all.
    for (int i : {1, 3}) EXPECT_FALSE(config->node(i).has_options());
    const auto& exposure = config->node(4).options().GetExtension(
        FgBgExposureCalculatorOptions::ext);
    // Exact float comparison works because the text value 0.03 is parsed into a float field, which
    // gives the same float as the literal 0.03f.
    EXPECT_EQ(exposure.smoothing_factor(), 1.0f);
    EXPECT_EQ(exposure.lower_brightness_percentile(), 0.03f);
    EXPECT_EQ(exposure.upper_brightness_percentile(), 0.94f);
    const auto& blend = config->node(5).options().GetExtension(
        GlContrastBlendCalculatorOptions::ext);
    EXPECT_EQ(blend.lower_target_brightness(), 0.03f);
    EXPECT_EQ(blend.upper_target_brightness(), 0.97f);
    EXPECT_EQ(blend.bg_blend_strength(), 0.5f);
    // The graph never sets max_brightness_threshold, so the next line only pins the value the
    // field reads when unset.
    EXPECT_FALSE(blend.has_max_brightness_threshold());
    EXPECT_EQ(blend.max_brightness_threshold(), 0.5f);
    EXPECT_EQ(blend.max_allowed_gain(), 2.04f);
    EXPECT_EQ(blend.luminosity_blend_strength(), 0.5f);
    EXPECT_EQ(blend.s_curve_strength(), 0.4f);
    EXPECT_EQ(blend.shadow_saturation_strength(), 0.9f);
    EXPECT_EQ(blend.lower_percentile_weight(), 0.27f);
  }
}

// Expands the subgraph inside an enclosing graph. The plain average stream must be produced only
// by FgBgExposureCalculator and read by no node.
TEST(LowLightSubgraphTest, ExpandsInAGraphWithTheAverageUnread) {
  CalculatorGraphConfig config = orvanta::ParseGraph(R"pb(
    input_stream: "frame"
    input_stream: "person"
    node {
      calculator: "LowLightSubgraph"
      input_stream: "IMAGE:frame"
      input_stream: "MASK:person"
      output_stream: "OUTPUT:brighter"
    }
  )pb");
  // Replaces the LowLightSubgraph node with its six nodes, so the node count below counts only
  // them.
  ASSERT_TRUE(orvanta::tool::ExpandSubgraphs(&config).ok());
  ASSERT_EQ(config.node_size(), 6);
  std::vector<std::string> producers, readers;
  for (const auto& node : config.node()) {
    for (const std::string& s : node.output_stream()) {
      // Matches by substring so the check holds whatever the expansion puts around the name.
      // Excluding "fg_bg" drops avg_br_fg_bg, which also contains "avg_br" and is read by the
      // blend node.
      if (absl::StrContains(s, "avg_br") && !absl::StrContains(s, "fg_bg")) {
        producers.push_back(node.calculator());
      }
    }
    for (const std::string& s : node.input_stream()) {
      if (absl::StrContains(s, "avg_br") && !absl::StrContains(s, "fg_bg")) {
        readers.push_back(node.calculator());
      }
    }
  }
  EXPECT_THAT(producers, ElementsAre("FgBgExposureCalculator"));
  EXPECT_THAT(readers, ::testing::IsEmpty());
  // The graph's streams stand in for the subgraph's own.
  EXPECT_THAT(config.node(0).input_stream(), ElementsAre("VIDEO:person"));
  // Node 2 is the frame scaler, so the graph stream "frame" took the place of input_frames_gpu.
  EXPECT_THAT(config.node(2).input_stream(), ElementsAre("VIDEO:frame"));
  // Node 5 is GlContrastBlendCalculator, whose output now feeds the graph stream "brighter".
  EXPECT_THAT(config.node(5).output_stream(), ElementsAre("IMAGE:brighter"));
}

// Mean over the pixels of `region` of the mean of R, G and B.
double MeanBrightness(const cv::Mat& rgba, const cv::Mat& region) {
  // With a mask, cv::mean averages each channel over the nonzero pixels of `region` only. Channels
  // 0 to 2 are R, G and B, so alpha is left out; for example, (30, 60, 90, 255) gives 60. An empty
  // region gives 0.
  const cv::Scalar mean = cv::mean(rgba, region);
  return (mean[0] + mean[1] + mean[2]) / 3;
}

// The fixture's RunGraph and AddServices set up the GPU graphs.
class LowLightRoadTest : public orvanta::GlGraphTest {
 protected:
  // Runs `frame` (RGBA) through "kavemi.nubrix.SegmenterGpu" and the
  // subgraph with that mask: the mask as floats at the frame's size, and the
  // output.
  void SegmentAndBrighten(const cv::Mat& frame, cv::Mat& mask,
                          cv::Mat& output) {
    // $0 takes the segmenter model path. The segmenter's mask feeds both the subgraph and the mask
    // converter, so the test sees the same mask the subgraph used.
    const std::string config = absl::Substitute(
        R"pb(
          input_stream: "frame"
          node {
            calculator: "ImageFrameToGpuBufferCalculator"
            input_stream: "frame"
            output_stream: "frame_gpu"
          }
          node {
            calculator: "kavemi.nubrix.SegmenterGpu"
            input_stream: "IMAGE:frame_gpu"
            output_stream: "MASK:mask_gpu"
            options {
              [kavemi.nubrix.SegmenterOptions.ext] {
                combine_with_previous_ratio: 1.0
                model_path: "$0"
                use_optimal_output_mask_size: true
                gpu_origin: TOP_LEFT
                inference_delegate {
                  gpu { use_advanced_gpu_api: true api: OPENGL }
                }
              }
            }
          }
          node {
            calculator: "LowLightSubgraph"
            input_stream: "IMAGE:frame_gpu"
            input_stream: "MASK:mask_gpu"
            output_stream: "OUTPUT:out_gpu"
          }
          node {
            calculator: "GpuBufferToImageFrameCalculator"
            input_stream: "mask_gpu"
            output_stream: "mask"
          }
          node {
            calculator: "GpuBufferToImageFrameCalculator"
            input_stream: "out_gpu"
            output_stream: "out"
          }
        )pb",
        ORV_PERSON_SEGMENTER_MODEL);
    // A single frame at timestamp 0; both the mask and the out stream are collected.
    auto out = RunGraph(config, {{"frame", {nubrix::FramePacket(frame, 0)}}},
                        {"mask", "out"});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["mask"].size(), 1u);
    ASSERT_EQ((*out)["out"].size(), 1u);
    // copyTo gives `output` its own pixels, so it stays valid after `out` and its packets go away
    // when this method returns.
    orvanta::formats::MatView(&(*out)["out"][0].Get<orvanta::ImageFrame>())
        .copyTo(output);
    const cv::Mat view = orvanta::formats::MatView(
        &(*out)["mask"][0].Get<orvanta::ImageFrame>());
    cv::Mat first;
    // Only the first channel is kept as the confidence.
    cv::extractChannel(view, first, 0);
    // 8-bit masks are scaled into 0 to 1 (for example, 242 becomes about 0.949); float masks keep
    // their values.
    first.convertTo(mask, CV_32F, view.depth() == CV_8U ? 1.0 / 255 : 1.0);
    // Brings the mask to the frame's size, so the thresholds and MeanBrightness can pair mask
    // pixels with frame pixels.
    cv::resize(mask, mask, frame.size(), 0, 0, cv::INTER_LINEAR);
  }

  // Runs `frames` copies of `frame` with `mask` (8-bit, confidence in red)
  // through the subgraph alone, one at a time; the last output, and the
  // milliseconds each frame took from entering the graph to the graph being
  // idle.
  void Brighten(const cv::Mat& frame, const cv::Mat& mask, int frames,
                cv::Mat& output, std::vector<double>& milliseconds) {
    orvanta::CalculatorGraph graph;
    ASSERT_TRUE(graph
                    .Initialize(orvanta::ParseGraph(R"pb(
                      input_stream: "frame"
                      input_stream: "mask"
                      node {
                        calculator: "ImageFrameToGpuBufferCalculator"
                        input_stream: "frame"
                        output_stream: "frame_gpu"
                      }
                      node {
                        calculator: "ImageFrameToGpuBufferCalculator"
                        input_stream: "mask"
                        output_stream: "mask_gpu"
                      }
                      node {
                        calculator: "LowLightSubgraph"
                        input_stream: "IMAGE:frame_gpu"
                        input_stream: "MASK:mask_gpu"
                        output_stream: "OUTPUT:out_gpu"
                      }
                      node {
                        calculator: "GpuBufferToImageFrameCalculator"
                        input_stream: "out_gpu"
                        output_stream: "out"
                      }
                    )pb"))
                    .ok());
    // The observer captures `outputs` by reference and appends every packet from "out".
    std::vector<orvanta::Packet> outputs;
    ASSERT_TRUE(graph
                    .ObserveOutputStream("out",
                                         [&outputs](const orvanta::Packet& p) {
                                           outputs.push_back(p);
                                           return absl::OkStatus();
                                         })
                    .ok());
    ASSERT_TRUE(AddServices(graph).ok());
    ASSERT_TRUE(graph.StartRun({}).ok());
    // Each frame and its mask share timestamp i, so timestamps rise from one frame to the next.
    // The timing covers both pushes and the wait.
    for (int i = 0; i < frames; ++i) {
      const absl::Time start = absl::Now();
      ASSERT_TRUE(
          graph.AddPacketToInputStream("frame", nubrix::FramePacket(frame, i))
              .ok());
      ASSERT_TRUE(
          graph.AddPacketToInputStream("mask", nubrix::FramePacket(mask, i))
              .ok());
      // Waiting for idle makes each time span cover one whole frame, with no overlap with the next
      // frame.
      const absl::Status idle = graph.WaitUntilIdle();
      ASSERT_TRUE(idle.ok()) << idle;
      milliseconds.push_back(absl::ToDoubleMilliseconds(absl::Now() - start));
    }
    // Closing the sources lets the run end, and WaitUntilDone then reports any error raised during
    // the run.
    ASSERT_TRUE(graph.CloseAllPacketSources().ok());
    const absl::Status done = graph.WaitUntilDone();
    ASSERT_TRUE(done.ok()) << done;
    // Expects exactly one output per frame; a dropped or extra frame fails here.
    ASSERT_EQ(outputs.size(), static_cast<size_t>(frames));
    orvanta::formats::MatView(&outputs.back().Get<orvanta::ImageFrame>())
        .copyTo(output);
  }
};

// Darkens a photograph to 30 %, segments it and brightens it. The person's mean must rise by at
// least 10 levels, and feeding the same mask as 8-bit RGBA must give nearly the same person
// brightness.
TEST_F(LowLightRoadTest, DarkPhotoPersonGetsBrighter) {
  const cv::Mat bgr =
      cv::imread(orvanta::testdata::DataPath("images/grace_hopper.bmp"));
  ASSERT_FALSE(bgr.empty());
  cv::Mat frame;
  // RGBA, because the graphs take RGBA frames and MeanBrightness reads channels 0 to 2 as R, G and
  // B.
  cv::cvtColor(bgr, frame, cv::COLOR_BGR2RGBA);
  // 30 % of every colour; alpha stays opaque.
  frame.convertTo(frame, CV_8UC4, 0.3);
  // The 0.3 scale also darkened alpha (255 × 0.3 = 76.5), so this channel of 255 is written back
  // over it.
  cv::Mat alpha(frame.size(), CV_8U, cv::Scalar(255));
  cv::insertChannel(alpha, frame, 3);

  cv::Mat mask, output;
  ASSERT_NO_FATAL_FAILURE(SegmentAndBrighten(frame, mask, output));
  // Pixels with a confidence between 0.05 and 0.95, mostly at the edges, belong to neither region.
  const cv::Mat person = mask > 0.95f;
  const cv::Mat background = mask < 0.05f;
  std::cout << "person " << cv::countNonZero(person) << " px, background "
            << cv::countNonZero(background) << " px of " << mask.total()
            << "\n";
  // The person must cover more than a tenth of the frame; for example, a 100000-pixel mask needs
  // more than 10000 person pixels.
  ASSERT_GT(cv::countNonZero(person), static_cast<int>(mask.total() / 10));

  // The form Brighten expects: confidence in red, green and blue at 0, alpha opaque.
  cv::Mat mask_rgba(frame.size(), CV_8UC4, cv::Scalar(0, 0, 0, 255));
  cv::Mat mask8;
  // Scales the confidence to 0 to 255 with rounding, for example 0.4 becomes 102; the same image
  // is also written out below.
  mask.convertTo(mask8, CV_8U, 255);
  cv::insertChannel(mask8, mask_rgba, 0);

  // Several frames, so the first one, which sets up GL, can be told apart from the later ones.
  constexpr int kFrames = 6;
  cv::Mat timed_output;
  std::vector<double> milliseconds;
  ASSERT_NO_FATAL_FAILURE(
      Brighten(frame, mask_rgba, kFrames, timed_output, milliseconds));
  std::cout << "low-light subgraph, ms per frame (the first sets up GL): "
            << absl::StrJoin(milliseconds, " ") << "\n";
  // The mask as 8-bit RGBA changes the result by rounding only.
  EXPECT_NEAR(MeanBrightness(timed_output, person),
              MeanBrightness(output, person), 1.0);

  const double person_before = MeanBrightness(frame, person);
  const double person_after = MeanBrightness(output, person);
  const double background_before = MeanBrightness(frame, background);
  const double background_after = MeanBrightness(output, background);
  std::cout << "person mean brightness " << person_before << " -> "
            << person_after << ", background " << background_before << " -> "
            << background_after << "\n";
  // At least 10 of 255 levels brighter on the mean of R, G and B.
  EXPECT_GE(person_after - person_before, 10);

  cv::Mat out_bgr, frame_bgr;
  cv::cvtColor(output, out_bgr, cv::COLOR_RGBA2BGR);
  cv::cvtColor(frame, frame_bgr, cv::COLOR_RGBA2BGR);
  // The files go to the working directory for inspection; nothing reads them back.
  cv::imwrite("low_light_grace_hopper_dark.png", frame_bgr);
  cv::imwrite("low_light_grace_hopper_mask.png", mask8);
  cv::imwrite("low_light_grace_hopper_output.png", out_bgr);
}

}  // namespace
}  // namespace kavemi
