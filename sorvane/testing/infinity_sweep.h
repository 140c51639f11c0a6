#ifndef SORVANE_TESTING_INFINITY_SWEEP_H_
#define SORVANE_TESTING_INFINITY_SWEEP_H_

// The families whose kernels leave out lanes past the channels or taps
// outside the source, with the roads each runs on, for the rows with an
// infinity planted ("inf_" + family): a kernel that multiplies what it
// leaves out by 0 gives NaN where the CPU's result is a number.

#include <string>
#include <vector>

#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"

namespace sorvane::testing {

struct InfinityRoad {
  KernelRoadOptions options;
  // Forced onto one kernel: the rows it cannot take are refused.
  bool may_refuse = false;
};

struct InfinityFamily {
  std::string family;
  std::vector<InfinityRoad> roads;
  // The long sweep runs each road's rows in this many cases, each within
  // the suite's per-case time limit.
  int parts = 1;
  // Rows whose name holds one of these are left out.
  std::vector<std::string> left_out = {};
};

// Convolutions (the vendors' generic branches, the CPU-device form and the
// constant-memory kernel), depthwise and transposed convolutions (the
// vendors' branches and the forced specialised kernels), fully connected
// layers, pooling, resizing, softmax, reductions, the fused patterns and
// data movement, each at F32 and F16.
std::vector<InfinityFamily> InfinityFamilies();

// The family's rows with an infinity planted, but those it leaves out, on
// `road`: every `stride`-th from row `first` on.
FamilyTally RunInfinityRows(orvanta::engine_oracle::Road& road,
                            const InfinityFamily& family, int stride,
                            int first);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_INFINITY_SWEEP_H_
