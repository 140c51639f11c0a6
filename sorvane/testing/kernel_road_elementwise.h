#ifndef SORVANE_TESTING_KERNEL_ROAD_ELEMENTWISE_H_
#define SORVANE_TESTING_KERNEL_ROAD_ELEMENTWISE_H_

#include <map>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/model.h"

#include "sorvane/testing/kernel_road.h"

namespace sorvane::testing {

// The makers of the elementwise kernels, by node type: one and two
// operands (broadcast forms where an input is smaller than the output),
// add (the add kernel where the selector sends it), ReLU, PReLU, cast,
// fake quantisation and the resampler. A factory's refusal is the road's
// Unimplemented, naming the node type.
void AddElementwiseMakers(std::map<std::string, KernelMaker>* makers);

// The graph the kernel road runs: `model` imported without fusions, plus
// two forms the importer refuses but the kernels take, so that their
// kernels meet the runtime's CPU kernels: ADD_N of more than two inputs
// (one add node reading all of them) and a PRELU whose alpha is one value
// (a one-value linear alpha).
absl::Status ImportForKernelRoad(absl::string_view model, GraphFloat32* graph);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_ELEMENTWISE_H_
