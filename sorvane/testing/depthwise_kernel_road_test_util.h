#ifndef SORVANE_TESTING_DEPTHWISE_KERNEL_ROAD_TEST_UTIL_H_
#define SORVANE_TESTING_DEPTHWISE_KERNEL_ROAD_TEST_UTIL_H_

// The roads the depthwise family runs on and a run that also counts which
// kernel (and which of its forms) made each row.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"

namespace sorvane::testing {

struct DepthwiseRoad {
  KernelRoadOptions options;
  // Forced onto one kernel: the rows it cannot take are refused.
  bool forced = false;
  // The kernel forms (see RunDepthwiseRoad) the road may use.
  std::set<std::string> allowed;
};

// Unknown vendor (textures), faked AMD (buffers and caches), Mali Bifrost
// (3x3 at F16, generic at F32), PowerVR (local-memory 3x3), Apple (forced
// onto the stride-2-in-height kernel) and the tiled kernel forced in both
// weights forms; `all_precisions` gives each at F32, F32_F16, explicit and
// packed F16, otherwise the precisions are spread over them.
std::vector<DepthwiseRoad> DepthwiseRoads(bool all_precisions);

struct DepthwiseRoadTally {
  FamilyTally family;
  // Rows per kernel form: "generic, texture", "3x3, local memory", ...
  std::map<std::string, int> kernels;
  // "form count" pairs joined with ", ".
  std::string KernelCounts() const;
};
// Every `stride`-th row of the depthwise family and of its run-time filter
// rows from row `first` on whose name contains `name_part`.
DepthwiseRoadTally RunDepthwiseRoad(const DepthwiseRoad& road, int stride,
                                    int first,
                                    const std::string& name_part = "");

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_DEPTHWISE_KERNEL_ROAD_TEST_UTIL_H_
