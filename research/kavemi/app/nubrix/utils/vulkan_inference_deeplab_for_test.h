/*
 * Runs a segmentation model on one photograph through a Vulkan graph and checks the result against
 * the runtime's CPU kernels. CheckDeeplab uploads the image and lets the graph turn it into a
 * 257x257 tensor in [-1, 1] and run inference on it. It copies both the graph's input and output
 * tensors back to the CPU and labels them with the name and shape of the model's first input and
 * output. ReplayRoad then hands the recorded output to the oracle as though it had just computed
 * it. A second check compares every output value with a runtime reference, scaled by the
 * reference's largest magnitude, against the precision's whole-model bound.
 */
#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_INFERENCE_DEEPLAB_FOR_TEST_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_INFERENCE_DEEPLAB_FOR_TEST_H_

// The segmentation model through "VulkanInferenceCalculator", fed by
// "VulkanImageToVulkanTensorCalculator" from a photograph, judged by the
// oracle against the runtime's CPU kernels on the tensor the graph made.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/substitute.h"
#include "framework/formats/tensor.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "research/kavemi/app/nubrix/utils/vulkan_graph_for_test.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/oracle.h"
#include "sorvane/testing/oracle/road.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace kavemi::nubrix {

class VulkanInferenceDeeplabTest : public VulkanGraphTest {
 protected:
  // Outputs recorded from the graph, handed to the oracle as a road's.
  class ReplayRoad : public orvanta::engine_oracle::Road {
   public:
    ReplayRoad(orvanta::engine_oracle::Precision precision,
               orvanta::engine_oracle::Tensors outputs)
        : precision_(precision), outputs_(std::move(outputs)) {}
    std::string name() const final { return "vulkan_inference_calculator"; }
    orvanta::engine_oracle::Precision precision() const final {
      return precision_;
    }
    // Ignores the model and inputs it is given and returns the same recorded tensors on every
    // call, so the oracle judges what the graph already produced.
    absl::StatusOr<orvanta::engine_oracle::Tensors> Run(
        absl::string_view, const orvanta::engine_oracle::Tensors&) final {
      return outputs_;
    }

   private:
    const orvanta::engine_oracle::Precision precision_;
    const orvanta::engine_oracle::Tensors outputs_;
  };

  // Copies values.bytes() raw bytes out of a CPU read view under the model tensor's name and
  // shape, so the data only lines up with that shape if the graph's tensor has the model's layout
  // and element type.
  static orvanta::engine_oracle::TensorData TensorOf(
      const tflite::TensorT& tensor, const orvanta::Tensor& values) {
    orvanta::engine_oracle::TensorData data;
    data.name = tensor.name;
    data.shape = tensor.shape;
    const auto view = values.GetCpuReadView();
    data.bytes.assign(view.buffer<char>(), values.bytes());
    return data;
  }

