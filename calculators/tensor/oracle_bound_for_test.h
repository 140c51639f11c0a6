#ifndef CALCULATORS_TENSOR_ORACLE_BOUND_FOR_TEST_H_
#define CALCULATORS_TENSOR_ORACLE_BOUND_FOR_TEST_H_

// GPU inference results against the CPU calculator's, within the engine
// oracle's whole-model bound.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/testing/oracle/oracle.h"

namespace orvanta::test_models {

// Each output of `got` within the float32 whole-model bound of `model`
// from the same output of `want`, relative to that output's range.
inline void ExpectWithinOracleBound(
    const std::string& model, const std::vector<std::vector<float>>& got,
    const std::vector<std::vector<float>>& want) {
  auto bounds =
      engine_oracle::WholeModelBounds(model, engine_oracle::Precision::kF32);
  ASSERT_TRUE(bounds.ok()) << bounds.status();
  ASSERT_EQ(got.size(), want.size());
  ASSERT_LE(got.size(), bounds->size());
  for (size_t o = 0; o < got.size(); ++o) {
    ASSERT_EQ(got[o].size(), want[o].size()) << "output " << o;
    ASSERT_FALSE(want[o].empty()) << "output " << o;
    const auto [low, high] =
        std::minmax_element(want[o].begin(), want[o].end());
    const double range = std::max(1e-6, static_cast<double>(*high - *low));
    double worst = 0;
    for (size_t i = 0; i < got[o].size(); ++i) {
      worst = std::max(worst,
                       std::abs(static_cast<double>(got[o][i]) - want[o][i]));
    }
    EXPECT_LE(worst, (*bounds)[o] * range)
        << "output " << o << ", range " << range;
  }
}

}  // namespace orvanta::test_models

#endif  // CALCULATORS_TENSOR_ORACLE_BOUND_FOR_TEST_H_
