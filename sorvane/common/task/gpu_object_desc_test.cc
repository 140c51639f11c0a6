/*
 * Tests that resource names follow member order, that the base descriptor has no code, resources
 * or size, and that copies and moves carry the state variables and access type.
 */
#include "sorvane/common/task/gpu_object_desc.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sorvane {
namespace {

// Entries are pushed in scrambled member order, so the expected list shows that order follows the
// members and not the order of insertion.
TEST(GPUResourcesTest, NamesInMemberOrder) {
  GPUResources resources;
  resources.custom_memories.push_back({"qcom", {"__read_only x"}});
  resources.buffers.push_back({"buffer", {}});
  resources.floats.push_back("scale");
  resources.ints = {"width", "height"};
  resources.images2d.push_back({"image", {}});
  EXPECT_EQ(resources.GetNames(),
            (std::vector<std::string>{"width", "height", "scale", "buffer",
                                      "image", "qcom"}));
}

TEST(GPUObjectDescriptorTest, BaseHasNoCodeAndNoResources) {
  GPUObjectDescriptor desc;
  const GpuInfo gpu_info;
  // The preset "kept" value shows that failing calls leave the result string unchanged.
  std::string result = "kept";
  absl::Status status = desc.PerformConstExpr(gpu_info, "type", &result);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "No implementation of perform const expression");
  status = desc.PerformSelector(gpu_info, "Read", {"i"}, {}, &result);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "No implementation of perform selector");
  EXPECT_EQ(result, "kept");
  EXPECT_TRUE(desc.GetGPUResources(gpu_info).GetNames().empty());
  EXPECT_EQ(desc.GetSizeInBytes(), 0u);
}

// The move is done through the hand-written move constructor, which has to carry both the state
// map and the access type.
TEST(GPUObjectDescriptorTest, CopiesAndMovesStateAndAccess) {
  GPUObjectDescriptor desc;
  desc.SetStateVar("batch", "1");
  desc.SetAccess(AccessType::READ_WRITE);
  const GPUObjectDescriptor copy = desc;
  EXPECT_EQ(copy.GetStateVar("batch"), "1");
  EXPECT_EQ(copy.GetAccess(), AccessType::READ_WRITE);
  const GPUObjectDescriptor moved = std::move(desc);
  EXPECT_EQ(moved.GetStateVar("batch"), "1");
  EXPECT_EQ(moved.GetAccess(), AccessType::READ_WRITE);
  EXPECT_EQ(moved.GetStateVar("missing"), "");
  // Pins the serialized value of READ_WRITE.
  EXPECT_EQ(static_cast<int>(AccessType::READ_WRITE), 2);
}

}  // namespace
}  // namespace sorvane
