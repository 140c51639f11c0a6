/*
 * Tests the resize-and-set-alpha code on three levels: the OpenCV helper against a reference built
 * from the same OpenCV calls, the CPU and GL calculators run in graphs against each other and that
 * reference, and the builder functions against the graph configuration they produce. Run sends one
 * packet per non-empty matrix at timestamp t, uploads and reads back through converter nodes for
 * GL, and returns the SRGBA outputs in order. Because Reference uses INTER_LINEAR like the helper,
 * CPU results must match it exactly, while GL results may differ by 1 per channel.
 */
#include "segmentation/resize_and_set_alpha_calculator.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "opencv2/imgproc.hpp"
#include "segmentation/gl_test_util.h"
#include "segmentation/image_test_util.h"
#include "segmentation/resize_and_set_alpha_calculator.pb.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::ImageFrame;
using ::orvanta::Packet;
using ::orvanta::Timestamp;
using ::testing::HasSubstr;

// Random pixels, the same for the same seed.
cv::Mat Pattern(int width, int height, int type, int seed) {
  cv::Mat mat(height, width, type);
  // Seeding OpenCV's global generator makes the same seed give the same pixels; the upper bound
  // 256 is exclusive, so 8-bit cells cover 0 to 255.
  cv::theRNG().state = seed;
  cv::randu(mat, cv::Scalar::all(0), cv::Scalar::all(256));
  return mat;
}

// What the calculators must give: OpenCV's bilinear resize of the first
// three image channels and of the alpha.
cv::Mat Reference(const cv::Mat& image, const cv::Mat* alpha, cv::Size size) {
  cv::Mat scaled, scaled_alpha;
  cv::resize(image, scaled, size, 0, 0, cv::INTER_LINEAR);
  std::vector<cv::Mat> channels;
  cv::split(scaled, channels);
  // Only three resized channels are kept, so a 4-channel image's own fourth channel is dropped.
  channels.resize(3);
  if (alpha != nullptr) {
    cv::resize(*alpha, scaled_alpha, size, 0, 0, cv::INTER_LINEAR);
    if (scaled_alpha.type() == CV_32FC1) {
      scaled_alpha.convertTo(scaled_alpha, CV_8UC1, 255.0);
    }
  } else {
    scaled_alpha = cv::Mat::zeros(size, CV_8UC1);
  }
  // The alpha becomes channel 3 of the merged CV_8UC4 result.
  channels.push_back(scaled_alpha);
  cv::Mat merged;
  cv::merge(channels, merged);
  return merged;
}

TEST(ResizeAndSetAlphaTest, MatchesOpenCv) {
  const cv::Mat rgb = Pattern(7, 5, CV_8UC3, 1);
  const cv::Mat rgba = Pattern(7, 5, CV_8UC4, 2);
  const cv::Mat alpha8 = Pattern(7, 5, CV_8UC1, 3);
  cv::Mat alpha_float;
  alpha8.convertTo(alpha_float, CV_32FC1, 1.0 / 255);
  struct Case {
    const char* name;
    const cv::Mat* image;
    const cv::Mat* alpha;
    cv::Size size;
  };
  // Sizes equal to the 7 by 5 inputs skip resizing; {16, 9} enlarges and {3, 2} reduces.
  for (const Case& c : std::vector<Case>{
           {"same size, no alpha", &rgb, nullptr, {7, 5}},
           {"4 channels, own alpha replaced", &rgba, &alpha8, {7, 5}},
           {"enlarged with float alpha", &rgb, &alpha_float, {16, 9}},
           {"reduced, 4 channels", &rgba, &alpha8, {3, 2}},
       }) {
    SCOPED_TRACE(c.name);
    // The output starts filled with 7, so any channel left unwritten would show up as a
    // difference.
    cv::Mat output(c.size, CV_8UC4, cv::Scalar::all(7));
    ASSERT_TRUE(internal_resize_and_set_alpha::ResizeAndSetAlpha(
                    *c.image, c.alpha, output)
                    .ok());
    // Equality is exact because both sides make the same resize and conversion calls.
    EXPECT_EQ(MaxDifference(output, Reference(*c.image, c.alpha, c.size)), 0);
  }
}

