// "SegmentationSubgraph": its expansion for the arguments the effect graph
// passes, and the GL road end to end on photographs with the adapted person
// model (inference on the CPU) followed by the background blur.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/subgraph.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_context_options.pb.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/ghost_suppression_calculator.pb.h"
#include "segmentation/gl_test_util.h"
#include "segmentation/joint_bilateral_filter_calculator.pb.h"
#include "segmentation/segmenter.pb.h"
#include "testing/data_dir.h"

namespace kavemi {
namespace {

using Delegate = InferenceCalculatorOptions::Delegate;

// The expansion for a node whose TemplateSubgraphOptions dictionary is
// `args` (text of TemplateDict.arg entries).
absl::StatusOr<CalculatorGraphConfig> Expand(const std::string& args) {
  // A parse failure is recorded as a non-fatal failure, and expansion still runs on whatever was
  // parsed.
  CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      absl::StrCat("calculator: \"SegmentationSubgraph\" options { "
                   "[kavemi.TemplateSubgraphOptions.ext] { dict { ",
                   args, " } } }"),
      &node));
  // The empty first argument to CreateByName is the namespace, so the global registration of
  // "SegmentationSubgraph" is found.
  orvanta::SubgraphContext context(&node);
  return orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "SegmentationSubgraph", &context);
}

// For example, Str("caching_dir", "/cache") yields arg { key: "caching_dir" value { str: "/cache"
// } } with a trailing space, so several calls can be concatenated into one dictionary.
std::string Str(const std::string& key, const std::string& value) {
  return absl::StrCat("arg { key: \"", key, "\" value { str: \"", value,
                      "\" } } ");
}

// With an empty dictionary, every default of the template shows: the two inputs, one mask output
// and three nodes, all on the "segmentation" GL context.
TEST(SegmentationSubgraphTest, DefaultsWithoutArguments) {
  auto config = Expand("");
  ASSERT_TRUE(config.ok()) << config.status();
  ASSERT_EQ(config->node_size(), 3);
  EXPECT_THAT(config->input_stream(),
              ::testing::ElementsAre("input_image", "downscaled_input"));
  EXPECT_THAT(config->output_stream(),
              ::testing::ElementsAre("segmentation_mask"));
  std::vector<std::string> calculators;
  for (const auto& node : config->node()) {
    calculators.push_back(node.calculator());
    EXPECT_EQ(
        node.options().GetExtension(GlContextOptions::ext).gl_context_name(),
        "segmentation");
  }
  EXPECT_THAT(calculators,
              ::testing::ElementsAre("kavemi.nubrix.SegmenterGpu",
                                     "JointBilateralFilterCalculatorGpu",
                                     "GhostSuppressionCalculator"));
  // Node indices follow the calculator order asserted above: 0 is the segmenter, 1 the filter and
  // 2 the ghost suppression.
  const auto& segmenter =
      config->node(0).options().GetExtension(nubrix::SegmenterOptions::ext);
  EXPECT_EQ(segmenter.model_path(), "");
  EXPECT_EQ(segmenter.combine_with_previous_ratio(), 1.0f);
  EXPECT_TRUE(segmenter.use_optimal_output_mask_size());
  EXPECT_EQ(segmenter.gpu_origin(), GpuOrigin::TOP_LEFT);
  ASSERT_TRUE(segmenter.inference_delegate().has_gpu());
  EXPECT_EQ(segmenter.inference_delegate().gpu().api(), Delegate::Gpu::OPENGL);
  EXPECT_EQ(segmenter.inference_delegate().gpu().usage(),
            Delegate::Gpu::SUSTAINED_SPEED);
  // No token is set unless segmentation_model_token is passed.
  EXPECT_FALSE(segmenter.inference_delegate().gpu().has_model_token());
  const auto& filter = config->node(1).options().GetExtension(
      JointBilateralFilterCalculatorOptions::ext);
  EXPECT_EQ(filter.resolution(), 600);
  EXPECT_EQ(filter.step(), 2.0f);
  const auto& ghost = config->node(2).options().GetExtension(
      GhostSuppressionCalculatorOptions::ext);
  EXPECT_EQ(ghost.space_radius(), 4);
  EXPECT_FLOAT_EQ(ghost.min_confidence(), 0.7f);
  EXPECT_FLOAT_EQ(ghost.min_coverage(), 0.9f);
}

