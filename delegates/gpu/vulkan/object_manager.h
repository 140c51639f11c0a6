#ifndef DELEGATES_GPU_VULKAN_OBJECT_MANAGER_H_
#define DELEGATES_GPU_VULKAN_OBJECT_MANAGER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "delegates/gpu/vulkan/execution_environment.h"
#include "gpu/vulkan/vulkan_hpp.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Owning Vulkan handles, destroyed through the environment's dispatcher.
template <typename T>
using UniqueVkHandle = vk::UniqueHandle<T, vk::DispatchLoaderDynamic>;

// The five device-memory pools a model's objects live in.
struct MemoryPool {
  enum Id : uint32_t {
    // Referenced buffers that are not graph inputs or outputs.
    REF_BUFFERS = 0,
    // Constant buffers, and referenced buffers of graph inputs and outputs.
    CONST_BUFFERS = 1,
    REF_TEXTURES = 2,
    CONST_TEXTURES = 3,
    // The staging buffer of constant uploads; lives only while building.
    COPY_BUFFER = 4,
  };
  static constexpr std::array<Id, 5> kAll = {
      REF_BUFFERS, CONST_BUFFERS, REF_TEXTURES, CONST_TEXTURES, COPY_BUFFER};
  // What the inference context keeps.
  static constexpr std::array<Id, 4> kPersistent = {
      REF_BUFFERS, CONST_BUFFERS, REF_TEXTURES, CONST_TEXTURES};
  static constexpr std::array<const char*, 5> kName = {
      "REF_BUFFERS", "CONST_BUFFERS", "REF_TEXTURES", "CONST_TEXTURES",
      "COPY_BUFFER"};
};

// One pool: while objects are allocated `size` adds up what they need;
// while they are bound it is the end of what has been bound.
struct DeviceMemoryPool {
  UniqueVkHandle<vk::DeviceMemory> memory;
  uint64_t size = 0;
  // The memory types every object placed in the pool accepts.
  uint32_t memory_type_bits = ~uint32_t{0};
};

// The handles a descriptor write needs for one object: a buffer, or an
// image with its view.
using ObjectBinding =
    std::variant<vk::Buffer, std::pair<vk::ImageView, vk::Image>>;

// Buffers and images by id, with where their memory lives. The memory
// belongs to the pools; a manager destroys its views, images and buffers.
// Single-threaded.
class ObjectManager {
 public:
  struct BufferAttributes {
    UniqueVkHandle<vk::Buffer> buffer;
    // Bytes asked for at creation.
    uint64_t size = 0;
    vk::DeviceMemory memory;
    uint64_t offset = 0;
  };
  struct ImageAttributes {
    UniqueVkHandle<vk::Image> image;
    UniqueVkHandle<vk::ImageView> image_view;
    vk::Format format = vk::Format::eUndefined;
    vk::Extent3D extent;
    vk::DeviceMemory memory;
    uint64_t offset = 0;
  };

  // `environment` must outlive the manager.
  explicit ObjectManager(const ExecutionEnvironment& environment)
      : environment_(environment) {}

  ObjectManager(const ObjectManager&) = delete;
  ObjectManager& operator=(const ObjectManager&) = delete;

  // AlreadyExists, the first record untouched, for an id in use.
  absl::Status RegisterBuffer(int id, UniqueVkHandle<vk::Buffer> buffer,
                              uint64_t size);
  absl::Status RegisterImage(int id, UniqueVkHandle<vk::Image> image,
                             vk::Format format, vk::Extent3D extent);

  // Create the Vulkan object only; no memory is bound. A storage buffer of
  // `size` bytes that can also be copied from and to.
  absl::Status AllocateBufferMemory(uint64_t size,
                                    UniqueVkHandle<vk::Buffer>* out) const;
  // A 2-D image with extent.depth array layers; sampled only when
  // `initial` is PREINITIALIZED, else also storage and transfer target.
  absl::Status AllocateImage2DMemory(vk::Format format, vk::Extent3D extent,
                                     vk::ImageLayout initial,
                                     UniqueVkHandle<vk::Image>* out) const;

  absl::Status AllocateBuffer(int id, uint64_t size);
  absl::Status AllocateImage2D(int id, vk::Format format, vk::Extent3D extent,
                               vk::ImageLayout initial);

  // Bookkeeping of where an object's memory is; the bind is the caller's.
  absl::Status SetBufferMemory(int id, vk::DeviceMemory memory,
                               uint64_t offset) const;
  absl::Status SetImageMemory(int id, vk::DeviceMemory memory,
                              uint64_t offset) const;
  absl::Status SetImageView(int id,
                            UniqueVkHandle<vk::ImageView> image_view) const;

  // Null when absent. An image without a view yields an empty handle.
  const vk::Buffer* FindBuffer(int id) const;
  const vk::Image* FindImage(int id) const;
  const vk::ImageView* FindImageView(int id) const;
  // Null when absent.
  const BufferAttributes* FindBufferAttributes(int id) const;
  const ImageAttributes* FindImageAttributes(int id) const;

  absl::Status RemoveBuffer(int id);

  // Writes `data` at `offset` of host-visible `memory`.
  absl::Status FillMemory(vk::DeviceMemory memory, uint64_t offset,
                          const std::vector<uint8_t>& data) const;
  // Maps `size` bytes at `offset`, hands them to `fn`, unmaps; `fn`'s
  // status is the result. The memory must be host-coherent.
  absl::Status MappedWrite(
      vk::DeviceMemory memory, uint64_t offset, uint64_t size,
      const std::function<absl::Status(absl::Span<uint8_t>)>& fn) const;

  const ExecutionEnvironment& environment() const { return environment_; }
  const std::map<int, std::unique_ptr<BufferAttributes>>& buffers() const {
    return buffers_;
  }
  const std::map<int, std::unique_ptr<ImageAttributes>>& images() const {
    return images_;
  }

 private:
  const ExecutionEnvironment& environment_;
  std::map<int, std::unique_ptr<BufferAttributes>> buffers_;
  std::map<int, std::unique_ptr<ImageAttributes>> images_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_OBJECT_MANAGER_H_