TEST(ResizeAndSetAlphaTest, FloatAlphaSaturates) {
  const cv::Mat image(1, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  // Values outside [0, 1] check saturation: 2.5 * 255 clips to 255 and -1 * 255 to 0; equal sizes
  // mean no resampling, so each pixel is compared on its own.
  const cv::Mat alpha = (cv::Mat_<float>(1, 4) << 0.0f, 1.0f, 2.5f, -1.0f);
  cv::Mat output(1, 4, CV_8UC4);
  ASSERT_TRUE(
      internal_resize_and_set_alpha::ResizeAndSetAlpha(image, &alpha, output)
          .ok());
  EXPECT_EQ(output.at<cv::Vec4b>(0, 0), cv::Vec4b(1, 2, 3, 0));
  EXPECT_EQ(output.at<cv::Vec4b>(0, 1), cv::Vec4b(1, 2, 3, 255));
  EXPECT_EQ(output.at<cv::Vec4b>(0, 2), cv::Vec4b(1, 2, 3, 255));
  EXPECT_EQ(output.at<cv::Vec4b>(0, 3), cv::Vec4b(1, 2, 3, 0));
}

TEST(ResizeAndSetAlphaTest, RefusesOtherTypes) {
  const cv::Mat rgb(2, 2, CV_8UC3), gray(2, 2, CV_8UC1);
  const cv::Mat wide(2, 2, CV_16UC3), rgb_alpha(2, 2, CV_8UC3);
  cv::Mat rgba_out(2, 2, CV_8UC4), rgb_out(2, 2, CV_8UC3);
  // Each status message must carry the failed condition's text, which shows which of the three
  // checks fired.
  EXPECT_THAT(
      internal_resize_and_set_alpha::ResizeAndSetAlpha(wide, nullptr, rgba_out)
          .message(),
      HasSubstr("image.type() == CV_8UC3 || image.type() == CV_8UC4"));
  EXPECT_THAT(
      internal_resize_and_set_alpha::ResizeAndSetAlpha(gray, nullptr, rgba_out)
          .message(),
      HasSubstr("image.type() == CV_8UC3 || image.type() == CV_8UC4"));
  EXPECT_THAT(
      internal_resize_and_set_alpha::ResizeAndSetAlpha(rgb, &rgb_alpha,
                                                       rgba_out)
          .message(),
      HasSubstr("alpha->type() == CV_8UC1 || alpha->type() == CV_32FC1"));
  EXPECT_THAT(
      internal_resize_and_set_alpha::ResizeAndSetAlpha(rgb, nullptr, rgb_out)
          .message(),
      HasSubstr("output.type()"));
}

std::string AlphaOptions(const std::string& fields) {
  return absl::StrCat(
      "options { [kavemi.nubrix.ResizeAndSetAlphaCalculatorOptions.ext] { ",
      fields, " } }");
}

class ResizeAndSetAlphaCalculatorTest : public orvanta::GlGraphTest {
 protected:
  // Runs one node on the CPU or in GL (with uploads and a read-back) over
  // the frames (per timestamp; an empty matrix sends no packet); the SRGBA
  // outputs.
  absl::StatusOr<std::vector<cv::Mat>> Run(bool gl, const std::string& options,
                                           const std::vector<cv::Mat>& images,
                                           const std::vector<cv::Mat>& alphas,
                                           bool with_alpha_tag = true) {
    // Packets are keyed by graph input stream name, each at the timestamp equal to its index.
    PacketsByStream inputs;
    for (size_t t = 0; t < images.size(); ++t) {
      // An empty matrix leaves a gap, so a timestamp can carry a mask without an image or an image
      // without a mask.
      if (!images[t].empty()) {
        inputs["image"].push_back(
            orvanta::Adopt(
                FrameOf(images[t], kavemi::ImageFormat::SRGBA).release())
                .At(Timestamp(t)));
      }
      if (t < alphas.size() && !alphas[t].empty()) {
        inputs["alpha"].push_back(
            orvanta::Adopt(
                FrameOf(alphas[t], kavemi::ImageFormat::GRAY8).release())
                .At(Timestamp(t)));
      }
    }
    // Without the tag the alpha stream still enters the graph, but the node does not read it.
    const std::string alpha_input =
        with_alpha_tag ? "input_stream: \"IMAGE_ALPHA:alpha_in\" " : "";
    std::string config;
    // The GL graph converts frames to GpuBuffers before the node and back after it, so both paths
    // take and return ImageFrames.
    if (gl) {
      config = absl::StrCat(
          R"pb(input_stream: "image"
               input_stream: "alpha"
               node {
                 calculator: "ImageFrameToGpuBufferCalculator"
                 input_stream: "image"
                 output_stream: "image_in"
               }
               node {
                 calculator: "ImageFrameToGpuBufferCalculator"
                 input_stream: "alpha"
                 output_stream: "alpha_in"
               }
               node {
                 calculator: "GpuBufferToImageFrameCalculator"
                 input_stream: "out_gpu"
                 output_stream: "out"
               }
               node { calculator: "kavemi.nubrix.ResizeAndSetAlphaCalculatorGl"
                      input_stream: "IMAGE:image_in"
                      output_stream: "TRANSFORMED_IMAGE:out_gpu")pb",
          alpha_input, AlphaOptions(options), "}");
    } else {
      config = absl::StrCat(
          R"pb(input_stream: "image_in"
               input_stream: "alpha_in"
               node { calculator: "kavemi.nubrix.ResizeAndSetAlphaCalculatorCpu"
                      input_stream: "IMAGE:image_in"
                      output_stream: "TRANSFORMED_IMAGE:out")pb",
          alpha_input, AlphaOptions(options), "}");
      // The CPU graph has no converters, so its inputs move to the streams the node reads
      // directly.
      inputs["image_in"] = std::move(inputs["image"]);
      inputs["alpha_in"] = std::move(inputs["alpha"]);
      inputs.erase("image");
      inputs.erase("alpha");
    }
    ASSIGN_OR_RETURN(PacketsByStream out, RunGraph(config, inputs, {"out"}));
    std::vector<cv::Mat> results;
    for (const Packet& p : out["out"]) {
      const ImageFrame& frame = p.Get<ImageFrame>();
      RET_CHECK_EQ(frame.Format(), kavemi::ImageFormat::SRGBA);
      // clone() copies the pixels, so each result stays valid after the output packets are
      // dropped.
      results.push_back(orvanta::formats::MatView(&frame).clone());
    }
    return results;
  }
};

TEST_F(ResizeAndSetAlphaCalculatorTest, GlMatchesCpuAndOpenCv) {
  const cv::Mat image = Pattern(40, 30, CV_8UC4, 4);
  const cv::Mat alpha = Pattern(20, 15, CV_8UC1, 5);
  // Enlarged with an alpha, then reduced without one.
  const std::vector<cv::Mat> images = {image, image};
  // The second timestamp has an image but no mask, so the same node must switch to a zero alpha.
  const std::vector<cv::Mat> alphas = {alpha, cv::Mat()};
  const std::string size = "output_width: 64 output_height: 48";
  absl::StatusOr<std::vector<cv::Mat>> cpu = Run(false, size, images, alphas);
  ASSERT_TRUE(cpu.ok()) << cpu.status();
  absl::StatusOr<std::vector<cv::Mat>> gl = Run(true, size, images, alphas);
  ASSERT_TRUE(gl.ok()) << gl.status();
  // One output per image packet, whether or not a mask came with it.
  ASSERT_EQ(cpu->size(), 2u);
  ASSERT_EQ(gl->size(), 2u);
  const std::vector<cv::Mat> references = {Reference(image, &alpha, {64, 48}),
                                           Reference(image, nullptr, {64, 48})};
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(MaxDifference((*cpu)[t], references[t]), 0);
    // GL sampling may round differently, so GL is allowed 1 per channel against both OpenCV and
    // the CPU node.
    EXPECT_LE(MaxDifference((*gl)[t], references[t]), 1);
    EXPECT_LE(MaxDifference((*gl)[t], (*cpu)[t]), 1);
  }

  // 40 by 30 to 20 by 15 halves each side, covering reduction in GL with no alpha packets at all.
  absl::StatusOr<std::vector<cv::Mat>> reduced =
      Run(true, "output_width: 20 output_height: 15", {image}, {});
  ASSERT_TRUE(reduced.ok()) << reduced.status();
  ASSERT_EQ(reduced->size(), 1u);
  EXPECT_LE(MaxDifference((*reduced)[0], Reference(image, nullptr, {20, 15})),
            1);
}