  // One flag drives both sides: true asks the GPU delegate for allow_precision_loss and makes the
  // oracle judge at F16, false uses F32 for both.
  void CheckDeeplab(bool precision_loss) {
    namespace oracle = ::orvanta::engine_oracle;
    const std::string model_path =
        orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite");
    const std::string model = orvanta::testdata::ReadFileOrEmpty(model_path);
    ASSERT_FALSE(model.empty());
    const cv::Mat bgr =
        cv::imread(orvanta::testdata::DataPath("images/grace_hopper.bmp"));
    ASSERT_FALSE(bgr.empty());
    cv::Mat rgba;
    // imread yields BGR channel order, so the image is converted before its pixels are packed as
    // R, G, B, A.
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    std::unique_ptr<orvanta::ImageFrame> frame =
        orvanta::MakeRgbaFrame(rgba.cols, rgba.rows, [&](int x, int y) {
          // cv::Mat::at takes the row first, hence (y, x).
          const cv::Vec4b p = rgba.at<cv::Vec4b>(y, x);
          return orvanta::Rgba{p[0], p[1], p[2], p[3]};
        });
    absl::StatusOr<std::shared_ptr<orvanta::VulkanImage>> image =
        UploadImage(*frame);
    ASSERT_TRUE(image.ok()) << image.status();

    // $0 becomes the model path and $1 the literal true or false; the graph's input tensor is read
    // back too, so the oracle and the reference run see exactly the tensor the graph fed to
    // inference.
    const std::string graph = absl::Substitute(
        R"pb(
          input_stream: "image"
          node {
            calculator: "VulkanImageToVulkanTensorCalculator"
            input_stream: "VULKAN_IMAGE:image"
            output_stream: "VULKAN_TENSORS:input"
            options {
              [kavemi.ImageToTensorCalculatorOptions.ext] {
                output_tensor_width: 257
                output_tensor_height: 257
                output_tensor_float_range { min: -1 max: 1 }
              }
            }
          }
          node {
            calculator: "VulkanInferenceCalculator"
            input_stream: "VULKAN_TENSORS:input"
            output_stream: "VULKAN_TENSORS:output"
            options {
              [kavemi.InferenceCalculatorOptions.ext] {
                model_path: "$0"
                delegate { gpu { allow_precision_loss: $1 } }
              }
            }
          }
          node {
            calculator: "VulkanTensorsToTensorsCalculator"
            input_stream: "VULKAN_TENSORS:input"
            output_stream: "TENSORS:input_cpu"
          }
          node {
            calculator: "VulkanTensorsToTensorsCalculator"
            input_stream: "VULKAN_TENSORS:output"
            output_stream: "TENSORS:output_cpu"
          }
        )pb",
        model_path, precision_loss ? "true" : "false");
    absl::StatusOr<PacketsByStream> out = RunGraph(
        graph,
        {{"image",
          {orvanta::MakePacket<std::shared_ptr<orvanta::VulkanImage>>(*image)
               .At(orvanta::Timestamp(0))}}},
        {"input_cpu", "output_cpu"});
    ASSERT_TRUE(out.ok()) << out.status();
    // One packet went in at timestamp 0, so exactly one packet is expected on each read-back
    // stream.
    ASSERT_EQ((*out)["input_cpu"].size(), 1u);
    ASSERT_EQ((*out)["output_cpu"].size(), 1u);

    absl::StatusOr<orvanta::model_tools::ModelEditor> editor =
        orvanta::model_tools::ModelEditor::FromBytes(model);
    ASSERT_TRUE(editor.ok()) << editor.status();
    const tflite::SubGraphT& subgraph = editor->subgraph();
    // Only the model's first input and first output are paired with the first tensor of each
    // read-back packet.
    const oracle::Tensors inputs = {TensorOf(
        *subgraph.tensors.at(subgraph.inputs.at(0)),
        (*out)["input_cpu"][0].Get<std::vector<orvanta::Tensor>>().at(0))};
    const oracle::Tensors outputs = {TensorOf(
        *subgraph.tensors.at(subgraph.outputs.at(0)),
        (*out)["output_cpu"][0].Get<std::vector<orvanta::Tensor>>().at(0))};
    const oracle::Precision precision =
        precision_loss ? oracle::Precision::kF16 : oracle::Precision::kF32;

    // The person mask.
    ReplayRoad road(precision, outputs);
    const oracle::WholeModelResult whole =
        oracle::CheckWholeModel(road, model, inputs);
    EXPECT_TRUE(whole.passed) << whole.status << " " << whole.metrics;
    // Every logit, within the whole-model bound of the precision.
    absl::StatusOr<oracle::Tensors> reference =
        oracle::RunOnRuntime(model, inputs, 1, nullptr);
    ASSERT_TRUE(reference.ok()) << reference.status();
    absl::StatusOr<std::vector<double>> bounds =
        oracle::WholeModelBounds(model, precision);
    ASSERT_TRUE(bounds.ok()) << bounds.status();
    const oracle::TensorData& want = reference->at(0);
    ASSERT_EQ(outputs[0].shape, want.shape);
    // Both are maxima over all elements: error is the largest absolute difference and range the
    // largest reference magnitude. For example, an error of 0.02 over a range of 10 gives 0.002,
    // which must not exceed the first bound.
    double error = 0, range = 0;
    for (int64_t i = 0; i < want.elements(); ++i) {
      error = std::max(error, std::abs(outputs[0].Value(i) - want.Value(i)));
      range = std::max(range, std::abs(want.Value(i)));
    }
    EXPECT_LE(error / range, bounds->at(0));
    // Printed in every run, pass or fail, so the measured margin against the bound can be read
    // from the test log.
    std::printf(
        "deeplab through the calculator, %s: %s max error %g of "
        "range %g (bound %g)\n",
        precision_loss ? "F16" : "F32", whole.metrics.c_str(), error, range,
        bounds->at(0));
  }
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_INFERENCE_DEEPLAB_FOR_TEST_H_