// Delegate "0" is the GPU delegate, and segmentation_gpu_api picks its API. "2" selects OpenCL,
// where caching_dir fills both the kernel path and the model directory. It also turns on TRY_WRITE
// and FAST_SINGLE_ANSWER.
TEST(SegmentationSubgraphTest, DelegateBlocksFollowTheArguments) {
  // The caching OpenCL form.
  auto config = Expand(absl::StrCat(
      Str("segmentation_delegate", "0"), Str("segmentation_gpu_api", "2"),
      Str("caching_dir", "/cache"), Str("segmentation_model_token", "tok"),
      Str("segmentation_model_path", "model.tflite")));
  ASSERT_TRUE(config.ok()) << config.status();
  // Held by value, not by reference, because `config` is reassigned below and a reference into the
  // old message would dangle.
  auto segmenter =
      config->node(0).options().GetExtension(nubrix::SegmenterOptions::ext);
  EXPECT_EQ(segmenter.model_path(), "model.tflite");
  Delegate::Gpu gpu = segmenter.inference_delegate().gpu();
  EXPECT_EQ(gpu.api(), Delegate::Gpu::OPENCL);
  EXPECT_EQ(gpu.cached_kernel_path(), "/cache");
  EXPECT_EQ(gpu.serialized_model_dir(), "/cache");
  EXPECT_EQ(gpu.model_token(), "tok");
  EXPECT_EQ(gpu.cache_writing_behavior(), Delegate::Gpu::TRY_WRITE);
  EXPECT_EQ(gpu.usage(), Delegate::Gpu::FAST_SINGLE_ANSWER);

  // API "1" selects OpenGL: caching_dir is then ignored, and usage falls back to SUSTAINED_SPEED.
  config = Expand(absl::StrCat(Str("segmentation_delegate", "0"),
                               Str("segmentation_gpu_api", "1"),
                               Str("caching_dir", "/cache")));
  ASSERT_TRUE(config.ok()) << config.status();
  gpu = config->node(0)
            .options()
            .GetExtension(nubrix::SegmenterOptions::ext)
            .inference_delegate()
            .gpu();
  EXPECT_EQ(gpu.api(), Delegate::Gpu::OPENGL);
  EXPECT_FALSE(gpu.has_cached_kernel_path());
  EXPECT_EQ(gpu.usage(), Delegate::Gpu::SUSTAINED_SPEED);

  // Delegate "1" is the stable delegate, which takes its settings file from
  // stable_delegate_settings_file and leaves the gpu block unset.
  config = Expand(absl::StrCat(Str("segmentation_delegate", "1"),
                               Str("stable_delegate_settings_file", "s.json")));
  ASSERT_TRUE(config.ok()) << config.status();
  Delegate delegate = config->node(0)
                          .options()
                          .GetExtension(nubrix::SegmenterOptions::ext)
                          .inference_delegate();
  EXPECT_FALSE(delegate.has_gpu());
  EXPECT_EQ(delegate.stable().settings_file(), "s.json");

  // Delegate "2" still writes an inference_delegate message, but with no delegate chosen inside
  // it.
  config = Expand(Str("segmentation_delegate", "2"));
  ASSERT_TRUE(config.ok()) << config.status();
  segmenter =
      config->node(0).options().GetExtension(nubrix::SegmenterOptions::ext);
  EXPECT_TRUE(segmenter.has_inference_delegate());
  EXPECT_EQ(segmenter.inference_delegate().delegate_case(),
            Delegate::DELEGATE_NOT_SET);
}

