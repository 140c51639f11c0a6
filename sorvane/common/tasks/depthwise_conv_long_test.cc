// Every depthwise kernel form at every precision road (F32, F32_F16,
// explicit and packed F16) on every storage (BUFFER, IMAGE_BUFFER,
// TEXTURE_2D), on lavapipe: run with `ctest -L long`.

#include <memory>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/depthwise_conv_test_util.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane::depthwise_test {
namespace {

// Names roads 0 to 3; any other value is named packed F16.
std::string RoadName(int road) {
  switch (road) {
    case 0: return "F32";
    case 1: return "F32F16";
    case 2: return "F16";
    default: return "PackedF16";
  }
}

class DepthwiseFormMatrixTest
    : public ::testing::TestWithParam<std::tuple<int, S>> {};

TEST_P(DepthwiseFormMatrixTest, EveryFormMatchesTheDirectComputation) {
  const auto [road, storage] = GetParam();
  // Roads 2 and 3 both run at F16 precision. Road 3 also disables explicit fp16 in the runner,
  // which makes it the packed road.
  const P precision = road == 0 ? P::F32 : road == 1 ? P::F32_F16 : P::F16;
  pelkar::SingleOpRunner::Options options;
  options.disable_explicit_fp16 = road == 3;
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create(options);
  ASSERT_TRUE(runner.ok()) << runner.status();
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.name);
    RunForm(**runner, precision, storage, c);
  }
}

// Four roads times three storages make twelve instances. Each is named from the road, "Storage"
// and the storage's enum value.
INSTANTIATE_TEST_SUITE_P(
    Roads, DepthwiseFormMatrixTest,
    ::testing::Combine(::testing::Range(0, 4),
                       ::testing::Values(S::BUFFER, S::IMAGE_BUFFER,
                                         S::TEXTURE_2D)),
    [](const ::testing::TestParamInfo<std::tuple<int, S>>& info) {
      // The storage appears as its integer value, so names stay valid test identifiers.
      return absl::StrCat(RoadName(std::get<0>(info.param)), "Storage",
                          static_cast<int>(std::get<1>(info.param)));
    });

}  // namespace
}  // namespace sorvane::depthwise_test
