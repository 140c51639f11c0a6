#ifndef DELEGATES_GPU_VULKAN_INFERENCE_CONTEXT_BUILDER_H_
#define DELEGATES_GPU_VULKAN_INFERENCE_CONTEXT_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "compat/tflite/gpu/gpu_info.h"
#include "compat/tflite/gpu/types.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/object_manager.h"
#include "delegates/gpu/vulkan/options.h"
#include "delegates/gpu/vulkan/shader_code.h"
#include "delegates/gpu/vulkan/variable.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

class InferenceContext;

// One shader of a built model, ready to record. Owned by the inference
// context; members are destroyed in reverse order, the descriptor set
// before the pipeline objects and the constants' manager last.
struct GpuTask {
  GpuTask(std::unique_ptr<ObjectManager> object_manager,
          UniqueVkHandle<vk::DescriptorSetLayout> descriptor_set_layout,
          UniqueVkHandle<vk::PipelineLayout> pipeline_layout,
          UniqueVkHandle<vk::Pipeline> pipeline,
          UniqueVkHandle<vk::DescriptorSet> descriptor_set,
          std::vector<ObjectBinding> inputs, std::vector<ObjectBinding> outputs,
          std::vector<uint32_t> push_constants,
          const Vec3<uint32_t>& workgroup_count, const std::string& name);

  // The shader's constant objects.
  std::unique_ptr<ObjectManager> object_manager;
  UniqueVkHandle<vk::DescriptorSetLayout> descriptor_set_layout;
  UniqueVkHandle<vk::PipelineLayout> pipeline_layout;
  UniqueVkHandle<vk::Pipeline> pipeline;
  // Freed back to the model's descriptor pool.
  UniqueVkHandle<vk::DescriptorSet> descriptor_set;
  // Referenced objects the shader only reads.
  std::vector<ObjectBinding> inputs;
  // Objects the shader writes.
  std::vector<ObjectBinding> outputs;
  std::vector<uint32_t> push_constants;
  Vec3<uint32_t> workgroup_count;
  std::string name;
};

// A pipeline's specialization constants (work group, then the scalar
// parameters) and push-constant block (the vector parameters, std430).
struct ShaderConstants {
  // Ids 0, 1, 2 take `workgroup`; int, uint32 and float parameters take ids
  // 3, 4, ... in order; vectors and lists of vectors go to the push block.
  // Internal "Unrecognized type for shader variable " + name otherwise.
  absl::Status LoadFromVariables(const Vec3<uint32_t>& workgroup,
                                 const std::vector<Variable>& parameters);

  std::vector<vk::SpecializationMapEntry> map_entries;
  std::vector<uint32_t> specialization_data;
  std::vector<uint32_t> push_constant_data;

 private:
  void SpecializationConstant(uint32_t id, uint32_t bits);
  // Pads to `alignment` bytes, then appends the components.
  void PushConstant(const uint32_t* components, size_t count,
                    size_t alignment);
};

// Bytes one pool was given.
struct MemoryUsageStatistics {
  std::string name;
  uint64_t size = 0;
};

// Turns the finished shaders of one model into an inference context:
// objects in pooled memory, one pipeline per shader with a tuned work
// group, all recorded by the context.
class InferenceContextBuilder {
 public:
  virtual ~InferenceContextBuilder() = default;

  // Always OK; shaders run in the order added.
  virtual absl::Status AddShader(const std::string& name,
                                 ShaderCode&& code) = 0;
  // On success `*out` holds the context (a previous one is destroyed) and
  // `statistics`, when given, gains one entry per persistent pool. On
  // failure everything made so far is released.
  virtual absl::Status Build(
      std::unique_ptr<InferenceContext>* out,
      std::vector<MemoryUsageStatistics>* statistics) = 0;
};

// Every argument must outlive the builder. Cannot fail.
std::unique_ptr<InferenceContextBuilder> NewInferenceContextBuilder(
    const RuntimeOptions& options, ExecutionEnvironment& environment,
    const GpuInfo& gpu_info, const absl::flat_hash_set<int>& graph_io_values);

// The lowest memory type among `type_bits` whose flags hold all of `flags`
// and whose heap is larger than `size`. NotFound "Couldn't find a memory
// type fulfilling requirements." otherwise.
absl::Status GetMemoryTypeIndex(
    const vk::PhysicalDeviceMemoryProperties& properties, uint32_t type_bits,
    uint64_t size, vk::MemoryPropertyFlags flags, uint32_t* out);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_INFERENCE_CONTEXT_BUILDER_H_
