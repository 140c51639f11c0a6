#ifndef SORVANE_TESTING_KERNEL_ROAD_FUSION_H_
#define SORVANE_TESTING_KERNEL_ROAD_FUSION_H_

#include <map>
#include <string>

#include "sorvane/testing/kernel_road.h"

namespace sorvane::testing {

// The maker of "mean_stddev_normalization" nodes: the normalization kernel
// with bias 1e-8 and the two-pass variance.
void AddFusionMakers(std::map<std::string, KernelMaker>* makers);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_FUSION_H_
