/*
 * Tests UsageRecords on a small hand-built graph and CheckEveryStrategy on imported models. The
 * first test traces task numbers and sliced sizes through a three-node graph, then adds a value
 * with a negative dimension. The second reads three model files and requires each to import and
 * give over 50 records. It also requires all seven strategies to plan soundly and GREEDY_BEST to
 * use under half of NAIVE's total.
 */
#include "sorvane/testing/usage_records.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/memory_management.h"
#include "sorvane/testing/reexport.h"
#include "testing/data_dir.h"

namespace sorvane::testing {
namespace {

using ::orvanta::testdata::DataPath;
using ::orvanta::testdata::ReadFileOrEmpty;

// A flat, comparable copy of a record, so that EXPECT_EQ can compare whole vectors and print them
// on failure.
struct RecordValues {
  uint64_t size, first, last;
  bool operator==(const RecordValues&) const = default;
};

std::vector<RecordValues> RecordFields(
    const std::vector<TensorUsageRecord<uint64_t>>& records) {
  std::vector<RecordValues> values;
  for (const auto& r : records) {
    values.push_back({r.tensor_size, r.first_task, r.last_task});
  }
  return values;
}

// Only the shape feeds the sizes. The FLOAT32 type is set so that the value matches what the
// sizing assumes.
Value* AddValue(GraphFloat32& graph, BHWC shape) {
  Value* value = graph.NewValue();
  value->tensor.type = DataType::FLOAT32;
  value->tensor.shape = shape;
  return value;
}

TEST(UsageRecordsTest, TasksAndSizesAsTheInferenceContextNumbersThem) {
  GraphFloat32 graph;
  Value* input = AddValue(graph, BHWC(1, 4, 4, 3));
  Value* a = AddValue(graph, BHWC(1, 4, 4, 8));
  Value* b = AddValue(graph, BHWC(2, 2, 2, 5));
  Value* output = AddValue(graph, BHWC(1, 1, 1, 1));
  const NodeId first = graph.NewNode()->id;
  const NodeId second = graph.NewNode()->id;
  const NodeId third = graph.NewNode()->id;
  // input feeds first and third, so it spans tasks 0 to 2. a is made at 0 and read at 1, and b is
  // made at 1 and read at 2. output is made at 2 and, as a graph output, touched at 3. Sizes:
  // 1*4*4*4*4 = 256, 1*4*4*8*4 = 512, 2*2*2*8*4 = 256 and 1*1*1*4*4 = 16.
  ASSERT_TRUE(graph.AddConsumer(first, input->id).ok());
  ASSERT_TRUE(graph.SetProducer(first, a->id).ok());
  ASSERT_TRUE(graph.AddConsumer(second, a->id).ok());
  ASSERT_TRUE(graph.SetProducer(second, b->id).ok());
  ASSERT_TRUE(graph.AddConsumer(third, input->id).ok());
  ASSERT_TRUE(graph.AddConsumer(third, b->id).ok());
  ASSERT_TRUE(graph.SetProducer(third, output->id).ok());

  absl::StatusOr<std::vector<TensorUsageRecord<uint64_t>>> records =
      UsageRecords(graph);
  ASSERT_TRUE(records.ok()) << records.status();
  // Channels in slices of 4, 4 bytes each; the output at the node count.
  EXPECT_EQ(RecordFields(*records),
            (std::vector<RecordValues>{
                {256, 0, 2}, {512, 0, 1}, {256, 1, 2}, {16, 2, 3}}));

  // A height of -2 must make the whole call fail rather than only drop its record.
  AddValue(graph, BHWC(1, -2, 1, 1));
  EXPECT_EQ(UsageRecords(graph).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// The models the system plans for: every strategy's plan is sound on their
// real lifetimes, and sharing saves memory.
TEST(UsageRecordsTest, EveryStrategyPlansTheModelsSoundly) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"deeplab", DataPath("models/deeplabv3_257_mv_gpu.tflite")},
      {"face detector", ORV_FACE_DETECTOR_MODEL},
      {"quantized mobilenet",
       DataPath("models/mobilenet_v2_1.0_224_quant.tflite")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = ReadFileOrEmpty(c.path);
    // An empty read means the file is missing, so the failure names the path.
    ASSERT_FALSE(bytes.empty()) << c.path;
    GraphFloat32 graph;
    const absl::Status imported = ImportModel(bytes, true, &graph);
    ASSERT_TRUE(imported.ok()) << imported;
    absl::StatusOr<std::vector<TensorUsageRecord<uint64_t>>> records =
        UsageRecords(graph);
    ASSERT_TRUE(records.ok()) << records.status();
    // More than 50 records keeps a near-empty import from passing trivially.
    EXPECT_GT(records->size(), 50u);
    const absl::StatusOr<int> planned = CheckEveryStrategy(*records);
    ASSERT_TRUE(planned.ok()) << planned.status();
    // All seven strategies must succeed on each model, not just plan soundly when they do.
    EXPECT_EQ(*planned, 7);

    ObjectsAssignment<uint64_t> naive, best;
    ASSERT_TRUE(
        AssignObjectsToTensors(*records, MemoryStrategy::NAIVE, &naive).ok());
    ASSERT_TRUE(
        AssignObjectsToTensors(*records, MemoryStrategy::GREEDY_BEST, &best)
            .ok());
    // The best plan must be under half of the naive one: a naive total of 1000 needs a best total
    // below 500.
    EXPECT_LT(TotalSize(best).value_or(0) * 2, TotalSize(naive).value_or(0));
  }
}

}  // namespace
}  // namespace sorvane::testing
