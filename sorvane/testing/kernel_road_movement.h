#ifndef SORVANE_TESTING_KERNEL_ROAD_MOVEMENT_H_
#define SORVANE_TESTING_KERNEL_ROAD_MOVEMENT_H_

#include <map>
#include <string>

#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/testing/kernel_road.h"

namespace sorvane::testing {

// How many sources one concatenation kernel may read with tensors like
// `tensor`: the device's per-stage limit for its storage less 8, 2 below a
// limit of 11, at most 8 on Mali; and no more than the push constants hold
// the sizes of (a later kernel of a chain reads one source more, and
// writes one).
int ConcatSourceLimit(const GpuInfo& gpu_info, const TensorDescriptor& tensor);

// The concatenation maker: by axis (Unimplemented "No concat for this
// axis." for depth and others), a node of more than L inputs as a chain of
// ceil(n / L) kernels, L = `max_sources` or, at 0, ConcatSourceLimit.
KernelMaker ConcatMaker(int max_sources = 0);

// The makers of the data-movement kernels, by node type: concatenation,
// padding (zeros and mirror), both reshapes by the channel rule,
// transpose, tile, space-to-depth and back, slices, split (one slice per
// output on Mali), gather along width only, one-hot, select and the
// cumulative sum. A factory's refusal is the road's Unimplemented, naming
// the node type.
void AddMovementMakers(std::map<std::string, KernelMaker>* makers);

}  // namespace sorvane::testing

#endif  // SORVANE_TESTING_KERNEL_ROAD_MOVEMENT_H_
