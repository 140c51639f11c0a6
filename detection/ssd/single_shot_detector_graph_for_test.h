/*
 * Shared helpers and a fixture that run the detector subgraphs on photographs and compare their
 * boxes. ReadRgba loads a photograph as an SRGBA frame. kCpuGraph and kGpuGraph are filled by
 * absl::Substitute with the model path as $0 and, for the GPU graph, the delegate text as $1. The
 * fixture feeds one frame at timestamp 0 and collects the named output streams, which Faces, BoxOf
 * and Matches reduce to comparable boxes. DetectOnCpu also checks the decoder's rows against
 * RunRawFaceModel and DecodeRecipe on the same input tensor, and DetectOnGpu can fetch the
 * decoder's stream from inside the expanded subgraph.
 */
#ifndef DETECTION_SSD_SINGLE_SHOT_DETECTOR_GRAPH_FOR_TEST_H_
#define DETECTION_SSD_SINGLE_SHOT_DETECTOR_GRAPH_FOR_TEST_H_

// Tests of the single-shot detector subgraphs on photographs with the
// adapted face detector, whose path the including test defines as
// ORV_FACE_DETECTOR_MODEL.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/substitute.h"
#include "detection/ssd/face_detector_recipe_for_test.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/gl_test_util.h"
#include "testing/data_dir.h"

namespace kavemi::nubrix::ssd_testing {

using ::orvanta::Packet;
using ::orvanta::Tensor;
using Detections = std::vector<kavemi::Detection>;

// Returns null when the image can't be read, so the caller's ASSERT_NE fails instead of
// dereferencing it.
inline std::unique_ptr<orvanta::ImageFrame> ReadRgba(const std::string& name,
                                                     bool mirrored = false) {
  cv::Mat bgr = cv::imread(orvanta::testdata::DataPath("images/" + name),
                           cv::IMREAD_COLOR);
  if (bgr.empty()) return nullptr;
  // flipCode 1 mirrors left to right. A box at xmin 0.2 with width 0.1 should then come back at
  // xmin 1 − 0.3 = 0.7.
  if (mirrored) cv::flip(bgr, bgr, /*flipCode=*/1);
  // The frame is SRGBA, so the BGR Mat from imread is converted into it channel by channel below.
  auto frame = std::make_unique<orvanta::ImageFrame>(
      kavemi::ImageFormat::SRGBA, bgr.cols, bgr.rows,
      orvanta::ImageFrame::kGlDefaultAlignmentBoundary);
  cv::Mat rgba = orvanta::formats::MatView(frame.get());
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return frame;
}

// "SingleShotDetectorCpu" on "image" gives "faces"; beside it the same
// model input, inference and decoding give "tensors" and the decoder's
// rows before suppression, "decoded".
constexpr char kCpuGraph[] = R"pb(
  input_stream: "image"
  node {
    calculator: "kavemi.nubrix.SingleShotDetectorCpu"
    input_stream: "IMAGE:image"
    output_stream: "DETECTIONS:faces"
    options {
      [kavemi.nubrix.SingleShotDetectorOptions.ext] {
        model_path: "$0"
        inference_delegate { xnnpack {} }
      }
    }
  }
  node {
    calculator: "kavemi.nubrix.ContentProviderCalculator"
    output_side_packet: "CONTENT:content"
    options {
      [kavemi.nubrix.ContentProviderCalculatorOptions.ext] { content_id: "$0" }
    }
  }
  node {
    calculator: "kavemi.nubrix.TfLiteModelCalculator"
    input_side_packet: "MODEL_BLOB:content"
    output_side_packet: "MODEL:model"
  }
  node {
    calculator: "ImageToTensorCalculator"
    input_stream: "IMAGE:image"
    output_stream: "TENSORS:tensors"
    options {
      [kavemi.ImageToTensorCalculatorOptions.ext] {
        output_tensor_width: 320
        output_tensor_height: 240
        keep_aspect_ratio: true
        output_tensor_float_range { min: -0.9921875 max: 1 }
        border_mode: BORDER_ZERO
      }
    }
  }
  node {
    calculator: "kavemi.nubrix.OpResolverCalculator"
    output_side_packet: "OP_RESOLVER:op_resolver"
  }
  node {
    calculator: "InferenceCalculator"
    input_stream: "TENSORS:tensors"
    output_stream: "TENSORS:raw"
    input_side_packet: "MODEL:model"
    input_side_packet: "OP_RESOLVER:op_resolver"
    options {
      [kavemi.InferenceCalculatorOptions.ext] { delegate { xnnpack {} } }
    }
  }
  node {
    calculator: "BoxesAndScoresDecoder"
    input_stream: "BOXES_AND_SCORES_TENSORS:raw"
    input_side_packet: "SSD_MODEL:model"
    output_stream: "DETECTIONS:decoded"
    options {
      [kavemi.nubrix.BoxesAndScoresDecoderOptions.ext] {
        input_tensor_width: 320
        input_tensor_height: 240
      }
    }
  }
)pb";

