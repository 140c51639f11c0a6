// The automatic light position end to end on llvmpipe: the adapted face
// detector and the stand-in environment-light model (both on the GL
// delegate) on the photograph at 30 frames a second, and the relighting node
// fed by the two streams. Built with ORV_RELIGHTING_LONG_CASES, the program
// holds the long cases instead.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/tensor.h"
#include "framework/tool/subgraph_expansion.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/gl_test_util.h"
#include "segmentation/graph_builder.h"
#include "testing/data_dir.h"

namespace kavemi {
namespace {

using ::orvanta::Packet;
using ::orvanta::Tensor;
using ::orvanta::Timestamp;

// Microseconds of frame `i` at 30 frames a second.
int64_t FrameTime(int i) { return int64_t{i} * 1000000 / 30; }

// The frames reach the light-position subgraph as GPU buffers. The effect
// library's arguments, with the models built for the tests.
constexpr char kLightPositionNode[] = R"pb(
  node {
    calculator: "ImageFrameToGpuBufferCalculator"
    input_stream: "frame"
    output_stream: "input_image"
  }
  node {
    calculator: "AutoLightPositionSubgraph"
    input_stream: "input_image"
    output_stream: "mouse_x"
    output_stream: "mouse_y"
    options {
      [kavemi.TemplateSubgraphOptions.ext] {
        dict {
          arg {
            key: "face_detector_model_path"
            value { str: "$0" }
          }
          arg {
            key: "light_position_model_path"
            value { str: "$1" }
          }
          arg {
            key: "relighting_gpu_api"
            value { num: 1 }
          }
        }
      }
    }
  }
)pb";

cv::Mat ReadPhoto() {
  cv::Mat bgr =
      cv::imread(orvanta::testdata::DataPath("images/grace_hopper.bmp"));
  cv::Mat rgba;
  if (!bgr.empty()) cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return rgba;
}

class LightPositionEndToEndTest : public orvanta::GlGraphTest {
 protected:
  struct Run {
    std::vector<Packet> mouse_x, mouse_y, crops, faces;
  };

  // The light-position graph over `frames` (frame i at FrameTime(i)), with
  // the face rectangle and the face crop tensors of the periodic subgraph
  // observed beside the two outputs.
  void RunLightPosition(const std::vector<cv::Mat>& frames, Run& run) {
    CalculatorGraphConfig config = orvanta::ParseGraph(absl::StrCat(
        "input_stream: \"frame\" ",
        absl::Substitute(kLightPositionNode, ORV_FACE_DETECTOR_MODEL,
                         ORV_LIGHT_STAND_IN_MODEL)));
    ASSERT_TRUE(orvanta::tool::ExpandSubgraphs(&config).ok());
    std::string crops, faces;
    // The face detector and the light model infer on the GPU.
    int gpu_nodes = 0;
    for (const auto& node : config.node()) {
      EXPECT_NE(node.calculator(), "InferenceCalculatorCpu");
      if (node.calculator() == "InferenceCalculatorGlAdvanced") ++gpu_nodes;
    }
    EXPECT_EQ(gpu_nodes, 2);
    for (const auto& node : config.node()) {
      if (node.calculator() != "ImageToTensorCalculator" ||
          !orvanta::HasInput(node, "NORM_RECT")) {
        continue;
      }
      for (const std::string& s : node.input_stream()) {
        if (absl::StartsWith(s, "NORM_RECT:")) faces = s.substr(10);
      }
      for (const std::string& s : node.output_stream()) {
        if (absl::StartsWith(s, "TENSORS:")) crops = s.substr(8);
      }
    }
    ASSERT_FALSE(crops.empty());
    ASSERT_FALSE(faces.empty());

    // One frame per distinct image, shared by its packets.
    PacketsByStream inputs;
    for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
      if (i == 0 || frames[i].data != frames[i - 1].data) {
        inputs["frame"].push_back(nubrix::FramePacket(frames[i], FrameTime(i)));
      } else {
        inputs["frame"].push_back(
            inputs["frame"].back().At(Timestamp(FrameTime(i))));
      }
    }
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(config, &text));
    // Frames wait at the input instead of piling up.
    absl::StatusOr<PacketsByStream> out =
        RunGraph(text + "max_queue_size: 8", inputs,
                 {"mouse_x", "mouse_y", crops, faces});
    ASSERT_TRUE(out.ok()) << out.status();
    run = {(*out)["mouse_x"], (*out)["mouse_y"], (*out)[crops], (*out)[faces]};
  }
};

