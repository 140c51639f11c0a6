/*
 * Tests the model builder from parser lookup to whole-model import. It checks which parser the
 * registry hands out for a builtin code, custom name, quantization flag or exclusion set. It
 * checks how serialized models import or fail, including the exact unsupported-op report, and
 * which partition GetOpsToReplace picks. It also covers which tensors the filters reject and how
 * the elementwise parser orders, folds and splits its operands. TestModel builds and serializes
 * small flatbuffer models, while HandBuiltNode sets up one TFLite node directly so a test can
 * choose codes, versions and absent inputs.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/model_builder.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "compat/tflite/builtin_op_data.h"
#include "compat/tflite/delegate_test_util.h"
#include "compat/tflite/error_reporter.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/hand_built_node.h"
#include "sorvane/common/model_builder_test_util.h"

namespace sorvane {
namespace {

using ::sorvane::testing::HandBuiltNode;
using ::sorvane::testing::NodeTypes;
using ::sorvane::testing::Options;
using ::sorvane::testing::TestModel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace tfl = ::tflite;

const std::vector<int> kShape = {1, 2, 2, 3};

TEST(RegistryTest, ParsersByCodeNameAndFlags) {
  // Returns true only when IsSupported answers with the generic refusal. Any other status, success
  // or a different error, means a parser was found. The node has empty input and output arrays, so
  // a parser that was found may still fail on other grounds.
  auto unsupported = [](int code, const char* custom = nullptr,
                        bool quant = false,
                        const absl::flat_hash_set<int>* excluded = nullptr) {
    TfLiteRegistration r = {};
    r.builtin_code = code;
    r.custom_name = custom;
    TfLiteContext context = {};
    tflite::IntArrayUniquePtr none(tflite::ConvertVectorToTfLiteIntArray({}));
    TfLiteNode node = {};
    node.inputs = node.outputs = none.get();
    return NewOperationParser(&r, quant, excluded)
               ->IsSupported(&context, &node, &r)
               .message() == "Operation is not supported.";
  };
  // Quantize and dequantize get a parser only when the quantized flag is set.
  EXPECT_TRUE(unsupported(tfl::BuiltinOperator_DEQUANTIZE));
  EXPECT_TRUE(unsupported(tfl::BuiltinOperator_QUANTIZE));
  EXPECT_FALSE(unsupported(tfl::BuiltinOperator_QUANTIZE, nullptr, true));
  EXPECT_FALSE(unsupported(tfl::BuiltinOperator_DEQUANTIZE, nullptr, true));
  // Code 159 and a negative code have no parser.
  EXPECT_TRUE(unsupported(159));
  EXPECT_TRUE(unsupported(-1));
  EXPECT_FALSE(unsupported(158));  // SIGN
  EXPECT_TRUE(unsupported(tfl::BuiltinOperator_GATHER));
  // Unknown custom names are refused with the name as the message.
  EXPECT_FALSE(
      unsupported(tfl::BuiltinOperator_CUSTOM, "maxpoolingwithargmax2d"));
  EXPECT_FALSE(
      unsupported(tfl::BuiltinOperator_CUSTOM, "MaxPoolingWithArgmax2D"));
  // A code in the excluded set is refused even though it has a parser; codes outside the set are
  // unaffected.
  const absl::flat_hash_set<int> excluded = {tfl::BuiltinOperator_CONV_2D};
  EXPECT_TRUE(
      unsupported(tfl::BuiltinOperator_CONV_2D, nullptr, false, &excluded));
  EXPECT_FALSE(unsupported(tfl::BuiltinOperator_DEPTHWISE_CONV_2D, nullptr,
                           false, &excluded));
  // Each listed builtin code must map to some parser; the streamed code names the one that fails.
  for (int code :
       {0,  1,  2,  3,  4,  5,  8,   9,   14,  17,  18,  28,  41,  42,
        47, 53, 55, 57, 58, 59, 61,  62,  63,  66,  71,  72,  73,  75,
        76, 78, 90, 92, 95, 99, 101, 106, 108, 111, 124, 126, 128, 150}) {
    EXPECT_FALSE(unsupported(code)) << code;
  }
}

// in -> ADD -> ADD -> op -> ADD -> out, with `op` in the middle.
std::string AddChain(tfl::BuiltinOperator middle) {
  // x starts at the input. Each step creates a fresh tensor, the last of which is the model
  // output, and passes it on as the next op's input.
  TestModel m;
  int x = m.Input(kShape);
  for (int i = 0; i < 4; ++i) {
    const int y = i == 3 ? m.Output(kShape) : m.Tensor(kShape);
    if (i == 2) {
      m.Op(middle, {x}, {y});
    } else {
      m.Op(tfl::BuiltinOperator_ADD, {x, x}, {y});
    }
    x = y;
  }
  return m.Serialize();
}

TEST(BuildFromFlatBufferTest, StrictImport) {
  {
    // Each ADD of a tensor with itself imports as mul, as SameTensorOnBothInputs shows, so the
    // chain reads mul, mul, tanh, mul.
    auto graph =
        TestModel::ImportBytes(AddChain(tfl::BuiltinOperator_TANH), false);
    ASSERT_TRUE(graph.ok()) << graph.status();
    EXPECT_THAT(NodeTypes(*graph), ElementsAre("mul", "mul", "tanh", "mul"));
    ASSERT_EQ(graph->inputs().size(), 1u);
    EXPECT_EQ(graph->inputs()[0]->id, 0u);  // inputs take the first ids
    EXPECT_EQ(graph->outputs().size(), 1u);
  }
  {
    auto graph = TestModel::ImportBytes(
        AddChain(tfl::BuiltinOperator_LOG_SOFTMAX), false);
    // LOG_SOFTMAX has no GPU parser. The report counts the two ADDs before it as GPU work, and
    // LOG_SOFTMAX plus the last ADD as CPU work.
    EXPECT_EQ(graph.status().code(), absl::StatusCode::kUnimplemented);
    EXPECT_EQ(graph.status().message(),
              "Following operations are not supported by GPU delegate:\n"
              "LOG_SOFTMAX: Operation is not supported.\n"
              "2 operations will run on the GPU, and the remaining 2 "
              "operations will run on the CPU.");
  }
  {
    TestModel m;
    m.Op(tfl::BuiltinOperator_LOG_SOFTMAX, {m.Input(kShape)},
         {m.Output(kShape)});
    auto graph = m.Import();
    // With its only op unsupported, the report's last line takes its all-CPU form.
    EXPECT_EQ(graph.status().message(),
              "Following operations are not supported by GPU delegate:\n"
              "LOG_SOFTMAX: Operation is not supported.\n"
              "No operations will run on the GPU, and all 1 operations will "
              "run on the CPU.");
  }
  {
    TestModel m;
    m.Input(kShape);
    EXPECT_FALSE(m.Import().ok());  // nothing to import is not a success
  }
}

// Keeps the reports it is given.
class ReportCollector : public tflite::ErrorReporter {
 public:
  // Formats into a fixed 1024-byte buffer, so a longer report is stored truncated. The returned
  // count is vsnprintf's, which is the untruncated length.
  int Report(const char* format, va_list args) override {
    char buffer[1024];
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    reports.emplace_back(buffer);
    return n;
  }
  std::vector<std::string> reports;
};

TEST(GetOpsToReplaceTest, LargestPartitionAndReport) {
  ReportCollector reporter;
  std::vector<int> taken;
  tflite::testing::RunInDelegatePrepare(
      AddChain(tfl::BuiltinOperator_LOG_SOFTMAX),
      [&](TfLiteContext* context, TfLiteDelegate*) {
        // The unique pointer takes ownership of the returned array, whose entries are the indices
        // of the ops handed to the delegate.
        tflite::IntArrayUniquePtr ops(GetOpsToReplace(context));
        taken.assign(ops->data, ops->data + ops->size);
        return kTfLiteOk;
      },
      &reporter);
  // Ops 0 and 1 form a larger partition than the single ADD after LOG_SOFTMAX, so only they are
  // taken, and the reason goes to the reporter.
  EXPECT_THAT(taken, ElementsAre(0, 1));
  EXPECT_THAT(reporter.reports,
              ::testing::Contains(
                  "Following operations are not supported by GPU delegate:\n"
                  "LOG_SOFTMAX: Operation is not supported.\n"
                  "2 operations will run on the GPU, and the remaining 2 "
                  "operations will run on the CPU."));
  // Everything supported: one partition, no report.
  reporter.reports.clear();
  tflite::testing::RunInDelegatePrepare(
      AddChain(tfl::BuiltinOperator_TANH),
      [&](TfLiteContext* context, TfLiteDelegate*) {
        tflite::IntArrayUniquePtr ops(GetOpsToReplace(context));
        taken.assign(ops->data, ops->data + ops->size);
        return kTfLiteOk;
      },
      &reporter);
  EXPECT_THAT(taken, ElementsAre(0, 1, 2, 3));
  EXPECT_TRUE(reporter.reports.empty());
}

TEST(BuildFromFlatBufferTest, TensorFilters) {
  struct Case {
    const char* name;
    std::vector<int> shape;
    tfl::TensorType type;
    bool signature_unknown;
  };
  // Each case breaks one filter: a rank-5 shape, an int32 activation, or a -1 batch in the shape
  // signature. ADD itself is supported, so the message blames the tensors.
  for (const Case& c : std::vector<Case>{
           {"five dims", {1, 1, 2, 2, 3}, tfl::TensorType_FLOAT32, false},
           {"int32 activation", kShape, tfl::TensorType_INT32, false},
           {"unknown dimension", kShape, tfl::TensorType_FLOAT32, true},
       }) {
    SCOPED_TRACE(c.name);
    TestModel m;
    const int in = m.Input(c.shape, c.type);
    const int out = m.Output(c.shape, c.type);
    if (c.signature_unknown) {
      m.editor().subgraph().tensors[in]->shape_signature = {-1, 2, 2, 3};
      m.editor().subgraph().tensors[out]->shape_signature = {-1, 2, 2, 3};
    }
    m.Op(tfl::BuiltinOperator_ADD, {in, in}, {out});
    auto graph = m.Import();
    EXPECT_THAT(graph.status().message(),
                HasSubstr("ADD: OP is supported, but tensor type/shape isn't "
                          "compatible."));
  }
  // An int32 constant passes the type filter (it is not a run-time tensor).
  TestModel m;
  const int in = m.Input(kShape);
  m.Op(tfl::BuiltinOperator_ADD,
       {in, m.Const<int32_t>({1}, {2}, tfl::TensorType_INT32)},
       {m.Output(kShape)});
  auto graph = m.Import();
  // The import may still fail for other reasons; only the filter's message must be absent.
  EXPECT_THAT(std::string(graph.status().message()),
              ::testing::Not(HasSubstr("tensor type/shape")));
}

TEST(BuildFromFlatBufferTest, ParserFailureReachesTheCaller) {
  TestModel m;
  const int in = m.Input(kShape);
  m.Op(tfl::BuiltinOperator_SUB, {in, in}, {m.Output(kShape)});
  auto graph = m.Import();
  // A parser error during conversion is returned as kInternal, with a prefix and the op name
  // added.
  EXPECT_EQ(graph.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(graph.status().message(),
            "Conversion from TfLite model failed. SUB: No support of few "
            "identical inputs in the same operation.");
}

TEST(ElementwiseTest, SameTensorOnBothInputs) {
  for (auto op : {tfl::BuiltinOperator_ADD, tfl::BuiltinOperator_MUL,
                  tfl::BuiltinOperator_SUB}) {
    TestModel m;
    const int in = m.Input(kShape);
    m.Op(op, {in, in}, {m.Output(kShape)});
    auto graph = m.Import();
    // SUB of a tensor with itself is refused by its parser.
    if (op == tfl::BuiltinOperator_SUB) {
      EXPECT_THAT(graph.status().message(),
                  HasSubstr("SUB: No support of few identical inputs in the "
                            "same operation."));
      continue;
    }
    ASSERT_TRUE(graph.ok()) << graph.status();
    const Node* node = graph->nodes()[0];
    // The duplicated input is attached once.
    EXPECT_EQ(graph->FindInputs(node->id).size(), 1u);
    if (op == tfl::BuiltinOperator_ADD) {
      // x + x is folded into x * 2, with the scalar 2 as the parameter.
      EXPECT_EQ(node->operation.type, "mul");
      const auto* attr =
          node->operation.TryGetAttributes<ElementwiseAttributes>();
      ASSERT_NE(attr, nullptr);
      EXPECT_EQ(*GetIfFloatScalar(&attr->param), 2.0f);
      EXPECT_FALSE(attr->runtime_tensor_is_second);
    } else {
      // x * x becomes square with no attributes.
      EXPECT_EQ(node->operation.type, "square");
      EXPECT_FALSE(node->operation.attributes.has_value());
    }
  }
}

TEST(ElementwiseTest, OperandOrder) {
  struct Case {
    tfl::BuiltinOperator op;
    std::vector<int> a, b;
    bool swapped;
  };
  // Each row records whether the imported node lists the second TFLite input first. For example,
  // ADD with a (1, 1, 1, 16) first operand and a full-size second operand comes out swapped.
  for (const Case& c : std::vector<Case>{
           {tfl::BuiltinOperator_MUL, {1, 8, 8, 16}, {1, 8, 8, 16}, true},
           {tfl::BuiltinOperator_ADD, {1, 8, 8, 16}, {1, 1, 1, 16}, false},
           {tfl::BuiltinOperator_ADD, {1, 1, 1, 16}, {1, 8, 8, 16}, true},
           {tfl::BuiltinOperator_MUL, {1, 8, 8, 1}, {1, 8, 8, 16}, false},
           {tfl::BuiltinOperator_SUB, {1, 8, 8, 16}, {1, 8, 8, 16}, false},
       }) {
    TestModel m;
    const int a = m.Input(c.a);
    const int b = m.Input(c.b);
    m.Op(c.op, {a, b}, {m.Output({1, 8, 8, 16})});
    auto graph = m.Import();
    ASSERT_TRUE(graph.ok()) << graph.status();
    const auto inputs = graph->FindInputs(graph->nodes()[0]->id);
    ASSERT_EQ(inputs.size(), 2u);
    // tensor.ref holds the TFLite tensor index, so it can be compared with a and b.
    EXPECT_EQ(inputs[0]->tensor.ref, c.swapped ? b : a);
    EXPECT_EQ(inputs[1]->tensor.ref, c.swapped ? a : b);
  }
}

TEST(ElementwiseTest, ConstantOperandForms) {
  struct Case {
    std::vector<int> shape;
    int param_index;  // TensorOrScalar alternative
    HWC hwc;
    bool constant_first;
  };
  // One-element shapes, rank 0 included, are expected as a scalar (3). Per-channel shapes {3} and
  // {1, 1, 1, 3} are expected as alternative 2. Other shapes give an HWC tensor (1) without the
  // batch, so {2, 3} becomes HWC(1, 2, 3).
  for (const Case& c : std::vector<Case>{
           {{1}, 3, {}, false},
           {{1, 1, 1, 1}, 3, {}, true},
           {{}, 3, {}, false},
           {{3}, 2, {}, false},
           {{1, 1, 1, 3}, 2, {}, true},
           {{2, 3}, 1, HWC(1, 2, 3), false},
           {{1, 2, 2, 3}, 1, HWC(2, 2, 3), true},
       }) {
    TestModel m;
    const int x = m.Input(kShape);
    const int k = m.Const(c.shape);
    m.Op(tfl::BuiltinOperator_SUB,
         c.constant_first ? std::vector<int>{k, x} : std::vector<int>{x, k},
         {m.Output(kShape)});
    auto graph = m.Import();
    ASSERT_TRUE(graph.ok()) << graph.status();
    const Node* node = graph->nodes()[0];
    // The constant becomes the parameter, which leaves one runtime input.
    EXPECT_EQ(graph->FindInputs(node->id).size(), 1u);
    const auto* attr =
        node->operation.TryGetAttributes<ElementwiseAttributes>();
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->param.index(), static_cast<size_t>(c.param_index));
    // A constant in the first position sets runtime_tensor_is_second.
    EXPECT_EQ(attr->runtime_tensor_is_second, c.constant_first);
    if (c.param_index == 1) {
      const auto& t = std::get<1>(attr->param);
      EXPECT_EQ(t.shape, c.hwc);
      // The HWC parameter keeps the constant's TFLite tensor index as its id.
      EXPECT_EQ(t.id, k);
      EXPECT_EQ(t.data[1], 2.0f);
    }
    if (c.param_index == 3) {
      EXPECT_EQ(*GetIfFloatScalar(&attr->param), 1.0f);
    }
  }
}

TEST(ElementwiseTest, ActivationsAndCounts) {
  {
    TestModel m;
    const int in = m.Input(kShape);
    const int out = m.Output(kShape);
    tfl::AddOptionsT o;
    o.fused_activation_function = tfl::ActivationFunctionType_RELU6;
    m.Op(tfl::BuiltinOperator_ADD, {in, m.Input(kShape)}, {out}, Options(o));
    auto graph = m.Import();
    ASSERT_TRUE(graph.ok()) << graph.status();
    // The fused RELU6 becomes a separate relu node with activation_max 6. That node, not the add,
    // produces the graph output.
    EXPECT_THAT(NodeTypes(*graph), ElementsAre("add", "relu"));
    const Node* relu = graph->nodes()[1];
    EXPECT_EQ(
        relu->operation.TryGetAttributes<ReLUAttributes>()->activation_max,
        6.0f);
    EXPECT_EQ(graph->FindProducer(graph->outputs()[0]->id), relu);
  }
  {
    // Hand-built: no builtin data is not an error; three inputs are refused.
    HandBuiltNode h;
    const int a = h.AddTensor(kTfLiteFloat32, kShape);
    const int b = h.AddTensor(kTfLiteFloat32, kShape);
    const int out = h.AddTensor(kTfLiteFloat32, kShape);
    h.SetNode(tfl::BuiltinOperator_ADD, {a, b}, {out});
    GraphFloat32 graph;
    EXPECT_TRUE(h.Parse(&graph).ok());
    EXPECT_THAT(NodeTypes(graph), ElementsAre("add"));
    HandBuiltNode h3;
    h3.AddTensor(kTfLiteFloat32, kShape);
    h3.AddTensor(kTfLiteFloat32, kShape);
    h3.AddTensor(kTfLiteFloat32, kShape);
    h3.AddTensor(kTfLiteFloat32, kShape);
    // None of the three inputs is constant, so the parser's constant-count check refuses the node.
    h3.SetNode(tfl::BuiltinOperator_ADD_N, {0, 1, 2}, {3});
    GraphFloat32 graph3;
    EXPECT_EQ(h3.Parse(&graph3).message(),
              "Expected 1 const input tensor(s), but node has 0 const "
              "input(s).");
  }
}

TEST(ElementwiseTest, CraftedNodesFailWithStatuses) {
  {
    // SIGN is newer than the runtime: only a hand-built node carries it.
    HandBuiltNode h;
    h.AddTensor(kTfLiteFloat32, kShape);
    h.AddTensor(kTfLiteFloat32, kShape);
    h.SetNode(158, {0}, {1});
    EXPECT_TRUE(h.IsSupported().ok());
    GraphFloat32 graph;
    ASSERT_TRUE(h.Parse(&graph).ok());
    EXPECT_THAT(NodeTypes(graph), ElementsAre("sign"));
  }
  {
    // An absent operand counts as constant but must not be read.
    HandBuiltNode h;
    h.AddTensor(kTfLiteFloat32, kShape);
    h.AddTensor(kTfLiteFloat32, kShape);
    h.SetNode(tfl::BuiltinOperator_MUL, {0, -1}, {1});
    EXPECT_FALSE(h.IsSupported().ok());
    GraphFloat32 graph;
    // Parse must return an error status instead of reading the absent tensor.
    EXPECT_EQ(h.Parse(&graph).code(), absl::StatusCode::kInvalidArgument);
  }
  {
    HandBuiltNode h;
    h.AddTensor(kTfLiteFloat32, kShape);
    h.AddTensor(kTfLiteFloat32, kShape);
    h.AddTensor(kTfLiteFloat32, kShape);
    // The last SetNode argument is the op version; MUL accepts up to 3 and ADD up to 2.
    h.SetNode(tfl::BuiltinOperator_MUL, {0, 1}, {2}, nullptr, 4);
    EXPECT_EQ(h.IsSupported().message(),
              "Max version supported: 3. Requested version 4.");
    h.SetNode(tfl::BuiltinOperator_ADD, {0, 1}, {2}, nullptr, 3);
    EXPECT_EQ(h.IsSupported().message(),
              "Max version supported: 2. Requested version 3.");
    h.SetNode(tfl::BuiltinOperator_MUL, {0, 1}, {2}, nullptr, 3);
    EXPECT_TRUE(h.IsSupported().ok());
  }
}

}  // namespace
}  // namespace sorvane
