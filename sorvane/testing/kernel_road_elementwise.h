#ifndef SORVANE_TESTING_KERNEL_ROAD_ELEMENTWISE_H_
#define SORVANE_TESTING_KERNEL_ROAD_ELEMENTWISE_H_

#include <map>
#include <string>

#include "sorvane/testing/kernel_road.h"

namespace sorvane::testing {

// The makers of the elementwise kernels, by node type: one and two
// operands (broadcast forms where an input is smaller than the output),
// add (the add kernel where the selector sends it), ReLU, PReLU, cast,
// fake quantisation and the resampler. A factory's refusal is the road's
// Unimplemented, naming the node type.
void AddElementwiseMakers(std::map<std::string, KernelMaker>* makers);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_ELEMENTWISE_H_
