// The segmenter subgraphs on a photograph, with the adapted person model:
// GL pre- and post-processing and GL delegate inference on llvmpipe, checked
// against the model run directly and against the same graph inferring on
// the CPU.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "base/captured_log.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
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

namespace kavemi::nubrix {
namespace {

using ::orvanta::Packet;
using ::orvanta::Tensor;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kSize = 257;

// The segmenter's delegates: the GL road as the effects graph asks for it,
// and CPU inference in the same graph.
constexpr char kGlDelegate[] = "gpu { use_advanced_gpu_api: true api: OPENGL }";
constexpr char kCpuDelegate[] = "xnnpack {}";

// The calculators of `config_text` once its subgraphs are expanded.
std::vector<std::string> ExpandedCalculators(const std::string& config_text) {
  const kavemi::CalculatorGraphConfig config = ExpandedGraph(config_text);
  std::vector<std::string> calculators;
  for (const auto& node : config.node()) {
    calculators.push_back(node.calculator());
  }
  return calculators;
}

std::unique_ptr<orvanta::ImageFrame> ReadRgba(const std::string& path) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) return nullptr;
  auto frame = std::make_unique<orvanta::ImageFrame>(
      kavemi::ImageFormat::SRGBA, bgr.cols, bgr.rows,
      orvanta::ImageFrame::kGlDefaultAlignmentBoundary);
  cv::Mat rgba = orvanta::formats::MatView(frame.get());
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  return frame;
}

// The mask values in [0, 1], row 0 first: 8-bit masks scaled, float masks
// as they are; the first channel.
cv::Mat MaskValues(const orvanta::ImageFrame& frame) {
  const cv::Mat view =
      orvanta::formats::MatView(const_cast<orvanta::ImageFrame*>(&frame));
  cv::Mat first;
  cv::extractChannel(view, first, 0);
  cv::Mat values;
  first.convertTo(values, CV_32F, view.depth() == CV_8U ? 1.0 / 255 : 1.0);
  return values;
}

// The person probability of the adapted model on `input` (the graph's own
// input tensor): the two-class softmax of its output pair.
cv::Mat RunModelDirectly(const std::vector<float>& input) {
  const std::string bytes =
      orvanta::testdata::ReadFileOrEmpty(ORV_PERSON_SEGMENTER_MODEL);
  auto model =
      tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return cv::Mat();
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interpreter;
  EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter),
            kTfLiteOk);
  EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  EXPECT_EQ(interpreter->input_tensor(0)->bytes, input.size() * sizeof(float));
  std::copy(input.begin(), input.end(),
            interpreter->typed_input_tensor<float>(0));
  EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
  const float* pairs = interpreter->typed_output_tensor<float>(0);
  cv::Mat p(kSize, kSize, CV_32F);
  for (int i = 0; i < kSize * kSize; ++i) {
    p.at<float>(i / kSize, i % kSize) =
        1.0f / (1.0f + std::exp(pairs[2 * i] - pairs[2 * i + 1]));
  }
  return p;
}

