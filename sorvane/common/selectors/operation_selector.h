#ifndef SORVANE_COMMON_SELECTORS_OPERATION_SELECTOR_H_
#define SORVANE_COMMON_SELECTORS_OPERATION_SELECTOR_H_

// One graph node as GPU work: the kernels that compute it, wired to value
// ids (the k-th tensor the selection creates is -(k + 1)).

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/weights_layout.h"

namespace sorvane {

// Constant convolution weights that several convolutions of one model read
// from one re-laid copy.
struct SharedWeightsConvDesc {
  // Replaces each negative id x of `global_const_ids` by mapping[~x], the
  // model id the selection's new tensor -x - 1 got; other ids stay.
  void RemapIds(const absl::flat_hash_map<int, ValueId>& mapping);

  // The weights tensor's id in the imported model.
  int32_t weights_id = -1;
  WeightsDescription weights_desc;
  // The constant tensors holding the re-laid weights, in the order a
  // kernel reads them.
  std::vector<int> global_const_ids;
};

// Selects `node` into `gpu_subgraph` and names every operation "<name or
// node type> <node id>". `shared_weights` is null unless convolutions share
// constant weights (model hint 16). A refusal keeps its code and is
// prefixed with the node's name; a payload of another type than the node
// type reads, or an empty one read unconditionally, is InvalidArgument. On
// failure `gpu_subgraph` holds no meaning and the caller discards it.
absl::Status GPUOperationFromNode(const GpuInfo& gpu_info,
                                  const OperationDef& op_def,
                                  ModelHints hints,
                                  const std::vector<Value*>& inputs,
                                  const std::vector<Value*>& outputs,
                                  const Node& node,
                                  std::vector<SharedWeightsConvDesc>* shared_weights,
                                  GPUOperationsSubgraph* gpu_subgraph);

// The selection without the naming and the node-name prefix.
absl::Status GPUOperationFromNodePart0(
    const GpuInfo& gpu_info, const OperationDef& op_def, ModelHints hints,
    const std::vector<Value*>& inputs, const std::vector<Value*>& outputs,
    const Node& node, std::vector<SharedWeightsConvDesc>* shared_weights,
    GPUOperationsSubgraph* gpu_subgraph);

// Appends the weights converter and the convolution for a node whose
// weights (OHWI `weights_shape`) arrive at run time. `attr` points to a
// Convolution2DAttributes for CONVOLUTION_2D (its weights shape is set
// here), to a ConvolutionTransposedAttributes for CONVOLUTION_TRANSPOSED,
// and is null for BATCHED_MATMUL; any other type is Internal.
absl::Status AddDynamicConv(ModelHints hints, const GpuInfo& gpu_info,
                            const OperationDef& op_def, OperationType op_type,
                            const BHWC& src_shape, const OHWI& weights_shape,
                            const BHWC& dst_shape, int src_id, int weights_id,
                            int dst_id, GPUOperationsSubgraph* gpu_subgraph,
                            void* attr);

// Replaces `gpu_subgraph` by the forward transform, the matrix step and the
// backward transform of a 3x3 convolution on 4x4 tiles; Unimplemented (and
// the subgraph untouched) where that is unsuitable or not recommended, and
// CheckGridLaunchable's refusal where the device cannot launch one of them.
absl::Status WinogradFromNode(const GpuInfo& gpu_info,
                              const std::vector<Value*>& inputs,
                              const std::vector<Value*>& outputs,
                              const OperationDef& op_def, ModelHints hints,
                              const BHWC& src_shape, const BHWC& dst_shape,
                              const Convolution2DAttributes& attr,
                              GPUOperationsSubgraph* gpu_subgraph);

// Makes operation 0 read the re-laid weights of `attr` from constant
// tensors, created by the first convolution with these weights and
// description and listed in `shared_weights` for the later ones.
absl::Status AddConvSharedWeights(
    const Convolution2DAttributes& attr, const WeightsDescription& weights_desc,
    std::vector<SharedWeightsConvDesc>* shared_weights,
    GPUOperationsSubgraph* gpu_subgraph);

// How many sources one concatenation kernel reads of `source`-like tensors.
int ConcatSourceLimitForSelection(const GpuInfo& gpu_info,
                                  const TensorDescriptor& source);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_OPERATION_SELECTOR_H_
