#ifndef SORVANE_COMMON_GPU_MODEL_H_
#define SORVANE_COMMON_GPU_MODEL_H_

// A network as GPU kernels ready for a back end, the options of building one
// from a graph, the interface through which kernels are chosen, and the
// model's stored form.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "flatbuffers/flatbuffers.h"
#include "sorvane/common/gpu_model_generated.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/subgraph.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// Hints for model building, a bit set.
struct ModelHints {
  using ModelHint = uint64_t;

  static constexpr ModelHint kNoHints = 0;
  // On Adreno, convolution kernels not specialised to the output shape.
  static constexpr ModelHint kPreferGenericConvolutions = 1;
  // Tune work-group sizes with one heuristic candidate.
  static constexpr ModelHint kFastTuning = 2;
  // The special fused kernels may replace patterns of nodes.
  static constexpr ModelHint kAllowSpecialKernels = 4;
  static constexpr ModelHint kNoWinogradConvolutions = 8;
  // Convolutions with the same constant weights read one copy of them.
  static constexpr ModelHint kShareConvolutionWeights = 16;

  ModelHints() = default;
  explicit ModelHints(ModelHint bits) : hints(bits) {}

  void Add(ModelHint hint) { hints |= hint; }
  bool Check(ModelHint hint) const { return (hints & hint) == hint; }

  ModelHint hints = kNoHints;
};

// One kernel wired to the values it reads and writes.
struct GpuNode {
  GpuNode() = default;
  GpuNode(GpuNode&&) = default;
  GpuNode& operator=(GpuNode&&) = default;
  GpuNode(const GpuNode&) = delete;
  GpuNode& operator=(const GpuNode&) = delete;

  std::unique_ptr<GPUOperation> gpu_operation;
  // In the operation's source and destination order.
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  // Merged nodes join their parts' names with " -> ".
  std::string name;
};

// A whole network as kernels, for any back end. After a conversion every id
// a node names has an entry in `tensors` or `const_tensors`, `tensors` holds
// only ids some node, input or output uses, and ids made during the
// conversion lie above every graph value id. Moves only.
struct GpuModel {
  GpuModel() = default;
  GpuModel(GpuModel&&) = default;
  GpuModel& operator=(GpuModel&&) = default;
  GpuModel(const GpuModel&) = delete;
  GpuModel& operator=(const GpuModel&) = delete;

  // (value id, low 32 bits of the value's reference into the imported
  // model), in ascending id order.
  std::vector<std::pair<ValueId, ValueId>> input_ids_and_refs;
  std::vector<std::pair<ValueId, ValueId>> variable_ids_and_refs;
  std::vector<std::pair<ValueId, ValueId>> output_ids_and_refs;
  // In execution order.
  std::vector<GpuNode> nodes;
  // Runtime tensors: graph values and tensors selectors made.
  absl::flat_hash_map<ValueId, TensorDescriptor> tensors;
  // Constants with their contents.
  absl::flat_hash_map<ValueId, TensorDescriptor> const_tensors;
};

// Options of one conversion, read only.
struct CreateGpuModelInfo {
  CalculationsPrecision precision = CalculationsPrecision::F32;
  // Wanted for runtime tensors; the GPU's limits may change it per tensor.
  TensorStorageType storage_type = TensorStorageType::UNKNOWN;
  ModelHints hints;
  // Descriptors imposed on graph inputs and outputs. An id may appear in
  // one of the three maps at most.
  absl::flat_hash_map<ValueId, TensorDescriptor> predefined;
  // Tensors the caller provides (not owned); their descriptors count.
  absl::flat_hash_map<ValueId, GpuSpatialTensor*> external_immutable_tensors;
  absl::flat_hash_map<ValueId, TensorDescriptor> external_mutable_tensors;
};

// Chooses kernels during one conversion, on the converting thread.
class OpSelector {
 public:
  virtual ~OpSelector() = default;

  // Kernels for one node, its inputs and outputs described by `op_def`.
  virtual absl::StatusOr<GPUOperationsSubgraph> GPUOperationFromNode(
      const OperationDef& op_def, const std::vector<Value*>& inputs,
      const std::vector<Value*>& outputs, const Node& node) = 0;
  // Kernels for a pattern of nodes starting at `first_node_id`, whose ids
  // go into `consumed_nodes`; any failure means no pattern starts there and
  // must leave `consumed_nodes` as it was.
  virtual absl::StatusOr<GPUOperationsSubgraph> GPUSubgraphFromGraph(
      const GraphFloat32& graph, NodeId first_node_id,
      const std::map<ValueId, TensorDescriptor>& tensor_descriptors,
      std::set<NodeId>* consumed_nodes) = 0;
  // After each selection: the model id new tensor k of the subgraph got.
  virtual void UpdateIds(const absl::flat_hash_map<int, ValueId>& mapping) = 0;
};

// The model as stored: `tensors` and `const_tensors` in ascending id order,
// so that equal models give equal bytes. Cannot fail; what the format loses
// is named by CheckLosslessEncoding, which writers call first.
flatbuffers::Offset<data::GpuModel> Encode(
    const GpuModel& model, flatbuffers::FlatBufferBuilder* builder);

// Fills an empty `model` from a verified table. InvalidArgument naming the
// field for what no writer produces (absent fields, parallel vectors of
// other lengths, ids naming no tensor, counts that differ from the kernel's
// tensor names, and the checks of the kernel decoders). On failure the
// model is partly filled and the caller discards it.
absl::Status Decode(const data::GpuModel* fb_model, GpuModel* model);

// FailedPrecondition naming the node and argument (or tensor) that Encode
// would store lossily: unsigned scalars, null objects, objects that are
// neither buffers nor tensors, and tensor layouts without a stored code.
absl::Status CheckLosslessEncoding(const GpuModel& model);

}  // namespace sorvane

#endif  // SORVANE_COMMON_GPU_MODEL_H_