// The crop the tensor should hold: the rectangle squared on its long side
// about its centre, scaled to 256 x 256, values in [-0.5, 0.5] (RGB), with a
// mask of the tensor pixels whose source lies inside the frame.
[[maybe_unused]] void CpuCrop(const cv::Mat& rgba,
                              const orvanta::NormalizedRect& face,
                              cv::Mat& crop, cv::Mat& inside) {
  const float cx = face.x_center() * rgba.cols;
  const float cy = face.y_center() * rgba.rows;
  const float side =
      std::max(face.width() * rgba.cols, face.height() * rgba.rows);
  const float scale = side / 256;
  // Tensor pixel centre (u + 0.5) maps to cx - side / 2 + (u + 0.5) * scale.
  cv::Mat to_image =
      (cv::Mat_<double>(2, 3) << scale, 0, cx - side / 2 + 0.5 * scale - 0.5, 0,
       scale, cy - side / 2 + 0.5 * scale - 0.5);
  cv::Mat rgb, warped;
  cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
  cv::warpAffine(rgb, warped, to_image, cv::Size(256, 256),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
  warped.convertTo(crop, CV_32FC3, 1.0 / 255, -0.5);
  cv::Mat ones(rgba.size(), CV_8U, cv::Scalar(255));
  cv::warpAffine(ones, inside, to_image, cv::Size(256, 256),
                 cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
}

// The photograph with the left half of the face box brightened and the
// right half darkened.
[[maybe_unused]] cv::Mat LitFromTheLeft(const cv::Mat& rgba,
                                        const orvanta::NormalizedRect& face) {
  const cv::Rect box =
      cv::Rect(
          cv::Point(static_cast<int>((face.x_center() - face.width() / 2) *
                                     rgba.cols),
                    static_cast<int>((face.y_center() - face.height() / 2) *
                                     rgba.rows)),
          cv::Size(static_cast<int>(face.width() * rgba.cols),
                   static_cast<int>(face.height() * rgba.rows))) &
      cv::Rect(0, 0, rgba.cols, rgba.rows);
  const int half = box.width / 2;
  cv::Mat lit = rgba.clone();
  cv::Mat left = lit(cv::Rect(box.x, box.y, half, box.height));
  cv::Mat right =
      lit(cv::Rect(box.x + half, box.y, box.width - half, box.height));
  // Alpha goes through the scaling too and is made opaque again below.
  left.convertTo(left, -1, 0.5, 160);
  right.convertTo(right, -1, 0.3, 0);
  cv::Mat channels[4];
  cv::split(lit, channels);
  channels[3].setTo(255);
  cv::merge(channels, 4, lit);
  return lit;
}

#if !ORV_RELIGHTING_LONG_CASES

// The face box found on the photograph, and the crop the periodic subgraph
// converted on the GPU against a CPU crop of that box: upright, within 2 %
// of the value range on average.
TEST_F(LightPositionEndToEndTest, FaceCropMatchesACpuCrop) {
  const cv::Mat photo = ReadPhoto();
  ASSERT_FALSE(photo.empty());
  Run run;
  ASSERT_NO_FATAL_FAILURE(RunLightPosition({photo}, run));
  ASSERT_EQ(run.faces.size(), 1u);
  ASSERT_EQ(run.crops.size(), 1u);
  ASSERT_EQ(run.mouse_x.size(), 1u);
  const auto& face = run.faces[0].Get<orvanta::NormalizedRect>();
  const Tensor& tensor = run.crops[0].Get<std::vector<Tensor>>().at(0);
  ASSERT_EQ(tensor.shape().dims, (std::vector<int>{1, 256, 256, 3}));
  cv::Mat gpu_crop(256, 256, CV_32FC3,
                   const_cast<float*>(tensor.GetCpuReadView().buffer<float>()));
  cv::Mat cpu_crop, inside;
  CpuCrop(photo, face, cpu_crop, inside);
  ASSERT_GT(cv::countNonZero(inside), 256 * 256 / 2);
  cv::Mat difference;
  cv::absdiff(gpu_crop, cpu_crop, difference);
  const cv::Scalar mean = cv::mean(difference, inside);
  const double upright = (mean[0] + mean[1] + mean[2]) / 3;
  EXPECT_LT(upright, 0.02);

  // Upside down the same comparison fails by far.
  cv::Mat flipped, flipped_difference;
  cv::flip(cpu_crop, flipped, 0);
  cv::absdiff(gpu_crop, flipped, flipped_difference);
  const cv::Scalar flipped_mean = cv::mean(flipped_difference, inside);
  const double upside_down =
      (flipped_mean[0] + flipped_mean[1] + flipped_mean[2]) / 3;
  EXPECT_GT(upside_down, 0.05);
  std::cout << "face crop against the CPU crop: mean difference " << upright
            << " upright, " << upside_down << " upside down\n";
}

// 5 s without a face, 5 s lit from the left, then the mirrored photograph:
// mouse_y is 0.5 at every frame; mouse_x is absent until the face is found,
// then 0.15 at every frame, and glides to 0.85 within 1 s of the next
// evaluation.
TEST_F(LightPositionEndToEndTest, PositionFollowsTheLightSide) {
  const cv::Mat photo = ReadPhoto();
  ASSERT_FALSE(photo.empty());
  Run first;
  ASSERT_NO_FATAL_FAILURE(RunLightPosition({photo}, first));
  ASSERT_EQ(first.faces.size(), 1u);
  const cv::Mat lit =
      LitFromTheLeft(photo, first.faces[0].Get<orvanta::NormalizedRect>());
  cv::Mat mirrored;
  cv::flip(lit, mirrored, 1);
  cv::imwrite("light_position_lit_from_the_left.png", lit);
  const cv::Mat dark(photo.size(), photo.type(), cv::Scalar(0, 0, 0, 255));

  std::vector<cv::Mat> frames;
  for (int i = 0; i < 150; ++i) frames.push_back(dark);
  for (int i = 0; i < 150; ++i) frames.push_back(lit);
  for (int i = 0; i < 45; ++i) frames.push_back(mirrored);
  Run run;
  ASSERT_NO_FATAL_FAILURE(RunLightPosition(frames, run));

  ASSERT_EQ(run.mouse_y.size(), frames.size());
  for (int i = 0; i < static_cast<int>(frames.size()); ++i) {
    EXPECT_EQ(run.mouse_y[i].Timestamp(), Timestamp(FrameTime(i)));
    EXPECT_EQ(run.mouse_y[i].Get<float>(), 0.5f);
  }
  // Evaluated at 0 s (no face), 5 s and 10 s.
  EXPECT_EQ(run.crops.size(), 2u);
  ASSERT_EQ(run.mouse_x.size(), frames.size() - 150);
  float previous = 0.15f;
  for (size_t j = 0; j < run.mouse_x.size(); ++j) {
    const int i = 150 + static_cast<int>(j);
    SCOPED_TRACE(i);
    ASSERT_EQ(run.mouse_x[j].Timestamp(), Timestamp(FrameTime(i)));
    const float x = run.mouse_x[j].Get<float>();
    if (i <= 300) {
      EXPECT_FLOAT_EQ(x, 0.15f);
    } else if (i < 330) {
      EXPECT_GT(x, previous);
      EXPECT_LT(x, 0.85f);
    } else {
      EXPECT_FLOAT_EQ(x, 0.85f);
    }
    previous = x;
  }
}

#else  // the long cases

// The relighting node of the effect graph fed by the two streams renders
// every frame once the face is found at the first one.
constexpr char kRelightingNodes[] = R"pb(
  node {
    calculator: "kavemi.nubrix.SegmenterGpu"
    input_stream: "IMAGE:input_image"
    output_stream: "MASK:mask_gpu"
    options {
      [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
      [kavemi.nubrix.SegmenterOptions.ext] {
        combine_with_previous_ratio: 1.0
        model_path: "$0"
        gpu_origin: TOP_LEFT
      }
    }
  }
  node {
    calculator: "kavemi.palvo.Relighting"
    input_stream: "IMAGE:input_image"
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
      }
    }
  }
  node {
    calculator: "GpuBufferToImageFrameCalculator"
    input_stream: "relit_gpu"
    output_stream: "relit"
  }
)pb";

