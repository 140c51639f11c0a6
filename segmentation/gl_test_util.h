#ifndef SEGMENTATION_GL_TEST_UTIL_H_
#define SEGMENTATION_GL_TEST_UTIL_H_

// Tests of the segmentation GL effects: a node with options that runs the
// test's code, and read-back of GPU buffers of any renderable format.

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/tool/subgraph_expansion.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "segmentation/image_test_util.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {

class SegmentationGlTest : public orvanta::TensorGlTest {
 protected:
  // Runs `fn` once in a node of a graph with GPU resources, whose node
  // options are `options` (text of a CalculatorOptions extension).
  absl::Status RunInNodeWithOptions(const std::string& options,
                                    orvanta::RunInProcess fn) {
    return RunGraph(absl::StrCat(R"pb(
                                   input_stream: "tick"
                                   node { calculator: "RunInProcessCalculator"
                                          input_stream: "TICK:tick"
                                          input_side_packet: "FN:fn"
                                          options {)pb",
                                 options, "} }"),
                    {{"tick",
                      {orvanta::MakePacket<int>(0).At(orvanta::Timestamp(0))}}},
                    {},
                    {{"fn", orvanta::MakePacket<orvanta::RunInProcess>(
                                std::move(fn))}})
        .status();
  }
};

// The buffer's pixels as RGBA floats (bytes scaled to [0, 1]), row 0 of its
// memory first. Call in the GL context of `helper`.
inline absl::StatusOr<cv::Mat> ReadRgba(orvanta::GlCalculatorHelper& helper,
                                        const orvanta::GpuBuffer& buffer,
                                        bool is_float) {
  orvanta::GlTexture texture = helper.CreateSourceTexture(buffer);
  RET_CHECK(texture.name() != 0);
  helper.BindFramebuffer(texture);
  cv::Mat rgba(texture.height(), texture.width(),
               is_float ? CV_32FC4 : CV_8UC4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, texture.width(), texture.height(), GL_RGBA,
               is_float ? GL_FLOAT : GL_UNSIGNED_BYTE, rgba.data);
  RET_CHECK_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  if (!is_float) rgba.convertTo(rgba, CV_32FC4, 1.0 / 255);
  return rgba;
}

// An SRGBA frame packet of a CV_8UC4 matrix at `t`.
inline orvanta::Packet FramePacket(const cv::Mat& mat, int64_t t) {
  auto frame = std::make_unique<orvanta::ImageFrame>(
      kavemi::ImageFormat::SRGBA, mat.cols, mat.rows,
      orvanta::ImageFrame::kGlDefaultAlignmentBoundary);
  mat.copyTo(orvanta::formats::MatView(frame.get()));
  return orvanta::Adopt(frame.release()).At(orvanta::Timestamp(t));
}

// An SRGBA frame as CV_32FC4 in [0, 1].
inline cv::Mat ToFloat(const orvanta::ImageFrame& frame) {
  cv::Mat mat;
  orvanta::formats::MatView(&frame).convertTo(mat, CV_32FC4, 1.0 / 255);
  return mat;
}

// A graph that uploads the CPU frame streams named as the `inputs` streams
// (each "TAG:name"), runs `calculator` on them with the node options text
// `options`, and reads its "`output_tag`:out" back to the CPU stream "out".
inline std::string GlNodeGraph(const std::string& calculator,
                               const std::vector<std::string>& inputs,
                               const std::string& output_tag,
                               const std::string& options) {
  std::string graph;
  std::string node = absl::StrCat("node { calculator: \"", calculator, "\" ");
  for (const std::string& input : inputs) {
    const std::string name = input.substr(input.find(':') + 1);
    absl::StrAppend(&graph, "input_stream: \"", name,
                    "\" node { calculator: \"ImageFrameToGpuBufferCalculator\" "
                    "input_stream: \"",
                    name, "\" output_stream: \"", name, "_gpu\" } ");
    absl::StrAppend(&node, "input_stream: \"", input, "_gpu\" ");
  }
  absl::StrAppend(&node, "output_stream: \"", output_tag, ":out_gpu\" ",
                  options, " }");
  return absl::StrCat(graph, node,
                      " node { calculator: \"GpuBufferToImageFrameCalculator\" "
                      "input_stream: \"out_gpu\" output_stream: \"out\" }");
}

// The GL segmentation road on CPU frames: "frame" and "downscaled" go up as
// "frame_gpu" and "downscaled_gpu", and "SegmentationSubgraph" with the
// model at `model_path` makes "mask_gpu"; `more_nodes` follow.
inline std::string GlSegmentationRoadGraph(const std::string& model_path,
                                           const std::string& more_nodes) {
  return absl::StrCat(
      absl::Substitute(R"pb(
                         input_stream: "frame"
                         input_stream: "downscaled"
                         node {
                           calculator: "ImageFrameToGpuBufferCalculator"
                           input_stream: "frame"
                           output_stream: "frame_gpu"
                         }
                         node {
                           calculator: "ImageFrameToGpuBufferCalculator"
                           input_stream: "downscaled"
                           output_stream: "downscaled_gpu"
                         }
                         node {
                           calculator: "SegmentationSubgraph"
                           input_stream: "frame_gpu"
                           input_stream: "downscaled_gpu"
                           output_stream: "mask_gpu"
                           options {
                             [kavemi.TemplateSubgraphOptions.ext] {
                               dict {
                                 arg {
                                   key: "segmentation_model_path"
                                   value { str: "$0" }
                                 }
                               }
                             }
                           }
                         }
                       )pb",
                       model_path),
      more_nodes);
}

// `config_text` with its subgraphs expanded: the calculators that run and
// the names of the streams inside the subgraphs.
inline kavemi::CalculatorGraphConfig ExpandedGraph(
    const std::string& config_text) {
  kavemi::CalculatorGraphConfig config = orvanta::ParseGraph(config_text);
  const absl::Status status = orvanta::tool::ExpandSubgraphs(&config);
  EXPECT_TRUE(status.ok()) << status;
  return config;
}

// Checks a 257 x 257 person mask of grace_hopper.bmp on regions picked by
// eye: the face and the chest, and the background beside the head.
inline void ExpectPersonAndBackground(const cv::Mat& mask) {
  for (const cv::Rect person :
       {cv::Rect(110, 50, 40, 50), cv::Rect(100, 180, 60, 60)}) {
    double lowest = 0;
    cv::minMaxLoc(mask(person), &lowest);
    EXPECT_GT(lowest, 0.8) << person;
  }
  for (const cv::Rect background :
       {cv::Rect(5, 5, 45, 55), cv::Rect(210, 5, 40, 55)}) {
    double highest = 0;
    cv::minMaxLoc(mask(background), nullptr, &highest);
    EXPECT_LT(highest, 0.1) << background;
  }
}

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_GL_TEST_UTIL_H_