// The GPU variant as the light-position graph uses it, inference with $1.
constexpr char kGpuGraph[] = R"pb(
  input_stream: "image"
  node {
    calculator: "ImageFrameToGpuBufferCalculator"
    input_stream: "image"
    output_stream: "gpu_image"
  }
  node {
    calculator: "kavemi.nubrix.SingleShotDetectorGpu"
    input_stream: "IMAGE:gpu_image"
    output_stream: "DETECTIONS:faces"
    options {
      [kavemi.GlContextOptions.ext] { gl_context_name: "lightpos" }
      [kavemi.nubrix.SingleShotDetectorOptions.ext] {
        model_path: "$0"
        gpu_origin: TOP_LEFT
        inference_delegate { $1 }
      }
    }
  }
)pb";

// Each of these texts fills the inner part of inference_delegate { $1 } in kGpuGraph.
constexpr char kGlDelegate[] = "gpu { use_advanced_gpu_api: true api: OPENGL }";
constexpr char kCpuDelegate[] = "xnnpack {}";

// This is in relative coordinates, so each box side may move by up to 2.5 % of the image.
constexpr double kGpuTolerance = 0.025;

// Relative coordinates, as stored in the detection's relative_bounding_box.
struct Box {
  double xmin, ymin, width, height;
};

// Suppression sends nothing for a frame without detections.
inline Detections Faces(const std::vector<Packet>& packets) {
  // Each run feeds a single frame, so a stream carries at most one packet.
  EXPECT_LE(packets.size(), 1u);
  return packets.empty() ? Detections() : packets[0].Get<Detections>();
}

inline Box BoxOf(const kavemi::Detection& d) {
  const auto& b = d.location_data().relative_bounding_box();
  return {b.xmin(), b.ymin(), b.width(), b.height()};
}

// How many of `faces` have `expected`'s box, each side within `tolerance`.
inline int Matches(const Detections& faces, const Box& expected,
                   double tolerance) {
  int found = 0;
  for (const kavemi::Detection& face : faces) {
    const Box b = BoxOf(face);
    // Adds 1 for each face whose four sides all differ by strictly less than tolerance. With
    // tolerance 0.02, an xmin of 0.515 against 0.50 counts, but 0.52 does not.
    found += std::abs(b.xmin - expected.xmin) < tolerance &&
             std::abs(b.ymin - expected.ymin) < tolerance &&
             std::abs(b.width - expected.width) < tolerance &&
             std::abs(b.height - expected.height) < tolerance;
  }
  return found;
}

// RunGraph comes from GlGraphTest, so every helper here can also build GL graphs.
class SingleShotDetectorGraphTest : public orvanta::GlGraphTest {
 protected:
  // The faces of the photograph through the CPU graph, with the decoder's
  // rows checked against the README recipe on the same input tensor.
  void DetectOnCpu(const std::string& photo, bool mirrored, Detections& faces) {
    std::unique_ptr<orvanta::ImageFrame> frame = ReadRgba(photo, mirrored);
    ASSERT_NE(frame, nullptr);
    absl::StatusOr<PacketsByStream> out = RunGraph(
        absl::Substitute(kCpuGraph, ORV_FACE_DETECTOR_MODEL),
        {{"image",
          {orvanta::Adopt(frame.release()).At(orvanta::Timestamp(0))}}},
        {"faces", "tensors", "decoded"});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["tensors"].size(), 1u);
    ASSERT_EQ((*out)["decoded"].size(), 1u);
    faces = Faces((*out)["faces"]);