class SegmenterEndToEndTest : public orvanta::GlGraphTest {
 protected:
  // The graph that runs the photograph through
  // "kavemi.nubrix.Segmenter<variant>" (GPU buffers for "Gpu", image frames
  // for "Cpu") with `delegate`, giving "mask_frame", and for "Gpu" the input
  // tensor an image-to-tensor node with the segmenter's settings makes of
  // the same buffer, "tensors".
  static std::string Config(const std::string& variant,
                            const std::string& delegate) {
    const bool gpu = variant == "Gpu";
    return absl::Substitute(
        R"pb(
          input_stream: "image"
          node {
            calculator: "ImageFrameToGpuBufferCalculator"
            input_stream: "image"
            output_stream: "gpu_image"
          }
          node {
            calculator: "kavemi.nubrix.Segmenter$0"
            input_stream: "IMAGE:$1"
            output_stream: "MASK:$2"
            options {
              [kavemi.GlContextOptions.ext] { gl_context_name: "segmentation" }
              [kavemi.nubrix.SegmenterOptions.ext] {
                combine_with_previous_ratio: 1.0
                model_path: "$3"
                use_optimal_output_mask_size: true
                gpu_origin: TOP_LEFT
                inference_delegate { $5 }
              }
            }
          }
          node {
            calculator: "$4"
            input_stream: "$2"
            output_stream: "mask_frame"
          }
          node {
            calculator: "ImageToTensorCalculator"
            input_stream: "IMAGE_GPU:gpu_image"
            output_stream: "TENSORS:tensors"
            options {
              [kavemi.ImageToTensorCalculatorOptions.ext] {
                output_tensor_width: 257
                output_tensor_height: 257
                keep_aspect_ratio: false
                output_tensor_float_range { min: 0 max: 1 }
                border_mode: BORDER_REPLICATE
                gpu_origin: TOP_LEFT
              }
            }
          }
        )pb",
        variant, gpu ? "gpu_image" : "image", gpu ? "gpu_mask" : "cpu_mask",
        ORV_PERSON_SEGMENTER_MODEL,
        gpu ? "GpuBufferToImageFrameCalculator" : "PassThroughCalculator",
        delegate);
  }

  // The mask of Config(variant, delegate), and for "Gpu" the input tensor.
  void Segment(const std::string& variant, cv::Mat& mask,
               std::vector<float>* input_values = nullptr,
               const std::string& delegate = kGlDelegate) {
    std::unique_ptr<orvanta::ImageFrame> frame =
        ReadRgba(orvanta::testdata::DataPath("images/grace_hopper.bmp"));
    ASSERT_NE(frame, nullptr);
    const std::string mask_stream = "mask_frame";
    absl::StatusOr<PacketsByStream> out = RunGraph(
        Config(variant, delegate),
        {{"image",
          {orvanta::Adopt(frame.release()).At(orvanta::Timestamp(0))}}},
        {mask_stream, "tensors"});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)[mask_stream].size(), 1u);
    mask = MaskValues((*out)[mask_stream][0].Get<orvanta::ImageFrame>());
    if (input_values != nullptr) {
      ASSERT_EQ((*out)["tensors"].size(), 1u);
      const Tensor& tensor =
          (*out)["tensors"][0].Get<std::vector<Tensor>>().at(0);
      const float* values = tensor.GetCpuReadView().buffer<float>();
      input_values->assign(values, values + tensor.shape().num_elements());
    }
  }
};

TEST_F(SegmenterEndToEndTest, GpuMaskIsTheModelsPersonProbability) {
  base::CapturedLog log;
  cv::Mat mask;
  std::vector<float> input;
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", mask, &input));
  EXPECT_THAT(log.lines(),
              Not(Contains(HasSubstr("No GPU inference calculator"))));
  EXPECT_THAT(ExpandedCalculators(Config("Gpu", kGlDelegate)),
              Contains("InferenceCalculatorGlAdvanced"));

  ASSERT_EQ(mask.cols, kSize);
  ASSERT_EQ(mask.rows, kSize);
  const cv::Mat expected = RunModelDirectly(input);
  ASSERT_FALSE(expected.empty());
  double worst = 0;
  cv::minMaxLoc(cv::abs(mask - expected), nullptr, &worst);
  EXPECT_LE(worst, 2.0 / 255);
  ExpectPersonAndBackground(mask);
}

// The same GPU graph with inference on the CPU: only inference differs.
TEST_F(SegmenterEndToEndTest, GlInferenceAgreesWithCpuInference) {
  EXPECT_THAT(ExpandedCalculators(Config("Gpu", kCpuDelegate)),
              Contains("InferenceCalculatorCpu"));
  cv::Mat gl_mask, cpu_mask;
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", gl_mask));
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", cpu_mask, nullptr, kCpuDelegate));
  ASSERT_EQ(gl_mask.size(), cpu_mask.size());
  ExpectPersonAndBackground(gl_mask);
  ExpectPersonAndBackground(cpu_mask);
  const cv::Mat difference = cv::abs(gl_mask - cpu_mask);
  EXPECT_LE(cv::mean(difference)[0], 2.0 / 255);
  double worst = 0;
  cv::minMaxLoc(difference, nullptr, &worst);
  EXPECT_LE(worst, 8.0 / 255);
}

TEST_F(SegmenterEndToEndTest, CpuMaskAgreesWithTheGpuMask) {
  cv::Mat gpu_mask, cpu_mask;
  ASSERT_NO_FATAL_FAILURE(Segment("Gpu", gpu_mask));
  ASSERT_NO_FATAL_FAILURE(Segment("Cpu", cpu_mask, nullptr, kCpuDelegate));
  ASSERT_EQ(cpu_mask.size(), gpu_mask.size());
  ExpectPersonAndBackground(cpu_mask);
  // The CPU road resamples differently: the masks differ along edges only.
  const cv::Mat difference = cv::abs(cpu_mask - gpu_mask);
  EXPECT_LT(cv::mean(difference)[0], 0.02);
  EXPECT_LT(cv::countNonZero(difference > 0.1), kSize * kSize / 20);
}

}  // namespace
}  // namespace kavemi::nubrix