TEST_F(ResizeAndSetAlphaCalculatorTest, GlWithoutSizeOrAlphaTag) {
  const cv::Mat image = Pattern(9, 6, CV_8UC4, 6);
  const cv::Mat alpha = Pattern(9, 6, CV_8UC1, 7);
  // No size in the options: the input's; no IMAGE_ALPHA tag: alpha 0.
  absl::StatusOr<std::vector<cv::Mat>> gl =
      Run(true, "", {image}, {alpha}, /*with_alpha_tag=*/false);
  ASSERT_TRUE(gl.ok()) << gl.status();
  ASSERT_EQ(gl->size(), 1u);
  // At the input's own size nothing is resampled, which is why this GL comparison must be exact.
  EXPECT_EQ(MaxDifference((*gl)[0], Reference(image, nullptr, {9, 6})), 0);
}

TEST_F(ResizeAndSetAlphaCalculatorTest, EmptyImageSendsNothing) {
  const cv::Mat alpha = Pattern(4, 4, CV_8UC1, 8);
  for (bool gl : {false, true}) {
    SCOPED_TRACE(gl);
    // Only the mask has a packet at timestamp 0, so neither node may send anything, and the run
    // still succeeds.
    absl::StatusOr<std::vector<cv::Mat>> out =
        Run(gl, "output_width: 4 output_height: 4", {cv::Mat()}, {alpha});
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_TRUE(out->empty());
  }
}

