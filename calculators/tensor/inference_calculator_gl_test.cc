/*
 * Tests the GL inference calculator on small models built in memory. Its outputs are compared with
 * the CPU calculator's within the engine oracle's float32 bound. Other tests check which GL
 * delegate options come from the node options and the DELEGATE side packet, and how models and
 * inputs the runner cannot bind are refused. Further tests cover the runner cache across GL share
 * groups and under deferred borrowing, a runner broken by a failed invocation, the trace slice of
 * one invocation, and the selector's choice. The fixture's helpers run one-packet graphs on shared
 * GPU resources, and ConvAddPath writes each model file once.
 */
#include "calculators/tensor/inference_calculator_gl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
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
#include "compat/log/globals.h"
#include "compat/log/log_sink_registry.h"
#include "compat/tflite/gpu/gl_delegate.h"
#include "compat/tracing/json_trace_for_test.h"
#include "compat/tracing/track_event.h"
#include "framework/calculator_graph.h"
#include "framework/formats/tensor.h"
#include "framework/packet.h"
#include "framework/profiler/track_event_categories.h"
#include "framework/resource_util.h"
#include "framework/tool/subgraph_expansion.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_base.h"
#include "gpu/gpu_resources_for_test.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/cache.h"
#include "tools/engine_oracle/oracle.h"
#include "util/task/log_lines_for_test.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::kavemi::InferenceCalculatorOptions;
using model_tools::ModelEditor;
using test_models::FloatTensor;
using test_models::InferenceGraph;
using test_models::Values;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every model input and every input tensor below is [1, 4, 4, 3]: 48 floats, or 192 bytes.
constexpr int kHeight = 4, kWidth = 4, kChannels = 3;

