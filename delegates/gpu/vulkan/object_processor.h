#ifndef DELEGATES_GPU_VULKAN_OBJECT_PROCESSOR_H_
#define DELEGATES_GPU_VULKAN_OBJECT_PROCESSOR_H_

#include <cstdint>
#include <map>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "compat/tflite/gpu/data_type.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "delegates/gpu/vulkan/object.h"
#include "delegates/gpu/vulkan/object_manager.h"
#include "delegates/gpu/vulkan/shader_code.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "sorvane/common/memory_management/offsets_assignment.h"
#include "sorvane/common/memory_management/types.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The image format of a texture of `data_type`: four components of FLOAT16,
// FLOAT32, UINT32 or INT32. Internal "Unexpected Object Data Type: " and
// the type's number for any other.
absl::Status TextureFormat(const DataType& data_type, vk::Format* out);

// (x, 1, 1), (x, y, 1) or (x, y, z) for an object of one, two or three
// dimensions; the depth is the image's layer count. InvalidArgument when a
// linear size does not fit 32 bits.
absl::Status TextureDimensions(const Object& object, vk::Extent3D* out);

// The usage records of the referenced objects of one kind, by value id, and
// their offsets once planned.
struct ObjectUsage {
  std::vector<sorvane::TensorUsageRecord<uint64_t>> records;
  std::map<uint32_t, size_t> record_index;
  sorvane::OffsetsAssignment assignment;
};

// Turns the objects of a model's shaders into buffers and images placed in
// the five pools. Driven in passes by the inference-context builder: every
// shader's AllocateTaskObjects; with memory reuse, every shader's
// CollectTaskObjectsUsage and RemapTaskObjectsMemory; AllocateCopyBuffer;
// (the builder allocates the pools and resets their sizes) BindCopyBuffer;
// every shader's BindTaskObjects. Referenced objects live in the graph
// manager by value id, constant ones in their shader's task manager by
// binding. Uploads submit the builder's command buffer and drain the queue,
// so it is free again on return. Single-threaded.
class ObjectProcessor {
 public:
  // `environment` and `pools` (five entries, by pool number) must outlive
  // the processor.
  ObjectProcessor(ExecutionEnvironment& environment,
                  vk::CommandBuffer command_buffer,
                  std::vector<DeviceMemoryPool>* pools,
                  const absl::flat_hash_set<int>& graph_io_values,
                  bool use_copy_buffer);

  // Creates the shader's objects and adds up what each pool needs. A
  // buffer beyond the device's storage-buffer range, an image beyond its
  // image limits, or constant data longer than its object is refused,
  // naming the object.
  absl::Status AllocateTaskObjects(const ShaderCode& code,
                                   ObjectManager* graph, ObjectManager* task);

  absl::Status CollectTaskObjectsUsage(const ShaderCode& code,
                                       ObjectManager* graph,
                                       uint32_t task_index);
  // Plans offsets for the referenced objects (graph inputs and outputs of
  // buffer type keep theirs) and sets the two REF pools to the planned
  // totals.
  absl::Status RemapTaskObjectsMemory();

  absl::Status AllocateCopyBuffer(ObjectManager* graph);
  absl::Status BindCopyBuffer(ObjectManager* graph);

  // Binds memory, uploads constants and appends one binding per object, in
  // the order of `code.objects`.
  absl::Status BindTaskObjects(const ShaderCode& code, ObjectManager* graph,
                               ObjectManager* task,
                               const ExecutionEnvironment& environment,
                               bool reuse_object_memory,
                               std::vector<ObjectBinding>* bindings);

  absl::Status GetObjectMemoryRequirements(const Object& object,
                                           ObjectManager* manager,
                                           vk::MemoryRequirements* out) const;

  uint64_t num_buffers() const { return num_buffers_; }
  uint64_t num_read_images() const { return num_read_images_; }
  uint64_t num_write_images() const { return num_write_images_; }
  uint64_t copy_buffer_size() const { return copy_buffer_size_; }
  const ObjectUsage& image_usage() const { return image_usage_; }
  const ObjectUsage& buffer_usage() const { return buffer_usage_; }

 private:
  absl::Status AllocateBuffer(const Object& object, ObjectManager* graph,
                              ObjectManager* task);
  absl::Status AllocateTexture(const Object& object, ObjectManager* graph,
                               ObjectManager* task);
  absl::Status BindBuffer(const Object& object, ObjectManager* graph,
                          ObjectManager* task, bool reuse_object_memory,
                          std::vector<ObjectBinding>* bindings);
  absl::Status BindTexture(const Object& object, ObjectManager* graph,
                           ObjectManager* task, bool reuse_object_memory,
                           std::vector<ObjectBinding>* bindings);
  // Copies `size` bytes of `src` to `dst`, then makes them visible to
  // compute shaders.
  absl::Status PushBufferData(const vk::Buffer& dst, const vk::Buffer& src,
                              uint64_t size) const;
  // Leaves `image` in GENERAL for compute shaders, with `src`'s bytes when
  // given, else with undefined contents.
  absl::Status PushTextureData(const vk::Image& image, const vk::Buffer* src,
                               const vk::Format& format,
                               const vk::Extent3D& extent) const;
  absl::Status SubmitAndDrain() const;
  // Appends `r` to `pool` at its aligned end; `*offset` is where it starts.
  absl::Status AlignedAppend(MemoryPool::Id pool,
                             const vk::MemoryRequirements& r,
                             uint64_t* offset);

  ExecutionEnvironment& environment_;
  const vk::CommandBuffer command_buffer_;
  std::vector<DeviceMemoryPool>* const pools_;
  const absl::flat_hash_set<int>& graph_io_values_;
  vk::PhysicalDeviceLimits limits_;

  uint64_t num_buffers_ = 0;
  uint64_t num_read_images_ = 0;
  uint64_t num_write_images_ = 0;
  uint64_t copy_buffer_size_ = 0;
  const bool use_copy_buffer_;
  const vk::Buffer* copy_buffer_ = nullptr;
  const ObjectManager::BufferAttributes* copy_buffer_attributes_ = nullptr;
  ObjectUsage image_usage_;
  ObjectUsage buffer_usage_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_OBJECT_PROCESSOR_H_
