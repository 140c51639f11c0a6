#ifndef SORVANE_PELKAR_VULKAN_INFERENCE_CONTEXT_H_
#define SORVANE_PELKAR_VULKAN_INFERENCE_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "flatbuffers/flatbuffers.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/model.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/work_group_picking.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"
#include "sorvane/pelkar/buffer.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/serialization_generated.h"
#include "sorvane/pelkar/vulkan_operation.h"
#include "sorvane/pelkar/vulkan_spatial_tensor.h"

namespace sorvane {
namespace pelkar {

using TensorFloat32 = Tensor<BHWC, DataType::FLOAT32>;

// One model node: its dispatch and the values it reads and writes.
struct VulkanNode {
  VulkanNode() : vulkan_operation(nullptr) {}
  VulkanNode(VulkanNode&&) = default;
  VulkanNode& operator=(VulkanNode&&) = default;

  VulkanOperation vulkan_operation;
  // In argument order.
  std::vector<ValueId> inputs;
  std::vector<ValueId> outputs;
  std::string name;
};

// Where a tensor's memory comes from.
enum class TensorMemoryType {
  kStrongShape = 0,
  kBuffer = 1,
  kVariable = 2,
  kConst = 3,
};

// A descriptor as the key of whole-tensor sharing: equal when data type,
// storage, layout and the five-dimensional shape are equal.
struct TensorDescComparator {
  TensorDescriptor description;
  bool operator==(const TensorDescComparator& other) const;
  bool operator!=(const TensorDescComparator& other) const {
    return !(*this == other);
  }
};

// The version the writer puts in a stored context's signature.
inline constexpr uint32_t kSerializedContextVersion = 1;

// Whether `bytes` are a stored context this build can restore, without
// making any Vulkan object: what a restore reads before it makes one. The
// FlatBuffers verification (DataLoss "Deserialization failed.", also for
// buffers of 2 GiB or more), the signature, one work-group size and one
// fingerprint per node, a program for every fingerprint, SPIR-V that the
// validator accepts and the engine model's decoding. With `device`, also
// that the device grants every capability the programs declare, that the
// work-group sizes fit its limits and that it launches every node's work
// groups over the model's shapes (FailedPrecondition naming what fails);
// the validator then relaxes block layouts only where the device does.
absl::Status CheckSerializedContext(absl::Span<const uint8_t> bytes,
                                    const GpuInfo* device);

// One compiled model on the Vulkan back end: every node's dispatch, all
// tensor memory (one shared device allocation when the device allows it),
// recorded by its owner into a command buffer replayed per frame. The
// environment, its device and queue are borrowed and outlive the context.
// No lock: built, recorded and read on the owner's thread; read-backs only
// after the owner's submission has completed. Initialised once.
class VulkanInferenceContext {
 public:
  // Makes the selector a build chooses kernels with.
  using OpSelectorFactory = std::function<absl::StatusOr<
      std::unique_ptr<OpSelector>>(const CreateGpuModelInfo&, const GpuInfo&)>;

  VulkanInferenceContext() = default;
  VulkanInferenceContext(const VulkanInferenceContext&) = delete;
  VulkanInferenceContext& operator=(const VulkanInferenceContext&) = delete;
  ~VulkanInferenceContext();

  // Builds with this selector instead of the default one.
  void set_op_selector_factory(OpSelectorFactory factory) {
    op_selector_factory_ = std::move(factory);
  }

  // With `serialized` the built context is also written there (its content
  // replaced); a model that cannot be stored losslessly is then refused.
  absl::Status InitFromGraphWithTransforms(
      const CreateGpuModelInfo& create_info, GraphFloat32* graph,
      Environment* environment, std::vector<uint8_t>* serialized = nullptr);
  absl::Status InitFromGraph(const CreateGpuModelInfo& create_info,
                             const GraphFloat32& graph,
                             Environment* environment,
                             std::vector<uint8_t>* serialized = nullptr);
  // The build from a converted model, whose nodes and maps are taken.
  absl::Status InitFromGpuModel(const CreateGpuModelInfo& create_info,
                                GpuModel* gpu_model, Environment* environment,
                                std::vector<uint8_t>* serialized = nullptr);
  // Refused before anything changes when CheckSerializedContext refuses the
  // bytes for the environment's device. `create_info` is not read.
  absl::Status RestoreDeserialized(absl::Span<const uint8_t> bytes,
                                   Environment* environment,
                                   CreateGpuModelInfo* create_info = nullptr);

  // Records every node. Images end in the layouts they had before, so the
  // recording can be replayed any number of times. With `timestamps` (a
  // timestamp pool of at least node count + 1 queries, reset by the
  // caller) query 0 is written before the first node and query i + 1 after
  // node i: the nodes' device times.
  absl::Status AddToCommandBuffer(VkCommandBuffer command_buffer,
                                  VkQueryPool timestamps = VK_NULL_HANDLE);

  // NotFound "No tensor for value id " and the id when no node, input or
  // output of the model uses `id`.
  absl::StatusOr<VulkanSpatialTensor*> GetTensor(ValueId id);
  // Blocking read-back as BHWC floats (int32 tensors converted).
  absl::Status GetOutputTensor(ValueId id, TensorFloat32* result);
  // Blocking upload of BHWC floats into the tensor of `id`, whose shape they
  // must have (an int32 tensor takes them as integers).
  absl::Status SetInputTensor(ValueId id, const TensorFloat32& tensor);