// x, y: float [1, 4, 4, 3]. Outputs: a 3x3 SAME convolution of x to two
// channels with bias, and x + y; with `outputs` 4 also x * y and x - y.
std::string ConvAddModel(int outputs = 2) {
  ModelEditor m;
  const std::vector<int> shape = {1, kHeight, kWidth, kChannels};
  const int x = m.AddTensor("x", tflite::TensorType_FLOAT32, shape);
  const int y = m.AddTensor("y", tflite::TensorType_FLOAT32, shape);
  // The filter has the layout [output channels, height, width, input channels], giving 2 * 3 * 3 *
  // 3 = 54 weights.
  std::vector<float> weights(2 * 3 * 3 * kChannels);
  for (size_t i = 0; i < weights.size(); ++i) {
    // The weights cycle through -3..3 scaled by 0.125, so they range from -0.375 to 0.375. For
    // example, i = 10 gives 10 % 7 - 3 = 0, and i = 6 gives 0.375.
    weights[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.125f;
  }
  const int filter = m.AddConstTensor("filter", tflite::TensorType_FLOAT32,
                                      {2, 3, 3, kChannels}, weights);
  const int bias = m.AddConstTensor("bias", tflite::TensorType_FLOAT32, {2},
                                    std::vector<float>{0.5f, -0.25f});
  const int conv =
      m.AddTensor("conv", tflite::TensorType_FLOAT32, {1, kHeight, kWidth, 2});
  tflite::Conv2DOptionsT conv_options;
  // SAME padding with stride 1 and no dilation keeps the 4x4 spatial size, which is why conv is
  // declared [1, 4, 4, 2].
  conv_options.padding = tflite::Padding_SAME;
  conv_options.stride_w = conv_options.stride_h = 1;
  conv_options.dilation_w_factor = conv_options.dilation_h_factor = 1;
  tflite::BuiltinOptionsUnion conv_union;
  conv_union.Set(conv_options);
  m.AddOperator(tflite::BuiltinOperator_CONV_2D, {x, filter, bias}, {conv},
                std::move(conv_union));
  std::vector<int> model_outputs = {conv};
  const std::vector<std::pair<const char*, tflite::BuiltinOperator>> binary = {
      {"sum", tflite::BuiltinOperator_ADD},
      {"product", tflite::BuiltinOperator_MUL},
      {"difference", tflite::BuiltinOperator_SUB}};
  // The loop adds outputs - 1 binary ops after the convolution. With 2 outputs it adds only the
  // sum; with 4 it adds sum, product and difference.
  for (int i = 0; i + 1 < outputs; ++i) {
    const int out =
        m.AddTensor(binary[i].first, tflite::TensorType_FLOAT32, shape);
    tflite::BuiltinOptionsUnion options;
    // Each builtin operator needs the options type that matches it in the union.
    if (binary[i].second == tflite::BuiltinOperator_ADD) {
      options.Set(tflite::AddOptionsT());
    } else if (binary[i].second == tflite::BuiltinOperator_MUL) {
      options.Set(tflite::MulOptionsT());
    } else {
      options.Set(tflite::SubOptionsT());
    }
    m.AddOperator(binary[i].second, {x, y}, {out}, std::move(options));
    model_outputs.push_back(out);
  }
  m.SetInputs({x, y});
  // The output order is conv first, then sum, product and difference. The tests rely on output 1
  // being x + y.
  m.SetOutputs(model_outputs);
  return m.Serialize();
}

std::string ConvAddPath(int outputs = 2) {
  // Both model files are written on the first call only. Later calls just look up the path, and
  // at() throws for any output count other than 2 or 4.
  static const auto* paths = new std::map<int, std::string>{
      {2, test_models::WriteModel("gl_conv_add.tflite", ConvAddModel(2))},
      {4, test_models::WriteModel("gl_conv_add4.tflite", ConvAddModel(4))}};
  return paths->at(outputs);
}

std::vector<float> Ramp(float start, float step) {
  std::vector<float> values(kHeight * kWidth * kChannels);
  for (size_t i = 0; i < values.size(); ++i) {
    // i % 17 restarts the ramp every 17 elements. For example, Ramp(-1, 0.125) gives -1 at i = 0
    // and 1.0 at i = 16, then -1 again at i = 17.
    values[i] = start + step * static_cast<float>(i % 17);
  }
  return values;
}

Tensor InputTensor(const std::vector<float>& values) {
  return FloatTensor(values, {1, kHeight, kWidth, kChannels});
}

// One node on "TENSORS" ports, named "inference".
std::string TensorsGraph(const std::string& calculator,
                         const std::string& options,
                         const std::string& extra = "") {
  // The trailing braces close the extension, the options and the node. `extra` is placed inside
  // the node right after its ports, so it can add ports such as a side packet.
  return absl::StrCat(R"pb(
                        input_stream: "in"
                        output_stream: "out"
                        node { name: "inference" calculator: ")pb",
                      calculator, R"pb("
                                       input_stream: "TENSORS:in"
                                       output_stream: "TENSORS:out")pb",
                      extra,
                      " options { [kavemi.InferenceCalculatorOptions.ext] { ",
                      options, " } } }");
}

std::string ModelPath(const std::string& path) {
  // The trailing space lets further option text be appended directly after the path.
  return absl::StrCat("model_path: \"", path, "\" ");
}

Packet VectorPacket(std::vector<Tensor> tensors, int64_t t) {
  auto vector = std::make_unique<std::vector<Tensor>>(std::move(tensors));
  // Adopt takes ownership of the released vector, and the packet is stamped at timestamp t.
  return Adopt(vector.release()).At(Timestamp(t));
}

std::vector<Tensor> Inputs(const std::vector<float>& x,
                           const std::vector<float>& y) {
  std::vector<Tensor> tensors;
  tensors.push_back(InputTensor(x));
  tensors.push_back(InputTensor(y));
  return tensors;
}

// Within the whole-model bound of the engine oracle at float32, relative to
// each output's range.
void ExpectWithinBound(const std::string& model,
                       const std::vector<std::vector<float>>& got,
                       const std::vector<std::vector<float>>& want) {
  // One relative bound per model output, for the whole model at float32.
  auto bounds =
      engine_oracle::WholeModelBounds(model, engine_oracle::Precision::kF32);
  ASSERT_TRUE(bounds.ok()) << bounds.status();
  ASSERT_EQ(got.size(), want.size());
  // There may be more bounds than compared outputs, but never fewer.
  ASSERT_LE(got.size(), bounds->size());
  for (size_t o = 0; o < got.size(); ++o) {
    ASSERT_EQ(got[o].size(), want[o].size()) << "output " << o;
    const auto [low, high] =
        std::minmax_element(want[o].begin(), want[o].end());
    // The bound scales with the reference output's range. The 1e-6 floor keeps a constant output
    // from demanding exact equality. For example, reference values from -2 to 3 with a bound of
    // 0.01 allow an error of 5 * 0.01 = 0.05.
    const double range = std::max(1e-6, static_cast<double>(*high - *low));
    double worst = 0;
    for (size_t i = 0; i < got[o].size(); ++i) {
      // worst ends as the largest absolute difference over all elements of the output.
      worst = std::max(worst,
                       std::abs(static_cast<double>(got[o][i]) - want[o][i]));
    }
    EXPECT_LE(worst, (*bounds)[o] * range) << "output " << o;
  }
}

std::vector<std::vector<float>> AllValues(const std::vector<Tensor>& tensors) {
  std::vector<std::vector<float>> values;
  // Gives one float vector per tensor, in the tensors' order.
  for (const Tensor& t : tensors) values.push_back(Values(t));
  return values;
}

// The texts of the lines `sink` took at `severity` (verbosity for INFO).
std::vector<std::string> Lines(::util::LogLineSink& sink,
                               absl::LogSeverity severity) {
  std::vector<std::string> texts;
  // Lines at other severities are dropped. The share-group test calls this once per run and
  // expects to see only that run's lines.
  for (const ::util::LogLine& line : sink.Take()) {
    if (line.severity == severity) texts.push_back(line.text);
  }
  return texts;
}

// Counts the model reads that go through the resource reader.
std::atomic<int> g_gl_model_reads{0};

class InferenceCalculatorGlTest : public GpuResourcesTestBase {
 protected:
  // A float tensor whose only copy is a GL buffer, as a GPU producer
  // leaves it.
  Tensor GlTensor(const std::vector<float>& values) {
    // The upload runs on the fixture's GL context through the buffer write view. The tensor
    // therefore ends with only its GL buffer valid, and `values` must hold at least 48 floats.
    Tensor tensor(Tensor::ElementType::kFloat32,
                  Tensor::Shape{1, kHeight, kWidth, kChannels});
    context_->Run([&] {
      auto view = tensor.GetOpenGlBufferWriteView();
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, view.name());
      glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0,
                      static_cast<GLsizeiptr>(tensor.bytes()), values.data());
      // Unbinding leaves the shader storage binding point empty for later GL work on the same
      // context.
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    });
    return tensor;
  }

  // The values on "first" and "second" of a node with inputs x and y and
  // outputs on two "TENSOR" ports, for one timestamp of CPU-only tensors.
  absl::StatusOr<std::vector<std::vector<float>>> RunTensorPorts(
      const std::string& model_path, const std::vector<float>& x,
      const std::vector<float>& y) {
    InferenceGraph graph;
    // TENSOR:0 and TENSOR:1 are indexed ports, each carrying a single Tensor rather than a vector.
    RETURN_IF_ERROR(graph.Initialize(
        absl::StrCat(
            "input_stream: \"x\" input_stream: \"y\" "
            "output_stream: \"first\" output_stream: \"second\" "
            "node { calculator: \"InferenceCalculatorGl\" "
            "input_stream: \"TENSOR:0:x\" input_stream: \"TENSOR:1:y\" "
            "output_stream: \"TENSOR:0:first\" "
            "output_stream: \"TENSOR:1:second\" "
            "options { [kavemi.InferenceCalculatorOptions.ext] { ",
            ModelPath(model_path), "} } }"),
        {}, {}, resources_));
    RETURN_IF_ERROR(
        graph.Add("x", MakePacket<Tensor>(InputTensor(x)).At(Timestamp(1))));
    RETURN_IF_ERROR(
        graph.Add("y", MakePacket<Tensor>(InputTensor(y)).At(Timestamp(1))));
    RETURN_IF_ERROR(graph.Finish());
    std::vector<std::vector<float>> values;
    for (const char* stream : {"first", "second"}) {
      // One timestamp was sent, so exactly one packet is expected per output stream. RET_CHECK
      // turns a miss into an error status that names the stream.
      RET_CHECK_EQ(graph.received(stream).size(), 1u) << stream;
      values.push_back(Values(graph.received(stream)[0].Get<Tensor>()));
    }
    return values;
  }

  // The conv-add model on "InferenceCalculatorGl" with "TENSORS" ports.
  absl::Status StartConvAdd(InferenceGraph& graph) {
    // No side packets and no cache; the graph uses the fixture's GPU resources.
    return graph.Initialize(
        TensorsGraph("InferenceCalculatorGl", ModelPath(ConvAddPath())), {}, {},
        resources_);
  }

  // The outputs of one packet of `inputs` through a TENSORS graph.
  absl::StatusOr<std::vector<Tensor>> RunOnce(
      const std::string& text, std::vector<Tensor> inputs,
      std::map<std::string, Packet> side_packets = {},
      std::shared_ptr<kavemi::nubrix::Cache> cache = {},
      std::shared_ptr<GpuResources> resources = {}) {
    InferenceGraph graph;
    // A null `resources` falls back to the fixture's. Tests pass another GpuResources only to run
    // in a different share group.
    RETURN_IF_ERROR(graph.Initialize(text, std::move(side_packets),
                                     std::move(cache),
                                     resources ? resources : resources_));
    RETURN_IF_ERROR(graph.Add("in", VectorPacket(std::move(inputs), 1)));
    // Failures in the node come back as the status of Initialize, Add or Finish. The refusal cases
    // match these statuses by message.
    RETURN_IF_ERROR(graph.Finish());
    // One input timestamp must give exactly one output packet.
    RET_CHECK_EQ(graph.received("out").size(), 1u);
    std::vector<Tensor> outputs;
    for (const Tensor& t :
         graph.received("out")[0].Get<std::vector<Tensor>>()) {
      // Copies the values, leaving the packet's tensor as it is.
      outputs.push_back(FloatTensor(Values(t), t.shape().dims));
    }
    return outputs;
  }
};