    // The first tensor of the image-to-tensor output is copied out, so the raw model sees exactly
    // the bytes the graph inferred on. That leaves only the decoder as a possible difference.
    const Tensor& tensor = (*out)["tensors"][0].Get<std::vector<Tensor>>()[0];
    const float* values = tensor.GetCpuReadView().buffer<float>();
    const std::vector<float> input(values,
                                   values + tensor.shape().num_elements());
    const RawOutputs raw = RunRawFaceModel(
        orvanta::testdata::ReadFileOrEmpty(orvanta::testdata::DataPath(
            "models/face_detector_slim_320x240.tflite")),
        input);
    std::vector<RecipeRow> expected;
    for (const RecipeRow& row : DecodeRecipe(raw)) {
      // The size check below requires the decoder to emit exactly the recipe rows that score at
      // least 0.6, in the same order.
      if (row.score >= 0.6) expected.push_back(row);
    }
    const Detections& decoded = (*out)["decoded"][0].Get<Detections>();
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      const Box box = BoxOf(decoded[i]);
      const RecipeRow& r = expected[i];
      // The recipe gives centres, so the left edge is cx − w/2. For example, cx 0.5 and w 0.2 give
      // 0.4.
      EXPECT_NEAR(box.xmin, r.cx - r.w / 2, 1e-4) << i;
      EXPECT_NEAR(box.ymin, r.cy - r.h / 2, 1e-4) << i;
      EXPECT_NEAR(box.width, r.w, 1e-4) << i;
      EXPECT_NEAR(box.height, r.h, 1e-4) << i;
      EXPECT_NEAR(decoded[i].score(0), r.score, 1e-4) << i;
    }
  }

  // The faces of the photograph through the GPU graph inferring with
  // `delegate`, and the decoder's rows before suppression.
  void DetectOnGpu(const std::string& photo, Detections& faces,
                   const std::string& delegate = kGlDelegate,
                   Detections* decoded = nullptr) {
    std::unique_ptr<orvanta::ImageFrame> frame = ReadRgba(photo);
    ASSERT_NE(frame, nullptr);
    const std::string config =
        absl::Substitute(kGpuGraph, ORV_FACE_DETECTOR_MODEL, delegate);
    std::vector<std::string> outputs = {"faces"};
    // The decoder's stream is internal to the subgraph, so the config is expanded and the stream
    // name is read from the BoxesAndScoresDecoder node.
    if (decoded != nullptr) {
      const kavemi::CalculatorGraphConfig expanded =
          kavemi::nubrix::ExpandedGraph(config);
      for (const auto& node : expanded.node()) {
        if (node.calculator() != "BoxesAndScoresDecoder") continue;
        ASSERT_EQ(node.output_stream_size(), 1);
        const std::string& stream = node.output_stream(0);
        // A name like "DETECTIONS:x" yields "x". Without a colon, rfind gives npos, which plus 1
        // wraps to 0 and keeps the whole string.
        outputs.push_back(stream.substr(stream.rfind(':') + 1));
      }
      // Exactly one decoder node must exist. Zero or several nodes fail here before the graph
      // runs.
      ASSERT_EQ(outputs.size(), 2u);
    }
    absl::StatusOr<PacketsByStream> out = RunGraph(
        config,
        {{"image",
          {orvanta::Adopt(frame.release()).At(orvanta::Timestamp(0))}}},
        outputs);
    ASSERT_TRUE(out.ok()) << out.status();
    faces = Faces((*out)["faces"]);
    if (decoded != nullptr) {
      // The decoder emits one packet even when the suppressed "faces" stream stays empty.
      ASSERT_EQ((*out)[outputs[1]].size(), 1u);
      *decoded = (*out)[outputs[1]][0].Get<Detections>();
    }
  }
};

}  // namespace kavemi::nubrix::ssd_testing

#endif  // DETECTION_SSD_SINGLE_SHOT_DETECTOR_GRAPH_FOR_TEST_H_
