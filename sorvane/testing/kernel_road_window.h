#ifndef SORVANE_TESTING_KERNEL_ROAD_WINDOW_H_
#define SORVANE_TESTING_KERNEL_ROAD_WINDOW_H_

#include <map>
#include <string>

#include "sorvane/testing/kernel_road.h"

namespace sorvane::testing {

// The makers of the window kernels, by node type: resize, pooling, max
// unpooling, softmax (the general kernel for many pixels, else the one for
// few) and the reductions. A factory's refusal is the road's Unimplemented,
// naming the node type.
void AddWindowMakers(std::map<std::string, KernelMaker>* makers);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_WINDOW_H_
