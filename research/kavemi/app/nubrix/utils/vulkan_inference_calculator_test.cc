/*
 * Tests VulkanInferenceCalculator in a graph and VulkanDelegateModel on its own, against small
 * models built in memory with ModelEditor. RunOnce sends one frame at timestamp 7 through the
 * inference node and a VulkanTensorsToTensorsCalculator and reads back CPU tensors. Core builds
 * the delegate model alone, and DelegateInput reads its padded PHWC4 input buffer. The cases cover
 * contract and option refusals, precision choice, what Open and Run refuse, channel padding,
 * output order, folding, pooling indices against the CPU interpreter, an eleven-input
 * concatenation, and frames in flight under synchronisation validation.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_inference_calculator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/testing/graph_buffer.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "operations/cpu_op_resolver.h"
#include "research/kavemi/app/nubrix/utils/vulkan_delegate_model.h"
#include "research/kavemi/app/nubrix/utils/vulkan_graph_for_test.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor_io_for_test.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/model_editor/model_editor.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {
namespace vulkan_inference_test {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Tensor;
using ::orvanta::TensorValues;
using ::orvanta::TfLiteModelPtr;
using ::orvanta::Timestamp;
using ::orvanta::model_tools::ModelEditor;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using BHWC = ::tflite::gpu::BHWC;

// Consecutive values from `first`; for example, Iota(4, 1) gives 1, 2, 3, 4.
std::vector<float> Iota(int count, float first) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// input + bias, the bias one value per channel (1, 2, ...).
std::string BiasModel(const std::vector<int>& shape) {
  ModelEditor editor;
  const int c = shape.back();
  // The ADD broadcasts the {c} bias over the last axis, so dense element i gains 1 + i % c. With c
  // = 3, element 4 is channel 1 and gains 2.
  const int input =
      editor.AddTensor("input", tflite::TensorType_FLOAT32, shape);
  const int bias = editor.AddConstTensor("bias", tflite::TensorType_FLOAT32,
                                         {c}, Iota(c, 1));
  const int output =
      editor.AddTensor("output", tflite::TensorType_FLOAT32, shape);
  tflite::BuiltinOptionsUnion options;
  options.Set(tflite::AddOptionsT());
  editor.AddOperator(tflite::BuiltinOperator_ADD, {input, bias}, {output},
                     options);
  editor.SetInputs({input});
  editor.SetOutputs({output});
  return editor.Serialize();
}

// Adds a 1x1 convolution of `input` ({1, h, w, c}) with `weights` (`out`
// rows of c) and a zero bias; returns its output, {1, h, w, out}.
int AddPointwiseConv(ModelEditor& editor, int input,
                     const std::vector<int>& shape, int out,
                     const std::vector<float>& weights,
                     const std::string& name) {
  // Weights are shaped {out, 1, 1, c}, so `weights` must hold out * c values, row by row.
  const int w =
      editor.AddConstTensor(name + "_weights", tflite::TensorType_FLOAT32,
                            {out, 1, 1, shape[3]}, weights);
  const int bias =
      editor.AddConstTensor(name + "_bias", tflite::TensorType_FLOAT32, {out},
                            std::vector<float>(out, 0.0f));
  const int output = editor.AddTensor(name, tflite::TensorType_FLOAT32,
                                      {1, shape[1], shape[2], out});
  tflite::Conv2DOptionsT conv;
  // VALID padding with a 1x1 kernel and stride 1 keeps h and w unchanged.
  conv.padding = tflite::Padding_VALID;
  conv.stride_w = conv.stride_h = 1;
  tflite::BuiltinOptionsUnion options;
  options.Set(conv);
  editor.AddOperator(tflite::BuiltinOperator_CONV_2D, {input, w, bias},
                     {output}, options);
  return output;
}

// A 1x1 convolution of one channel by 1 + 2^-12, which half storage of the
// weight rounds to 1: the output tells the precision the model ran at.
constexpr float kPreciseWeight = 1.0f + 1.0f / 4096;
// One input channel of {1, 2, 2, 1} times kPreciseWeight, and a zero bias.
std::string PrecisionProbeModel() {
  ModelEditor editor;
  const int input =
      editor.AddTensor("input", tflite::TensorType_FLOAT32, {1, 2, 2, 1});
  const int output = AddPointwiseConv(editor, input, {1, 2, 2, 1}, 1,
                                      {kPreciseWeight}, "output");
  editor.SetInputs({input});
  editor.SetOutputs({output});
  return editor.Serialize();
}

// `count` inputs of {1, 2, 3, 2} concatenated along channels.
std::string ConcatModel(int count) {
  // The output has 2 * count channels; axis 3 is the channel axis.
  ModelEditor editor;
  std::vector<int> inputs;
  for (int i = 0; i < count; ++i) {
    inputs.push_back(editor.AddTensor(
        absl::StrCat("input", i), tflite::TensorType_FLOAT32, {1, 2, 3, 2}));
  }
  const int output = editor.AddTensor("output", tflite::TensorType_FLOAT32,
                                      {1, 2, 3, 2 * count});
  tflite::ConcatenationOptionsT concat;
  concat.axis = 3;
  tflite::BuiltinOptionsUnion options;
  options.Set(concat);
  editor.AddOperator(tflite::BuiltinOperator_CONCATENATION, inputs, {output},
                     options);
  editor.SetInputs(inputs);
  editor.SetOutputs({output});
  return editor.Serialize();
}

// The model packet of Part-less callers: the bytes kept by the deleter.
Packet ModelPacket(const std::string& bytes) {
  // The bytes are copied to the heap because the FlatBufferModel points into its buffer. The
  // deleter frees the model first and the bytes after it. On bytes that do not parse, the test
  // fails but a packet holding a null model is still returned.
  auto* kept = new std::string(bytes);
  std::unique_ptr<tflite::FlatBufferModel> model =
      tflite::FlatBufferModel::BuildFromBuffer(kept->data(), kept->size());
  EXPECT_NE(model, nullptr);
  return MakePacket<TfLiteModelPtr>(
      TfLiteModelPtr(model.release(), [kept](tflite::FlatBufferModel* m) {
        delete m;
        delete kept;
      }));
}

// The inference node fed "in" and read back on "out"; `options` inside the
// inference options, `side` more side-packet lines of the node.
std::string InferenceGraph(
    const std::string& options,
    const std::string& side = R"(input_side_packet: "MODEL:model")") {
  // $0 goes inside the inference options and $1 after the node's output stream. The second node
  // turns the Vulkan tensors into CPU Tensors on "out" so that they can be read back.
  return absl::Substitute(R"pb(
                            input_stream: "in"
                            node {
                              calculator: "VulkanInferenceCalculator"
                              input_stream: "VULKAN_TENSORS:in"
                              output_stream: "VULKAN_TENSORS:vulkan_out" $1
                              options {
                                [kavemi.InferenceCalculatorOptions.ext] { $0 }
                              }
                            }
                            node {
                              calculator: "VulkanTensorsToTensorsCalculator"
                              input_stream: "VULKAN_TENSORS:vulkan_out"
                              output_stream: "TENSORS:out"
                            }
                          )pb",
                          options, side);
}

class VulkanInferenceCalculatorTest : public VulkanGraphTest {
 protected:
  // On a failed upload, the failure is recorded and a tensor with a null buffer and the asked
  // shape is returned, so that the test carries on to its own checks.
  VulkanTensor Upload(BHWC shape, const std::vector<float>& values) {
    absl::StatusOr<VulkanTensor> tensor =
        UploadVulkanTensor(*service_, shape, values);
    EXPECT_TRUE(tensor.ok()) << tensor.status();
    return tensor.ok() ? *tensor : VulkanTensor{nullptr, shape};
  }

  // An output tensor read back.
  struct Output {
    std::vector<int> dims;
    std::vector<float> values;
  };

  // One frame through InferenceGraph with the model as side packet.
  absl::StatusOr<std::vector<Output>> RunOnce(
      const std::string& model, std::vector<VulkanTensor> inputs,
      const std::string& options = "",
      std::map<std::string, Packet> side_packets = {},
      const std::string& side = R"(input_side_packet: "MODEL:model")") {
    // emplace leaves an existing entry alone, so a "model" packet passed by the caller wins over
    // the one built here.
    side_packets.emplace("model", ModelPacket(model));
    absl::StatusOr<PacketsByStream> out =
        RunGraph(InferenceGraph(options, side),
                 {{"in",
                   {MakePacket<std::vector<VulkanTensor>>(std::move(inputs))
                        .At(Timestamp(7))}}},
                 {"out"}, side_packets);
    if (!out.ok()) return out.status();
    if ((*out)["out"].size() != 1) {
      return absl::InternalError("Expected one output packet");
    }
    EXPECT_EQ((*out)["out"][0].Timestamp(), Timestamp(7));
    std::vector<Output> outputs;
    for (const Tensor& tensor : (*out)["out"][0].Get<std::vector<Tensor>>()) {
      outputs.push_back({tensor.shape().dims, TensorValues<float>(tensor)});
    }
    return outputs;
  }

  absl::StatusOr<std::unique_ptr<VulkanDelegateModel>> Core(
      const std::string& model, VulkanDelegateModel::Options options = {},
      const tflite::OpResolver& resolver =
          tflite::ops::builtin::BuiltinOpResolverWithoutDefaultDelegates()) {
    // The default resolver is the one the calculator falls back to when no custom resolver is
    // given.
    const Packet packet = ModelPacket(model);
    ASSIGN_OR_RETURN(
        VulkanDelegateGraph graph,
        BuildVulkanDelegateGraph(*packet.Get<TfLiteModelPtr>(), resolver));
    return VulkanDelegateModel::Create(*service_, std::move(graph), options);
  }

  // The delegate's PHWC4 input buffer of `core`, padding lanes included.
  std::vector<float> DelegateInput(const VulkanDelegateModel& core) {
    hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl environment(
        service_.get());
    const ModelTensorSpecs& spec = core.input_specs()[0];
    std::vector<float> floats;
    // Reads buffer_size / sizeof(float) floats, so padding lanes of the last slice are included.
    EXPECT_OK(tflite::gpu::vulkan::ReadGraphBuffer(
        environment, *spec.delegate_buffer, tflite::gpu::DataType::FLOAT32,
        spec.buffer_size / sizeof(float), &floats));
    return floats;
  }
};

TEST_F(VulkanInferenceCalculatorTest, ContractWantsExactlyOneModelSource) {
  const std::string model = BiasModel({1, 1, 1, 4});
  // Both and neither are refused. The message carries the RET_CHECK expression and the streamed
  // text.
  for (const auto& [name, options, side] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"both", R"(model_path: "model.tflite")",
            R"(input_side_packet: "MODEL:model")"},
           {"neither", "", ""}}) {
    SCOPED_TRACE(name);
    absl::StatusOr<std::vector<Output>> out = RunOnce(
        model, {Upload(BHWC(1, 1, 1, 4), Iota(4, 0))}, options, {}, side);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(),
                HasSubstr("!options.model_path().empty() ^ "
                          "kSideInModel(cc).IsConnected()"));
    EXPECT_THAT(out.status().message(),
                HasSubstr("Either model as side packet or model path in "
                          "options is required."));
  }
}

// The model-source check leaves one way to reach Open without a model, an
// empty "MODEL" packet; the graph refuses it before any node opens, so the
// node's own not-found error is never what a graph sees.
TEST_F(VulkanInferenceCalculatorTest, EmptyModelPacketNeverReachesOpen) {
  // No input packets at all; an empty Packet is given as the model side packet.
  absl::StatusOr<PacketsByStream> out =
      RunGraph(InferenceGraph(""), {}, {"out"}, {{"model", Packet()}});
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.status().message(), HasSubstr("model"));
  EXPECT_THAT(out.status().message(),
              Not(HasSubstr("Must specify TFLite model")));
  // Prints the graph's actual message for inspection, since only parts of it are checked.
  std::printf("empty model packet: %s\n", out.status().ToString().c_str());
}

TEST_F(VulkanInferenceCalculatorTest, RefusesDelegateSettingsItCannotHonour) {
  const std::string model = BiasModel({1, 1, 1, 4});
  // Every field set, then one fewer each time: each check in turn.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"api: OPENGL", "!delegate.gpu().has_api()"},
      {R"(cached_kernel_path: "/tmp/k")",
       "!delegate.gpu().has_cached_kernel_path()"},
      {R"(model_token: "t")", "!delegate.gpu().has_model_token()"},
      {R"(serialized_model_dir: "/tmp/m")",
       "!delegate.gpu().has_serialized_model_dir()"},
      {"usage: FAST_SINGLE_ANSWER", "!delegate.gpu().has_usage()"},
      {"use_advanced_gpu_api: false",
       "!delegate.gpu().has_use_advanced_gpu_api()"}};
  // Each iteration drops one field from the front. With every later field still set, the first
  // check to fail must be the one for fields[first], so this list has to follow the order in which
  // the checks run.
  for (size_t first = 0; first < fields.size(); ++first) {
    std::string gpu;
    for (size_t i = first; i < fields.size(); ++i) {
      absl::StrAppend(&gpu, fields[i].first, " ");
    }
    SCOPED_TRACE(gpu);
    absl::StatusOr<std::vector<Output>> out =
        RunOnce(model, {Upload(BHWC(1, 1, 1, 4), Iota(4, 0))},
                absl::StrCat("delegate { gpu { ", gpu, "} }"));
    ASSERT_FALSE(out.ok());
    // RET_CHECK failures carry kInternal.
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInternal);
    EXPECT_THAT(out.status().message(),
                HasSubstr(absl::StrCat("RET_CHECK failure (")));
    EXPECT_THAT(out.status().message(), HasSubstr(fields[first].second));
  }
  // A tflite delegate is refused; only a gpu delegate or an unset one passes.
  absl::StatusOr<std::vector<Output>> cpu = RunOnce(
      model, {Upload(BHWC(1, 1, 1, 4), Iota(4, 0))}, "delegate { tflite {} }");
  ASSERT_FALSE(cpu.ok());
  EXPECT_THAT(cpu.status().message(),
              HasSubstr("delegate.has_gpu() || delegate.delegate_case() == "
                        "kavemi::InferenceCalculatorOptions::Delegate::"
                        "DELEGATE_NOT_SET"));
}

TEST_F(VulkanInferenceCalculatorTest,
       PrecisionFromOptionsAndDelegateSidePacket) {
  const std::string model = PrecisionProbeModel();
  // 1024 times a weight rounded to 1 gives 1024. The exact product is 1024 + 0.25 = 1024.25, which
  // float holds exactly but half, with a spacing of 1 at 1024, cannot.
  const float half = 1024.0f;
  const float full = 1024.0f * kPreciseWeight;
  InferenceCalculatorOptions::Delegate precise;
  precise.mutable_gpu()->set_allow_precision_loss(false);
  InferenceCalculatorOptions::Delegate lossy;
  lossy.mutable_gpu()->set_allow_precision_loss(true);
  struct Case {
    std::string name;
    std::string options;
    std::optional<InferenceCalculatorOptions::Delegate> side;
    float expected;
  };
  // Unset means the default allow_precision_loss true, hence half. Options or a side packet set to
  // false give full. A lossy side packet over precise options gives half again.
  for (const Case& c : std::vector<Case>{
           {"unset delegate", "", std::nullopt, half},
           {"options precise",
            "delegate { gpu { allow_precision_loss: false } }", std::nullopt,
            full},
           {"side packet precise", "", precise, full},
           {"side packet over options",
            "delegate { gpu { allow_precision_loss: false } }", lossy, half}}) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Packet> side_packets;
    std::string side = R"(input_side_packet: "MODEL:model")";
    if (c.side.has_value()) {
      side_packets.emplace(
          "delegate",
          MakePacket<InferenceCalculatorOptions::Delegate>(*c.side));
      // A side packet has to be both in the map and named on the node's line.
      absl::StrAppend(&side, R"( input_side_packet: "DELEGATE:delegate")");
    }
    absl::StatusOr<std::vector<Output>> out =
        RunOnce(model, {Upload(BHWC(1, 2, 2, 1), std::vector<float>(4, 1024))},
                c.options, side_packets, side);
    ASSERT_TRUE(out.ok()) << out.status();
    EXPECT_THAT((*out)[0].values,
                ElementsAreArray(std::vector<float>(4, c.expected)));
  }
}

// What Open refuses of a compiled model: a value without a buffer (a seam
// stands in for the delegate leaving one out), a buffer smaller than the
// conversions would touch, a batch, more work groups than the device takes.
TEST_F(VulkanInferenceCalculatorTest, OpenRefusesWhatTheConversionsCannotDo) {
  struct Case {
    std::string name;
    std::vector<int> shape;
    std::function<void(std::vector<ModelTensorSpecs>&)> edit_outputs;
    absl::StatusCode code;
    std::string message;
  };
  for (const Case& c :
       std::vector<Case>{{"no buffer",
                          {1, 2, 2, 4},
                          [](std::vector<ModelTensorSpecs>& outputs) {
                            // An id that is checked in the expected message.
                            outputs[0].value_id = 4242;
                          },
                          absl::StatusCode::kFailedPrecondition,
                          "The delegate holds no buffer for graph value 4242"},
                         {"small buffer",
                          {1, 2, 2, 4},
                          [](std::vector<ModelTensorSpecs>& outputs) {
                            // The buffer was sized for 1x2x2x4, which is 16 floats. The edited
                            // shape 1x4x4x4 is 64 floats, 64 * 4 = 256 bytes, which the message
                            // names.
                            outputs[0].shape = BHWC(1, 4, 4, 4);
                          },
                          absl::StatusCode::kFailedPrecondition,
                          "needs 256"},
                         {"batch",
                          {2, 2, 2, 4},
                          nullptr,
                          absl::StatusCode::kInvalidArgument,
                          "batch 1 only"},
                         {"work groups",
                          {1, 1, 300000, 1},
                          nullptr,
                          absl::StatusCode::kInvalidArgument,
                          "more work groups than the Vulkan device allows"}}) {
    SCOPED_TRACE(c.name);
    VulkanDelegateModel::Options options;
    if (c.edit_outputs) {
      // Only the outputs are edited. `c` is captured by reference and lives for the whole
      // iteration in which Create runs.
      options.edit_specs = [&c](std::vector<ModelTensorSpecs>&,
                                std::vector<ModelTensorSpecs>& outputs) {
        c.edit_outputs(outputs);
      };
    }
    absl::StatusOr<std::unique_ptr<VulkanDelegateModel>> core =
        Core(BiasModel(c.shape), options);
    ASSERT_FALSE(core.ok());
    EXPECT_EQ(core.status().code(), c.code) << core.status();
    EXPECT_THAT(core.status().message(), HasSubstr(c.message));
  }
}

TEST_F(VulkanInferenceCalculatorTest, RefusesInputsOfTheWrongCountOrShape) {
  const std::string model = BiasModel({1, 2, 3, 4});
  absl::StatusOr<std::vector<Output>> count =
      RunOnce(model, {Upload(BHWC(1, 2, 3, 4), Iota(24, 0)),
                      Upload(BHWC(1, 2, 3, 4), Iota(24, 0))});
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.status().message(),
              HasSubstr("input_tensors.size() == model_input_specs_.size()"));
  absl::StatusOr<std::vector<Output>> shape =
      RunOnce(model, {Upload(BHWC(1, 3, 2, 4), Iota(24, 0))});
  ASSERT_FALSE(shape.ok());
  EXPECT_THAT(
      shape.status().message(),
      HasSubstr("input_tensors[i].shape == model_input_specs_[i].shape"));
  EXPECT_THAT(shape.status().message(), HasSubstr("{bhwc, {1, 3, 2, 4}}"));
  EXPECT_THAT(shape.status().message(), HasSubstr("{bhwc, {1, 2, 3, 4}}"));
}

// c = 3 fills one slice and c = 5 a second one with a single channel: the
// padding lanes of the delegate's input hold 0, and the outputs come back
// dense in exactly the model's shape.
TEST_F(VulkanInferenceCalculatorTest, RoundTripsChannelsWithZeroPadding) {
  // c = 3 leaves lane 3 of its one slice as padding. c = 5 leaves lanes 1 to 3 of the second slice
  // as padding.
  for (const int c : {3, 5}) {
    SCOPED_TRACE(c);
    const BHWC shape(1, 3, 5, c);
    const std::vector<float> input = Iota(shape.DimensionsProduct(), 10);
    std::vector<float> expected = input;
    // Channel i % c gains bias i % c + 1.
    for (size_t i = 0; i < expected.size(); ++i) expected[i] += 1 + i % c;

    absl::StatusOr<std::vector<Output>> out =
        RunOnce(BiasModel({1, 3, 5, c}), {Upload(shape, input)});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].dims, (std::vector<int>{1, 3, 5, c}));
    EXPECT_THAT((*out)[0].values, ElementsAreArray(expected));

    // The same frame through the core without a graph, so that its input buffer can be inspected.
    absl::StatusOr<std::unique_ptr<VulkanDelegateModel>> core =
        Core(BiasModel({1, 3, 5, c}));
    ASSERT_TRUE(core.ok()) << core.status();
    absl::StatusOr<std::vector<VulkanTensor>> outputs =
        (*core)->Run({Upload(shape, input)});
    ASSERT_TRUE(outputs.ok()) << outputs.status();
    absl::StatusOr<std::vector<std::vector<float>>> floats =
        ReadVulkanTensors(*service_, *outputs);
    ASSERT_TRUE(floats.ok()) << floats.status();
    EXPECT_THAT((*floats)[0], ElementsAreArray(expected));
    const std::vector<float> phwc4 = DelegateInput(**core);
    // h * w * slices * 4 floats: 3 * 5 * 2 * 4 = 120 for c = 5, and 60 for c = 3.
    ASSERT_EQ(phwc4.size(), 3u * 5 * (c > 4 ? 2 : 1) * 4);
    // Covers ceil(c / 4) slices.
    for (int s = 0; s * 4 < c; ++s) {
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
          for (int lane = 0; lane < 4; ++lane) {
            const int k = s * 4 + lane;
            // PHWC4 is slice-major, then y, x and lane. For c = 5, slice 1 at y 0 and x 0, lane 0,
            // is index 60 and holds channel 4 of pixel 0, which is input[4].
            const float got = phwc4[((s * 3 + y) * 5 + x) * 4 + lane];
            EXPECT_EQ(got, k < c ? input[(y * 5 + x) * c + k] : 0.0f)
                << "slice " << s << " y " << y << " x " << x << " lane "
                << lane;
          }
        }
      }
    }
  }
}

TEST_F(VulkanInferenceCalculatorTest, ShortInputBufferRecordsNothing) {
  absl::StatusOr<std::unique_ptr<VulkanDelegateModel>> core =
      Core(BiasModel({1, 2, 2, 4}));
  ASSERT_TRUE(core.ok()) << core.status();
  const BHWC shape(1, 2, 2, 4);
  absl::StatusOr<std::vector<VulkanTensor>> first =
      (*core)->Run({Upload(shape, Iota(16, 0))});
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_TRUE(ReadVulkanTensors(*service_, *first).ok());
  // Taken after the first frame was read back, so its input conversion has landed.
  const std::vector<float> before = DelegateInput(**core);

  // 15 floats where the shape needs 16.
  VulkanTensor short_tensor = Upload(BHWC(1, 1, 1, 15), Iota(15, 100));
  // The 15-float buffer, which is 60 bytes, is relabelled with a shape that needs 16 floats, which
  // is 64 bytes.
  short_tensor.shape = shape;
  absl::StatusOr<std::vector<VulkanTensor>> second =
      (*core)->Run({short_tensor});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(second.status().message(), HasSubstr("Input 0"));
  EXPECT_THAT(second.status().message(), HasSubstr("64 bytes"));
  // Nothing reached the delegate's buffer, and the next frame runs.
  EXPECT_EQ(DelegateInput(**core), before);
  absl::StatusOr<std::vector<VulkanTensor>> third =
      (*core)->Run({Upload(shape, Iota(16, 50))});
  ASSERT_TRUE(third.ok()) << third.status();
  absl::StatusOr<std::vector<std::vector<float>>> floats =
      ReadVulkanTensors(*service_, *third);
  ASSERT_TRUE(floats.ok()) << floats.status();
  // Element 0 is channel 0: 50 + bias 1 = 51.
  EXPECT_EQ((*floats)[0][0], 51.0f);
  // With c = 4 one slice holds every channel and there are no padding lanes, so the PHWC4 buffer
  // equals the dense first input.
  EXPECT_EQ(before, Iota(16, 0));
}

// The model's outputs in the model's order: one that another operation
// reads as well is among them (and is not fused away into that operation),
// a value that nothing reads but no output names is not.
TEST_F(VulkanInferenceCalculatorTest, SendsTheModelsOutputsInTheModelsOrder) {
  ModelEditor editor;
  const std::vector<int> shape = {1, 2, 2, 4};
  const auto add = [&](tflite::BuiltinOperator op, std::vector<int> inputs,
                       const char* name) {
    const int out = editor.AddTensor(name, tflite::TensorType_FLOAT32, shape);
    editor.AddOperator(op, std::move(inputs), {out});
    return out;
  };
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, shape);
  // ADD of x with itself doubles it. The MUL result is not an output and nothing reads it. The
  // outputs are listed in the reverse of their creation order.
  const int doubled = add(tflite::BuiltinOperator_ADD, {x, x}, "doubled");
  const int rectified = add(tflite::BuiltinOperator_RELU, {doubled}, "relu");
  add(tflite::BuiltinOperator_MUL, {x, x}, "unused");
  editor.SetInputs({x});
  editor.SetOutputs({rectified, doubled});
  // Values from -8 to 7, so RELU zeroes the negative half.
  const std::vector<float> input = Iota(16, -8);
  absl::StatusOr<std::vector<Output>> out =
      RunOnce(editor.Serialize(), {Upload(BHWC(1, 2, 2, 4), input)});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 2u);
  std::vector<float> want_rectified, want_doubled;
  for (const float v : input) {
    want_rectified.push_back(std::max(0.0f, 2 * v));
    want_doubled.push_back(2 * v);
  }
  EXPECT_EQ((*out)[0].dims, shape);
  EXPECT_THAT((*out)[0].values, ElementsAreArray(want_rectified));
  EXPECT_EQ((*out)[1].dims, shape);
  EXPECT_THAT((*out)[1].values, ElementsAreArray(want_doubled));
}

// A model output that the import would fold into the next operation (a
// convolution's result, plus a constant the import merges into its bias)
// stays a value: the model is imported without folding.
TEST_F(VulkanInferenceCalculatorTest, SendsAnOutputTheImportWouldFold) {
  ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 2, 2, 4});
  // Row 0 keeps channel 0 and row 1 sums channels 1 and 2. For the first pixel, 1, 2, 3, 4, conv
  // is {1, 5} and sum is {11, 25}.
  const int conv = AddPointwiseConv(editor, x, {1, 2, 2, 4}, 2,
                                    {1, 0, 0, 0, 0, 1, 1, 0}, "conv");
  const int shift = editor.AddConstTensor("shift", tflite::TensorType_FLOAT32,
                                          {2}, std::vector<float>{10, 20});
  const int sum =
      editor.AddTensor("sum", tflite::TensorType_FLOAT32, {1, 2, 2, 2});
  editor.AddOperator(tflite::BuiltinOperator_ADD, {conv, shift}, {sum});
  editor.SetInputs({x});
  editor.SetOutputs({sum, conv});
  const std::vector<float> input = Iota(16, 1);
  absl::StatusOr<std::vector<Output>> out =
      RunOnce(editor.Serialize(), {Upload(BHWC(1, 2, 2, 4), input)});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 2u);
  std::vector<float> want_sum, want_conv;
  for (int p = 0; p < 4; ++p) {
    const float* pixel = &input[p * 4];
    want_conv.insert(want_conv.end(), {pixel[0], pixel[1] + pixel[2]});
    want_sum.insert(want_sum.end(), {pixel[0] + 10, pixel[1] + pixel[2] + 20});
  }
  EXPECT_THAT((*out)[0].values, ElementsAreArray(want_sum));
  EXPECT_THAT((*out)[1].values, ElementsAreArray(want_conv));
}

// The custom max pooling's indices: int32 where the import makes them, but
// float32 in the model, and floats (window offset + 0.1) as its CPU kernel
// gives them.
TEST_F(VulkanInferenceCalculatorTest, PoolingIndicesAreTheModelsFloats) {
  ModelEditor editor;
  const int x = editor.AddTensor("x", tflite::TensorType_FLOAT32, {1, 4, 4, 3});
  const int pooled =
      editor.AddTensor("pooled", tflite::TensorType_FLOAT32, {1, 2, 2, 3});
  const int indices =
      editor.AddTensor("indices", tflite::TensorType_FLOAT32, {1, 2, 2, 3});
  TfLitePoolParams params{};
  params.padding = kTfLitePaddingValid;
  params.stride_width = params.stride_height = 2;
  params.filter_width = params.filter_height = 2;
  // The custom options are the raw bytes of a TfLitePoolParams.
  std::vector<uint8_t> options(sizeof(params));
  std::memcpy(options.data(), &params, sizeof(params));
  editor.AddCustomOperator("MaxPoolingWithArgmax2D", {x}, {pooled, indices},
                           options);
  editor.SetInputs({x});
  editor.SetOutputs({pooled, indices});
  const std::string model = editor.Serialize();
  // Distinct values whose maximum sits anywhere in its window.
  std::vector<float> input(48);
  // 29 and 48 share no factor, so i * 29 % 48 takes each of 0 to 47 once. For example, i = 1 gives
  // 29 and i = 2 gives 10.
  for (int i = 0; i < 48; ++i) input[i] = static_cast<float>((i * 29) % 48);

  // The same resolver serves the CPU interpreter and the core, so the custom operator is resolved
  // in both.
  const orvanta::CpuOpResolver resolver;
  std::unique_ptr<tflite::FlatBufferModel> flatbuffer =
      tflite::FlatBufferModel::BuildFromBuffer(model.data(), model.size());
  ASSERT_NE(flatbuffer, nullptr);
  std::unique_ptr<tflite::Interpreter> interpreter;
  ASSERT_EQ(tflite::InterpreterBuilder(*flatbuffer, resolver)(&interpreter),
            kTfLiteOk);
  ASSERT_EQ(interpreter->AllocateTensors(), kTfLiteOk);
  std::memcpy(interpreter->typed_input_tensor<float>(0), input.data(),
              input.size() * sizeof(float));
  ASSERT_EQ(interpreter->Invoke(), kTfLiteOk);

  absl::StatusOr<std::unique_ptr<VulkanDelegateModel>> core =
      Core(model, {}, resolver);
  ASSERT_TRUE(core.ok()) << core.status();
  absl::StatusOr<std::vector<VulkanTensor>> outputs =
      (*core)->Run({Upload(BHWC(1, 4, 4, 3), input)});
  ASSERT_TRUE(outputs.ok()) << outputs.status();
  absl::StatusOr<std::vector<std::vector<float>>> floats =
      ReadVulkanTensors(*service_, *outputs);
  ASSERT_TRUE(floats.ok()) << floats.status();
  ASSERT_EQ(floats->size(), 2u);
  for (int o = 0; o < 2; ++o) {
    const float* want = interpreter->typed_output_tensor<float>(o);
    // 12 = 1 * 2 * 2 * 3 elements per output.
    for (int i = 0; i < 12; ++i) {
      EXPECT_NEAR((*floats)[o][i], want[i], 1e-6f)
          << "output " << o << " " << i;
    }
  }
}

TEST_F(VulkanInferenceCalculatorTest, ElevenInputConcatenation) {
  std::vector<VulkanTensor> inputs;
  // Pixel p has 22 channels, and input i fills channels 2i and 2i + 1. For pixel 1 of input 3,
  // values 302 and 303 land at 22 + 6 and 22 + 7.
  std::vector<float> expected(2 * 3 * 22);
  for (int i = 0; i < 11; ++i) {
    const std::vector<float> values = Iota(12, 100 * i);
    inputs.push_back(Upload(BHWC(1, 2, 3, 2), values));
    for (int p = 0; p < 6; ++p) {
      expected[p * 22 + 2 * i] = values[p * 2];
      expected[p * 22 + 2 * i + 1] = values[p * 2 + 1];
    }
  }
  absl::StatusOr<std::vector<Output>> out = RunOnce(ConcatModel(11), inputs);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)[0].dims, (std::vector<int>{1, 2, 3, 22}));
  EXPECT_THAT((*out)[0].values, ElementsAreArray(expected));
}

// Frames go out without waiting: the next frame's input conversion may be
// recorded while the last one's model still runs. Each must equal the same
// frame sent alone; the validation layer's synchronisation checks watch
// every frame where the layer is installed (not under the leak checker).
TEST_F(VulkanInferenceCalculatorTest, EightFramesInFlightEqualFramesAlone) {
  // Collects the synchronisation layer's messages. `validating` records whether the layer actually
  // became active.
  sorvane::pelkar::ValidationMessages validation;
  bool validating = false;
#if !defined(__SANITIZE_ADDRESS__)
  // The service goes before the context it was created on, and both are rebuilt with validation
  // requested.
  service_.reset();
  context_.reset();
  orvanta::VulkanContextBuilder builder;
  sorvane::pelkar::RequestSynchronizationValidation(&builder, &validation);
  absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
      builder.Build();
  ASSERT_OK(context.status());
  context_ = *std::move(context);
  absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
      orvanta::VulkanService::Create(*context_);
  ASSERT_OK(service.status());
  service_ = *std::move(service);
  validating = sorvane::pelkar::ValidationLayerActive(*context_);
#endif
  const std::string model = BiasModel({1, 4, 4, 6});
  const BHWC shape(1, 4, 4, 6);
  // With wait_each the graph goes idle after every frame. Without it, all eight frames are queued
  // at once.
  const auto run = [&](bool wait_each) {
    std::vector<std::vector<float>> frames;
    orvanta::CalculatorGraph graph;
    EXPECT_OK(graph.Initialize(orvanta::ParseGraph(InferenceGraph(""))));
    EXPECT_OK(graph.ObserveOutputStream("out", [&](const Packet& packet) {
      frames.push_back(
          TensorValues<float>(packet.Get<std::vector<Tensor>>().at(0)));
      return absl::OkStatus();
    }));
    EXPECT_OK(AddServices(graph));
    // The model side packet is given at StartRun here, rather than through RunGraph.
    EXPECT_OK(graph.StartRun({{"model", ModelPacket(model)}}));
    for (int i = 0; i < 8; ++i) {
      EXPECT_OK(graph.AddPacketToInputStream(
          "in",
          MakePacket<std::vector<VulkanTensor>>(
              std::vector<VulkanTensor>{Upload(shape, Iota(96, 100.0f * i))})
              .At(Timestamp(i))));
      if (wait_each) EXPECT_OK(graph.WaitUntilIdle());
    }
    EXPECT_OK(graph.CloseAllPacketSources());
    EXPECT_OK(graph.WaitUntilDone());
    return frames;
  };
  const std::vector<std::vector<float>> alone = run(/*wait_each=*/true);
  const std::vector<std::vector<float>> in_flight = run(/*wait_each=*/false);
  ASSERT_EQ(alone.size(), 8u);
  // The in-flight frames must equal the frames sent alone, which are in turn checked against the
  // formula below.
  EXPECT_EQ(in_flight, alone);
  for (int i = 0; i < 8; ++i) {
    std::vector<float> expected = Iota(96, 100.0f * i);
    // 96 = 4 * 4 * 6, and channel k % 6 gains k % 6 + 1.
    for (int k = 0; k < 96; ++k) expected[k] += 1 + k % 6;
    EXPECT_EQ(alone[i], expected) << "frame " << i;
  }
  // The device's end is checked too (objects left behind).
  service_.reset();
  // The context goes after the service, the reverse of creation.
  context_.reset();
  const std::vector<std::string> messages = validation.TakeHazards();
  // Every hazard message becomes its own test failure.
  for (const std::string& message : messages) ADD_FAILURE() << message;
  std::printf("synchronisation validation %s: %zu messages\n",
              validating ? "on" : "off", messages.size());
}

}  // namespace
}  // namespace vulkan_inference_test
}  // namespace kavemi::nubrix
