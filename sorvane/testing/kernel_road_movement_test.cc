// The data-movement kernels on the kernel road: the oracle's "movement"
// family on each road, a chain of concatenations, and the makers'
// refusals.

#include "sorvane/testing/kernel_road_movement.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "tools/engine_oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

TEST(KernelRoadMovementTest, MovementRowsOnEveryRoad) {
  for (const KernelRoadOptions& options : MovementRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "movement");
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
    EXPECT_GT(tally.passed, 100);
  }
}

TEST(KernelRoadMovementTest, TwelveInputsAsAChainOfConcatenations) {
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("movement");
  ASSERT_TRUE(cases.ok()) << cases.status();
  const oracle::Case* twelve = nullptr;
  for (const oracle::Case& c : *cases) {
    if (c.name == "CONCATENATION 12 inputs of 3 channels") twelve = &c;
  }
  ASSERT_NE(twelve, nullptr);
  for (int limit : {5, 12}) {
    SCOPED_TRACE(limit);
    KernelRoadOptions options;
    options.makers["concat"] = ConcatMaker(limit);
    KernelRoad road(options);
    const oracle::RowResult r =
        oracle::CheckModel(road, twelve->name, twelve->model, twelve->inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    // ceil(12 / L) kernels.
    EXPECT_EQ(road.last_timings().size(), limit == 5 ? 3u : 1u);
  }
}

TEST(KernelRoadMovementTest, ConcatSourceLimitByStorageAndVendor) {
  GpuInfo gpu;
  gpu.gpu_api = GpuApi::kVulkan;
  gpu.vulkan_info.max_per_stage_descriptor_sampled_images = 16;
  gpu.vulkan_info.max_per_stage_descriptor_storage_buffers = 10;
  gpu.vulkan_info.max_per_stage_descriptor_uniform_texel_buffers = 64;
  const auto tensor = [](TensorStorageType storage) {
    return TensorDescriptor(DataType::FLOAT32, storage, Layout::BHWC);
  };
  EXPECT_EQ(ConcatSourceLimit(gpu, tensor(TensorStorageType::TEXTURE_2D)), 8);
  EXPECT_EQ(ConcatSourceLimit(gpu, tensor(TensorStorageType::BUFFER)), 2);
  EXPECT_EQ(ConcatSourceLimit(gpu, tensor(TensorStorageType::IMAGE_BUFFER)),
            56);
  // The push constants hold the sizes of so many tensors.
  gpu.vulkan_info.max_push_constants_size = 128;
  const TensorDescriptor image_buffer = tensor(TensorStorageType::IMAGE_BUFFER);
  const int ints =
      static_cast<int>(image_buffer.GetGPUResources(gpu).ints.size());
  EXPECT_EQ(ConcatSourceLimit(gpu, image_buffer), 32 / ints - 2);
  gpu.vulkan_info.max_push_constants_size = 0;
  gpu.vendor = GpuVendor::kMali;
  EXPECT_EQ(ConcatSourceLimit(gpu, image_buffer), 8);
}

}  // namespace
}  // namespace sorvane::testing