TEST_F(InferenceCalculatorGlTest, ContractRefusals) {
  const std::string model = ModelPath(ConvAddPath());
  // Each case names its port layout and the error text expected when the GL calculator is
  // initialized with it.
  for (const test_models::ContractCase& c : test_models::ContractCases(model)) {
    SCOPED_TRACE(c.ports);
    EXPECT_THAT(test_models::InitializeContractCase("InferenceCalculatorGl", c)
                    .message(),
                HasSubstr(c.error));
  }
}

// GL-resident inputs on "TENSORS"; CPU-only inputs, which the read view
// uploads, on "TENSOR" ports. Both give the CPU calculator's results, in
// tensors whose only copy is a GL buffer.
TEST_F(InferenceCalculatorGlTest, MatchesTheCpuCalculatorOnBothPortKinds) {
  // The raw model bytes feed the oracle's bounds, while the graphs read the written file of the
  // same model.
  const std::string model = ConvAddModel();
  const std::vector<float> x = Ramp(-1.0f, 0.125f), y = Ramp(0.5f, -0.0625f);
  auto cpu =
      RunOnce(TensorsGraph("InferenceCalculatorCpu", ModelPath(ConvAddPath())),
              Inputs(x, y));
  ASSERT_TRUE(cpu.ok()) << cpu.status();
  const std::vector<std::vector<float>> want = AllValues(*cpu);

  std::vector<Tensor> inputs;
  // These inputs exist only as GL buffers, so the node must read them from the GPU side.
  inputs.push_back(GlTensor(x));
  inputs.push_back(GlTensor(y));
  InferenceGraph graph;
  ASSERT_TRUE(StartConvAdd(graph).ok());
  ASSERT_TRUE(graph.Add("in", VectorPacket(std::move(inputs), 1)).ok());
  ASSERT_TRUE(graph.Finish().ok());
  ASSERT_EQ(graph.received("out").size(), 1u);
  const auto& out = graph.received("out")[0].Get<std::vector<Tensor>>();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].shape().dims, (std::vector<int>{1, kHeight, kWidth, 2}));
  // kGlBufferValid alone shows that the calculator makes no CPU copy of its outputs.
  for (const Tensor& t : out) EXPECT_EQ(t.valid(), Tensor::kGlBufferValid);
  ExpectWithinBound(model, AllValues(out), want);

  // The second half sends CPU tensors on indexed TENSOR ports and compares them with the same CPU
  // reference.
  auto ports = RunTensorPorts(ConvAddPath(), x, y);
  ASSERT_TRUE(ports.ok()) << ports.status();
  ExpectWithinBound(model, *ports, want);
}

