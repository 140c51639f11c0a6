#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "calculators/tensor/inference_graph_for_test.h"
#include "calculators/tensor/test_models_for_test.h"
#include "framework/calculator_graph.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_resources_for_test.h"
#include "gtest/gtest.h"
#include "util/tflite/tflite_gpu_runner_test_util.h"

namespace orvanta {
namespace {

using ::kavemi::InferenceCalculatorOptions;
using ::orvanta::test_models::FloatTensor;
using ::orvanta::test_models::ParseGraph;
using ::orvanta::test_models::Values;
using ::orvanta::test_models::WriteModel;
using Delegate = InferenceCalculatorOptions::Delegate;

struct Output {
  std::vector<int> shape;
  std::vector<float> values;
};

// One graph run of a single inference node on the test's GPU resources.
class GlAdvancedTest : public GpuResourcesTestBase {
 protected:
  // Runs `calculator` with `model` and the delegate `gpu` (text of the
  // Gpu message) on `inputs`, one packet per entry; the outputs of each
  // packet in `outputs`.
  absl::Status Run(
      const std::string& model, const std::string& gpu,
      std::vector<std::vector<Tensor>> inputs,
      std::vector<std::vector<Output>>* outputs = nullptr,
      const std::string& calculator = "InferenceCalculatorGlAdvanced",
      const Delegate* side_delegate = nullptr) {
    const std::string path = WriteModel("gl_advanced_model.tflite", model);
    std::string text = absl::StrCat(
        "input_stream: \"in\" output_stream: \"out\" ",
        side_delegate != nullptr ? "input_side_packet: \"delegate\" " : "",
        "node { calculator: \"", calculator,
        "\" input_stream: \"TENSORS:in\" output_stream: \"TENSORS:out\" ",
        side_delegate != nullptr ? "input_side_packet: \"DELEGATE:delegate\" "
                                 : "",
        "options { [kavemi.InferenceCalculatorOptions.ext] { model_path: \"",
        path, "\" delegate { gpu { use_advanced_gpu_api: true ", gpu,
        " } } } } }");
    std::map<std::string, Packet> side_packets;
    if (side_delegate != nullptr) {
      side_packets["delegate"] = MakePacket<Delegate>(*side_delegate);
    }
    CalculatorGraph graph;
    std::vector<Packet> received;
    RETURN_IF_ERROR(graph.Initialize(ParseGraph(text), side_packets));
    RETURN_IF_ERROR(graph.SetGpuResources(resources_));
    RETURN_IF_ERROR(graph.ObserveOutputStream("out", [&](const Packet& p) {
      received.push_back(p);
      return absl::OkStatus();
    }));
    absl::Status status = graph.StartRun({});
    for (size_t t = 0; status.ok() && t < inputs.size(); ++t) {
      status = graph.AddPacketToInputStream(
          "in", MakePacket<std::vector<Tensor>>(std::move(inputs[t]))
                    .At(Timestamp(static_cast<int64_t>(t))));
    }
    const absl::Status closed = graph.CloseAllPacketSources();
    const absl::Status done = graph.WaitUntilDone();
    if (outputs != nullptr) {
      outputs->clear();
      for (const Packet& packet : received) {
        std::vector<Output>& out = outputs->emplace_back();
        for (const Tensor& tensor : packet.Get<std::vector<Tensor>>()) {
          out.push_back({tensor.shape().dims, Values(tensor)});
        }
      }
    }
    if (!status.ok()) return status;
    return closed.ok() ? done : closed;
  }
};

std::vector<float> Ramp(int n, float start = 1.5f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = start - 0.25f * i;
  return v;
}

std::vector<Tensor> One(Tensor tensor) {
  std::vector<Tensor> tensors;
  tensors.push_back(std::move(tensor));
  return tensors;
}

TEST_F(GlAdvancedTest, OutputsAreTheBuffersTheRunnerWrote) {
  const std::string model = tflite::gpu::testing::DoubleModel({1, 2, 2, 3});
  std::vector<std::vector<Tensor>> inputs;
  inputs.push_back(One(FloatTensor(Ramp(12), {1, 2, 2, 3})));
  inputs.push_back(One(FloatTensor(Ramp(12, -4.0f), {1, 2, 2, 3})));
  std::vector<std::vector<Output>> outputs;
  ASSERT_TRUE(Run(model, "api: OPENGL", std::move(inputs), &outputs).ok());
  ASSERT_EQ(outputs.size(), 2u);
  // Each packet's output is a tensor of its own: the second invocation
  // leaves the first packet's values alone.
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(outputs[t].size(), 1u);
    EXPECT_EQ(outputs[t][0].shape, (std::vector<int>{1, 2, 2, 3}));
    const std::vector<float> x = Ramp(12, t == 0 ? 1.5f : -4.0f);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(outputs[t][0].values[i], 2 * x[i]);
  }
}

TEST_F(GlAdvancedTest, OutputShapesComeFromTheGpuGraph) {
  std::vector<std::vector<Tensor>> inputs;
  inputs.push_back(One(FloatTensor(Ramp(256))));
  std::vector<std::vector<Output>> outputs;
  ASSERT_TRUE(Run(tflite::gpu::testing::DoubleModel({1, 256}), "api: OPENGL",
                  std::move(inputs), &outputs)
                  .ok());
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0][0].shape, (std::vector<int>{1, 1, 1, 256}));
}

