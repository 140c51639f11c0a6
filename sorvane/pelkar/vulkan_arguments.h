#ifndef SORVANE_PELKAR_VULKAN_ARGUMENTS_H_
#define SORVANE_PELKAR_VULKAN_ARGUMENTS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/types.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/gpu_object.h"
#include "sorvane/pelkar/unique_handle.h"
#include "sorvane/pelkar/util.h"

namespace sorvane {
namespace pelkar {

// The Vulkan form of one kernel's arguments: the objects the argument set
// describes (owned), the resources of every object by "object_field" name,
// the active scalars packed into a push-constant block, and the pipeline
// layout with its descriptor sets. Used on one thread at a time.
class VulkanArguments : public ArgumentsBinder {
 public:
  struct ScalarSlot {
    // The value as stored in the block (halves widened to float).
    uint32_t bits = 0;
    bool active = false;
    // Byte offset in the push-constant bytes; meaningful when active.
    uint32_t offset = 0;
  };

  // Descriptor sets, their layouts and the pipeline layout of one shader;
  // owns every Vulkan object it makes.
  class PipelineLayout {
   public:
    // Checks the bindings, `push_constant_size` and the byte sizes of the
    // constant buffers (by name) against the device's limits, then makes
    // the objects. Without bindings no pool and no sets are made.
    absl::Status Assemble(
        VkDevice device, const VulkanInfo& limits,
        const GlslBindingLayout& layout, uint32_t push_constant_size,
        const std::map<std::string, uint64_t>& constant_buffer_bytes = {});

    VkPipelineLayout pipeline_layout() const { return pipeline_layout_.get(); }
    VkSampler sampler() const { return sampler_; }
    const std::vector<VkDescriptorSet>& descriptor_sets() const {
      return descriptor_sets_;
    }
    const std::vector<VkDescriptorSetLayout>& set_layouts() const {
      return set_layouts_;
    }
    VkDescriptorPool descriptor_pool() const { return pool_.get(); }

    PipelineLayout() = default;
    PipelineLayout(PipelineLayout&& other) noexcept;
    PipelineLayout& operator=(PipelineLayout&& other) noexcept;
    ~PipelineLayout() { Release(); }

   private:
    void Release();

    VkDevice device_ = VK_NULL_HANDLE;
    VkSampler sampler_ = VK_NULL_HANDLE;
    std::vector<VkDescriptorSetLayout> set_layouts_;
    UniqueDescriptorPool pool_;
    std::vector<VkDescriptorSet> descriptor_sets_;
    UniquePipelineLayout pipeline_layout_;
  };

  VulkanArguments() = default;
  VulkanArguments(VulkanArguments&&) = default;
  VulkanArguments& operator=(VulkanArguments&&) = default;
  ~VulkanArguments() override = default;

  // Makes the argument set's objects, takes its object references over and
  // finishes `code` (an assembled kernel) into the complete GLSL compute
  // shader for the environment's GPU. `args` keeps its contents; the caller
  // releases them.
  absl::Status Init(Environment* environment, Arguments* args,
                    std::string* code);
  // The same for a kernel whose program exists already: no text; object
  // uploads are recorded into `staging`. The layout equals the first form's.
  absl::Status Init(Environment* environment, Arguments* args,
                    StagingBuffer* staging);

  absl::Status SetInt(const std::string& name, int value) override;
  absl::Status SetUint(const std::string& name, uint32_t value) override;
  absl::Status SetFloat(const std::string& name, float value) override;
  absl::Status SetHalf(const std::string& name, half value) override;

  // Binds an existing object to the object reference `name`.
  absl::Status SetObjectRef(const std::string& name, const GPUObject& object);
  absl::Status SetGPUResources(const std::string& name,
                               const GPUResourcesWithValue& resources);

  absl::Status SetBuffer(const std::string& name, VkBuffer handle);
  absl::Status SetImage2D(const std::string& name, VkImageView handle);
  absl::Status SetImage2DArray(const std::string& name, VkImageView handle);
  absl::Status SetImage3D(const std::string& name, VkImageView handle);
  absl::Status SetImageBuffer(const std::string& name, VkBufferView handle);

  // Writes the current handles into the descriptor sets. A resource still
  // without a handle, or sets that were never made, is a FailedPrecondition
  // naming the argument; nothing is written then.
  absl::Status UpdateBindingsOnGPU(VkDevice device);
  // Records the descriptor sets and push constants of one dispatch.
  void Bind(VkCommandBuffer command_buffer) const;

  bool HasFloat16Objects() const { return resources_.HasFloat16Objects(); }
  VkPipelineLayout pipeline_layout() const { return layout_.pipeline_layout(); }
  const PipelineLayout& layout() const { return layout_; }
  const GlslBindingLayout& bindings() const { return bindings_; }
  const std::vector<uint8_t>& push_constants() const { return push_constants_; }
  const std::map<std::string, ScalarSlot>& int_values() const { return ints_; }
  const std::map<std::string, ScalarSlot>& uint_values() const {
    return uints_;
  }
  // Float and half scalars.
  const std::map<std::string, ScalarSlot>& float_values() const {
    return floats_;
  }

 private:
  absl::Status Prepare(Environment* environment, Arguments* args,
                       StagingBuffer* staging, std::string* code);
  absl::Status AllocateObjects(const Arguments& args, Environment* environment,
                               StagingBuffer* staging);
  absl::Status SetScalar(std::map<std::string, ScalarSlot>& scalars,
                         const std::string& name, uint32_t bits,
                         const char* kind);

  std::map<std::string, ScalarSlot> ints_;
  std::map<std::string, ScalarSlot> uints_;
  std::map<std::string, ScalarSlot> floats_;
  std::vector<uint8_t> push_constants_;
  GlslResources resources_;
  std::map<std::string, VkBuffer> buffers_;
  std::map<std::string, VkImageView> images2d_;
  std::map<std::string, VkImageView> image2d_arrays_;
  std::map<std::string, VkImageView> images3d_;
  std::map<std::string, VkBufferView> image_buffers_;
  std::map<std::string, std::unique_ptr<GPUObjectDescriptor>> object_refs_;
  std::vector<std::unique_ptr<GPUObject>> objects_;
  GlslBindingLayout bindings_;
  // Declared last: destroyed first, before the objects it refers to.
  PipelineLayout layout_;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_VULKAN_ARGUMENTS_H_
