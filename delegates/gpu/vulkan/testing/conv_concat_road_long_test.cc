// Every convolution, depthwise and concatenation node of the segmentation
// model alone on the delegate road, fed the inputs the runtime computed for
// it: run with `ctest -L long`.

#include <algorithm>
#include <set>
#include <string>

#include "compat/tflite/schema/schema_generated.h"
#include "delegates/gpu/vulkan/testing/deeplab_nodes_for_test.h"
#include "gtest/gtest.h"
#include "sorvane/testing/oracle/oracle.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace conv_concat_road_long {
namespace {

namespace oracle = ::orvanta::engine_oracle;

const std::set<tflite::BuiltinOperator>& BuiltOperators() {
  static const auto* kOperators = new std::set<tflite::BuiltinOperator>{
      tflite::BuiltinOperator_CONV_2D,
      tflite::BuiltinOperator_DEPTHWISE_CONV_2D,
      tflite::BuiltinOperator_CONCATENATION};
  return *kOperators;
}

// Counted from the flat buffer itself, apart from the capture, so a node the
// capture drops is seen.
int CountBuiltNodes(const std::string& model) {
  if (model.empty()) return 0;
  const tflite::Model* m = tflite::GetModel(model.data());
  int count = 0;
  for (const tflite::SubGraph* subgraph : *m->subgraphs()) {
    for (const tflite::Operator* op : *subgraph->operators()) {
      const tflite::OperatorCode* code =
          m->operator_codes()->Get(op->opcode_index());
      const auto builtin = static_cast<tflite::BuiltinOperator>(std::max<int>(
          code->builtin_code(), code->deprecated_builtin_code()));
      count += BuiltOperators().count(builtin);
    }
  }
  return count;
}

class ConvConcatRoadLongTest
    : public ::testing::TestWithParam<oracle::Precision> {};

// The count run is checked against the model's own.
TEST_P(ConvConcatRoadLongTest, EveryDeeplabNodeOfTheseTypesPasses) {
  std::set<std::string> names;
  for (tflite::BuiltinOperator op : BuiltOperators()) {
    names.insert(tflite::EnumNameBuiltinOperator(op));
  }
  const int nodes = CheckDeeplabNodesOnDelegate(names, GetParam());
  EXPECT_GT(nodes, 0);
  EXPECT_EQ(nodes, CountBuiltNodes(DeeplabModel()));
}

INSTANTIATE_TEST_SUITE_P(Precisions, ConvConcatRoadLongTest,
                         DeeplabPrecisions(), PrecisionName);

}  // namespace
}  // namespace conv_concat_road_long
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
