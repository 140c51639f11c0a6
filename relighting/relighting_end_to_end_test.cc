// The relighting subgraph end to end on llvmpipe: the photograph, the person
// mask of the GL segmenter, the stand-in normals and albedo models (all three
// models on the GL delegate) and the Lambert shading. Writes the frame, the
// mask and the relit frames as PNG files in the working directory, beside
// the test results. Built with ORV_RELIGHTING_LONG_CASES, the program holds
// the long cases instead.

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/tool/subgraph_expansion.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/gl_test_util.h"
#include "testing/data_dir.h"

namespace kavemi::palvo {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Timestamp;

constexpr float kPi = 3.14159265f;

// The effect graph's settings for the relighting node, with the stand-ins.
constexpr char kGraph[] = R"pb(
  input_stream: "frame"
  input_stream: "mouse_x"
  input_stream: "mouse_y"
  input_stream: "light_z"
  input_stream: "intensity"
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
      [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
      [kavemi.nubrix.SegmenterOptions.ext] {
        combine_with_previous_ratio: 1.0
        model_path: "$0"
        use_optimal_output_mask_size: false
        gpu_origin: TOP_LEFT
        inference_delegate { gpu { use_advanced_gpu_api: true api: OPENGL } }
      }
    }
  }
  node {
    calculator: "kavemi.palvo.Relighting"
    input_stream: "IMAGE:frame_gpu"
    input_stream: "MASK:mask_gpu"
    input_stream: "CTRL_MOUSE_X:mouse_x"
    input_stream: "CTRL_MOUSE_Y:mouse_y"
    input_stream: "CTRL_LIGHT_Z_POSITION:light_z"
    input_stream: "CTRL_LIGHT_INTENSITY:intensity"
    output_stream: "IMAGE:relit_gpu"
    options {
      [kavemi.GlContextOptions.ext] { gl_context_name: "relighting" }
      [kavemi.palvo.RelightingOptions.ext] {
        normals_model_path: "$1"
        albedo_model_path: "$2"
        light_color { r: 255 g: 240 b: 250 }
        gpu_origin: TOP_LEFT
        interleave_models: $3
        inference_delegate { gpu { use_advanced_gpu_api: true api: OPENGL } }
      }
    }
  }
  node {
    calculator: "GpuBufferToImageFrameCalculator"
    input_stream: "relit_gpu"
    output_stream: "relit"
  }
  node {
    calculator: "GpuBufferToImageFrameCalculator"
    input_stream: "mask_gpu"
    output_stream: "mask"
  }
)pb";

// The horizontal offset of the light from the frame's centre, in texture
// coordinates, by the shading's formulas for mouse_y 0.5: positive is to
// the right.
[[maybe_unused]] float LightOffsetX(float mouse_x) {
  const float light_x = 1.0f - mouse_x;
  const float phi = (1.0f - light_x) * kPi + kPi / 2;
  return std::sin(phi);
}

struct Relit {
  cv::Mat frame;   // RGBA
  cv::Mat mask;    // float in [0, 1], the frame's size
  cv::Mat output;  // RGBA, of the last frame
};

class RelightingEndToEndTest : public orvanta::GlGraphTest {
 protected:
  // Runs `frames` copies of the photograph with the light at `mouse_x`.
  void Relight(float mouse_x, bool interleave, int frames, Relit& relit) {
    const cv::Mat bgr =
        cv::imread(orvanta::testdata::DataPath("images/grace_hopper.bmp"));
    ASSERT_FALSE(bgr.empty());
    cv::cvtColor(bgr, relit.frame, cv::COLOR_BGR2RGBA);
    PacketsByStream inputs;
    for (int t = 0; t < frames; ++t) {
      inputs["frame"].push_back(nubrix::FramePacket(relit.frame, t));
      inputs["mouse_x"].push_back(MakePacket<float>(mouse_x).At(Timestamp(t)));
      inputs["mouse_y"].push_back(MakePacket<float>(0.5f).At(Timestamp(t)));
      inputs["light_z"].push_back(MakePacket<float>(1.0f).At(Timestamp(t)));
      inputs["intensity"].push_back(MakePacket<float>(1.0f).At(Timestamp(t)));
    }
    const std::string graph = absl::Substitute(
        kGraph, ORV_PERSON_SEGMENTER_MODEL, ORV_NORMALS_STAND_IN_MODEL,
        ORV_ALBEDO_STAND_IN_MODEL, interleave ? "true" : "false");
    // The segmenter, normals and albedo models all infer on the GPU.
    CalculatorGraphConfig expanded = orvanta::ParseGraph(graph);
    ASSERT_TRUE(orvanta::tool::ExpandSubgraphs(&expanded).ok());
    int gpu_nodes = 0;
    for (const auto& node : expanded.node()) {
      EXPECT_NE(node.calculator(), "InferenceCalculatorCpu");
      if (node.calculator() == "InferenceCalculatorGlAdvanced") ++gpu_nodes;
    }
    EXPECT_EQ(gpu_nodes, 3);
    const absl::Time start = absl::Now();
    absl::StatusOr<PacketsByStream> out =
        RunGraph(graph, inputs, {"relit", "mask"});
    std::cout << "mouse_x " << mouse_x << (interleave ? ", interleaved" : "")
              << ": " << frames << " frame(s) in "
              << absl::ToDoubleMilliseconds(absl::Now() - start)
              << " ms (graph set-up and segmentation included)\n";
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["relit"].size(), static_cast<size_t>(frames));
    ASSERT_EQ((*out)["mask"].size(), static_cast<size_t>(frames));
    const auto& mask = (*out)["mask"].back().Get<orvanta::ImageFrame>();
    const cv::Mat view = orvanta::formats::MatView(&mask);
    cv::Mat first;
    cv::extractChannel(view, first, 0);
    first.convertTo(relit.mask, CV_32F,
                    view.depth() == CV_8U ? 1.0 / 255 : 1.0);
    ASSERT_EQ(relit.mask.size(), relit.frame.size());
    orvanta::formats::MatView(
        &(*out)["relit"].back().Get<orvanta::ImageFrame>())
        .copyTo(relit.output);
    ASSERT_EQ(relit.output.size(), relit.frame.size());
  }

  static void Write(const std::string& name, const cv::Mat& rgba) {
    cv::Mat bgr;
    cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
    cv::imwrite(name, bgr);
  }
};

