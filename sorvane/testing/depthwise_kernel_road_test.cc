// The depthwise family on kernel roads with faked vendors: each road runs a
// spread of the rows here (all of them on the long sweep), and counts which
// kernel the vendor rule picked.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "sorvane/common/tasks/depthwise_conv_3x3_stride_h2.h"
#include "sorvane/testing/depthwise_kernel_makers.h"
#include "sorvane/testing/depthwise_kernel_road_test_util.h"
#include "sorvane/testing/kernel_road_test_util.h"

namespace sorvane::testing {
namespace {

TEST(DepthwiseKernelRoadTest, RowsPassOnEveryVendorRoad) {
  // Every 5th row, each road from another first row.
  int first = 0;
  for (const DepthwiseRoad& road : DepthwiseRoads(/*all_precisions=*/false)) {
    SCOPED_TRACE(road.options.name);
    const DepthwiseRoadTally tally = RunDepthwiseRoad(road, 5, first);
    first = (first + 1) % 5;
    EXPECT_TRUE(tally.family.failures.empty()) << tally.family.Summary();
    EXPECT_GE(tally.family.passed, road.forced ? 2 : 8)
        << tally.family.Summary();
    if (!road.forced) {
      EXPECT_EQ(tally.family.refused, 0) << tally.family.Summary();
    }
    std::printf("%s: %s; %s\n", road.options.name.c_str(),
                tally.family.Summary().c_str(), tally.KernelCounts().c_str());
    for (const auto& [kernel, count] : tally.kernels) {
      EXPECT_TRUE(road.allowed.count(kernel) != 0)
          << kernel << " ran " << count << " times";
    }
  }
}

TEST(DepthwiseKernelRoadTest, VendorRuleOnThe3x3Rows) {
  // One 3x3, stride-1, SAME row of multiplier 1: which kernel each road
  // takes.
  const std::string row = "1x7x5x4 k3 s1 d1 SAME c4";
  struct Case {
    const char* device;
    TensorStorageType storage;
    CalculationsPrecision precision;
    const char* kernel;
  };
  using P = CalculationsPrecision;
  const auto texture = TensorStorageType::TEXTURE_2D;
  const auto buffer = TensorStorageType::BUFFER;
  for (const Case& c : std::vector<Case>{
           // lavapipe, a CPU-type device: the generic kernel's CPU form.
           {"", texture, P::F32, "generic, texture"},
           {"AMD Radeon RX 6800", buffer, P::F32, "3x3, texture"},
           {"Mali-G76", texture, P::F16, "3x3, buffer"},
           {"Mali-G76", texture, P::F32, "generic, buffer"},
           {"Mali-G76", buffer, P::F16, "generic, buffer"},
           {"Mali-T880", texture, P::F16, "generic, buffer"},
           {"PowerVR Rogue GE8320", texture, P::F16, "3x3, local memory"},
           {"Apple M1", buffer, P::F32_F16, "3x3, buffer"},
       }) {
    SCOPED_TRACE(absl::StrCat(c.device, " ", static_cast<int>(c.precision),
                              " storage ", static_cast<int>(c.storage)));
    DepthwiseRoad road;
    road.options.name = "vendor rule";
    road.options.device_name = c.device;
    road.options.storage = c.storage;
    road.options.precision = c.precision;
    const DepthwiseRoadTally tally = RunDepthwiseRoad(road, 1, 0, row);
    EXPECT_EQ(tally.family.passed, 1) << tally.family.Summary();
    EXPECT_EQ(tally.KernelCounts(), absl::StrCat(c.kernel, " 1"));
  }
}

TEST(DepthwiseKernelRoadTest, RuntimeFiltersNeedMultiplierOne) {
  DepthwiseRoad road;
  road.options.name = "run-time filters";
  const DepthwiseRoadTally tally = RunDepthwiseRoad(road, 1, 0, "run-time");
  EXPECT_EQ(tally.family.passed, 3) << tally.family.Summary();
  EXPECT_EQ(tally.KernelCounts(), "generic, run-time weights 3");

  // A multiplier other than 1 is refused by name, before any kernel.
  KernelRequest request;
  Node node;
  node.operation.type = "depthwise_convolution";
  DepthwiseConvolution2DAttributes attr;
  attr.weights.shape = OHWI(2, 3, 3, 4);
  node.operation.attributes = attr;
  GpuInfo gpu;
  request.gpu_info = &gpu;
  request.node = &node;
  request.definition.src_tensors.resize(2);
  request.definition.dst_tensors.resize(1);
  const absl::StatusOr<MadeKernel> made = MakeDepthwiseConvolution(request);
  EXPECT_EQ(made.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(made.status().message(),
            "No support of depthwise runtime weights with channel multiplier "
            "!= 1");
}

}  // namespace
}  // namespace sorvane::testing