TEST_F(GlAdvancedTest, InputsTheRunnerCannotTakeAreRefusedBeforeBinding) {
  const std::string model = tflite::gpu::testing::DoubleModel({1, 2, 2, 3});
  const struct {
    const char* name;
    std::function<std::vector<Tensor>()> inputs;
    const char* message;
  } cases[] = {
      {"two tensors",
       [] {
         std::vector<Tensor> t = One(FloatTensor(Ramp(12), {1, 2, 2, 3}));
         t.push_back(FloatTensor(Ramp(12), {1, 2, 2, 3}));
         return t;
       },
       "The model takes 1 input tensors, got 2"},
      {"too small", [] { return One(FloatTensor(Ramp(6))); },
       "Input tensor 0 has 24 bytes; the model's input takes 48"},
      {"not float",
       [] {
         return One(
             Tensor(Tensor::ElementType::kInt32, Tensor::Shape{1, 2, 2, 3}));
       },
       "Input tensor 0 is not float32"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(c.inputs());
    const absl::Status status = Run(model, "api: OPENGL", std::move(inputs));
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_TRUE(absl::StrContains(status.message(), c.message))
        << c.name << ": " << status;
  }
}

TEST_F(GlAdvancedTest, OpenGlAndAnyEqualTheCpu) {
  const std::string model = tflite::gpu::testing::ConvAddModel(5, 4);
  const auto run = [&](const std::string& calculator, const std::string& gpu) {
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(One(FloatTensor(Ramp(60, 2.0f), {1, 5, 4, 3})));
    std::vector<std::vector<Output>> outputs;
    const absl::Status status =
        Run(model, gpu, std::move(inputs), &outputs, calculator);
    EXPECT_TRUE(status.ok()) << calculator << " " << gpu << ": " << status;
    return outputs.empty() ? std::vector<Output>() : outputs[0];
  };
  const std::vector<Output> cpu = run("InferenceCalculatorCpu", "");
  ASSERT_EQ(cpu.size(), 2u);
  for (const char* api : {"api: OPENGL", "api: ANY"}) {
    const std::vector<Output> gpu =
        run("InferenceCalculatorGlAdvanced",
            absl::StrCat(api, " allow_precision_loss: false"));
    ASSERT_EQ(gpu.size(), cpu.size()) << api;
    for (size_t o = 0; o < cpu.size(); ++o) {
      ASSERT_EQ(gpu[o].values.size(), cpu[o].values.size()) << api;
      for (size_t i = 0; i < cpu[o].values.size(); ++i) {
        EXPECT_NEAR(gpu[o].values[i], cpu[o].values[i],
                    1e-4f * (1 + std::fabs(cpu[o].values[i])))
            << api << " output " << o << " at " << i;
      }
    }
  }
}

TEST_F(GlAdvancedTest, OpenFailures) {
  const std::string model = tflite::gpu::testing::DoubleModel({1, 2, 2, 3});
  Delegate xnnpack;
  xnnpack.mutable_xnnpack();
  const struct {
    std::string gpu;
    const Delegate* side;
    absl::StatusCode code;
    std::string message;
  } cases[] = {
      {"api: SORVANE_WEBGL", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_WEBGL are incompatible."},
      {"api: SORVANE_WEBGPU", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_WEBGPU are incompatible."},
      {"api: SORVANE_OPENGL", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_OPENGL are incompatible."},
      {"api: SORVANE_VULKAN", nullptr, absl::StatusCode::kInvalidArgument,
       "TFLiteRunner and SORVANE_VULKAN are incompatible."},
      {"usage: UNSPECIFIED", nullptr, absl::StatusCode::kInternal,
       "inference usage need to be specified."},
      {"", &xnnpack, absl::StatusCode::kInternal,
       "inference_calculator_gl_advanced only supports gpu delegate "
       "configuration through side packet."},
      {"api: OPENCL", nullptr, absl::StatusCode::kUnavailable,
       "OpenCL is not available in this build."},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<Tensor>> inputs;
    inputs.push_back(One(FloatTensor(Ramp(12), {1, 2, 2, 3})));
    const absl::Status status = Run(model, c.gpu, std::move(inputs), nullptr,
                                    "InferenceCalculatorGlAdvanced", c.side);
    EXPECT_EQ(status.code(), c.code) << c.gpu << ": " << status;
    EXPECT_TRUE(absl::StrContains(status.message(), c.message))
        << c.gpu << ": " << status;
  }
}

}  // namespace
}  // namespace orvanta
