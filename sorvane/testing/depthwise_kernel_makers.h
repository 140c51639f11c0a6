#ifndef SORVANE_TESTING_DEPTHWISE_KERNEL_MAKERS_H_
#define SORVANE_TESTING_DEPTHWISE_KERNEL_MAKERS_H_

// The kernel road's makers for depthwise convolutions: the one the model
// builder's rule picks, and one per kernel for forcing it on a road.

#include "absl/status/statusor.h"
#include "sorvane/testing/kernel_road.h"

namespace sorvane::testing {

// The 3x3 kernel where its predicate and the vendor allow (on Mali only
// Bifrost and Valhall gen 1, not at F32, not on linear storages; on Apple
// the stride-2-in-height kernel next; on WebGPU the tiled kernel instead),
// else the generic kernel. With run-time weights (two inputs) the generic
// kernel reading them; Unimplemented for a multiplier other than 1.
absl::StatusOr<MadeKernel> MakeDepthwiseConvolution(
    const KernelRequest& request);

enum class DepthwiseKernel { kGeneric, k3x3, k3x3StrideH2, kTiled };
// Always that kernel; Unimplemented for rows it cannot take.
KernelMaker ForcedDepthwiseMaker(DepthwiseKernel kernel);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_DEPTHWISE_KERNEL_MAKERS_H_
