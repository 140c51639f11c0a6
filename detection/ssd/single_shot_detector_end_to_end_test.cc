// The single-shot detector subgraphs with the adapted public face detector
// on photographs: the decoder's rows against the public model decoded by
// its README, then the faces after suppression and projection, on the CPU
// and with GL pre-processing and GL delegate inference on llvmpipe, against
// the same GPU graph inferring on the CPU.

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
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "segmentation/gl_test_util.h"
#include "testing/data_dir.h"

namespace kavemi::nubrix::ssd_testing {
namespace {

using ::orvanta::Packet;
using ::orvanta::Tensor;
using Detections = std::vector<kavemi::Detection>;

std::unique_ptr<orvanta::ImageFrame> ReadRgba(const std::string& name,
                                              bool mirrored = false) {
  cv::Mat bgr = cv::imread(orvanta::testdata::DataPath("images/" + name),
                           cv::IMREAD_COLOR);
  if (bgr.empty()) return nullptr;
  if (mirrored) cv::flip(bgr, bgr, /*flipCode=*/1);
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

constexpr char kGlDelegate[] = "gpu { use_advanced_gpu_api: true api: OPENGL }";
constexpr char kCpuDelegate[] = "xnnpack {}";

constexpr double kGpuTolerance = 0.025;

struct Box {
  double xmin, ymin, width, height;
};

// Suppression sends nothing for a frame without detections.
Detections Faces(const std::vector<Packet>& packets) {
  EXPECT_LE(packets.size(), 1u);
  return packets.empty() ? Detections() : packets[0].Get<Detections>();
}

Box BoxOf(const kavemi::Detection& d) {
  const auto& b = d.location_data().relative_bounding_box();
  return {b.xmin(), b.ymin(), b.width(), b.height()};
}

// How many of `faces` have `expected`'s box, each side within `tolerance`.
int Matches(const Detections& faces, const Box& expected, double tolerance) {
  int found = 0;
  for (const kavemi::Detection& face : faces) {
    const Box b = BoxOf(face);
    found += std::abs(b.xmin - expected.xmin) < tolerance &&
             std::abs(b.ymin - expected.ymin) < tolerance &&
             std::abs(b.width - expected.width) < tolerance &&
             std::abs(b.height - expected.height) < tolerance;
  }
  return found;
}

class SingleShotDetectorEndToEndTest : public orvanta::GlGraphTest {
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
      if (row.score >= 0.6) expected.push_back(row);
    }
    const Detections& decoded = (*out)["decoded"][0].Get<Detections>();
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
      const Box box = BoxOf(decoded[i]);
      const RecipeRow& r = expected[i];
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
    if (decoded != nullptr) {
      const kavemi::CalculatorGraphConfig expanded =
          kavemi::nubrix::ExpandedGraph(config);
      for (const auto& node : expanded.node()) {
        if (node.calculator() != "BoxesAndScoresDecoder") continue;
        ASSERT_EQ(node.output_stream_size(), 1);
        const std::string& stream = node.output_stream(0);
        outputs.push_back(stream.substr(stream.rfind(':') + 1));
      }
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
      ASSERT_EQ((*out)[outputs[1]].size(), 1u);
      *decoded = (*out)[outputs[1]][0].Get<Detections>();
    }
  }
};

// Faces found with a score of at least 0.6, centred where the photograph
// shows one (by eye, relative), and at least 8 % of it wide.
void ExpectFacesAt(const Detections& faces,
                   const std::vector<std::pair<double, double>>& centres) {
  ASSERT_EQ(faces.size(), centres.size());
  for (const auto& [x, y] : centres) {
    int found = 0;
    for (const kavemi::Detection& face : faces) {
      const Box box = BoxOf(face);
      if (std::abs(box.xmin + box.width / 2 - x) < 0.05 &&
          std::abs(box.ymin + box.height / 2 - y) < 0.05) {
        ++found;
        EXPECT_GE(face.score(0), 0.6f);
        EXPECT_GT(box.width, 0.08);
      }
    }
    EXPECT_EQ(found, 1) << "at " << x << ", " << y;
  }
}

// face.jpg shows two men in front and two people behind them.
const std::vector<std::pair<double, double>> kFaceJpgCentres = {
    {0.06, 0.37}, {0.35, 0.41}, {0.59, 0.31}, {0.90, 0.43}};

TEST_F(SingleShotDetectorEndToEndTest, FacesOnThePortraits) {
  Detections faces;
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("grace_hopper.bmp", false, faces));
  ExpectFacesAt(faces, {{0.51, 0.38}});
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("face.jpg", false, faces));
  ExpectFacesAt(faces, kFaceJpgCentres);
}