TEST(SegmentationSubgraphTest, GhostNumbersLandAsIntAndFloat) {
  auto config = Expand(
      "arg { key: \"ghost_suppression_space_radius\" value { num: 6 } } "
      "arg { key: \"ghost_suppression_min_confidence\" value { num: "
      "0.25 } } "
      "arg { key: \"ghost_suppression_min_coverage\" value { num: 0.5 } "
      "}");
  ASSERT_TRUE(config.ok()) << config.status();
  const auto& ghost = config->node(2).options().GetExtension(
      GhostSuppressionCalculatorOptions::ext);
  EXPECT_EQ(ghost.space_radius(), 6);
  EXPECT_EQ(ghost.min_confidence(), 0.25f);
  EXPECT_EQ(ghost.min_coverage(), 0.5f);
}

// The photograph's frame (RGBA), the mask at the frame's size and the
// blurred output (RGBA).
struct Road {
  // The mask is single-channel float in 0 to 1, resized to the frame's size.
  cv::Mat frame, mask, output;
};

class SegmentationRoadTest : public orvanta::GlGraphTest {
 protected:
  // Runs the photograph and a half-size copy through the subgraph and the
  // blur; writes frame, mask and output as PNG files named after `name` in
  // the working directory, beside the test results.
  void RunRoad(const std::string& image, const std::string& name, Road& road) {
    // imread yields BGR and returns an empty Mat when the file cannot be read, which the assertion
    // turns into a test failure naming the image.
    const cv::Mat bgr = cv::imread(orvanta::testdata::DataPath(image));
    ASSERT_FALSE(bgr.empty()) << image;
    cv::cvtColor(bgr, road.frame, cv::COLOR_BGR2RGBA);
    cv::Mat downscaled;
    // INTER_AREA averages each 2x2 block for the half-size "downscaled" input, e.g. 1280x720
    // becomes 640x360.
    cv::resize(road.frame, downscaled, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    // The appended nodes blur the frame using the mask and bring both the mask and the blurred
    // frame back to the CPU as image frames.
    const std::string config = nubrix::GlSegmentationRoadGraph(
        ORV_PERSON_SEGMENTER_MODEL,
        R"pb(
          node {
            calculator: "BackgroundBlurCalculator"
            input_stream: "IMAGE:frame_gpu"
            input_stream: "MASK:mask_gpu"
            output_stream: "OUTPUT:blurred_gpu"
            options {
              [kavemi.nubrix.BackgroundBlurCalculatorOptions.ext] {
                num_samples: 8
                blur_resolution: 200
              }
            }
          }
          node {
            calculator: "GpuBufferToImageFrameCalculator"
            input_stream: "mask_gpu"
            output_stream: "mask"
          }
          node {
            calculator: "GpuBufferToImageFrameCalculator"
            input_stream: "blurred_gpu"
            output_stream: "blurred"
          }
        )pb");
    // The measured time covers graph construction and GL set-up as well as the single frame.
    const absl::Time start = absl::Now();
    // Each input gets one packet at timestamp 0, and exactly one packet is expected on each
    // output.
    auto out = RunGraph(config,
                        {{"frame", {nubrix::FramePacket(road.frame, 0)}},
                         {"downscaled", {nubrix::FramePacket(downscaled, 0)}}},
                        {"mask", "blurred"});
    std::cout << name << ": " << absl::ToDoubleMilliseconds(absl::Now() - start)
              << " ms for one frame (graph set-up included)\n";
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["mask"].size(), 1u);
    ASSERT_EQ((*out)["blurred"].size(), 1u);
    const auto& mask_frame = (*out)["mask"][0].Get<orvanta::ImageFrame>();
    const cv::Mat view = orvanta::formats::MatView(&mask_frame);
    cv::Mat first;
    cv::extractChannel(view, first, 0);
    // Only channel 0 is kept. An 8-bit mask is scaled by 1/255, so 255 becomes 1.0, while a float
    // mask is taken as is.
    first.convertTo(road.mask, CV_32F, view.depth() == CV_8U ? 1.0 / 255 : 1.0);
    // Bilinear resizing to the frame's size lets the mask act as a per-pixel selector over frame
    // and output.
    cv::resize(road.mask, road.mask, road.frame.size(), 0, 0, cv::INTER_LINEAR);
    orvanta::formats::MatView(&(*out)["blurred"][0].Get<orvanta::ImageFrame>())
        .copyTo(road.output);
    cv::Mat mask8, bgr_out;
    // The files are converted back to 8-bit and BGR because imwrite expects that layout.
    road.mask.convertTo(mask8, CV_8U, 255);
    cv::cvtColor(road.output, bgr_out, cv::COLOR_RGBA2BGR);
    cv::imwrite(name + "_frame.png", bgr);
    cv::imwrite(name + "_mask.png", mask8);
    cv::imwrite(name + "_output.png", bgr_out);
  }
};

