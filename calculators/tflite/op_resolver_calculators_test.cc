/*
 * Tests the resolver calculators against a model that needs the custom MaxPoolingWithArgmax2D op.
 * RunWith builds a two-node graph. The resolver node under test writes a side packet, and
 * RunPoolingCalculator reads it and uses it to build and run the pooling model once for a single
 * tick. Each CPU configuration must produce the pooled value 7. The GPU configuration must get
 * past building and allocation and fail only when the model is invoked.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "calculators/core/run_graph_for_test.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/interpreter.h"
#include "compat/tflite/interpreter_builder.h"
#include "compat/tflite/model.h"
#include "compat/tflite/schema/schema_generated.h"
#include "framework/calculator_base.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// A model with one MaxPoolingWithArgmax2D (2x2 VALID) over a 2x2 input.
std::string PoolingModel() {
  model_tools::ModelEditor m;
  const int in = m.AddTensor("in", tflite::TensorType_FLOAT32, {1, 2, 2, 1});
  const int out = m.AddTensor("out", tflite::TensorType_FLOAT32, {1, 1, 1, 1});
  const int idx = m.AddTensor("idx", tflite::TensorType_FLOAT32, {1, 1, 1, 1});
  // These six int32 values are copied byte for byte into a 24-byte buffer, which becomes the
  // operator's custom options.
  const int32_t params[6] = {2, 2, 2, 2, 2, 0};
  std::vector<uint8_t> options(sizeof(params));
  std::memcpy(options.data(), params, sizeof(params));
  m.AddCustomOperator("MaxPoolingWithArgmax2D", {in}, {out, idx}, options);
  m.SetInputs({in});
  m.SetOutputs({out, idx});
  return m.Serialize();
}

// Runs the pooling model once per input packet with the resolver of its
// side packet ("OP_RESOLVER" or untagged) and emits the pooled value.
class RunPoolingCalculator : public CalculatorBase {
 public:
  // Mirrors DeclareOpResolverSidePacket. A tagged side packet is typed as tflite::OpResolver and
  // an untagged one as BuiltinOpResolver, so either form of resolver node can connect.
  static absl::Status GetContract(CalculatorContract* cc) {
    // The tick's content is never read; only its arrival and timestamp drive one run.
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).Set<float>();
    if (cc->InputSidePackets().HasTag("OP_RESOLVER")) {
      cc->InputSidePackets().Get("OP_RESOLVER", 0).Set<tflite::OpResolver>();
    } else {
      cc->InputSidePackets()
          .Get("", 0)
          .Set<tflite::ops::builtin::BuiltinOpResolver>();
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const tflite::OpResolver* resolver;
    if (cc->InputSidePackets().HasTag("OP_RESOLVER")) {
      resolver = &cc->InputSidePackets()
                      .Get("OP_RESOLVER", 0)
                      .Get<tflite::OpResolver>();
    } else {
      resolver = &cc->InputSidePackets()
                      .Get("", 0)
                      .Get<tflite::ops::builtin::BuiltinOpResolver>();
    }
    // The model is rebuilt on every Process call, so each tick runs on a fresh interpreter.
    const std::string bytes = PoolingModel();
    auto model =
        tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    std::unique_ptr<tflite::Interpreter> interpreter;
    // Build and allocation failures share one message, which keeps them apart from the "model does
    // not run" failure that the GPU case expects.
    if (tflite::InterpreterBuilder(*model, *resolver)(&interpreter) !=
            kTfLiteOk ||
        interpreter->AllocateTensors() != kTfLiteOk) {
      return absl::InternalError("model does not prepare");
    }
    // The four values fill the 2x2 window, so the pooled maximum is 7, the value every CPU case
    // checks.
    float* in = interpreter->typed_input_tensor<float>(0);
    in[0] = 1;
    in[1] = 7;
    in[2] = 3;
    in[3] = 5;
    if (interpreter->Invoke() != kTfLiteOk) {
      return absl::InternalError("model does not run");
    }
    // Only output 0, the pooled value, is emitted; the idx output is ignored. The packet carries
    // the tick's timestamp.
    cc->Outputs().Get("", 0).Add(
        new float(interpreter->typed_output_tensor<float>(0)[0]),
        cc->InputTimestamp());
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(RunPoolingCalculator);

// Splices `resolver_node` into an otherwise empty node block and `side_packet` into the pooling
// node. It feeds one int packet at timestamp 1 on "tick" and returns what arrived on "out".
absl::StatusOr<PacketsByStream> RunWith(const std::string& resolver_node,
                                        const std::string& side_packet) {
  const std::string config = absl::StrCat(R"(
    input_stream: "tick"
    output_stream: "out"
    node {)", resolver_node, R"(}
    node {
      calculator: "RunPoolingCalculator"
      input_stream: "tick"
      input_side_packet: ")", side_packet, R"("
      output_stream: "out"
    })");
  return RunGraphForTest(config,
                         {{"tick", {MakePacket<int>(0).At(Timestamp(1))}}},
                         {"out"});
}

// Covers each resolver calculator with both the tagged and the untagged side packet. The nubrix
// calculator is named with and without a leading dot.
TEST(OpResolverCalculatorsTest, CpuResolversRunTheCustomModel) {
  struct Case {
    std::string node;
    std::string side_packet;
  };
  const std::vector<Case> cases = {
      {R"(calculator: "TfLiteCustomOpResolverCalculator"
          output_side_packet: "OP_RESOLVER:r")",
       "OP_RESOLVER:r"},
      {R"(calculator: "TfLiteCustomOpResolverCalculator"
          output_side_packet: "r"
          options { [kavemi.TfLiteCustomOpResolverCalculatorOptions.ext] {
            use_gpu: false } })",
       "r"},
      {R"(calculator: ".kavemi.nubrix.OpResolverCalculator"
          output_side_packet: "OP_RESOLVER:r")",
       "OP_RESOLVER:r"},
      {R"(calculator: "kavemi.nubrix.OpResolverCalculator"
          output_side_packet: "r")",
       "r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const auto result = RunWith(c.node, c.side_packet);
    // Failing to build, allocate or invoke in any case would surface here as a non-OK status
    // naming the step.
    ASSERT_TRUE(result.ok()) << result.status();
    // One tick in gives exactly one pooled value out.
    ASSERT_EQ(result->at("out").size(), 1u);
    EXPECT_EQ(result->at("out")[0].Get<float>(), 7.0f);
  }
}

// The error must be "model does not run" and not "model does not prepare". That shows the
// interpreter was built and allocated with this resolver, and only Invoke failed.
TEST(OpResolverCalculatorsTest, GpuResolverNamesTheOpsButDoesNotRunThem) {
  const auto result = RunWith(
      R"(calculator: "TfLiteCustomOpResolverCalculator"
         output_side_packet: "OP_RESOLVER:r"
         options { [kavemi.TfLiteCustomOpResolverCalculatorOptions.ext] {
           use_gpu: true } })",
      "OP_RESOLVER:r");
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.status().message(), HasSubstr("model does not run"));
}

}  // namespace
}  // namespace orvanta