double MeanBrightness(const cv::Mat& rgba, const cv::Mat& region) {
  const cv::Scalar mean = cv::mean(rgba, region);
  return (mean[0] + mean[1] + mean[2]) / 3;
}

#if !ORV_RELIGHTING_LONG_CASES

TEST_F(RelightingEndToEndTest, LightsThePersonFromTheLightsSide) {
  Relit left_light, right_light;
  ASSERT_NO_FATAL_FAILURE(Relight(0.15f, false, 1, left_light));
  ASSERT_NO_FATAL_FAILURE(Relight(0.85f, false, 1, right_light));
  Write("relighting_frame.png", left_light.frame);
  cv::Mat mask8;
  left_light.mask.convertTo(mask8, CV_8U, 255);
  cv::imwrite("relighting_mask.png", mask8);
  Write("relighting_mouse_x_0.15.png", left_light.output);
  Write("relighting_mouse_x_0.85.png", right_light.output);

  const cv::Mat& frame = left_light.frame;
  const cv::Mat inside = left_light.mask > 0.95f;
  const cv::Mat outside = left_light.mask < 0.05f;
  ASSERT_GT(cv::countNonZero(inside), 0);
  ASSERT_GT(cv::countNonZero(outside), 0);
  std::cout << "person " << cv::countNonZero(inside) << " px, background "
            << cv::countNonZero(outside) << " px of " << frame.total() << "\n";

  // The two halves of the frame, split where the light's side changes.
  cv::Mat left_half = cv::Mat::zeros(frame.size(), CV_8U);
  left_half(cv::Rect(0, 0, frame.cols / 2, frame.rows)).setTo(255);
  cv::Mat right_half;
  cv::bitwise_not(left_half, right_half);

  const double before = MeanBrightness(frame, inside);
  for (const auto& [mouse_x, relit] :
       {std::pair(0.15f, &left_light), std::pair(0.85f, &right_light)}) {
    SCOPED_TRACE(mouse_x);
    cv::Mat difference;
    cv::absdiff(relit->output, frame, difference);
    // Outside the mask the frame stays as it was. The light is scaled by
    // the mask, so where the mask nears 0.05 it still adds a few levels:
    // every pixel is held to 1 level below 0.01, the region below 0.05 on
    // average and for all but 2 % of its pixels.
    cv::Mat largest_difference;
    cv::extractChannel(difference, largest_difference, 0);
    for (int c = 1; c < 3; ++c) {
      cv::Mat channel;
      cv::extractChannel(difference, channel, c);
      largest_difference = cv::max(largest_difference, channel);
    }
    for (float below : {0.05f, 0.01f}) {
      const cv::Mat region = relit->mask < below;
      double largest = 0;
      cv::minMaxLoc(largest_difference, nullptr, &largest, nullptr, nullptr,
                    region);
      const int pixels = cv::countNonZero(region);
      const int off = cv::countNonZero((largest_difference > 1) & region);
      const double mean = cv::mean(largest_difference, region)[0];
      std::cout << "mask below " << below << ": largest |diff| " << largest
                << ", mean " << mean << ", " << off << " of " << pixels
                << " px off by more than 1 level\n";
      EXPECT_LE(mean, 1.0) << below;
      EXPECT_LE(off, below < 0.05f ? 0 : pixels / 50) << below;
    }
    const double after = MeanBrightness(relit->output, inside);
    const double gain_left = MeanBrightness(relit->output, inside & left_half) -
                             MeanBrightness(frame, inside & left_half);
    const double gain_right =
        MeanBrightness(relit->output, inside & right_half) -
        MeanBrightness(frame, inside & right_half);
    std::cout << "mouse_x " << mouse_x << ": person mean brightness " << before
              << " -> " << after << ", left half +" << gain_left
              << ", right half +" << gain_right << "\n";
    EXPECT_GT(after, before);
    if (LightOffsetX(mouse_x) > 0) {
      EXPECT_GT(gain_right, gain_left);
    } else {
      EXPECT_GT(gain_left, gain_right);
    }
  }
}

#else  // the long cases

// With interleaved models the albedo model first runs on the second frame;
// from then on every frame is shaded.
TEST_F(RelightingEndToEndTest, InterleavedModelsShadeFromTheSecondFrame) {
  Relit relit;
  ASSERT_NO_FATAL_FAILURE(Relight(0.15f, true, 3, relit));
  const cv::Mat inside = relit.mask > 0.95f;
  EXPECT_GT(MeanBrightness(relit.output, inside),
            MeanBrightness(relit.frame, inside));
}

#endif  // ORV_RELIGHTING_LONG_CASES

}  // namespace
}  // namespace kavemi::palvo