// Variance of the 3x3 Laplacian of the grey image inside `region`.
double LaplacianVariance(const cv::Mat& rgba, const cv::Mat& region) {
  // A 3x3 Laplacian in float keeps negative responses, and meanStdDev limited to `region` gives
  // the spread; its square is the variance, which drops when detail is blurred away.
  cv::Mat gray, laplacian;
  cv::cvtColor(rgba, gray, cv::COLOR_RGBA2GRAY);
  cv::Laplacian(gray, laplacian, CV_32F, 3);
  cv::Scalar mean, deviation;
  cv::meanStdDev(laplacian, mean, deviation, region);
  return deviation[0] * deviation[0];
}

TEST_F(SegmentationRoadTest, PersonStaysSharpBackgroundBlurs) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(
      RunRoad("images/grace_hopper.bmp", "grace_hopper", road));
  // Only confident pixels count: mask values between 0.05 and 0.95, mostly near the edge of the
  // person, belong to neither region.
  const cv::Mat person = road.mask > 0.95f;
  const cv::Mat background = road.mask < 0.05f;
  const int person_pixels = cv::countNonZero(person);
  const int background_pixels = cv::countNonZero(background);
  std::cout << "person " << person_pixels << " px, background "
            << background_pixels << " px of " << road.mask.total() << "\n";
  // Both regions must be non-empty, or the means and variances below would be taken over no
  // pixels.
  ASSERT_GT(person_pixels, 0);
  ASSERT_GT(background_pixels, 0);

  cv::Mat difference;
  cv::absdiff(road.output, road.frame, difference);
  // The first three channels are averaged and alpha is ignored. A mean absolute change of at most
  // one level out of 255 means the person is left almost untouched.
  const cv::Scalar person_difference = cv::mean(difference, person);
  const double person_mean =
      (person_difference[0] + person_difference[1] + person_difference[2]) / 3;
  std::cout << "person mean absolute difference " << person_mean << "\n";
  EXPECT_LE(person_mean, 1.0);

  const double before = LaplacianVariance(road.frame, background);
  const double after = LaplacianVariance(road.output, background);
  std::cout << "background Laplacian variance " << before << " -> " << after
            << "\n";
  // Blurring must at least halve the background's Laplacian variance. The next check keeps each
  // colour channel's background mean within 3 levels, so the blur removes detail without shifting
  // colour.
  EXPECT_LE(after, before / 2);
  const cv::Scalar mean_before = cv::mean(road.frame, background);
  const cv::Scalar mean_after = cv::mean(road.output, background);
  for (int c = 0; c < 3; ++c) {
    std::cout << "background mean channel " << c << ": " << mean_before[c]
              << " -> " << mean_after[c] << "\n";
    EXPECT_NEAR(mean_after[c], mean_before[c], 3.0) << c;
  }
}

TEST_F(SegmentationRoadTest, NoPersonInTheCatPhoto) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(RunRoad("images/cat_720p.jpg", "cat_720p", road));
  // The share of pixels with mask below 0.1 must reach 90 %, e.g. at least 829,440 of the 921,600
  // pixels of a 1280x720 frame.
  const double low = cv::countNonZero(road.mask < 0.1f) /
                     static_cast<double>(road.mask.total());
  std::cout << "cat: mask below 0.1 on " << 100 * low << " % of pixels\n";
  EXPECT_GE(low, 0.9);
}

}  // namespace
}  // namespace kavemi
