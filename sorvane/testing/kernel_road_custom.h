#ifndef SORVANE_TESTING_KERNEL_ROAD_CUSTOM_H_
#define SORVANE_TESTING_KERNEL_ROAD_CUSTOM_H_

#include <map>
#include <string>

#include "sorvane/testing/kernel_road.h"

namespace sorvane::testing {

// The makers of the custom operations' nodes (keep-if-max comparison,
// landmarks and box to a crop matrix, transform of a tensor and of
// landmarks), each through the custom-operation selector as the model
// builder calls it. A refusal is the road's Unimplemented, naming the node
// type.
void AddCustomMakers(std::map<std::string, KernelMaker>* makers);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_CUSTOM_H_