TEST_F(ResizeAndSetAlphaCalculatorTest, CpuRefusesAMissingOrZeroSize) {
  const cv::Mat image = Pattern(4, 4, CV_8UC4, 9);
  // Unset fields read as 0, so an empty block and a width without a height fail the same
  // positivity check as an explicit 0.
  for (const char* options :
       {"", "output_width: 4", "output_width: 0 output_height: 4"}) {
    SCOPED_TRACE(options);
    absl::StatusOr<std::vector<cv::Mat>> out = Run(false, options, {image}, {});
    EXPECT_THAT(out.status().message(),
                HasSubstr("output_width and output_height must be positive"));
  }
}

TEST(ResizeAndSetAlphaBuilderTest, AddsAndWiresTheNode) {
  for (bool with_alpha : {false, true}) {
    SCOPED_TRACE(with_alpha);
    orvanta::api2::builder::Graph graph;
    // The GpuBuffer source selects the GL overload; the ImageFrame source below selects the CPU
    // one.
    auto image = graph.In("IMAGE").Cast<orvanta::GpuBuffer>();
    std::optional<orvanta::api2::builder::Source<orvanta::GpuBuffer>> alpha;
    if (with_alpha) alpha = graph.In("ALPHA").Cast<orvanta::GpuBuffer>();
    ResizeAndSetAlpha(image, alpha, 257, 129, graph)
        .SetName("resized")
        .ConnectTo(graph.Out("OUT"));
    auto cpu_image = graph.In("CPU_IMAGE").Cast<ImageFrame>();
    ResizeAndSetAlpha(cpu_image, std::nullopt, 3, 2, graph)
        .ConnectTo(graph.Out("CPU_OUT"));
    const kavemi::CalculatorGraphConfig config = graph.GetConfig();
    ASSERT_EQ(config.node_size(), 2);
    const auto& gl_node = config.node(0);
    EXPECT_EQ(gl_node.calculator(),
              "kavemi.nubrix.ResizeAndSetAlphaCalculatorGl");
    // With no alpha the optional stays empty and no IMAGE_ALPHA input is added.
    EXPECT_EQ(gl_node.input_stream_size(), with_alpha ? 2 : 1);
    EXPECT_THAT(gl_node.input_stream(0), HasSubstr("IMAGE:"));
    if (with_alpha) {
      EXPECT_THAT(gl_node.input_stream(1), HasSubstr("IMAGE_ALPHA:"));
    }
    // SetName on the returned source names the node's output stream.
    EXPECT_EQ(gl_node.output_stream(0), "TRANSFORMED_IMAGE:resized");
    const auto& options =
        gl_node.options().GetExtension(ResizeAndSetAlphaCalculatorOptions::ext);
    // The builder writes both sizes explicitly, which the CPU node requires.
    EXPECT_TRUE(options.has_output_width() && options.has_output_height());
    EXPECT_EQ(options.output_width(), 257);
    EXPECT_EQ(options.output_height(), 129);
    EXPECT_EQ(config.node(1).calculator(),
              "kavemi.nubrix.ResizeAndSetAlphaCalculatorCpu");
  }
}

}  // namespace
}  // namespace kavemi::nubrix
