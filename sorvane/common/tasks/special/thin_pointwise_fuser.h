#ifndef SORVANE_COMMON_TASKS_SPECIAL_THIN_POINTWISE_FUSER_H_
#define SORVANE_COMMON_TASKS_SPECIAL_THIN_POINTWISE_FUSER_H_

// A short linear chain with few channels as one kernel that keeps every
// intermediate in registers: a first stage (a depthwise convolution or a
// convolution of any kernel), then 1x1 convolutions, adds of a second
// tensor and one-input activations, ending in a 1x1 convolution that
// writes the destination. One work item computes every slice of one pixel;
// all biases and weights travel in one buffer "constants".

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/tasks/special/pattern_checks.h"

namespace sorvane {

class ThinPointwiseFuser {
 public:
  ThinPointwiseFuser(CalculationsPrecision precision, const GraphFloat32* graph,
                     const std::map<ValueId, TensorDescriptor>* descriptors,
                     std::set<NodeId>* consumed_nodes);

  // Appends `node` to the chain when IsNodeSupported holds.
  bool ReserveNode(const GpuInfo& gpu_info, Node* node);
  bool IsNodeSupported(const GpuInfo& gpu_info, Node* node) const;
  // Drops trailing activations and adds, writes the kernel and fills
  // `gpu_subgraph`; false (and the subgraph untouched) when the chain does
  // not make one.
  bool Finalize(const GpuInfo& gpu_info, GPUOperationsSubgraph* gpu_subgraph);
  uint64_t GetNodeFlops(Node* node) const;

  // One routine per convolution stage, in chain order: a bias block, then
  // a weight block, each of whole 4-vectors, zeros past the real values.
  void AddDepthwiseConvData(const DepthwiseConvolution2DAttributes& attr);
  void AddConv2dData(const Convolution2DAttributes& attr);
  void AddConv1x1Data(const Convolution2DAttributes& attr);
  // "constants": float32 at F32, float16 otherwise; constant memory except
  // on Mali and AMD, or where it exceeds the uniform-buffer range.
  void CreateConstantsGpuBuffer(const GpuInfo& gpu_info);

  const std::vector<Node*>& nodes() const { return nodes_; }
  const std::vector<float>& constants() const { return constants_; }
  const std::string& code() const { return code_; }
  const Arguments& args() const { return args_; }

 private:
  // Kernel generation. False where a block cannot be made (a descriptor
  // refused, a name collision on merging).
  bool AddNode(const GpuInfo& gpu_info, int index);
  void AddDepthwiseConvNode(const GpuInfo& gpu_info,
                            const DepthwiseConvolution2DAttributes& attr);
  void AddConv2dNode(const GpuInfo& gpu_info,
                     const Convolution2DAttributes& attr);
  void AddConv1x1Node(const GpuInfo& gpu_info,
                      const Convolution2DAttributes& attr, bool last);
  bool AddAddNode(ValueId second);
  // `channels`: of the step's result; the lanes past them are zeroed.
  bool AddReluNode(const ReLUAttributes& attr, int channels);
  bool AddPreluNode(const PReLUAttributes& attr, const BHWC& shape);
  bool AddElementwiseOneInputNode(const GpuInfo& gpu_info, OperationType type,
                                  int channels);
  bool AddElementwiseNode(ElementwiseDescriptor&& descriptor, int channels);
  // The int scalars and the border flags of a first stage.
  void AddFirstStageArgs(const Convolution2DAttributes& attr);
  std::string NextConstant();
  // The second operand of an add that follows `previous`.
  Value* AddOperand(const Node* add, const Node* previous) const;

  std::vector<Node*> nodes_;
  OperationDef op_def_;
  std::vector<Value*> inputs_;
  Arguments args_;
  std::string code_;
  std::vector<std::string> outputs_;
  std::vector<float> constants_;
  int constant_index_ = 0;
  int constants_bytes_ = 0;
  std::string op_name_;
  int link_counter_ = 0;
  int convs_count_ = 0;
  const GraphFloat32* graph_;
  const std::map<ValueId, TensorDescriptor>* tensor_descriptors_;
  std::set<NodeId>* consumed_nodes_;
  // Whether the work item has a batch index "B".
  bool batch_ = false;
};

// The node reading `id`'s one output, when that output has exactly one
// consumer; null otherwise.
Node* GetNextLinearNode(const GraphFloat32& graph, NodeId id);

// 4 x dst slices x (kernel_w x kernel_h x src slices x 4 + 1) x element
// bytes (4 at F32, 2 otherwise).
int GetConvWeightsSize(const Convolution2DAttributes& attr,
                       CalculationsPrecision precision);

// NotFound "ThinPointwiseFuser not suitable." unless a chain starting at
// `first_node_id` fuses; the consumed set and the subgraph then stay as
// they were.
absl::Status TryThinPointwiseFuser(
    const GpuInfo& gpu_info, CalculationsPrecision precision,
    const GraphFloat32& graph, NodeId first_node_id,
    const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
    std::set<NodeId>* consumed_nodes, GPUOperationsSubgraph* gpu_subgraph);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_SPECIAL_THIN_POINTWISE_FUSER_H_