TEST_F(LightPositionEndToEndTest, RelightingRendersEveryFrame) {
  const cv::Mat photo = ReadPhoto();
  ASSERT_FALSE(photo.empty());
  constexpr int kFrames = 10;
  PacketsByStream inputs;
  const Packet frame = nubrix::FramePacket(photo, 0);
  for (int i = 0; i < kFrames; ++i) {
    const Timestamp t(FrameTime(i));
    inputs["frame"].push_back(frame.At(t));
    inputs["light_z"].push_back(orvanta::MakePacket<float>(1.0f).At(t));
    inputs["intensity"].push_back(orvanta::MakePacket<float>(1.0f).At(t));
  }
  absl::StatusOr<PacketsByStream> out = RunGraph(
      absl::StrCat("input_stream: \"frame\" input_stream: \"light_z\" "
                   "input_stream: \"intensity\" ",
                   absl::Substitute(kLightPositionNode, ORV_FACE_DETECTOR_MODEL,
                                    ORV_LIGHT_STAND_IN_MODEL),
                   absl::Substitute(
                       kRelightingNodes, ORV_PERSON_SEGMENTER_MODEL,
                       ORV_NORMALS_STAND_IN_MODEL, ORV_ALBEDO_STAND_IN_MODEL)),
      inputs, {"relit", "mouse_x"});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)["mouse_x"].size(), static_cast<size_t>(kFrames));
  ASSERT_EQ((*out)["relit"].size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    const auto& relit = (*out)["relit"][i].Get<orvanta::ImageFrame>();
    EXPECT_EQ(relit.Width(), photo.cols);
    EXPECT_EQ(relit.Height(), photo.rows);
  }
}

#endif  // ORV_RELIGHTING_LONG_CASES

}  // namespace
}  // namespace kavemi
