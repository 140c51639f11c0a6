#ifndef SORVANE_COMMON_TASKS_SPECIAL_FC_FC_ADD_H_
#define SORVANE_COMMON_TASKS_SPECIAL_FC_FC_ADD_H_

// Two fully connected layers over one position each, whose outputs an add
// sums, as one kernel: each work item of a column walks every WG_Y-th source
// slice of both layers, the column's rows meet in local memory, and the
// first row adds both biases and writes the sum.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/tensor.h"

namespace sorvane {

class FCFCAdd : public GPUOperation {
 public:
  FCFCAdd(const OperationDef& definition, const GpuInfo& gpu_info);
  FCFCAdd(FCFCAdd&&) = default;
  FCFCAdd& operator=(FCFCAdd&&) = default;

  // FailedPrecondition when a bound tensor's slices differ from the
  // weights': the kernel would read past them.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (destination slices, 1, 1).
  Vec3<int> GetGridSize() const override;
  // The work group the text is written for, whatever the tuning.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  // Adds float weights as `name`: a buffer of 16-value blocks (IOO4I4) or a
  // texture of 4-vectors (OIO4I4), of `type` (FLOAT32 or FLOAT16).
  absl::Status UploadWeights(const GpuInfo& gpu_info,
                             const Tensor<OHWI, DataType::FLOAT32>& weights,
                             const std::string& name, DataType type,
                             bool weights_are_buffer);
  // Adds 8-bit weights as "weights<layer>", a texture of bytes in OIO4I4
  // order, with "q<layer>_m" and "q<layer>_a" of `type` that turn a byte
  // back into scale * (q - zero_point).
  absl::Status UploadQuantizedWeights(
      const GpuInfo& gpu_info, const Tensor<OHWI, DataType::INT8>& weights,
      float scale, int32_t zero_point, int layer, DataType type);
  std::string GetFCFCAddKernelCode(const OperationDef& definition,
                                   const GpuInfo& gpu_info,
                                   bool weights_are_buffer, bool quantized_0,
                                   bool quantized_1);

 private:
  friend absl::StatusOr<FCFCAdd> CreateFCFCAdd(
      const GpuInfo&, const OperationDef&, const FullyConnectedAttributes&,
      const FullyConnectedAttributes&);
  friend absl::StatusOr<FCFCAdd> CreateFCFCAdd(
      const GpuInfo&, const OperationDef&,
      const FullyConnectedInt8Attributes&,
      const FullyConnectedInt8Attributes&);

  // Of the weights: the bound tensors must have these.
  int src_slices_[2] = {0, 0};
  int dst_slices_ = 0;
};

// InvalidArgument for weights that do not fill their shape, have more than
// one kernel position or unequal output channels, or a definition without
// two sources and a destination; ResourceExhausted for textures past the
// GPU's limits. Biases shorter than the output channels are padded with
// zeros.
absl::StatusOr<FCFCAdd> CreateFCFCAdd(const GpuInfo& gpu_info,
                                      const OperationDef& definition,
                                      const FullyConnectedAttributes& attr0,
                                      const FullyConnectedAttributes& attr1);
// The 8-bit form keeps its weights in byte textures; Unimplemented where
// the GPU's API cannot sample them.
absl::StatusOr<FCFCAdd> CreateFCFCAdd(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedInt8Attributes& attr0,
    const FullyConnectedInt8Attributes& attr1);

// Fully connected weights [o][1][1][i] re-laid for the kernel, as `type`
// (FLOAT32 or FLOAT16) bytes, values past the real channels 0.
// IOO4I4: block (si * So + so) holds weights[4so + ko][4si + ki] at
// 4 * ki + ko. OIO4I4: weights[4so + ko][4si + ki] at
// ((so * Si + si) * 4 + ki) * 4 + ko.
std::vector<uint8_t> RearrangeFCWeightsToIOO4I4(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType type);
std::vector<uint8_t> RearrangeFCWeightsToOIO4I4(
    const Tensor<OHWI, DataType::FLOAT32>& weights, DataType type);
// The OIO4I4 order, a byte max(q, -127) + 127 per weight, padding 127.
std::vector<uint8_t> RearrangeFCWeightsToOIO4I4Bytes(
    const Tensor<OHWI, DataType::INT8>& weights);

// The multiplier and addend that turn a stored byte into the weight.
struct FCFCAddDequantization {
  float m = 0.0f;
  float a = 0.0f;
};
FCFCAddDequantization GetFCFCAddDequantization(float scale,
                                               int32_t zero_point);

// Two fully connected layers of the same kind (float or 8-bit) with one
// input of one position each and equal output channels, read only by one
// add of their two outputs, become one FCFCAdd named
// "fully_connected_x2_and_add_<first>_<second>_<add>". Intel, NVIDIA and
// AMD only. NotFound "FCFCAdd not suitable." otherwise, with the consumed
// set and the subgraph untouched.
absl::Status TryFCFCAdd(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_FC_FC_ADD_H_
