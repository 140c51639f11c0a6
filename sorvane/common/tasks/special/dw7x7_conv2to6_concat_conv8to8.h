#ifndef SORVANE_COMMON_TASKS_SPECIAL_DW7X7_CONV2TO6_CONCAT_CONV8TO8_H_
#define SORVANE_COMMON_TASKS_SPECIAL_DW7X7_CONV2TO6_CONCAT_CONV8TO8_H_

// One fixed block on a two-channel input, fused for Adreno's accelerated
// image operations (OpenCL, float16): a depthwise 7x7 (stride 2) and a 2x2
// max pooling of the same input; the depthwise result through a 1x1
// convolution to 6 channels and a PReLU, concatenated with the 2 pooled
// channels into 8 (the first output), then a 1x1 convolution 8 to 8 and a
// PReLU (the second output).

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/tasks/special/pattern_checks.h"

namespace sorvane {

// Channel `channel` of the depthwise filter as kernel_h * kernel_w float16
// values, row-major, into `data`.
void CreateFilterDataFromDepthwiseWeights(
    const DepthwiseConvolution2DAttributes& attr, int channel,
    std::vector<uint8_t>* data);

// The fused operation: source "src", destinations "dst_0" (8 channels) and
// "dst_1" (8 channels), the two filters "f7x7_0" and "f7x7_1" and the 108
// values of "weights". Refuses (InvalidArgument) biases or slopes of other
// lengths than the block's (an empty bias counts as zeros), per-pixel
// slopes, and weights of other shapes.
absl::StatusOr<GPUOperation> CreateDW7x7Conv2To6ConcatConv8to8(
    const OperationDef& definition,
    const DepthwiseConvolution2DAttributes& dw_attr,
    const Convolution2DAttributes& conv0_attr,
    const PReLUAttributes& prelu0_attr,
    const Convolution2DAttributes& conv1_attr,
    const PReLUAttributes& prelu1_attr);

// The block starting at `first_node_id`; on a match fills `gpu_subgraph`
// and adds the seven nodes to `consumed_nodes`. Otherwise NotFound
// "DW7x7Conv2To6ConcatConv8to8 not suitable." with both untouched.
absl::Status TryDW7x7Conv2To6ConcatConv8to8(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_DW7X7_CONV2TO6_CONCAT_CONV8TO8_H_
