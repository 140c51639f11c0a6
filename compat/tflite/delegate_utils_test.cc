/*
 * Checks the delegate helpers against models built in memory with ModelEditor. Int-array
 * conversion and operator naming are called directly. Partitioning and tensor creation run inside
 * a delegate's prepare step through RunInDelegatePrepare, where the callback's context is live.
 * The sparse densifying and per-channel dequantizing helpers are fed hand-assembled TfLiteSparsity
 * and TfLiteAffineQuantization structs, and their expected dense outputs are worked out by hand.
 * The failure cases ask only for a non-ok status, with a particular code where one is named.
 */
#include "compat/tflite/delegate_utils.h"

#include <set>
#include <string>
#include <vector>

#include "compat/tflite/delegate_test_util.h"
#include "compat/tflite/schema/schema_generated.h"
#include "compat/tflite/sparsity.h"
#include "gtest/gtest.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace tflite {
namespace {

using ::orvanta::model_tools::ModelEditor;

TEST(DelegateUtilsTest, IntArraysAndOperatorNames) {
  // The values come back in order, negatives included; the unique_ptr frees each array through
  // TfLiteIntArrayFree when the test ends.
  IntArrayUniquePtr a(ConvertVectorToTfLiteIntArray({4, -1, 7}));
  ASSERT_EQ(a->size, 3);
  EXPECT_EQ(a->data[0], 4);
  EXPECT_EQ(a->data[1], -1);
  EXPECT_EQ(a->data[2], 7);
  // An empty vector still yields an array, of size 0, which the next line dereferences, so it must
  // not be null.
  IntArrayUniquePtr empty(ConvertVectorToTfLiteIntArray({}));
  EXPECT_EQ(empty->size, 0);

  TfLiteRegistration r = {};
  r.builtin_code = BuiltinOperator_DEPTHWISE_CONV_2D;
  EXPECT_EQ(GetOpNameByRegistration(r), "DEPTHWISE_CONV_2D");
  r.builtin_code = BuiltinOperator_CUMSUM;
  EXPECT_EQ(GetOpNameByRegistration(r), "CUMSUM");
  r.builtin_code = 158;  // SIGN is newer than our schema
  EXPECT_EQ(GetOpNameByRegistration(r), "UNKNOWN(158)");
  // A negative code is not in the schema either and is printed as it stands.
  r.builtin_code = -3;
  EXPECT_EQ(GetOpNameByRegistration(r), "UNKNOWN(-3)");
  // With no custom name set, a custom operator falls back to the schema name of its code.
  r.builtin_code = BuiltinOperator_CUSTOM;
  EXPECT_EQ(GetOpNameByRegistration(r), "CUSTOM");
  r.custom_name = "MaxUnpooling2D";
  EXPECT_EQ(GetOpNameByRegistration(r), "MaxUnpooling2D");
  // custom_name is set again because the registration is reused from the cases above; a delegate
  // kernel's name gets the DELEGATE prefix and a space.
  r.builtin_code = BuiltinOperator_DELEGATE;
  r.custom_name = "Gpu";
  EXPECT_EQ(GetOpNameByRegistration(r), "DELEGATE Gpu");
}

// in -> ADD(in, in) -> a; a -> op1 -> b; b -> ADD -> c; c -> ADD -> d.
std::string Chain(BuiltinOperator middle) {
  // Node 1 is the only node of type `middle`; with ADD supported and `middle` not, the plan splits
  // into partitions {0} and {2, 3}.
  ModelEditor m;
  const std::vector<int> s = {1, 2, 2, 3};
  const int in = m.AddTensor("in", TensorType_FLOAT32, s);
  const int a = m.AddTensor("a", TensorType_FLOAT32, s);
  const int b = m.AddTensor("b", TensorType_FLOAT32, s);
  const int c = m.AddTensor("c", TensorType_FLOAT32, s);
  const int d = m.AddTensor("d", TensorType_FLOAT32, s);
  m.AddOperator(BuiltinOperator_ADD, {in, in}, {a});
  m.AddOperator(middle, {a}, {b});
  m.AddOperator(BuiltinOperator_ADD, {b, b}, {c});
  m.AddOperator(BuiltinOperator_ADD, {c, c}, {d});
  m.SetInputs({in});
  m.SetOutputs({d});
  return m.Serialize();
}

TEST(DelegateUtilsTest, PartitionsTakeTheLargestSupportedRun) {
  std::set<std::string> unsupported;
  std::vector<int> taken;
  int total = 0;
  ASSERT_EQ(testing::RunInDelegatePrepare(
                Chain(BuiltinOperator_TANH),
                [&](TfLiteContext* context, TfLiteDelegate*) {
                  delegates::FP16GraphPartitionHelper helper(
                      context, [](TfLiteContext*, TfLiteNode*,
                                  TfLiteRegistration* r, std::string* why) {
                        // Only ADD passes; any other node gets the reason that Partition prefixes
                        // with the operator name.
                        if (r->builtin_code == BuiltinOperator_ADD) return true;
                        *why = "not here";
                        return false;
                      });
                  if (helper.Partition(&unsupported) != kTfLiteOk) {
                    return kTfLiteError;
                  }
                  total = helper.num_total_nodes();
                  // Of the partitions {0} and {2, 3}, asking for one returns the larger, two nodes
                  // against one.
                  taken = helper.GetNodesOfFirstNLargestPartitions(1);
                  return kTfLiteOk;
                }),
            kTfLiteOk);
  // num_total_nodes counts every node judged, supported or not.
  EXPECT_EQ(total, 4);
  EXPECT_EQ(unsupported, std::set<std::string>({"TANH: not here"}));
  EXPECT_EQ(taken, std::vector<int>({2, 3}));
}

TEST(DelegateUtilsTest, Float16DequantizeGoesWithItsConsumers) {
  ModelEditor m;
  const std::vector<int> s = {1, 1, 2, 2};
  const int in = m.AddTensor("in", TensorType_FLOAT32, s);
  // A constant float16 tensor feeding a DEQUANTIZE is the pattern the helper ties to the
  // DEQUANTIZE's consumers.
  const int half = m.AddConstTensor("half", TensorType_FLOAT16, s,
                                    std::vector<uint16_t>(4, 0x3C00));
  const int deq = m.AddTensor("deq", TensorType_FLOAT32, s);
  const int out = m.AddTensor("out", TensorType_FLOAT32, s);
  m.AddOperator(BuiltinOperator_DEQUANTIZE, {half}, {deq});
  m.AddOperator(BuiltinOperator_ADD, {in, deq}, {out});
  m.SetInputs({in});
  m.SetOutputs({out});
  // Runs once with the ADD supported and once without, each on a fresh interpreter built from the
  // same serialized model.
  for (bool consumer_supported : {true, false}) {
    SCOPED_TRACE(consumer_supported);
    std::vector<int> taken;
    std::vector<int> add_inputs;
    TfLiteType seen_type = kTfLiteNoType;
    ASSERT_EQ(testing::RunInDelegatePrepare(
                  m.Serialize(),
                  [&](TfLiteContext* context, TfLiteDelegate*) {
                    delegates::FP16GraphPartitionHelper helper(
                        context, [&](TfLiteContext* ctx, TfLiteNode* node,
                                     TfLiteRegistration*, std::string* why) {
                          // In the model, input 1 of the ADD is deq; seeing float16 here shows
                          // that the helper pointed it at half before calling the callback.
                          seen_type = ctx->tensors[node->inputs->data[1]].type;
                          *why = "no";
                          return consumer_supported;
                        });
                    // Null is accepted for the set of unsupported-node descriptions.
                    if (helper.Partition(nullptr) != kTfLiteOk)
                      return kTfLiteError;
                    taken = helper.GetNodesOfFirstNLargestPartitions(1);
                    TfLiteNode* node;
                    TfLiteRegistration* r;
                    // Node 1 is the ADD; its inputs are read after Partition to see what the
                    // helper left in place.
                    context->GetNodeAndRegistration(context, 1, &node, &r);
                    add_inputs.assign(node->inputs->data,
                                      node->inputs->data + node->inputs->size);
                    // Nothing is replaced here: the CPU kernel must prepare.
                    node->inputs->data[1] = deq;
                    return kTfLiteOk;
                  }),
              kTfLiteOk);
    // The consumer is judged reading the float16 constant directly.
    EXPECT_EQ(seen_type, kTfLiteFloat16);
    // When the ADD is supported, both nodes form one partition and the ADD keeps reading the
    // float16 constant. When it is not, the DEQUANTIZE, whose only consumer is refused, is not
    // taken either, so no partition remains and the ADD's inputs are restored.
    if (consumer_supported) {
      EXPECT_EQ(taken, std::vector<int>({0, 1}));
      EXPECT_EQ(add_inputs, std::vector<int>({in, half}));
    } else {
      EXPECT_TRUE(taken.empty());
      EXPECT_EQ(add_inputs, std::vector<int>({in, deq}));
    }
  }
}

TEST(DelegateUtilsTest, NewTensorOfAnotherTypeInPrepare) {
  ModelEditor m;
  const int in = m.AddTensor("in", TensorType_INT8, {1, 3, 5});
  const int out = m.AddTensor("out", TensorType_INT8, {1, 3, 5});
  m.SetQuantization(in, {0.5f}, {0});
  m.SetQuantization(out, {0.5f}, {0});
  m.AddOperator(BuiltinOperator_ABS, {in}, {out});
  m.SetInputs({in});
  m.SetOutputs({out});
  ASSERT_EQ(testing::RunInDelegatePrepare(
                m.Serialize(),
                [&](TfLiteContext* context, TfLiteDelegate*) {
                  // The new tensor is appended, so its index must equal the table size from before
                  // the call.
                  const size_t before = context->tensors_size;
                  TfLiteTensor* t = nullptr;
                  int index = -1;
                  EXPECT_EQ(CreateNewTensorWithDifferentType(
                                context, in, kTfLiteFloat32, &t, &index),
                            kTfLiteOk);
                  EXPECT_EQ(index, static_cast<int>(before));
                  // The returned pointer is compared with the table as it is after the call, since
                  // the table may have moved.
                  EXPECT_EQ(t, &context->tensors[index]);
                  EXPECT_EQ(t->type, kTfLiteFloat32);
                  EXPECT_TRUE(
                      TfLiteIntArrayEqual(t->dims, context->tensors[in].dims));
                  // The dims {1, 3, 5} hold 15 elements; as float32 that is 15 * 4 = 60 bytes,
                  // although the int8 source takes 15.
                  EXPECT_EQ(t->bytes, 15 * sizeof(float));
                  // An index past the end of the tensor table is refused with an error.
                  EXPECT_EQ(CreateNewTensorWithDifferentType(
                                context, 1000, kTfLiteFloat32, &t, &index),
                            kTfLiteError);
                  return kTfLiteOk;
                }),
            kTfLiteOk);
}

// A sparse encoding assembled from vectors.
struct Sparse {
  // Owns every array it hands out, so the pointers stored in levels and sparsity stay valid as
  // long as the struct lives; when the vector grows it moves the unique_ptrs, not the arrays they
  // point to.
  std::vector<IntArrayUniquePtr> arrays;
  std::vector<TfLiteDimensionMetadata> levels;
  TfLiteSparsity sparsity = {};
  TfLiteIntArray* Array(const std::vector<int>& v) {
    arrays.emplace_back(ConvertVectorToTfLiteIntArray(v));
    return arrays.back().get();
  }
  void Dense(int size) {
    levels.push_back({kTfLiteDimDense, size, nullptr, nullptr});
  }
  // For one CSR level, entry r of the parent level owns indices[segments[r]] up to
  // indices[segments[r + 1]], so segments needs one more element than the parent level has
  // entries.
  void Csr(const std::vector<int>& segments, const std::vector<int>& indices) {
    levels.push_back({kTfLiteDimSparseCSR, 0, Array(segments), Array(indices)});
  }
  const TfLiteSparsity& Get(const std::vector<int>& order,
                            const std::vector<int>& block_map) {
    sparsity.traversal_order = Array(order);
    sparsity.block_map = Array(block_map);
    // dim_metadata points into levels, so no level may be added after Get is called.
    sparsity.dim_metadata = levels.data();
    sparsity.dim_metadata_size = static_cast<int>(levels.size());
    return sparsity;
  }
};

TEST(DelegateUtilsTest, SparseTensorsDensifyAndMalformedOnesAreRefused) {
  {
    // 3x4 CSR: row 0 {1 at 1}, row 1 {}, row 2 {2 at 0, 3 at 3}.
    Sparse s;
    s.Dense(3);
    // Rows 0, 1 and 2 own index ranges [0,1), [1,1) and [1,3): column 1 for row 0 and columns 0
    // and 3 for row 2. The values 1, 2 and 3 therefore land at flat positions 1, 8 and 11 of the
    // 3x4 result.
    s.Csr({0, 1, 1, 3}, {1, 0, 3});
    const float values[] = {1, 2, 3};
    std::vector<float> dense;
    ASSERT_TRUE(
        DensifySparseTensor(s.Get({0, 1}, {}), {3, 4}, values, 3, &dense).ok());
    EXPECT_EQ(dense, std::vector<float>({0, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 3}));
  }
  {
    // 2x4 in 1x2 blocks: block row 0 holds block column 1, block row 1 none.
    Sparse s;
    s.Dense(2);
    // Segments {0, 1, 1} give block row 0 the single index, block column 1, and block row 1
    // nothing; the last dense level walks the two columns inside a block.
    s.Csr({0, 1, 1}, {1});
    s.Dense(2);
    const float values[] = {5, 6};
    std::vector<float> dense;
    // block_map {1} blocks dimension 1: 4 columns in blocks of 2 give 2 block columns, and block
    // column 1 covers columns 2 and 3, where 5 and 6 land.
    ASSERT_TRUE(
        DensifySparseTensor(s.Get({0, 1, 2}, {1}), {2, 4}, values, 2, &dense)
            .ok());
    EXPECT_EQ(dense, std::vector<float>({0, 0, 5, 6, 0, 0, 0, 0}));
  }
  struct Bad {
    const char* name;
    std::vector<int> segments, indices;
    int values;
  };
  // Each case breaks the valid 3x4 encoding: column index 4 in a 4-column row, a last segment past
  // the 2 indices, decreasing segments, 2 segments for 3 rows, or 2 values for 3 stored entries.
  for (const Bad& bad : std::vector<Bad>{
           {"index out of range", {0, 1, 1, 2}, {1, 4}, 2},
           {"segments beyond indices", {0, 1, 1, 3}, {1, 0}, 3},
           {"falling segments", {0, 2, 1, 2}, {1, 0}, 2},
           {"too few segments", {0, 1}, {1}, 1},
           {"too few values", {0, 1, 1, 3}, {1, 0, 3}, 2},
       }) {
    SCOPED_TRACE(bad.name);
    Sparse s;
    s.Dense(3);
    s.Csr(bad.segments, bad.indices);
    const float values[] = {1, 2, 3};
    std::vector<float> dense;
    EXPECT_EQ(DensifySparseTensor(s.Get({0, 1}, {}), {3, 4}, values, bad.values,
                                  &dense)
                  .code(),
              absl::StatusCode::kInvalidArgument);
  }
  // A single level cannot describe a rank-2 shape; here only failure is required, with no
  // particular code.
  Sparse s;
  s.Dense(3);
  const float values[] = {1, 2, 3};
  std::vector<float> dense;
  EXPECT_FALSE(
      DensifySparseTensor(s.Get({0}, {}), {3, 4}, values, 3, &dense).ok());
}

TEST(DelegateUtilsTest, PerChannelDequantization) {
  // Element i uses the scale and zero point of its channel; with quantized_dimension 1 on a 2x2
  // array, the channel is i % 2.
  IntArrayUniquePtr zero_points(ConvertVectorToTfLiteIntArray({0, 1}));
  TfLiteFloatArray* scales = TfLiteFloatArrayCreate(2);
  scales->data[0] = 0.5f;
  scales->data[1] = 2.0f;
  TfLiteAffineQuantization q = {scales, zero_points.get(), 1};
  const int8_t data[] = {2, 3, -4, 1};
  float out[4];
  ASSERT_TRUE(PerChannelDequantize<int8_t>(q, {2, 2}, data, out).ok());
  // (2 - 0) * 0.5 = 1, (3 - 1) * 2 = 4, (-4 - 0) * 0.5 = -2, (1 - 1) * 2 = 0.
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 4.0f);
  EXPECT_FLOAT_EQ(out[2], -2.0f);
  EXPECT_FLOAT_EQ(out[3], 0.0f);
  // Dimension 2 does not exist in a rank-2 shape.
  q.quantized_dimension = 2;
  EXPECT_FALSE(PerChannelDequantize<int8_t>(q, {2, 2}, data, out).ok());
  // Dimension 0 also has two entries, matching the two scales.
  q.quantized_dimension = 0;
  EXPECT_TRUE(PerChannelDequantize<int8_t>(q, {2, 2}, data, out).ok());
  // Three entries along dimension 0 do not match two scales.
  EXPECT_FALSE(PerChannelDequantize<int8_t>(q, {3, 2}, data, out).ok());
  // scales is a plain TfLiteFloatArray held by no unique_ptr, so it is freed by hand.
  TfLiteFloatArrayFree(scales);
}

}  // namespace
}  // namespace tflite