// The runner's bound output buffers are overwritten by every invocation;
// what it sends are copies.
TEST_F(InferenceCalculatorGlTest, EachPacketGetsNewOutputTensors) {
  // Each timestamp gets different values. An output packet still sharing the runner's bound buffer
  // would show the second packet's sums at both timestamps.
  const std::vector<float> x1 = Ramp(-1.0f, 0.125f), y1 = Ramp(0.5f, 0.25f);
  const std::vector<float> x2 = Ramp(2.0f, -0.5f), y2 = Ramp(-3.0f, 0.75f);
  InferenceGraph graph;
  ASSERT_TRUE(StartConvAdd(graph).ok());
  ASSERT_TRUE(graph.Add("in", VectorPacket(Inputs(x1, y1), 1)).ok());
  ASSERT_TRUE(graph.Add("in", VectorPacket(Inputs(x2, y2), 2)).ok());
  ASSERT_TRUE(graph.Finish().ok());
  ASSERT_EQ(graph.received("out").size(), 2u);
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    const auto& out = graph.received("out")[p].Get<std::vector<Tensor>>();
    const std::vector<float>& x = p == 0 ? x1 : x2;
    const std::vector<float>& y = p == 0 ? y1 : y2;
    // Output 1 is the sum, checked element by element against x + y for the packet's own inputs.
    const std::vector<float> sum = Values(out[1]);
    ASSERT_EQ(sum.size(), x.size());
    for (size_t i = 0; i < sum.size(); ++i) {
      EXPECT_NEAR(sum[i], x[i] + y[i], 1e-5f) << i;
    }
  }
}

// Port 0 gets the 4 * 4 * 2 = 32 conv values and port 1 the 48 sums, so the product and difference
// are not sent. Element 5 is checked: Ramp(-1, 0.125) gives -0.375 there, Ramp(0.5, 0.25) gives
// 1.75, and the sum is 1.375.
TEST_F(InferenceCalculatorGlTest, FourOutputsOnTwoTensorPortsSendTheFirstTwo) {
  const std::vector<float> x = Ramp(-1.0f, 0.125f), y = Ramp(0.5f, 0.25f);
  auto ports = RunTensorPorts(ConvAddPath(4), x, y);
  ASSERT_TRUE(ports.ok()) << ports.status();
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[0].size(), static_cast<size_t>(kHeight * kWidth * 2));
  ASSERT_EQ((*ports)[1].size(), x.size());
  EXPECT_NEAR((*ports)[1][5], x[5] + y[5], 1e-5f);
}