  // First and last task of every id accepted by `predicate`: graph inputs
  // at 0, node i at i, graph outputs at the node count.
  void GetUsages(const std::function<bool(ValueId)>& predicate,
                 std::map<ValueId, Vec2<int>>* usages) const;

  void CopyFromGpuModel(GpuModel* gpu_model);
  absl::Status BindMemoryToOperations();
  absl::Status Compile(Environment* environment, TuningType tuning_type);

  // The stored form; `model` is the already encoded model.
  flatbuffers::Offset<data::InferenceContext> Encode(
      Environment* environment, flatbuffers::Offset<sorvane::data::GpuModel> model,
      flatbuffers::FlatBufferBuilder* builder) const;
  absl::Status Decode(Environment* environment,
                      const data::InferenceContext* root);

  absl::Status AllocateMemory(const GpuInfo& gpu_info,
                              Environment* environment);
  absl::Status AllocateMemoryForConstTensors(Environment* environment);
  absl::Status AllocateMemoryForVariableTensors(Environment* environment);
  absl::Status AllocateMemoryForIntermediateTensors(const GpuInfo& gpu_info,
                                                    Environment* environment);
  absl::Status AllocateMemoryForBuffers(const GpuInfo& gpu_info,
                                        Environment* environment);
  absl::Status AllocateMemoryForStrongShapes(const GpuInfo& gpu_info,
                                             Environment* environment);
  // InvalidArgument for a non-constant, non-state id without a descriptor.
  absl::StatusOr<TensorMemoryType> GetTensorMemoryType(const GpuInfo& gpu_info,
                                                       ValueId id) const;

  // Tests: a single allocation above `bytes` falls back as one the device
  // refuses would.
  void set_shared_allocation_limit_for_testing(uint64_t bytes) {
    shared_allocation_limit_ = bytes;
  }

  const std::vector<VulkanNode>& nodes() const { return nodes_; }
  const std::vector<ValueId>& input_ids() const { return input_ids_; }
  const std::vector<ValueId>& output_ids() const { return output_ids_; }
  const std::map<ValueId, ValueId>& variable_ids_and_refs() const {
    return variable_ids_and_refs_;
  }
  bool use_shared_allocation() const { return use_shared_allocation_; }
  VkDeviceMemory shared_memory() const { return shared_memory_; }
  uint64_t shared_memory_size() const { return shared_memory_size_; }
  const std::map<ValueId, VulkanSpatialTensor>& intermediate_tensors() const {
    return intermediate_tensors_;
  }
  const std::vector<Buffer>& shared_buffers() const { return shared_buffers_; }
  const std::map<uint32_t, VulkanSpatialTensor>& strong_shape_tensors() const {
    return strong_shape_tensors_;
  }
  const absl::flat_hash_map<ValueId, TensorDescriptor>& tensor_descs() const {
    return tensor_descs_;
  }

 private:
  // Decode with the engine model already decoded from `root` (it is taken).
  absl::Status DecodeWithModel(Environment* environment,
                               const data::InferenceContext* root,
                               GpuModel* gpu_model);
  // GetUsages with graph inputs and outputs spanning every task, so that no
  // other tensor shares their memory.
  std::map<ValueId, Vec2<int>> PlannedUsages(
      const std::function<bool(ValueId)>& predicate) const;
  // Every tensor nodes write or read, other than constants, as a pointer
  // (each once).
  std::vector<VulkanSpatialTensor*> NodeTensors();
  // Moves every node image from an undefined layout to GENERAL, the layout
  // recordings start and end in.
  absl::Status SettleImageLayouts(Environment* environment);
  absl::Status TransitionImage(const VulkanSpatialTensor& tensor,
                               VkImageLayout to);
  // InvalidArgument naming the node whose work-group size or count the
  // device cannot launch.
  absl::Status CheckDispatchLimits(const GpuInfo& gpu_info) const;
  void ReleaseSharedMemory();

  std::vector<VulkanNode> nodes_;
  absl::flat_hash_map<ValueId, TensorDescriptor> tensor_descs_;
  absl::flat_hash_map<ValueId, TensorDescriptor> const_tensor_descs_;
  std::map<ValueId, VulkanSpatialTensor> const_tensors_;
  std::map<ValueId, VulkanSpatialTensor> variable_tensors_;
  std::vector<Buffer> shared_buffers_;
  std::vector<VulkanSpatialTensor> shared_buffer_tensors_;
  std::map<ValueId, int> shared_buffer_tensor_index_;
  std::map<uint32_t, VulkanSpatialTensor> strong_shape_tensors_;
  std::map<ValueId, uint32_t> strong_shape_tensor_index_;
  bool use_shared_allocation_ = true;
  std::map<ValueId, VulkanSpatialTensor> intermediate_tensors_;
  VkDeviceMemory shared_memory_ = VK_NULL_HANDLE;
  uint64_t shared_memory_size_ = 0;
  std::vector<ValueId> input_ids_;
  std::map<ValueId, ValueId> variable_ids_and_refs_;
  std::vector<ValueId> output_ids_;
  VkDevice device_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
  Queue* queue_ = nullptr;

  CalculationsPrecision precision_ = CalculationsPrecision::F32;
  std::string gpu_description_;
  uint64_t shared_allocation_limit_ = UINT64_MAX;
  OpSelectorFactory op_selector_factory_;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_VULKAN_INFERENCE_CONTEXT_H_
