/*
 * Checks what the import builds from TFLite tensors. ObjectReader keeps one graph value per tensor
 * and refuses bad or absent input positions with exact messages. ReadTensor reduces a constant's
 * dims to the target layout, can pad the data with a spare tail, and rejects constants it cannot
 * convert. ReadNonConstantTensor can swap an int8 activation for a float32 one when given a
 * conversion map. The last test covers the model-builder helpers: axis and shape extraction, the
 * op-version check, and inserting a fused activation after a node.
 */
#include "compat/tflite/schema/schema_generated.h"
#include "sorvane/common/object_reader.h"

#include <string>
#include <vector>

#include "compat/tflite/delegate_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/hand_built_node.h"
#include "sorvane/common/model_builder_helper.h"
#include "sorvane/common/model_builder_test_util.h"

namespace sorvane {
namespace {

using ::sorvane::testing::HandBuiltNode;
using ::sorvane::testing::TestModel;
using ::testing::ElementsAre;
namespace tfl = ::tflite;

// ReadValue(0) and ReadValueByTensorIdx(a) name the same tensor, so the second call must find the
// value already in the map and return it instead of creating another; hence exactly one graph
// value. A rank-3 {1,2,3} tensor comes out as BHWC(1,1,2,3).
TEST(ObjectReaderTest, OneValuePerTensor) {
  HandBuiltNode h;
  const int a = h.AddTensor(kTfLiteFloat32, {1, 2, 3});
  const int out = h.AddTensor(kTfLiteFloat32, {1, 2, 3});
  h.SetNode(tfl::BuiltinOperator_ABS, {a, -1}, {out});
  GraphFloat32 graph;
  ObjectReader reader = h.Reader(&graph);
  Value* first;
  Value* second;
  ASSERT_TRUE(reader.ReadValue(0, &first).ok());
  ASSERT_TRUE(reader.ReadValueByTensorIdx(a, &second).ok());
  EXPECT_EQ(first, second);
  EXPECT_EQ(graph.values().size(), 1u);
  EXPECT_EQ(first->tensor.shape, BHWC(1, 1, 2, 3));
  EXPECT_EQ(first->tensor.ref, a);
  // Input position 1 holds -1.
  EXPECT_EQ(reader.ReadValue(1, &first).code(),
            absl::StatusCode::kInvalidArgument);  // absent optional input
  // Position 2 is past the node's two inputs, so the message carries the position rather than a
  // tensor id.
  EXPECT_EQ(reader.ReadValue(2, &first).message(),
            "ReadValue: input tensor index: 2");
  // The node has one output, so only output id 0 is accepted.
  EXPECT_EQ(reader.AddOutput(graph.NewNode(), 1).message(),
            "Data id 1 must be less than tflite node outputs size 1");
  int id;
  // GetTensorId reports the stored -1 itself as the offending index.
  EXPECT_EQ(reader.GetTensorId(1, &id).message(), "Tensor index: -1");
}

TEST(ObjectReaderTest, ReadTensorShapesAndBounds) {
  HandBuiltNode h;
  const int bias =
      h.AddTensor(kTfLiteFloat32, {1, 1, 8}, true, std::vector<float>(8, 1.0f));
  const int matrix =
      h.AddTensor(kTfLiteFloat32, {2, 8}, true, std::vector<float>(16, 2.0f));
  const int short_data =
      h.AddTensor(kTfLiteFloat32, {4, 4}, true, std::vector<float>(3, 1.0f));
  const int runtime = h.AddTensor(kTfLiteFloat32, {2, 8});
  const int unscaled =
      h.AddTensor(kTfLiteInt8, {4}, true, std::vector<int8_t>{1, 2, 3, 4});
  const int per_channel =
      h.AddTensor(kTfLiteInt8, {2, 2}, true, std::vector<int8_t>{1, 2, 3, 4});
  h.Quantize(per_channel, {1.0f, 0.5f}, {0, 0}, /*axis=*/5);
  h.SetNode(tfl::BuiltinOperator_ADD,
            {bias, matrix, short_data, runtime, unscaled, per_channel, -1}, {});
  GraphFloat32 graph;
  ObjectReader reader = h.Reader(&graph);
  Tensor<Linear, DataType::FLOAT32> linear;
  // The {1,1,8} bias reduces to a Linear tensor of 8 because every dimension except the last is 1.
  ASSERT_TRUE(reader.ReadTensor(0, &linear).ok());
  EXPECT_EQ(linear.shape.v, 8);
  EXPECT_EQ(reader.ReadTensor(1, &linear).message(),
            "2x8  cannot be reduced to linear.");
  Tensor<HW, DataType::FLOAT32> hw;
  // kSpareTail sizes the buffer at 16 + 4 = 20. The last five elements are the final 2.0 of the
  // matrix followed by four zeros.
  ASSERT_TRUE(reader.ReadTensor(1, &hw, ReadTensorFlags::kSpareTail).ok());
  ASSERT_EQ(hw.data.size(), 20u);
  EXPECT_THAT(std::vector<float>(hw.data.end() - 5, hw.data.end()),
              ElementsAre(2, 0, 0, 0, 0));
  EXPECT_EQ(hw.id, matrix);
  // Data shorter than the dims say, a run-time tensor, a quantised constant
  // without scale, a bad per-channel axis, an absent tensor: errors.
  for (int i : {2, 3, 4, 5}) {
    // Inputs 2 through 5 are, in order, short_data (3 floats for a 4x4 shape), runtime (not
    // memory-mapped read-only), unscaled (int8 without quantisation read as float) and per_channel
    // (axis 5 on a rank-2 tensor).
    EXPECT_EQ(reader.ReadTensor(i, &hw).code(),
              absl::StatusCode::kInvalidArgument)
        << i;
  }
  // Position 6 holds -1, which takes the negative-tensor-id branch of ReadTensor.
  EXPECT_EQ(reader.ReadTensor(6, &hw).message(),
            "Invalid data index found. Possibly an unset optional tensor is "
            "being read.");
  // Position 7 equals the seven inputs' count, which takes the first bounds check.
  EXPECT_EQ(reader.ReadTensor(7, &hw).message(), "Invalid data index found.");
  // int32 reads widen 8-bit integers (no scale needed).
  Tensor<Linear, DataType::INT32> ints;
  // An int32 target takes the non-float branch, which copies the data without consulting
  // quantisation. This is why the same input that failed as float succeeds here.
  ASSERT_TRUE(reader.ReadTensor(4, &ints).ok());
  EXPECT_THAT(ints.data, ElementsAre(1, 2, 3, 4));
}

// The loop runs once with a quant conversion map and once without it, each in a fresh graph.
TEST(ObjectReaderTest, QuantizedActivationsReadAsFloat) {
  TestModel m;
  const int in = m.Input({1, 2, 2, 1}, tfl::TensorType_INT8);
  const int out = m.Output({1, 2, 2, 1}, tfl::TensorType_INT8);
  m.editor().SetQuantization(in, {0.5f}, {-1});
  m.editor().SetQuantization(out, {0.5f}, {-1});
  m.Op(tfl::BuiltinOperator_ABS, {in}, {out});
  for (bool quant : {true, false}) {
    GraphFloat32 graph;
    absl::flat_hash_map<int, int> map;
    ASSERT_EQ(tflite::testing::RunInDelegatePrepare(
                  m.Serialize(),
                  [&](TfLiteContext* context, TfLiteDelegate*) {
                    // The tensor-to-value map is local to the callback, so the repeated call below
                    // checks reuse within one import.
                    absl::flat_hash_map<int, Value*> values;
                    Value* value;
                    absl::Status s = ObjectReader::ReadNonConstantTensor(
                        context, &values, quant ? &map : nullptr, &graph, in,
                        &value);
                    EXPECT_TRUE(s.ok()) << s;
                    Value* again;
                    EXPECT_TRUE(ObjectReader::ReadNonConstantTensor(
                                    context, &values, quant ? &map : nullptr,
                                    &graph, in, &again)
                                    .ok());
                    // A second read of the same tensor must return the same value and must not add
                    // a second float tensor.
                    EXPECT_EQ(again, value);
                    return kTfLiteOk;
                  }),
              kTfLiteOk);
    ASSERT_EQ(graph.values().size(), 1u);
    const Value* v = graph.values()[0];
    if (!quant) {
      EXPECT_EQ(v->tensor.type, DataType::INT8);
      EXPECT_FALSE(v->quant_params.has_value());
      continue;
    }
    EXPECT_EQ(v->tensor.type, DataType::FLOAT32);
    // With the map, the value refers to a newly added float32 tensor rather than the int8 input.
    EXPECT_NE(v->tensor.ref, in);
    // The map records the pair in both directions: int8 to float and float back to int8.
    EXPECT_EQ(map[in], v->tensor.ref);
    EXPECT_EQ(map[v->tensor.ref], in);
    ASSERT_TRUE(v->quant_params.has_value());
    // The int8 range -128..127 with zero point -1 and scale 0.5 gives (-128 + 1) * 0.5 = -63.5 and
    // (127 + 1) * 0.5 = 64.
    EXPECT_FLOAT_EQ(v->quant_params->min, -63.5f);
    EXPECT_FLOAT_EQ(v->quant_params->max, 64.0f);
    EXPECT_FLOAT_EQ(v->quant_params->scale, 0.5f);
  }
}

TEST(ModelBuilderHelperTest, AxesVersionsAndActivations) {
  HandBuiltNode h;
  const int r4 = h.AddTensor(kTfLiteFloat32, {1, 2, 3, 4});
  const int r3 = h.AddTensor(kTfLiteFloat32, {1, 2, 3});
  const int r5 = h.AddTensor(kTfLiteFloat32, {1, 2, 3, 4, 5});
  const TfLiteTensor* t = h.context()->tensors;
  Axis axis;
  // Index -1 counts from the end, so it picks the last axis of a rank-4 tensor, channels.
  ASSERT_TRUE(ExtractAxisFromIndex(t[r4], -1, &axis).ok());
  EXPECT_EQ(axis, Axis::CHANNELS);
  // A rank-3 tensor maps to b, w, c, so index 1 is the width.
  ASSERT_TRUE(ExtractAxisFromIndex(t[r3], 1, &axis).ok());
  EXPECT_EQ(axis, Axis::WIDTH);
  EXPECT_EQ(ExtractAxisFromIndex(t[r3], 3, &axis).message(),
            "Index for axis out of range");
  BHWC shape;
  // Rank 5 is refused. The tensor has no name, so "nullptr" is printed in its place.
  EXPECT_EQ(ExtractTensorShape(t[r5], &shape).message(),
            "Tensor \"nullptr\" has bad input dims size: 5.");

  TfLiteRegistration r = {};
  r.version = 3;
  // The registered version 3 exceeds the allowed 2; the equal version 2 below passes.
  EXPECT_EQ(CheckMaxSupportedOpVersion(&r, 2).message(),
            "Max version supported: 2. Requested version 3.");
  r.version = 2;
  EXPECT_TRUE(CheckMaxSupportedOpVersion(&r, 2).ok());

  // relu6 after a node whose output is a graph output.
  GraphFloat32 graph;
  // conv produces out, which has no consumer and is therefore a graph output.
  Node* conv = graph.NewNode();
  Value* out = graph.NewValue();
  out->tensor.ref = 7;
  ASSERT_TRUE(graph.SetProducer(conv->id, out->id).ok());
  // Fusing relu6 adds a relu node that takes over out as producer. conv is given a fresh
  // intermediate output whose tensor ref is -1.
  ASSERT_TRUE(MaybeFuseActivation(kTfLiteActRelu6, &graph, conv).ok());
  ASSERT_EQ(graph.nodes().size(), 2u);
  const Node* relu = graph.nodes()[1];
  EXPECT_EQ(relu->operation.type, "relu");
  EXPECT_EQ(graph.FindProducer(out->id), relu);
  EXPECT_TRUE(graph.IsGraphOutput(out->id));
  EXPECT_EQ(graph.FindOutputs(conv->id)[0]->tensor.ref, -1);
  // The sign-bit activation, enum value 5, has no mapping and is refused with its number.
  EXPECT_EQ(MaybeFuseActivation(kTfLiteActSignBit, &graph, conv).message(),
            "Unsupported fused activation: 5");
}

}  // namespace
}  // namespace sorvane