TEST_F(InferenceCalculatorGlTest, DelegateSidePacketAndPrecisionLoss) {
  // `options` goes into the node as text, and `side_packet` is the text form of a Delegate proto.
  struct Case {
    std::string options;      // the node's delegate
    std::string side_packet;  // the "DELEGATE" side packet; "-" for none
    const char* error;        // null: runs
    int precision_loss = 0;
  };
  // The expected refusal for any side-packet delegate other than a plain gpu one.
  const char* kRefused =
      "inference_calculator_gl only supports delegate input side packet for "
      "Gpu (non advanced)";
  // Side-packet delegates that are advanced GPU, xnnpack or tflite are refused. A gpu node
  // delegate expects precision loss 1, unless it or a side-packet gpu delegate sets
  // allow_precision_loss false. An empty side packet leaves the node's gpu delegate as it is. No
  // delegate at all, or an xnnpack node delegate, expects precision loss 0.
  for (const Case& c : std::vector<Case>{
           {"", "gpu { use_advanced_gpu_api: true }", kRefused},
           {"", "xnnpack {}", kRefused},
           {"", "tflite {}", kRefused},
           {"delegate { gpu {} }", "", nullptr, 1},
           {"delegate { gpu {} }", "gpu { allow_precision_loss: false }",
            nullptr, 0},
           {"", "-", nullptr, 0},
           {"delegate { gpu {} }", "-", nullptr, 1},
           {"delegate { gpu { allow_precision_loss: false } }", "-", nullptr,
            0},
           {"delegate { xnnpack {} }", "-", nullptr, 0},
       }) {
    SCOPED_TRACE(c.options + " / " + c.side_packet);
    std::map<std::string, Packet> side_packets;
    std::string extra;
    // "-" means no DELEGATE port at all, while an empty string sends a default-constructed
    // Delegate.
    if (c.side_packet != "-") {
      InferenceCalculatorOptions::Delegate delegate;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.side_packet,
                                                                &delegate));
      side_packets["d"] =
          MakePacket<InferenceCalculatorOptions::Delegate>(delegate);
      extra = "input_side_packet: \"DELEGATE:d\"";
    }
    auto outputs =
        RunOnce(TensorsGraph("InferenceCalculatorGl",
                             ModelPath(ConvAddPath()) + c.options, extra),
                Inputs(Ramp(0, 1), Ramp(1, 0)), side_packets);
    if (c.error != nullptr) {
      EXPECT_THAT(outputs.status().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(outputs.ok()) << outputs.status();
    // Reads the options of the last GL delegate created, so each passing case must have built one.
    // Every case also expects the fastest GL object type, no dynamic batch and inlined parameters.
    const TfLiteGpuDelegateOptions used =
        tflite::gpu::gl::LastGlDelegateOptionsForTest();
    EXPECT_EQ(used.compile_options.precision_loss_allowed, c.precision_loss);
    EXPECT_EQ(used.compile_options.preferred_gl_object_type,
              TFLITE_GL_OBJECT_TYPE_FASTEST);
    EXPECT_EQ(used.compile_options.dynamic_batch_enabled, 0);
    EXPECT_EQ(used.compile_options.inline_parameters, 1);
  }
}

