#ifndef RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_DELEGATE_MODEL_H_
#define RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_DELEGATE_MODEL_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "calculators/tensor/inference_calculator.pb.h"
#include "compat/tflite/gpu/model.h"
#include "compat/tflite/gpu/shape.h"
#include "compat/tflite/model.h"
#include "compat/tflite/op_resolver.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/inference_context.h"
#include "delegates/gpu/vulkan/object.h"
#include "util/embedded/embedded_files.h"
#include "gpu/vulkan/vulkan_compute_pipeline.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task_resource_pool.h"
#include "research/kavemi/app/nubrix/utils/vulkan_tensor.h"

// The conversion shaders, compiled at build time; one entry each:
// "vulkan_convert_bhwc_to_phwc4.spv" and "vulkan_convert_phwc4_to_bhwc.spv".
const FileToc* vulkan_convert_bhwc_to_phwc4_spv_files_create();
const FileToc* vulkan_convert_phwc4_to_bhwc_spv_files_create();

namespace kavemi::nubrix {

// A graph input or output as the delegate holds it.
struct ModelTensorSpecs {
  tflite::gpu::BHWC shape;
  int32_t value_id = 0;
  // The delegate's PHWC4 buffer; owned by the inference context.
  const vk::Buffer* delegate_buffer = nullptr;
  uint64_t buffer_size = 0;
};

// Whether `delegate` (an options' delegate with any "DELEGATE" side packet
// merged in) lets the delegate store values as 16-bit floats. Anything but
// an unset or `gpu` delegate, and the `Gpu` fields the Vulkan delegate has
// no use for, are return-check failures naming the condition.
absl::StatusOr<bool> VulkanDelegateAllowsPrecisionLoss(
    const InferenceCalculatorOptions::Delegate& delegate);

// The GPU graph of `model`'s first subgraph, the tensor indices of its
// inputs and outputs, which the delegate keeps as float32 buffers, and the
// graph values of the model's outputs in the model's order. A model output
// that other operations read as well is among them; a value that nothing
// reads but no model output names (an unused part of a split) is not.
struct VulkanDelegateGraph {
  tflite::gpu::GraphFloat32 graph;
  std::unordered_set<int> model_io_tensors;
  std::vector<tflite::gpu::ValueId> output_values;
};
// Values keep their tensors' float32 type (the importer marks a pooling's
// indices int32, which the delegate stores as floats); every model output
// must be a graph value: a model whose import folds one into another
// operation is imported again without folding, and refused when that does
// not keep it either.
absl::StatusOr<VulkanDelegateGraph> BuildVulkanDelegateGraph(
    const tflite::FlatBufferModel& model, const tflite::OpResolver& resolver,
    bool allow_quant_ops = false);

// A model compiled by the TFLite Vulkan delegate into one command buffer on
// a Vulkan service's device, run on dense BHWC Vulkan tensors: each Run
// records and submits three compute tasks (inputs to the delegate's PHWC4
// buffers, the model, outputs back to new BHWC buffers) and returns without
// waiting. One frame is in flight at most: a Run waits at its start until
// the previous one's tasks have completed. One user thread.
class VulkanDelegateModel {
 public:
  struct Options {
    bool allow_precision_loss = true;
    // Where the delegate keeps inner values and constants: images where
    // they fit the device's image limits (the calculator's setting), or
    // buffers.
    tflite::gpu::vulkan::ObjectType object_type =
        tflite::gpu::vulkan::ObjectType::TEXTURE;
    // Sees the specs after compilation, before their buffers are looked
    // up. Lets a test ask for a graph value that has no buffer.
    std::function<void(std::vector<ModelTensorSpecs>& inputs,
                       std::vector<ModelTensorSpecs>& outputs)>
        edit_specs;
  };

  // `service` is not owned and must outlive the model. Graph inputs and
  // outputs must be one image each (batch 1).
  static absl::StatusOr<std::unique_ptr<VulkanDelegateModel>> Create(
      orvanta::VulkanService& service, VulkanDelegateGraph graph,
      const Options& options);

  // Waits until the last frame's tasks have completed.
  ~VulkanDelegateModel();

  // `inputs` in the order of the graph's inputs, each of its shape; the
  // model's outputs in the model's order, with their shapes.
  absl::StatusOr<std::vector<VulkanTensor>> Run(
      const std::vector<VulkanTensor>& inputs);

  const std::vector<ModelTensorSpecs>& input_specs() const {
    return model_input_specs_;
  }
  const std::vector<ModelTensorSpecs>& output_specs() const {
    return model_output_specs_;
  }
  // The graph as compiled (after the delegate's model transforms).
  const tflite::gpu::GraphFloat32& graph() const { return graph_; }

 private:
  // A conversion between BHWC and PHWC4: its layout (owned by the pool) and
  // pipeline.
  struct Converter {
    uint32_t workgroup_size[3] = {4, 4, 4};
    vk::DescriptorSetLayout layout;
    std::optional<orvanta::VulkanComputePipeline> pipeline;
  };

  VulkanDelegateModel(orvanta::VulkanService& service,
                      tflite::gpu::GraphFloat32 graph);

  absl::Status Init(const VulkanDelegateGraph& graph, const Options& options);
  absl::Status FindDelegateBuffers();
  absl::Status CheckDispatchLimits() const;
  absl::Status BuildConverter(const FileToc* table, const char* name,
                              int max_sets, Converter& converter);
  absl::StatusOr<
      std::shared_ptr<orvanta::VulkanTaskResourcePool::ResourceHolder>>
  AllocateResourceHolder();
  absl::Status CheckInputs(const std::vector<VulkanTensor>& inputs) const;
  // Records one conversion from `source` to `target` with push constants
  // `sizes`, over sizes[0] x sizes[1] x `depth` invocations.
  absl::Status RecordConversion(orvanta::VulkanBatch& batch,
                                const Converter& converter, vk::Buffer source,
                                vk::Buffer target,
                                const std::array<uint32_t, 4>& sizes,
                                uint32_t depth,
                                vk::CommandBuffer command_buffer);
  absl::Status CopyInputs(orvanta::VulkanBatch& batch,
                          const std::vector<VulkanTensor>& inputs);
  absl::Status RunInference(
      std::shared_ptr<orvanta::VulkanTaskResourcePool::ResourceHolder> holder);
  absl::Status CopyOutputs(orvanta::VulkanBatch& batch,
                           const std::vector<VulkanTensor>& outputs);

  orvanta::VulkanService& service_;
  vk::PhysicalDeviceLimits limits_;
  // Members go in reverse: the pool first (once the last frame's tasks are
  // done), the converters' pipelines, the specs, the inference context, the
  // execution environment, the graph.
  tflite::gpu::GraphFloat32 graph_;
  std::unique_ptr<tflite::gpu::vulkan::ExecutionEnvironment> environment_;
  std::unique_ptr<tflite::gpu::vulkan::InferenceContext> context_;
  std::vector<ModelTensorSpecs> model_input_specs_;
  std::vector<ModelTensorSpecs> model_output_specs_;
  Converter bhwc_to_phwc4_;
  Converter phwc4_to_bhwc_;
  std::unique_ptr<orvanta::VulkanTaskResourcePool> pool_;
};

}  // namespace kavemi::nubrix

#endif  // RESEARCH_KAVEMI_APP_NUBRIX_UTILS_VULKAN_DELEGATE_MODEL_H_
