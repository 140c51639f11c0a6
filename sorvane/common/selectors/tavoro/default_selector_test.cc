// The custom operations' selector and the refusals of their node factories.

#include "sorvane/common/selectors/tavoro/default_selector.h"

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/tasks/tavoro/custom/keep_if_max_2d.h"
#include "sorvane/common/tasks/tavoro/custom/landmarks_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/roi_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/transform_landmarks.h"
#include "sorvane/common/tasks/tavoro/custom/transform_tensor_bilinear.h"

namespace sorvane {
namespace {

// Every tensor in these tests is a float32 buffer in HWC layout; only the shape differs.
TensorDescriptor Desc(const BHWC& shape) {
  TensorDescriptor desc(DataType::FLOAT32, TensorStorageType::BUFFER,
                        Layout::HWC);
  desc.SetBHWCShape(shape);
  return desc;
}

// A node of `type` holding `attributes`, with its definition and values.
struct CustomNode {
  // Value ids are positions in `values`: sources take ids 0 to sources-1, and the output takes
  // `sources`. A two-source node therefore has inputs 0 and 1 and output 2. The first source is
  // 1x4x4x3 and any later one is 1x1x4x4.
  CustomNode(std::string type, std::any attributes, int sources) {
    node.id = 7;
    node.operation.type = std::move(type);
    node.operation.attributes = std::move(attributes);
    for (int i = 0; i < sources; ++i) {
      values.push_back(std::make_shared<Value>());
      values.back()->id = i;
      definition.src_tensors.push_back(
          Desc(i == 0 ? BHWC(1, 4, 4, 3) : BHWC(1, 1, 4, 4)));
    }
    values.push_back(std::make_shared<Value>());
    values.back()->id = sources;
    // Two sources: the first's shape; one: a matrix.
    definition.dst_tensors.push_back(
        Desc(sources == 2 ? BHWC(1, 4, 4, 3) : BHWC(1, 1, 4, 4)));
  }
  // All values but the last, which is the output. The pointers stay owned by `values`, so these
  // vectors are valid only while this node lives.
  std::vector<Value*> inputs() const {
    std::vector<Value*> v;
    for (size_t i = 0; i + 1 < values.size(); ++i) v.push_back(values[i].get());
    return v;
  }
  std::vector<Value*> outputs() const { return {values.back().get()}; }
  // Default-constructed GPU info and hints are enough for the selector here.
  absl::Status Select(GPUOperationsSubgraph* subgraph) const {
    return SelectDefault(GpuInfo(), definition, ModelHints(), inputs(),
                         outputs(), node, subgraph);
  }