// Models whose inputs or outputs cannot be bound to float32 buffers fail
// Open, naming the tensor.
TEST_F(InferenceCalculatorGlTest, ModelRefusals) {
  struct Case {
    const char* name;
    std::string model;
    const char* error;
  };
  ModelEditor quantized;
  {
    // A uint8 input with scale 0.5 and zero point 10, turned into float by DEQUANTIZE.
    const int in = quantized.AddTensor("in", tflite::TensorType_UINT8, {1, 4});
    quantized.SetQuantization(in, {0.5f}, {10});
    const int out =
        quantized.AddTensor("out", tflite::TensorType_FLOAT32, {1, 4});
    quantized.AddOperator(tflite::BuiltinOperator_DEQUANTIZE, {in}, {out});
    quantized.SetInputs({in});
    quantized.SetOutputs({out});
  }
  ModelEditor scalar;
  {
    // The constant is added first, at tensor index 0, so the scalar input is tensor 1, the index
    // the expected message names.
    const int one = scalar.AddConstTensor("one", tflite::TensorType_FLOAT32, {},
                                          std::vector<float>{1.0f});
    const int in = scalar.AddTensor("in", tflite::TensorType_FLOAT32, {});
    const int out = scalar.AddTensor("out", tflite::TensorType_FLOAT32, {});
    tflite::BuiltinOptionsUnion add;
    add.Set(tflite::AddOptionsT());
    scalar.AddOperator(tflite::BuiltinOperator_ADD, {in, one}, {out},
                       std::move(add));
    scalar.SetInputs({in});
    scalar.SetOutputs({out});
  }
  for (const Case& c : std::vector<Case>{
           {"quantized", quantized.Serialize(),
            "interpreter_->tensor(interpreter_->inputs()[0])->quantization."
            "type "
            "!= kTfLiteAffineQuantization"},
           {"scalar", scalar.Serialize(),
            "Input tensor at index [1] doesn't specify dimensions."},
           {"int32 output",
            test_models::Unary(tflite::TensorType_FLOAT32,
                               tflite::TensorType_INT32,
                               tflite::BuiltinOperator_CAST),
            "Model output 0 (tensor 1, \"out\") is INT32; the GL inference "
            "calculator binds float32 buffers only"},
           {"dynamic", test_models::FloatAdd(/*dynamic=*/true),
            "Model input 0 (tensor 0, \"a\") has the dynamic shape [-1, 4]; "
            "the GL inference calculator binds buffers of a fixed size"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string path = test_models::WriteModel(
        absl::StrCat("gl_refused_", c.name, ".tflite"), c.model);
    InferenceGraph graph;
    absl::Status status =
        graph.Initialize(TensorsGraph("InferenceCalculatorGl", ModelPath(path)),
                         {}, {}, resources_);
    // A refusal may come from Initialize, or from Finish when the node's failure shows only later.
    // Whichever status results is matched.
    if (status.ok()) status = graph.Finish();
    EXPECT_THAT(status.message(), HasSubstr(c.error));
  }
}

// Inputs that do not fit the bound buffers never reach glCopyBufferSubData.
TEST_F(InferenceCalculatorGlTest, InputRefusals) {
  struct Case {
    const char* name;
    std::function<std::vector<Tensor>()> inputs;
    const char* error;
  };
  const std::vector<float> x = Ramp(0, 1);
  for (const Case& c : std::vector<Case>{
           {"count",
            [&] {
              std::vector<Tensor> t;
              t.push_back(InputTensor(x));
              return t;
            },
            "The model has 2 inputs; 1 tensors were given"},
           {"type",
            [&] {
              std::vector<Tensor> t;
              t.push_back(InputTensor(x));
              t.emplace_back(Tensor::ElementType::kInt32,
                             Tensor::Shape{1, kHeight, kWidth, kChannels});
              // The buffer is zeroed so the tensor has written contents, leaving only its int32
              // type to be refused.
              std::memset(t.back().GetCpuWriteView().buffer<char>(), 0,
                          t.back().bytes());
              return t;
            },
            "Input tensor 1 is int32; model input 1 is float32"},
           {"size",
            [&] {
              std::vector<Tensor> t;
              // 48 + 3 = 51 floats, or 204 bytes, against 4 * 4 * 3 * 4 = 192 bytes for model
              // input 0.
              t.push_back(FloatTensor(std::vector<float>(x.size() + 3, 1.0f)));
              t.push_back(InputTensor(x));
              return t;
            },
            "Input tensor 0 has 204 bytes; model input 0 has 192"},
           {"empty", [] { return std::vector<Tensor>(); },
            "!input_tensors.empty()"},
       }) {
    SCOPED_TRACE(c.name);
    auto outputs =
        RunOnce(TensorsGraph("InferenceCalculatorGl", ModelPath(ConvAddPath())),
                c.inputs());
    EXPECT_THAT(outputs.status().message(), HasSubstr(c.error));
  }
  // An empty packet gives no output and no error.
  InferenceGraph graph;
  ASSERT_TRUE(StartConvAdd(graph).ok());
  // Packet() carries no payload, and the node skips it instead of failing.
  ASSERT_TRUE(graph.Add("in", Packet().At(Timestamp(1))).ok());
  ASSERT_TRUE(graph.Finish().ok());
  EXPECT_TRUE(graph.received("out").empty());
}

// A runner is reused by the next graph of the same GL share group, and only
// there: buffer names mean nothing in another group.
TEST_F(InferenceCalculatorGlTest, CachedRunnerServesItsShareGroupOnly) {
  // Counts every model read through the resource reader, so the runs show when the cache served a
  // runner instead of a new build.
  SetCustomGlobalResourceProvider(
      [](const std::string& path, std::string* output) {
        ++g_gl_model_reads;
        return internal::DefaultGetResourceContents(path, output, true);
      });
  // Reset after the provider is installed, so only this test's reads are counted.
  g_gl_model_reads = 0;
  // A second GpuResources supplies a GL context of another share group.
  auto other = GpuResources::Create();
  ASSERT_TRUE(other.ok()) << other.status();
  auto cache = std::make_shared<kavemi::nubrix::Cache>();
  const std::string text = TensorsGraph(
      "InferenceCalculatorGl",
      ModelPath(ConvAddPath()) + "cache_config { cache_key: \"conv\" }");
  const std::vector<float> x = Ramp(1, 0.5f), y = Ramp(-2, 0.25f);
  struct Run {
    std::shared_ptr<GpuResources> resources;
    int reads;
    int rebuilt;  // verbose lines of a cached runner rebuilt
  };
  ::util::LogLineSink sink(
      "calculators/tensor/inference_calculator_gl_common.cc");
  // Verbosity 1 for the common file lets its rebuild line through. The old level is restored at
  // the end.
  const int verbosity = absl::SetVLogLevel("inference_calculator_gl_common", 1);
  absl::AddLogSink(&sink);
  // The first run builds and reads once. The second, in the same share group, reuses the cached
  // runner with no read and no log line. The third, in the other share group, reads again (2 in
  // total) and logs one rebuild line.
  for (const Run& run : std::vector<Run>{
           {resources_, 1, 0}, {resources_, 1, 0}, {*other, 2, 1}}) {
    auto outputs = RunOnce(text, Inputs(x, y), {}, cache, run.resources);
    ASSERT_TRUE(outputs.ok()) << outputs.status();
    const std::vector<float> sum = Values((*outputs)[1]);
    EXPECT_NEAR(sum[7], x[7] + y[7], 1e-5f);
    EXPECT_EQ(g_gl_model_reads.load(), run.reads);
    EXPECT_EQ(Lines(sink, absl::LogSeverity::kInfo).size(),
              static_cast<size_t>(run.rebuilt));
    // After every run, whether or not the runner was rebuilt, Close leaves the entry available in
    // the cache.
    EXPECT_EQ(cache->StateForTest("InferenceCalculatorGl", "conv"),
              kavemi::nubrix::Cache::kAvailable);
  }
  absl::RemoveLogSink(&sink);
  absl::SetVLogLevel("inference_calculator_gl_common", verbosity);
  SetCustomGlobalResourceProvider(nullptr);
  // The cache, which may still hold the runner made in `other`'s context, is dropped before
  // `other`.
  cache.reset();
  other->reset();
}

// While another holds the entry and the cache defers, Open keeps no runner;
// the first packet waits for it, then builds its own.
TEST_F(InferenceCalculatorGlTest, DeferredRunnerIsObtainedInRun) {
  auto cache = std::make_shared<kavemi::nubrix::Cache>();
  cache->set_defer_when_borrowed(true);
  // Someone else is building the runner.
  EXPECT_EQ(cache
                ->Borrow<InferenceRunner>("InferenceCalculatorGl", "conv",
                                          absl::ZeroDuration(),
                                          /*reserve=*/true)
                .state,
            kavemi::nubrix::Cache::kAbsent);
  ::util::LogLineSink sink("research/kavemi/app/nubrix/cache.h");
  absl::AddLogSink(&sink);
  const std::vector<float> x = Ramp(1, 0.5f), y = Ramp(-2, 0.25f);
  auto outputs =
      RunOnce(TensorsGraph("InferenceCalculatorGl",
                           ModelPath(ConvAddPath()) +
                               "cache_config { cache_key: \"conv\" }"),
              Inputs(x, y), {}, cache);
  absl::RemoveLogSink(&sink);
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  EXPECT_NEAR(Values((*outputs)[1])[3], x[3] + y[3], 1e-5f);
  // Exactly one wait warning from the cache shows that Open deferred and that the first packet
  // waited before building its own runner.
  EXPECT_THAT(Lines(sink, absl::LogSeverity::kWarning),
              ElementsAre(HasSubstr("Waited for max duration of cacheable "
                                    "object, but it couldn't be acquired")));
  // The runner built during Run is returned to the cache at Close.
  EXPECT_EQ(cache->StateForTest("InferenceCalculatorGl", "conv"),
            kavemi::nubrix::Cache::kAvailable);
}

// After a failed invocation the runtime has dropped the delegate; the runner
// refuses every later run and is never cached.
TEST_F(InferenceCalculatorGlTest, FailedInvocationBreaksTheRunner) {
  // The first half drives a runner directly on the fixture's GL context, outside any graph.
  auto model = regular_tflite::TfLiteModelLoader::LoadFromPath(ConvAddPath());
  ASSERT_TRUE(model.ok()) << model.status();
  const tflite::OpResolver* resolver =
      new tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates();
  auto runner = api2::CreateGlDelegateRunner(
      *model, api2::FromOldPacket(Adopt(resolver)).As<tflite::OpResolver>(),
      InferenceCalculatorOptions::Delegate(), -1, context_);
  ASSERT_TRUE(runner.ok()) << runner.status();
  const std::vector<Tensor> inputs = Inputs(Ramp(0, 1), Ramp(1, 1));
  // A first run succeeds, so the later failure comes from FailGlDelegateRunsForTest and not from
  // building the runner.
  ASSERT_TRUE((*runner)->Run(nullptr, MakeTensorSpan(inputs)).ok());
  tflite::gpu::gl::FailGlDelegateRunsForTest(1);
  auto failed = (*runner)->Run(nullptr, MakeTensorSpan(inputs));
  EXPECT_THAT(failed.status().message(),
              HasSubstr("interpreter_->Invoke() == kTfLiteOk"));
  EXPECT_TRUE((*runner)->broken());
  // The third run does not invoke at all. CheckNotBroken returns FailedPrecondition carrying the
  // original Invoke failure text.
  auto later = (*runner)->Run(nullptr, MakeTensorSpan(inputs));
  EXPECT_EQ(later.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(later.status().message(),
              HasSubstr("interpreter_->Invoke() == kTfLiteOk"));
  runner->reset();

  // In a graph: the packet fails, the entry is left free for a new runner.
  auto cache = std::make_shared<kavemi::nubrix::Cache>();
  const std::string text = TensorsGraph(
      "InferenceCalculatorGl",
      ModelPath(ConvAddPath()) + "cache_config { cache_key: \"conv\" }");
  tflite::gpu::gl::FailGlDelegateRunsForTest(1);
  // The graph's single packet fails. ReleaseGlRunner then drops the broken runner and releases its
  // entry, so the cache reports the entry absent rather than available.
  auto outputs = RunOnce(text, Inputs(Ramp(0, 1), Ramp(1, 1)), {}, cache);
  // Set back to 0 right after the run, so later invocations are not made to fail.
  tflite::gpu::gl::FailGlDelegateRunsForTest(0);
  EXPECT_THAT(outputs.status().message(),
              HasSubstr("interpreter_->Invoke() == kTfLiteOk"));
  EXPECT_EQ(cache->StateForTest("InferenceCalculatorGl", "conv"),
            kavemi::nubrix::Cache::kAbsent);
}

TEST_F(InferenceCalculatorGlTest, TracedRunHoldsTheInvokeSlice) {
  // The categories are registered before the session starts, so the calculator's slices are
  // recorded.
  perfetto::orvanta::TrackEvent::Register();
  std::unique_ptr<perfetto::TracingSession> recording =
      perfetto::Tracing::NewTrace();
  recording->Setup(perfetto::TraceConfig());
  recording->Start();
  auto outputs =
      RunOnce(TensorsGraph("InferenceCalculatorGl", ModelPath(ConvAddPath())),
              Inputs(Ramp(0, 1), Ramp(1, 1)));
  ASSERT_TRUE(recording->Stop().ok());
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  const tracing_test::JsonTrace trace =
      tracing_test::ParseJsonTrace(recording->ReadTrace());
  int slices = 0;
  for (const tracing_test::JsonTraceEvent& event : trace.traceevents()) {
    // Only begin events of the slice named after the node "inference" are counted. The slice's
    // timestamp argument is the packet's timestamp, 1.
    if (event.ph() == "B" && event.name() == "GPU_TASK_INVOKE::inference") {
      ++slices;
      EXPECT_EQ(event.args().timestamp(), "1");
    }
  }
  EXPECT_EQ(slices, 1);
}

// With this calculator linked, a GPU request lands on it, without the CPU
// fallback's warning.
TEST_F(InferenceCalculatorGlTest, SelectorChoosesTheGlCalculator) {
  // The generic InferenceCalculator is a subgraph that expansion replaces with one concrete node.
  const std::string text = TensorsGraph(
      "InferenceCalculator",
      ModelPath(ConvAddPath()) + "delegate { gpu { api: OPENGL } }");
  kavemi::CalculatorGraphConfig config = test_models::ParseGraph(text);
  ::util::LogLineSink sink(
      "calculators/tensor/inference_calculator_selector.cc");
  // Verbosity 1 lets the selector's info line through for the check below. The old level is
  // restored after expansion.
  const int verbosity = absl::SetVLogLevel("inference_calculator_selector", 1);
  absl::AddLogSink(&sink);
  ASSERT_TRUE(tool::ExpandSubgraphs(&config).ok());
  absl::RemoveLogSink(&sink);
  absl::SetVLogLevel("inference_calculator_selector", verbosity);
  ASSERT_EQ(config.node_size(), 1);
  EXPECT_EQ(config.node(0).calculator(), "InferenceCalculatorGl");
  // One info line naming the GL choice and the model path, and no warning of a CPU fallback.
  EXPECT_THAT(
      Lines(sink, absl::LogSeverity::kInfo),
      ElementsAre(absl::StrCat("Using Gl for InferenceCalculator with model ",
                               ConvAddPath())));
  EXPECT_THAT(Lines(sink, absl::LogSeverity::kWarning), testing::IsEmpty());
  // The same unexpanded text also runs as a graph, and the expansion happens inside it.
  auto outputs = RunOnce(text, Inputs(Ramp(0, 1), Ramp(1, 1)));
  ASSERT_TRUE(outputs.ok()) << outputs.status();
}

}  // namespace
}  // namespace orvanta