TEST_F(SingleShotDetectorEndToEndTest, MirroredPhotoMirrorsTheBoxes) {
  Detections faces, mirrored;
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("face.jpg", false, faces));
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("face.jpg", true, mirrored));
  ASSERT_EQ(mirrored.size(), faces.size());
  for (const kavemi::Detection& face : faces) {
    const Box a = BoxOf(face);
    const Box flipped = {1.0 - (a.xmin + a.width), a.ymin, a.width, a.height};
    EXPECT_EQ(Matches(mirrored, flipped, 0.02), 1) << face.ShortDebugString();
  }
}

TEST_F(SingleShotDetectorEndToEndTest, NoFaceOnAHotDog) {
  Detections faces;
  ASSERT_NO_FATAL_FAILURE(DetectOnCpu("hot_dog.jpg", false, faces));
  EXPECT_TRUE(faces.empty());
}

// The GL image-to-tensor conversion samples the photograph a little
// differently from the CPU one; suppression averages what it finds, so the
// boxes move by up to about 2 % of the image.
TEST_F(SingleShotDetectorEndToEndTest, GpuVariantFindsTheSameFaces) {
  for (const char* photo : {"face.jpg", "grace_hopper.bmp", "hot_dog.jpg"}) {
    SCOPED_TRACE(photo);
    Detections cpu, gpu;
    ASSERT_NO_FATAL_FAILURE(DetectOnCpu(photo, false, cpu));
    ASSERT_NO_FATAL_FAILURE(DetectOnGpu(photo, gpu));
    ASSERT_EQ(gpu.size(), cpu.size());
    for (const kavemi::Detection& face : cpu) {
      EXPECT_EQ(Matches(gpu, BoxOf(face), kGpuTolerance), 1)
          << face.ShortDebugString();
    }
  }
}

// The same GPU graph with inference on the CPU: only inference differs, so
// the decoder's rows agree closely and suppression keeps the same faces.
TEST_F(SingleShotDetectorEndToEndTest, GlInferenceAgreesWithCpuInference) {
  for (const auto& [delegate, calculator] :
       {std::pair{kGlDelegate, "InferenceCalculatorGlAdvanced"},
        std::pair{kCpuDelegate, "InferenceCalculatorCpu"}}) {
    const kavemi::CalculatorGraphConfig expanded =
        kavemi::nubrix::ExpandedGraph(
            absl::Substitute(kGpuGraph, ORV_FACE_DETECTOR_MODEL, delegate));
    int found = 0;
    for (const auto& node : expanded.node()) {
      found += node.calculator() == calculator;
    }
    EXPECT_EQ(found, 1) << calculator;
  }
  for (const char* photo : {"face.jpg", "grace_hopper.bmp"}) {
    SCOPED_TRACE(photo);
    Detections gl_faces, gl_rows, cpu_faces, cpu_rows;
    ASSERT_NO_FATAL_FAILURE(
        DetectOnGpu(photo, gl_faces, kGlDelegate, &gl_rows));
    ASSERT_NO_FATAL_FAILURE(
        DetectOnGpu(photo, cpu_faces, kCpuDelegate, &cpu_rows));
    ASSERT_FALSE(cpu_rows.empty());
    ASSERT_EQ(gl_rows.size(), cpu_rows.size());
    for (size_t i = 0; i < cpu_rows.size(); ++i) {
      const Box gl = BoxOf(gl_rows[i]);
      const Box cpu = BoxOf(cpu_rows[i]);
      EXPECT_NEAR(gl.xmin, cpu.xmin, 1e-3) << i;
      EXPECT_NEAR(gl.ymin, cpu.ymin, 1e-3) << i;
      EXPECT_NEAR(gl.width, cpu.width, 1e-3) << i;
      EXPECT_NEAR(gl.height, cpu.height, 1e-3) << i;
      EXPECT_NEAR(gl_rows[i].score(0), cpu_rows[i].score(0), 1e-3) << i;
    }
    ASSERT_FALSE(cpu_faces.empty());
    ASSERT_EQ(gl_faces.size(), cpu_faces.size());
    for (const kavemi::Detection& face : cpu_faces) {
      EXPECT_EQ(Matches(gl_faces, BoxOf(face), 0.005), 1)
          << face.ShortDebugString();
    }
  }
}

}  // namespace
}  // namespace kavemi::nubrix::ssd_testing