  Node node;
  OperationDef definition;
  std::vector<std::shared_ptr<Value>> values;
};

// The V1 and V2 nodes share one type name, and both succeed in the test below. The case that gives
// RoI attributes to this type shows that the factory tells them apart by attribute type.
LandmarksToTransformMatrixV1Attributes LandmarksV1() {
  LandmarksToTransformMatrixV1Attributes a;
  a.dimensions = 3;
  a.landmarks_range = 256;
  a.bbox_size_multiplier = 1.5f;
  a.input_hw = HW(64, 64);
  a.output_hw = HW(32, 32);
  a.subset = {{0, 1}};
  return a;
}

LandmarksToTransformMatrixV2Attributes LandmarksV2() {
  LandmarksToTransformMatrixV2Attributes a;
  a.subset_idxs = {{0, 1}};
  a.output_height = 32;
  a.output_width = 32;
  a.scale_x = 1.0f;
  a.scale_y = 1.0f;
  return a;
}

// `version` is a parameter so that the refusal cases can pass 2, which the factory rejects.
RoIToTransformMatrixAttributes Roi(int version) {
  RoIToTransformMatrixAttributes a;
  a.output_size = HW(8, 8);
  a.version = version;
  return a;
}

TransformLandmarksAttributes Landmarks(int version) {
  TransformLandmarksAttributes a;
  a.version = version;
  return a;
}

TransformTensorBilinearAttributes Tensor(int version) {
  TransformTensorBilinearAttributes a;
  a.output_size = HW(1, 4);
  a.version = version;
  return a;
}

TEST(DefaultSelectorTest, BuildsEachCustomOperationWiredToTheNodesValues) {
  const std::vector<CustomNode> nodes = {
      {"keep_if_max_2d_pt2", KeepIfMax2dPt2Attributes(), 2},
      {"transform_landmarks", Landmarks(1), 2},
      {"roi_to_transform_matrix", Roi(1), 1},
      {"transform_tensor_bilinear", Tensor(1), 2},
      {"landmarks_to_transform_matrix", LandmarksV1(), 1},
      {"landmarks_to_transform_matrix", LandmarksV2(), 1},
  };
  for (const CustomNode& n : nodes) {
    SCOPED_TRACE(n.node.operation.type);
    GPUOperationsSubgraph subgraph;
    // On failure, the message is the status of a second Select call on the same subgraph.
    ASSERT_TRUE(n.Select(&subgraph).ok()) << n.Select(&subgraph);
    ASSERT_EQ(subgraph.operations.size(), 1u);
    EXPECT_NE(subgraph.operations[0].operation, nullptr);
    // One input id per source, so one for a one-source node and two for a two-source node.
    EXPECT_EQ(subgraph.operations[0].input_ids.size(), n.values.size() - 1);
    // The output id equals `sources`: 2 for a two-source node, and 1 for a one-source node.
    EXPECT_EQ(subgraph.operations[0].output_ids,
              std::vector<int>{static_cast<int>(n.values.size()) - 1});
  }
}

// Refusals, by the selector and by the factories it calls, leave the
// subgraph as it was.
TEST(DefaultSelectorTest, RefusalsKeepTheSubgraph) {
  // Each case pairs a node with the exact status code and message it must produce.
  struct Case {
    CustomNode node;
    absl::StatusCode code;
    std::string message;
  };
  // The first case differs from a table name only by its capital K, so it checks exact matching.
  // Cases with std::any() reach their factory with no attributes and expect its missing-attributes
  // message. Version 2, or attributes of the wrong type, expect the version message.
  const std::vector<Case> cases = {
      {{"Keep_if_max_2d_pt2", KeepIfMax2dPt2Attributes(), 2},
       absl::StatusCode::kUnimplemented,
       "No selector for Keep_if_max_2d_pt2"},
      {{"alignment_points_to_transform_matrix", std::any(), 1},
       absl::StatusCode::kUnimplemented,
       "No selector for alignment_points_to_transform_matrix"},
      {{"floor", std::any(), 1},
       absl::StatusCode::kUnimplemented,
       "No selector for floor"},
      {{"roi_to_transform_matrix", Roi(2), 1},
       absl::StatusCode::kInvalidArgument,
       "ROI operation supports only version 1."},
      {{"transform_landmarks", Landmarks(2), 2},
       absl::StatusCode::kInvalidArgument,
       "Transform Landmarks operation supports only version 1."},
      {{"transform_tensor_bilinear", Tensor(2), 2},
       absl::StatusCode::kInvalidArgument,
       "Transform Tensor Bilinear operation supports only version 1."},
      {{"landmarks_to_transform_matrix", std::any(), 1},
       absl::StatusCode::kInvalidArgument,
       "Landmarks To Transform Matrix operation supports only version 1 or "
       "2."},
      {{"landmarks_to_transform_matrix", Roi(1), 1},
       absl::StatusCode::kInvalidArgument,
       "Landmarks To Transform Matrix operation supports only version 1 or "
       "2."},
      {{"roi_to_transform_matrix", std::any(), 1},
       absl::StatusCode::kInvalidArgument,
       "ROI operation node has no RoIToTransformMatrix attributes."},
      {{"transform_landmarks", std::any(), 2},
       absl::StatusCode::kInvalidArgument,
       "Transform Landmarks operation node has no TransformLandmarks "
       "attributes."},
      {{"transform_tensor_bilinear", std::any(), 2},
       absl::StatusCode::kInvalidArgument,
       "Transform Tensor Bilinear operation node has no "
       "TransformTensorBilinear attributes."},
      {{"keep_if_max_2d_pt2", std::any(), 2},
       absl::StatusCode::kInvalidArgument,
       "Keep If Max operation node has no KeepIfMax2dPt2 attributes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    GPUOperationsSubgraph subgraph;
    // The subgraph is seeded with a marker operation and an input id of 42, so the checks below
    // can see whether a refusal replaced or rewired anything.
    subgraph.operations.resize(1);
    subgraph.operations[0].operation = std::make_unique<GPUOperation>();
    GPUOperation* kept = subgraph.operations[0].operation.get();
    subgraph.operations[0].input_ids = {42};
    const absl::Status status = c.node.Select(&subgraph);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    ASSERT_EQ(subgraph.operations.size(), 1u);
    // Comparing pointers, not just checking for non-null, proves that the original operation
    // object was not replaced.
    EXPECT_EQ(subgraph.operations[0].operation.get(), kept);
    EXPECT_EQ(subgraph.operations[0].input_ids, std::vector<int>{42});
  }
}

// A factory called on its own keeps what its slot held when it refuses.
TEST(DefaultSelectorTest, FactoriesKeepTheSlotOnRefusal) {
  // Version 2 is rejected by this factory, so this checks its refusal path directly, without the
  // selector's local pointer in between.
  const CustomNode n("roi_to_transform_matrix", Roi(2), 1);
  auto slot = std::make_unique<GPUOperation>();
  GPUOperation* kept = slot.get();
  EXPECT_FALSE(
      CreateRoIToTransformMatrixFromNode(n.definition, n.node, &slot).ok());
  EXPECT_EQ(slot.get(), kept);
}

}  // namespace
}  // namespace sorvane
