// The Vulkan segmentation road on a photograph: whole, its inference node on
// the stored engine model; and without that node, the CPU segmenter's mask
// going up as "vulkan_mask" for the other nodes to combine, filter, suppress
// and read back. Either way its mask matches the GL road's.

#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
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

// The CPU segmenter infers on the CPU too: without a delegate the selector
// would give its CPU tensors to a GL inference calculator.
constexpr char kSegmenterOptions[] = R"pb(
  [kavemi.nubrix.SegmenterOptions.ext] {
    combine_with_previous_ratio: 1.0
    model_path: "$0"
    use_optimal_output_mask_size: true
    gpu_origin: TOP_LEFT
    inference_delegate { xnnpack {} }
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

  // Where the road's "vulkan_mask" comes from.
  enum class MaskSource {
    kEngine,        // node 3 itself, on the stored engine model
    kCpuSegmenter,  // the CPU segmenter on the same CPU frame
    kGraphInput,    // the graph input "mask_cpu"
  };

  // The expanded Vulkan subgraph, fed "downscaled_cpu"; its mask is read
  // back on "mask". Without the engine the inference node is replaced by
  // `source`; with it, "vulkan_mask" is read back too, on "node3_mask_cpu".
  CalculatorGraphConfig VulkanRoad(MaskSource source) {
    CalculatorGraphConfig::Node node;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        absl::Substitute(R"pb(
                           calculator: "PelkarVulkanSegmentationSubgraph"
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
                         )pb",
                         ORV_PELKAR_SEGMENTATION_ENGINE_MODEL),
        &node));
    orvanta::SubgraphContext context(&node);
    absl::StatusOr<CalculatorGraphConfig> config =
        orvanta::GraphRegistry::global_graph_registry.CreateByName(
            "", "PelkarVulkanSegmentationSubgraph", &context);
    EXPECT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(config->node(3).calculator(), "PelkarInferenceCalculator");
    std::string mask_source;
    switch (source) {
      case MaskSource::kEngine:
        mask_source = R"pb(
          node {
            calculator: "VulkanImageToImageFrameCalculator"
            input_stream: "vulkan_mask"
            output_stream: "node3_mask_cpu"
          }
        )pb";
        break;
      case MaskSource::kCpuSegmenter:
        mask_source = absl::Substitute(
            R"pb(
              node {
                calculator: "kavemi.nubrix.SegmenterCpu"
                input_stream: "IMAGE:input_image_cpu"
                output_stream: "MASK:mask_cpu"
                options { $0 }
              }
            )pb",
            absl::Substitute(kSegmenterOptions, ORV_PERSON_SEGMENTER_MODEL));
        break;
      case MaskSource::kGraphInput:
        mask_source = R"pb(input_stream: "mask_cpu")pb";
        break;
    }
    if (source != MaskSource::kEngine) {
      config->mutable_node()->DeleteSubrange(3, 1);
      mask_source += R"pb(
        node {
          calculator: "ImageFrameToVulkanImageCalculator"
          input_stream: "mask_cpu"
          output_stream: "vulkan_mask"
        }
      )pb";
    }
    CalculatorGraphConfig extra;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
        mask_source + R"pb(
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

  // TensorFlow Lite's CPU run of the road's model on the downscaled frame,
  // resampled bilinearly at cell centres to the model's input: the person
  // probability per cell.
  cv::Mat CpuModelMask() {
    auto model =
        tflite::FlatBufferModel::BuildFromFile(ORV_PELKAR_SEGMENTER_MODEL);
    EXPECT_NE(model, nullptr);
    if (model == nullptr) return cv::Mat();
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interpreter;
    EXPECT_EQ(tflite::InterpreterBuilder(*model, resolver)(&interpreter),
              kTfLiteOk);
    EXPECT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
    const TfLiteIntArray* dims = interpreter->input_tensor(0)->dims;
    const cv::Size size(dims->data[2], dims->data[1]);
    cv::Mat rgb, values, input;
    cv::cvtColor(downscaled_, rgb, cv::COLOR_RGBA2RGB);
    rgb.convertTo(values, CV_32FC3, 1.0 / 255);
    cv::resize(values, input, size, 0, 0, cv::INTER_LINEAR);
    std::memcpy(interpreter->typed_input_tensor<float>(0), input.data,
                input.total() * input.elemSize());
    EXPECT_EQ(interpreter->Invoke(), kTfLiteOk);
    return cv::Mat(size, CV_32F, interpreter->typed_output_tensor<float>(0))
        .clone();
  }

  cv::Mat frame_, downscaled_;
};

// The whole road, node 3 restoring the stored engine model: its mask is the
// CPU run of the same model, it separates the person from the background,
// and after the other nodes the road's mask is the GL road's.
TEST_F(PelkarVulkanSegmentationRoadTest, WholeRoadOnTheEngine) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(VulkanRoad(MaskSource::kEngine),
                                              &text);
  auto out = RunGraph(
      text, {{"downscaled_cpu", {kavemi::nubrix::FramePacket(downscaled_, 0)}}},
      {"node3_mask_cpu", "mask"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["node3_mask_cpu"].size(), 1u);
  ASSERT_EQ((*out)["mask"].size(), 1u);
  const cv::Mat engine =
      MaskValues((*out)["node3_mask_cpu"][0].Get<orvanta::ImageFrame>());
  const cv::Mat cpu = CpuModelMask();
  ASSERT_EQ(engine.size(), cpu.size());
  const double model_mean = cv::norm(engine, cpu, cv::NORM_L1) / cpu.total();
  std::cout << "node 3 against the CPU model: " << model_mean * 255
            << " / 255\n";
  EXPECT_LE(model_mean, 2.0 / 255);
  kavemi::nubrix::ExpectPersonAndBackground(engine);

  const cv::Mat vulkan =
      MaskValues((*out)["mask"][0].Get<orvanta::ImageFrame>());
  const cv::Mat gl = GlRoadMask();
  ASSERT_EQ(vulkan.size(), gl.size());
  const double road_mean = cv::norm(vulkan, gl, cv::NORM_L1) / gl.total();
  std::cout << "whole road against the GL road: " << road_mean * 255
            << " / 255\n";
  EXPECT_LE(road_mean, 3.0 / 255);
}

TEST_F(PelkarVulkanSegmentationRoadTest, MaskMatchesTheGlRoad) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(
      VulkanRoad(MaskSource::kCpuSegmenter), &text);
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
  // For a look by eye, beside the test's other files.
  cv::Mat mask8;
  vulkan.convertTo(mask8, CV_8U, 255);
  const std::string path =
      absl::StrCat(::testing::TempDir(), "grace_hopper_vulkan_mask.png");
  EXPECT_TRUE(cv::imwrite(path, mask8)) << path;
  std::cout << "mask written to " << path << "\n";
}

// The chain's time per frame on lavapipe, the mask given: upload of frame
// and mask, combining, filter, ghost suppression and read-back, measured
// between the first and the last output (set-up and shutdown left out).
// Printed, not checked.
TEST_F(PelkarVulkanSegmentationRoadTest, ChainTimePerFrame) {
  cv::Mat mask(downscaled_.size(), CV_32F);
  cv::RNG(7).fill(mask, cv::RNG::UNIFORM, 0.0, 1.0);
  orvanta::CalculatorGraph graph;
  ASSERT_OK(graph.Initialize(VulkanRoad(MaskSource::kGraphInput)));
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
