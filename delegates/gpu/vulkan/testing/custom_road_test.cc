// The custom operations' node shaders on the machine's device, through the
// registry and the delegate's steps, against the project's CPU kernels of
// the same operations.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "delegates/gpu/vulkan/kernels/registry.h"
#include "delegates/gpu/vulkan/testing/delegate_harness.h"
#include "delegates/gpu/vulkan/testing/delegate_roads.h"
#include "gtest/gtest.h"
#include "sorvane/testing/reexport.h"
#include "tools/engine_oracle/oracle.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace custom_road {
namespace {

namespace oracle = ::orvanta::engine_oracle;

struct Setting {
  oracle::Precision precision;
  ObjectType object_type;
  std::string label;
};

const Setting kSettings[] = {
    {oracle::Precision::kF32, ObjectType::BUFFER, "F32buffers"},
    {oracle::Precision::kF16, ObjectType::TEXTURE, "F16textures"},
};

// The registry with the generated text of one operation type rewritten, as
// a faulty shader would have it.
class PlantedFault : public NodeShader {
 public:
  PlantedFault(std::string type, std::string from, std::string to)
      : type_(std::move(type)), from_(std::move(from)), to_(std::move(to)) {}

  absl::Status GenerateCode(const GenerationContext& ctx,
                            GeneratedCode* generated_code) const final {
    absl::Status status = inner_->GenerateCode(ctx, generated_code);
    if (status.ok() && ctx.op_type == type_) {
      EXPECT_TRUE(absl::StrContains(generated_code->source_code, from_));
      generated_code->source_code =
          absl::StrReplaceAll(generated_code->source_code, {{from_, to_}});
    }
    return status;
  }

 private:
  const std::string type_;
  const std::string from_;
  const std::string to_;
  const std::unique_ptr<NodeShader> inner_ = NewNodeShaderRegistry();
};

std::vector<oracle::Case> CustomRows() {
  absl::StatusOr<std::vector<oracle::Case>> cases = oracle::CaseTable("custom");
  EXPECT_TRUE(cases.ok()) << cases.status();
  return cases.ok() ? *std::move(cases) : std::vector<oracle::Case>();
}

class CustomRoadTest : public ::testing::TestWithParam<Setting> {};

TEST_P(CustomRoadTest, EveryCustomRowEqualsTheCpuKernels) {
  ::sorvane::testing::RegisterReexportRoad();  // the custom CPU kernels
  const Setting& setting = GetParam();
  std::unique_ptr<oracle::Road> road =
      MakeDelegateRoad(absl::StrCat("registry ", setting.label),
                       setting.precision, NewNodeShaderRegistry,
                       setting.object_type);
  int passed = 0;
  int rows = 0;
  for (const oracle::Case& c : CustomRows()) {
    // Near-ties of 2^-20 are below half precision.
    if (setting.precision == oracle::Precision::kF16 &&
        absl::StrContains(c.name, "(F32 roads)")) {
      continue;
    }
    ++rows;
    const oracle::RowResult result = oracle::CheckCase(*road, c);
    EXPECT_TRUE(result.passed) << result.ToString();
    passed += result.passed;
  }
  // Every operation and form of the family, the crop pipeline among them.
  EXPECT_GE(rows, 49);
  EXPECT_EQ(passed, rows);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CustomRoadTest, ::testing::ValuesIn(kSettings),
    [](const ::testing::TestParamInfo<Setting>& info) {
      return info.param.label;
    });

// The registered roads, end to end: landmarks to a matrix, a crop by it and
// landmarks mapped back, against the CPU run of the whole model.
TEST(DelegateRoadsTest, CropPipelineOnBothRoads) {
  ::sorvane::testing::RegisterReexportRoad();
  RegisterVulkanDelegateRoads();
  for (const char* name : {"vulkan_delegate_f32", "vulkan_delegate_f16"}) {
    absl::StatusOr<std::unique_ptr<oracle::Road>> road =
        oracle::CreateRoad(name);
    ASSERT_TRUE(road.ok()) << road.status();
    int rows = 0;
    for (const oracle::Case& c : CustomRows()) {
      if (c.name != "crop pipeline") continue;
      ++rows;
      const oracle::RowResult result = oracle::CheckCase(**road, c);
      EXPECT_TRUE(result.passed) << name << ": " << result.ToString();
    }
    EXPECT_EQ(rows, 1);
  }
}

// The rows catch the faults the shaders were written against.
TEST(CustomRoadFaultTest, PlainAtan2AndAnExactCompareAreCaught) {
  ::sorvane::testing::RegisterReexportRoad();
  const struct {
    std::string type;
    std::string from;
    std::string to;
    std::string rows;  // a name part of the rows that must fail
  } kFaults[] = {
      {"landmarks_to_transform_matrix",
       "      if (angle > 1.5707964) angle -= 3.1415927;\n"
       "      if (angle < -1.5707964) angle += 3.1415927;\n",
       "", "v1 second quadrant x_R < x_L"},
      {"keep_if_max_2d_pt2", "keep_eps = 3.814697265625e-6", "keep_eps = 0.0",
       "near-ties"},
  };
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.type);
    std::unique_ptr<oracle::Road> road =
        MakeDelegateRoad("planted", oracle::Precision::kF32, [&fault] {
          return std::make_unique<PlantedFault>(fault.type, fault.from,
                                                fault.to);
        });
    int failed = 0;
    for (const oracle::Case& c : CustomRows()) {
      if (!absl::StrContains(c.name, fault.rows)) continue;
      const oracle::RowResult result = oracle::CheckCase(*road, c);
      EXPECT_TRUE(result.status.ok()) << result.status;
      failed += !result.passed;
    }
    EXPECT_GE(failed, 1);
  }
}

}  // namespace
}  // namespace custom_road
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
