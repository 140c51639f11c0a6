#include "sorvane/testing/engine_road.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/pelkar/vulkan_inference_context.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "testing/data_dir.h"
#include "tools/engine_oracle/images.h"
#include "tools/engine_oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// A few rows of every family on the built and the restored road; rows whose
// node types have no kernel are refused, never wrong.
TEST(EngineRoadTest, FamilyRowsMatchTheCpu) {
  for (const EngineRoadOptions& options :
       {EngineRoadOptions{"engine_vulkan_f32", CalculationsPrecision::F32},
        EngineRoadOptions{"engine_vulkan_f16", CalculationsPrecision::F16}}) {
    SCOPED_TRACE(options.name);
    EngineRoad road(options);
    int passed = 0;
    for (const std::string& family : oracle::Families()) {
      const FamilyTally tally = RunFamily(road, family, 13);
      passed += tally.passed;
      for (const std::string& failure : tally.failures) {
        ADD_FAILURE() << family << ": " << failure;
      }
    }
    EXPECT_GT(passed, 15);
  }
}

// The segmentation model whole, built and restored.
TEST(EngineRoadTest, RestoredRoadIsBitIdenticalOnDeeplab) {
  const std::string model = orvanta::testdata::ReadFileOrEmpty(
      orvanta::testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(model.empty());
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, orvanta::testdata::DataPath("images/grace_hopper.bmp"), 127.5f,
      127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  EngineRoad built({"engine_vulkan_f32", CalculationsPrecision::F32});
  EngineRoad restored({"engine_vulkan_restored_f32", CalculationsPrecision::F32,
                       TensorStorageType::TEXTURE_2D, true});
  // The whole model matches the CPU...
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(built, model, *inputs);
  EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
  // ...and the restored context computes exactly what the built one does.
  absl::StatusOr<oracle::Tensors> a = built.RunPrepared(*inputs);
  ASSERT_TRUE(a.ok()) << a.status();
  absl::StatusOr<oracle::Tensors> b = restored.Run(model, *inputs);
  ASSERT_TRUE(b.ok()) << b.status();
  ASSERT_EQ(a->size(), b->size());
  for (size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].bytes, (*b)[i].bytes) << i;
  }
  EXPECT_TRUE(built.figures().shared_allocation);
  EXPECT_GT(restored.figures().serialized_bytes, 0u);
  const auto& x = built.context()->nodes();
  const auto& y = restored.context()->nodes();
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    auto& p = const_cast<pelkar::VulkanOperation&>(x[i].vulkan_operation)
                  .operation();
    auto& q = const_cast<pelkar::VulkanOperation&>(y[i].vulkan_operation)
                  .operation();
    EXPECT_EQ(p.work_group_size_, q.work_group_size_) << x[i].name;
    EXPECT_EQ(p.work_groups_count_, q.work_groups_count_) << x[i].name;
  }
}

}  // namespace
}  // namespace sorvane::testing
