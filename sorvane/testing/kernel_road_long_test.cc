// Every row of the families the kernel road has kernels for, on every
// vendor road and precision: run with `ctest -L long`.

#include <cstdio>

#include "gtest/gtest.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"

namespace sorvane::testing {
namespace {

TEST(KernelRoadLongTest, FullyConnectedFamilyOnEveryRoad) {
  for (const KernelRoadOptions& options : FullyConnectedRoads(true)) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "fully_connected");
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_EQ(tally.refused, 0) << tally.Summary();
    std::printf("fully_connected on %s: %s\n", options.name.c_str(),
                tally.Summary().c_str());
  }
}

TEST(KernelRoadLongTest, ConvolutionFamilyOnEveryRoad) {
  for (const KernelRoadOptions& options : ConvolutionRoads(true)) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "conv");
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    EXPECT_GT(tally.passed, 0) << tally.Summary();
    std::printf("conv on %s: %s\n", options.name.c_str(),
                tally.Summary().c_str());
  }
}

}  // namespace
}  // namespace sorvane::testing
