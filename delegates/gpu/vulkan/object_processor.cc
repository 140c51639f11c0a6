/*
 * Sizes, places and fills the GPU objects that compiled shaders use, across several phases that
 * share the processor's state. AllocateTaskObjects creates each task's buffers and images and adds
 * their memory needs to the pool sizes. CollectTaskObjectsUsage records the first and last task
 * that uses each intermediate value, and RemapTaskObjectsMemory replaces the reference pool sizes
 * with a plan that reuses offsets. AllocateCopyBuffer and BindCopyBuffer set up a staging buffer
 * for constant uploads. BindTaskObjects then places every object in its pool's memory, uploads
 * constants, creates image views and appends descriptor bindings. References are kept in the graph
 * manager by value id and shared across tasks; constants are kept in each task's manager by
 * binding.
 */
#include "delegates/gpu/vulkan/object_processor.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "delegates/gpu/vulkan/vulkan_result.h"
#include "util/task/status_macros.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

// The staging buffer is registered under this id in the graph manager, next to the value ids.
constexpr int kCopyBufferId = -1;

bool IsReference(const Object& object) {
  return std::holds_alternative<ObjectRef>(object.object);
}

// The manager key: the value id of a reference, the binding of a constant.
int ObjectId(const Object& object) {
  // One value used by several tasks resolves to the same graph object, while constants of
  // different tasks can share a binding number because each task has its own manager.
  return IsReference(object)
             ? static_cast<int>(std::get<ObjectRef>(object.object))
             : static_cast<int>(object.binding);
}

std::string ObjectName(const Object& object) {
  return IsReference(object)
             ? absl::StrCat("object of value ",
                            std::get<ObjectRef>(object.object))
             : absl::StrCat("constant object at binding ", object.binding);
}

const ObjectData* ConstantData(const Object& object) {
  return std::get_if<ObjectData>(&object.object);
}

// Elements of four components, in 64 bits; false when that overflows.
bool ElementCount(const ObjectSize& size, uint64_t* out) {
  // Index 0 is a linear count, 1 is Vec2 and 2 is Vec3. Two 32-bit factors always fit in 64 bits,
  // so only the third factor needs a check.
  switch (size.index()) {
    case 0:
      *out = std::get<0>(size);
      return true;
    case 1: {
      const Vec2<uint32_t>& s = std::get<1>(size);
      *out = uint64_t{s.x} * s.y;
      return true;
    }
    default: {
      const Vec3<uint32_t>& s = std::get<2>(size);
      const uint64_t xy = uint64_t{s.x} * s.y;
      // For example, x and y both 2^32 - 1 give xy near 2^64 - 2^33, so a z of 2 fails this test.
      // A z of 0 skips the division and yields 0 elements.
      if (s.z != 0 && xy > std::numeric_limits<uint64_t>::max() / s.z) {
        return false;
      }
      *out = xy * s.z;
      return true;
    }
  }
}

// 4 x elements x element size.
absl::Status ByteSize(const Object& object, uint64_t* out) {
  uint64_t count;
  // There are four components per element; for example, a Vec3 size of (4, 2, 3) is 24 elements,
  // which is 384 bytes for a 4-byte type.
  const uint64_t element_bytes = 4 * SizeOf(object.data_type);
  // An element size of 0 skips the division and gives 0 bytes, which AllocateBuffer then refuses
  // as empty.
  if (!ElementCount(object.size, &count) ||
      (element_bytes != 0 &&
       count > std::numeric_limits<uint64_t>::max() / element_bytes)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Size of ", ObjectName(object), " overflows"));
  }
  *out = count * element_bytes;
  return absl::OkStatus();
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  // An alignment of 0 or 1 leaves the value as it is; otherwise, for example, AlignUp(100, 64) is
  // 128.
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

absl::Status DataFits(const Object& object, uint64_t object_bytes) {
  const ObjectData* data = ConstantData(object);
  // Data shorter than the object is accepted; only data longer than the object is refused.
  if (data != nullptr && data->size() > object_bytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("Constant data of ", data->size(), " bytes exceeds the ",
                     object_bytes, " bytes of ", ObjectName(object)));
  }
  return absl::OkStatus();
}

// Whole-image layout transitions of the upload; the last one hands the
// image to compute shaders.
void RecordImageBarrier(vk::CommandBuffer command_buffer, vk::Image image,
                        vk::ImageLayout old_layout, vk::ImageLayout new_layout,
                        vk::AccessFlags src_access, vk::AccessFlags dst_access,
                        vk::PipelineStageFlags src_stage,
                        vk::PipelineStageFlags dst_stage,
                        const vk::DispatchLoaderDynamic& d) {
  // The barrier covers every mip level and array layer, so layered textures change layout all at
  // once.
  const vk::ImageMemoryBarrier barrier(
      src_access, dst_access, old_layout, new_layout, VK_QUEUE_FAMILY_IGNORED,
      VK_QUEUE_FAMILY_IGNORED, image,
      vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0,
                                VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS));
  command_buffer.pipelineBarrier(src_stage, dst_stage, {}, nullptr, nullptr,
                                 barrier, d);
}

// Visits the objects in order, stopping at the first failure.
template <typename TextureFn, typename BufferFn>
absl::Status VisitObjects(const ShaderCode& code, const TextureFn& texture,
                          const BufferFn& buffer) {
  for (const Object& object : code.objects) {
    absl::Status status;
    // UNKNOWN must have been resolved to TEXTURE or BUFFER before this point; any other type stops
    // the walk with an internal error.
    switch (object.object_type) {
      case ObjectType::TEXTURE:
        status = texture(object);
        break;
      case ObjectType::BUFFER:
        status = buffer(object);
        break;
      default:
        status = absl::InternalError(
            absl::StrCat("Unexpected Object Type: ",
                         static_cast<int>(object.object_type)));
    }
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status TextureFormat(const DataType& data_type, vk::Format* out) {
  // Each format has four channels, matching the four components of one element.
  switch (data_type) {
    case DataType::FLOAT16:
      *out = vk::Format::eR16G16B16A16Sfloat;
      return absl::OkStatus();
    case DataType::FLOAT32:
      *out = vk::Format::eR32G32B32A32Sfloat;
      return absl::OkStatus();
    case DataType::UINT32:
      *out = vk::Format::eR32G32B32A32Uint;
      return absl::OkStatus();
    case DataType::INT32:
      *out = vk::Format::eR32G32B32A32Sint;
      return absl::OkStatus();
    default:
      return absl::InternalError(absl::StrCat(
          "Unexpected Object Data Type: ", static_cast<int>(data_type)));
  }
}

absl::Status TextureDimensions(const Object& object, vk::Extent3D* out) {
  switch (object.size.index()) {
    case 0: {
      // A linear size becomes an image one texel high, so the count must fit a 32-bit width.
      const size_t x = std::get<0>(object.size);
      if (x > std::numeric_limits<uint32_t>::max()) {
        return absl::InvalidArgumentError(
            absl::StrCat("Texture width of ", ObjectName(object),
                         " does not fit 32 bits"));
      }
      *out = vk::Extent3D(static_cast<uint32_t>(x), 1, 1);
      return absl::OkStatus();
    }
    case 1: {
      const Vec2<uint32_t>& s = std::get<1>(object.size);
      *out = vk::Extent3D(s.x, s.y, 1);
      return absl::OkStatus();
    }
    default: {
      const Vec3<uint32_t>& s = std::get<2>(object.size);
      *out = vk::Extent3D(s.x, s.y, s.z);
      return absl::OkStatus();
    }
  }
}

// The device limits are read once here, and the allocation checks use them later.
ObjectProcessor::ObjectProcessor(ExecutionEnvironment& environment,
                                 vk::CommandBuffer command_buffer,
                                 std::vector<DeviceMemoryPool>* pools,
                                 const absl::flat_hash_set<int>& graph_io_values,
                                 bool use_copy_buffer)
    : environment_(environment),
      command_buffer_(command_buffer),
      pools_(pools),
      graph_io_values_(graph_io_values),
      limits_(environment.physical_device()
                  .getProperties(environment.dispatch())
                  .limits),
      use_copy_buffer_(use_copy_buffer) {}

absl::Status ObjectProcessor::AlignedAppend(MemoryPool::Id pool,
                                            const vk::MemoryRequirements& r,
                                            uint64_t* offset) {
  // The object goes at the pool's running end, rounded up to the object's alignment. For example,
  // with size 100, alignment 64 and r.size 256, the offset is 128 and the size becomes 384. The
  // memory-type mask keeps only the types every object in the pool accepts.
  DeviceMemoryPool& target = (*pools_)[pool];
  *offset = AlignUp(target.size, r.alignment);
  target.size = *offset + r.size;
  target.memory_type_bits &= r.memoryTypeBits;
  return absl::OkStatus();
}

absl::Status ObjectProcessor::AllocateTaskObjects(const ShaderCode& code,
                                                  ObjectManager* graph,
                                                  ObjectManager* task) {
  return VisitObjects(
      code,
      [&](const Object& object) { return AllocateTexture(object, graph, task); },
      [&](const Object& object) { return AllocateBuffer(object, graph, task); });
}

absl::Status ObjectProcessor::AllocateBuffer(const Object& object,
                                             ObjectManager* graph,
                                             ObjectManager* task) {
  uint64_t bytes;
  RETURN_IF_ERROR(ByteSize(object, &bytes));
  // Zero bytes covers both an empty size and an element size of 0.
  if (bytes == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Empty buffer for ", ObjectName(object)));
  }
  // The limit checked is the storage-buffer range, because every buffer is bound for shader
  // storage.
  if (bytes > limits_.maxStorageBufferRange) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Buffer of ", bytes, " bytes for ", ObjectName(object),
        " exceeds the device's storage buffer range of ",
        limits_.maxStorageBufferRange));
  }
  RETURN_IF_ERROR(DataFits(object, bytes));
  const int id = ObjectId(object);
  ObjectManager* manager = task;
  MemoryPool::Id pool = MemoryPool::CONST_BUFFERS;
  // Graph inputs and outputs go into CONST_BUFFERS and stay outside the reuse plan. Every use of a
  // reference is counted, but a value that is already allocated returns here, so its memory is
  // added only once.
  if (IsReference(object)) {
    pool = graph_io_values_.contains(id) ? MemoryPool::CONST_BUFFERS
                                         : MemoryPool::REF_BUFFERS;
    ++num_buffers_;
    if (graph->FindBuffer(id) != nullptr) return absl::OkStatus();
    manager = graph;
  }
  RETURN_IF_ERROR(manager->AllocateBuffer(id, bytes));
  // A constant is counted only after its buffer has been created.
  if (!IsReference(object)) ++num_buffers_;
  vk::MemoryRequirements r;
  RETURN_IF_ERROR(GetObjectMemoryRequirements(object, manager, &r));
  uint64_t offset;
  RETURN_IF_ERROR(AlignedAppend(pool, r, &offset));
  // The staging buffer must hold the largest constant, taken as the larger of its memory
  // requirement and its data size.
  if (!IsReference(object) && use_copy_buffer_) {
    copy_buffer_size_ = std::max<uint64_t>(
        {copy_buffer_size_, r.size, ConstantData(object)->size()});
  }
  return absl::OkStatus();
}

absl::Status ObjectProcessor::AllocateTexture(const Object& object,
                                              ObjectManager* graph,
                                              ObjectManager* task) {
  vk::Format format;
  RETURN_IF_ERROR(TextureFormat(object.data_type, &format));
  vk::Extent3D extent;
  RETURN_IF_ERROR(TextureDimensions(object, &extent));
  if (extent.width == 0 || extent.height == 0 || extent.depth == 0 ||
      extent.width > limits_.maxImageDimension2D ||
      extent.height > limits_.maxImageDimension2D ||
      extent.depth > limits_.maxImageArrayLayers) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Image of ", extent.width, "x", extent.height, "x", extent.depth,
        " for ", ObjectName(object), " is outside the device's limits of ",
        limits_.maxImageDimension2D, " texels and ",
        limits_.maxImageArrayLayers, " layers"));
  }
  uint64_t bytes;
  RETURN_IF_ERROR(ByteSize(object, &bytes));
  RETURN_IF_ERROR(DataFits(object, bytes));
  // Uses are counted by access, including repeated uses of an image that is already allocated.
  if (object.access == AccessType::READ) {
    ++num_read_images_;
  } else {
    ++num_write_images_;
  }
  const int id = ObjectId(object);
  ObjectManager* manager = task;
  MemoryPool::Id pool = MemoryPool::CONST_TEXTURES;
  if (IsReference(object)) {
    if (graph->FindImage(id) != nullptr) return absl::OkStatus();
    manager = graph;
    pool = MemoryPool::REF_TEXTURES;
  }
  RETURN_IF_ERROR(manager->AllocateImage2D(id, format, extent,
                                           vk::ImageLayout::eUndefined));
  vk::MemoryRequirements r;
  RETURN_IF_ERROR(GetObjectMemoryRequirements(object, manager, &r));
  uint64_t offset;
  RETURN_IF_ERROR(AlignedAppend(pool, r, &offset));
  // Constant textures always need the staging buffer, whatever use_copy_buffer_ says, because
  // BindTexture always uploads textures through it.
  if (!IsReference(object)) {
    copy_buffer_size_ = std::max<uint64_t>(
        {copy_buffer_size_, r.size, ConstantData(object)->size()});
  }
  return absl::OkStatus();
}

absl::Status ObjectProcessor::GetObjectMemoryRequirements(
    const Object& object, ObjectManager* manager,
    vk::MemoryRequirements* out) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::Device device = environment_.device();
  const int id = ObjectId(object);
  switch (object.object_type) {
    case ObjectType::BUFFER: {
      const vk::Buffer* buffer = manager->FindBuffer(id);
      if (buffer == nullptr) {
        return absl::InternalError(
            "Dimensions for intermediate tensor not found.");
      }
      *out = device.getBufferMemoryRequirements(*buffer, d);
      return absl::OkStatus();
    }
    case ObjectType::TEXTURE: {
      const vk::Image* image = manager->FindImage(id);
      if (image == nullptr) {
        return absl::InternalError(
            "Dimensions for intermediate tensor not found.");
      }
      *out = device.getImageMemoryRequirements(*image, d);
      return absl::OkStatus();
    }
    // Any other type returns OK and leaves `out` unchanged.
    default:
      return absl::OkStatus();
  }
}

absl::Status ObjectProcessor::CollectTaskObjectsUsage(const ShaderCode& code,
                                                      ObjectManager* graph,
                                                      uint32_t task_index) {
  for (const Object& object : code.objects) {
    // Constants and graph-I/O buffers are skipped, so the reuse plan covers only intermediate
    // values. Graph-I/O textures are still recorded.
    if (!IsReference(object)) continue;
    const uint32_t id = std::get<ObjectRef>(object.object);
    if (object.object_type == ObjectType::BUFFER &&
        graph_io_values_.contains(static_cast<int>(id))) {
      continue;
    }
    ObjectUsage& usage = object.object_type == ObjectType::TEXTURE
                             ? image_usage_
                             : buffer_usage_;
    // Tasks are expected in increasing order. For example, a value used by tasks 2 and 5 ends with
    // the record (size + alignment, 2, 5). The extra alignment is room to round a planned offset
    // up.
    const auto it = usage.record_index.find(id);
    if (it != usage.record_index.end()) {
      usage.records[it->second].last_task = task_index;
      continue;
    }
    vk::MemoryRequirements r;
    RETURN_IF_ERROR(GetObjectMemoryRequirements(object, graph, &r));
    // record_index maps a value id to its position in records; the binding phase uses it to find
    // the planned offset.
    usage.record_index[id] = usage.records.size();
    usage.records.emplace_back(r.size + r.alignment, task_index, task_index);
  }
  return absl::OkStatus();
}

absl::Status ObjectProcessor::RemapTaskObjectsMemory() {
  for (auto [usage, pool] :
       {std::make_pair(&image_usage_, MemoryPool::REF_TEXTURES),
        std::make_pair(&buffer_usage_, MemoryPool::REF_BUFFERS)}) {
    // The planned total overwrites the sum that AllocateTaskObjects added to the REF pool, so
    // memory for these pools must be created from the new size. The offsets are read back by
    // record position.
    RETURN_IF_ERROR(sorvane::AssignOffsetsToTensors(
        usage->records, sorvane::MemoryStrategy::GREEDY_BY_SIZE,
        &usage->assignment, 1));
    (*pools_)[pool].size = usage->assignment.total_size;
  }
  return absl::OkStatus();
}

absl::Status ObjectProcessor::AllocateCopyBuffer(ObjectManager* graph) {
  // No constant needs staging, so no buffer is made, and BindCopyBuffer skips as well.
  if (copy_buffer_size_ == 0) return absl::OkStatus();
  if (graph->FindBuffer(kCopyBufferId) != nullptr) {
    return absl::InternalError("Copy buffer ID already allocated.");
  }
  RETURN_IF_ERROR(graph->AllocateBuffer(kCopyBufferId, copy_buffer_size_));
  copy_buffer_ = graph->FindBuffer(kCopyBufferId);
  const vk::MemoryRequirements r =
      environment_.device().getBufferMemoryRequirements(
          *copy_buffer_, environment_.dispatch());
  DeviceMemoryPool& pool = (*pools_)[MemoryPool::COPY_BUFFER];
  // The pool is assigned rather than appended to, because the staging buffer is its only occupant,
  // at offset 0.
  pool.size = r.size;
  pool.memory_type_bits &= r.memoryTypeBits;
  return absl::OkStatus();
}

absl::Status ObjectProcessor::BindCopyBuffer(ObjectManager* graph) {
  if (copy_buffer_size_ == 0) return absl::OkStatus();
  if (copy_buffer_ == nullptr) {
    return absl::InternalError("Copy buffer not allocated?");
  }
  copy_buffer_attributes_ = graph->FindBufferAttributes(kCopyBufferId);
  if (copy_buffer_attributes_ == nullptr) {
    return absl::InternalError("Copy buffer not allocated?");
  }
  // Binding the staging buffer a second time is refused.
  if (copy_buffer_attributes_->memory) {
    return absl::InternalError("Copy buffer memory already bound.");
  }
  const vk::DeviceMemory memory =
      (*pools_)[MemoryPool::COPY_BUFFER].memory.get();
  // The placement is recorded first, so the per-constant uploads can find the staging memory
  // through copy_buffer_attributes_.
  RETURN_IF_ERROR(graph->SetBufferMemory(kCopyBufferId, memory, 0));
  return VkResultToStatus(environment_.device().bindBufferMemory(
      *copy_buffer_, memory, 0, environment_.dispatch()));
}

absl::Status ObjectProcessor::BindTaskObjects(
    const ShaderCode& code, ObjectManager* graph, ObjectManager* task,
    const ExecutionEnvironment& /*environment*/, bool reuse_object_memory,
    std::vector<ObjectBinding>* bindings) {
  return VisitObjects(
      code,
      [&](const Object& object) {
        return BindTexture(object, graph, task, reuse_object_memory, bindings);
      },
      [&](const Object& object) {
        return BindBuffer(object, graph, task, reuse_object_memory, bindings);
      });
}

absl::Status ObjectProcessor::BindBuffer(const Object& object,
                                         ObjectManager* graph,
                                         ObjectManager* task,
                                         bool reuse_object_memory,
                                         std::vector<ObjectBinding>* bindings) {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const int id = ObjectId(object);
  const bool reference = IsReference(object);
  // External means a graph input or output. These always take an appended offset in CONST_BUFFERS,
  // even when memory is reused.
  const bool external = reference && graph_io_values_.contains(id);
  ObjectManager* manager = reference ? graph : task;
  const ObjectManager::BufferAttributes* attributes =
      manager->FindBufferAttributes(id);
  if (attributes == nullptr) {
    return absl::InternalError(
        "Trying to bind a buffer that is not not allocated.");
  }
  const vk::Buffer buffer = attributes->buffer.get();
  // This is the same pool choice as in AllocateBuffer, so each buffer is placed in the pool that
  // was sized for it.
  const MemoryPool::Id pool_id = !reference || external
                                     ? MemoryPool::CONST_BUFFERS
                                     : MemoryPool::REF_BUFFERS;
  DeviceMemoryPool& pool = (*pools_)[pool_id];
  const vk::MemoryRequirements r =
      environment_.device().getBufferMemoryRequirements(buffer, d);
  // By default the buffer is appended after the objects already bound in the pool.
  uint64_t offset = AlignUp(pool.size, r.alignment);
  if (reference) {
    // With reuse, the planned offset is rounded up to the alignment. The extra alignment in each
    // record keeps the buffer inside its slot: for example, a planned offset of 100 with alignment
    // 64 becomes 128, which still lies within 100 + r.size + 64.
    if (reuse_object_memory && !external) {
      const auto it = buffer_usage_.record_index.find(static_cast<uint32_t>(id));
      if (it == buffer_usage_.record_index.end() ||
          it->second >= buffer_usage_.assignment.offsets.size()) {
        return absl::InternalError(
            absl::StrCat("No planned offset for buffer of value ", id));
      }
      offset = AlignUp(buffer_usage_.assignment.offsets[it->second],
                       r.alignment);
    }
    // A value already placed by an earlier task only adds its binding again; the pool end does not
    // move.
    if (attributes->memory) {
      bindings->push_back(buffer);
      return absl::OkStatus();
    }
  }
  if (!pool.memory) {
    return absl::InternalError(absl::StrCat("No memory for pool ",
                                            MemoryPool::kName[pool_id]));
  }
  RETURN_IF_ERROR(manager->SetBufferMemory(id, pool.memory.get(), offset));
  // Without staging, the constant is written straight into the pool's memory by mapping it, so
  // that pool must be host-visible.
  if (!reference && !use_copy_buffer_) {
    RETURN_IF_ERROR(
        manager->FillMemory(pool.memory.get(), offset, *ConstantData(object)));
  }
  bindings->push_back(buffer);
  if (const vk::Result result = environment_.device().bindBufferMemory(
          buffer, pool.memory.get(), offset, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  // With staging, each constant is written to offset 0 of the staging memory and then copied by
  // the GPU. PushBufferData waits for the queue to drain, so the next constant can overwrite the
  // staging bytes.
  if (!reference && use_copy_buffer_) {
    const ObjectData& data = *ConstantData(object);
    if (copy_buffer_attributes_ == nullptr || !copy_buffer_attributes_->memory) {
      return absl::InternalError("Copy buffer memory not available.");
    }
    if (!data.empty()) {
      RETURN_IF_ERROR(
          graph->FillMemory(copy_buffer_attributes_->memory, 0, data));
      RETURN_IF_ERROR(PushBufferData(buffer, *copy_buffer_, data.size()));
    }
  }
  // The pool end moves to this object's end, so the next appended object starts after it.
  pool.size = offset + r.size;
  return absl::OkStatus();
}

absl::Status ObjectProcessor::BindTexture(
    const Object& object, ObjectManager* graph, ObjectManager* task,
    bool reuse_object_memory, std::vector<ObjectBinding>* bindings) {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  vk::Format format;
  RETURN_IF_ERROR(TextureFormat(object.data_type, &format));
  vk::Extent3D extent;
  RETURN_IF_ERROR(TextureDimensions(object, &extent));
  const int id = ObjectId(object);
  const bool reference = IsReference(object);
  ObjectManager* manager = reference ? graph : task;
  const ObjectManager::ImageAttributes* attributes =
      manager->FindImageAttributes(id);
  if (attributes == nullptr) {
    return absl::InternalError(
        "Trying to bind an image that is not not allocated.");
  }
  const vk::Image image = attributes->image.get();
  // References go into REF_TEXTURES and constants into CONST_TEXTURES, as in AllocateTexture;
  // graph I/O gets no pool of its own here.
  const MemoryPool::Id pool_id =
      reference ? MemoryPool::REF_TEXTURES : MemoryPool::CONST_TEXTURES;
  DeviceMemoryPool& pool = (*pools_)[pool_id];
  const vk::MemoryRequirements r =
      environment_.device().getImageMemoryRequirements(image, d);
  uint64_t offset = AlignUp(pool.size, r.alignment);
  if (reference) {
    if (reuse_object_memory) {
      const auto it = image_usage_.record_index.find(static_cast<uint32_t>(id));
      if (it == image_usage_.record_index.end() ||
          it->second >= image_usage_.assignment.offsets.size()) {
        return absl::InternalError(
            absl::StrCat("No planned offset for image of value ", id));
      }
      offset =
          AlignUp(image_usage_.assignment.offsets[it->second], r.alignment);
    }
    // An image placed by an earlier task must already have its view, since the view is created in
    // the same pass as the placement.
    if (attributes->memory) {
      const vk::ImageView* view = graph->FindImageView(id);
      if (view == nullptr || !*view) {
        return absl::InternalError(absl::StrCat(
            "Unregistered Image id: ", static_cast<uint32_t>(id)));
      }
      bindings->push_back(std::make_pair(*view, image));
      return absl::OkStatus();
    }
  }
  if (!pool.memory) {
    return absl::InternalError(absl::StrCat("No memory for pool ",
                                            MemoryPool::kName[pool_id]));
  }
  RETURN_IF_ERROR(manager->SetImageMemory(id, pool.memory.get(), offset));
  // The constant's bytes are staged at offset 0 before the image is bound, ready for the copy in
  // PushTextureData.
  if (!reference) {
    if (copy_buffer_attributes_ == nullptr || !copy_buffer_attributes_->memory) {
      return absl::InternalError("Copy buffer memory not available.");
    }
    RETURN_IF_ERROR(graph->FillMemory(copy_buffer_attributes_->memory, 0,
                                      *ConstantData(object)));
  }
  if (const vk::Result result = environment_.device().bindImageMemory(
          image, pool.memory.get(), offset, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  // Passing no source for a reference gives only a layout change; a constant is copied from the
  // staging buffer.
  RETURN_IF_ERROR(PushTextureData(image, reference ? nullptr : copy_buffer_,
                                  format, extent));
  // Vec3 sizes get a 2-D array view over all their layers; other sizes get a plain 2-D view with
  // one layer.
  const bool layered = object.size.index() == 2;
  const vk::ImageViewCreateInfo view_info(
      {}, image, layered ? vk::ImageViewType::e2DArray : vk::ImageViewType::e2D,
      format, vk::ComponentMapping(),
      vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                extent.depth));
  vk::ImageView view;
  const vk::Device device = environment_.device();
  if (const vk::Result result =
          device.createImageView(&view_info, nullptr, &view, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  UniqueVkHandle<vk::ImageView> owned(
      view, vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>(
                device, nullptr, d));
  // The manager takes ownership of the view; the raw handle pushed next stays valid for as long as
  // the manager keeps it.
  RETURN_IF_ERROR(manager->SetImageView(id, std::move(owned)));
  bindings->push_back(std::make_pair(view, image));
  pool.size = offset + r.size;
  return absl::OkStatus();
}

// Each upload is synchronous: the recorded commands end here, are submitted, and the queue is
// drained before the call returns.
absl::Status ObjectProcessor::SubmitAndDrain() const {
  if (const vk::Result result = command_buffer_.end(environment_.dispatch());
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  RETURN_IF_ERROR(environment_.SubmitToComputeQueue(command_buffer_));
  return environment_.DrainComputeQueue();
}

absl::Status ObjectProcessor::PushBufferData(const vk::Buffer& dst,
                                             const vk::Buffer& src,
                                             uint64_t size) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::CommandBufferBeginInfo begin_info;
  if (const vk::Result result = command_buffer_.begin(&begin_info, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  // Copies `size` bytes from offset 0 of the staging buffer to offset 0 of the destination.
  command_buffer_.copyBuffer(src, dst, vk::BufferCopy(0, 0, size), d);
  // The first dispatch reading the constant must see the copy.
  const vk::BufferMemoryBarrier barrier(
      vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eShaderRead,
      VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, dst, 0, VK_WHOLE_SIZE);
  command_buffer_.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                                  vk::PipelineStageFlagBits::eComputeShader,
                                  {}, nullptr, barrier, nullptr, d);
  return SubmitAndDrain();
}

absl::Status ObjectProcessor::PushTextureData(
    const vk::Image& image, const vk::Buffer* src, const vk::Format& /*format*/,
    const vk::Extent3D& extent) const {
  const vk::DispatchLoaderDynamic& d = environment_.dispatch();
  const vk::CommandBufferBeginInfo begin_info;
  if (const vk::Result result = command_buffer_.begin(&begin_info, d);
      result != vk::Result::eSuccess) {
    return VkResultToStatus(result);
  }
  const vk::AccessFlags shader_access =
      vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite;
  if (src != nullptr) {
    RecordImageBarrier(command_buffer_, image, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eTransferDstOptimal, {},
                       vk::AccessFlagBits::eTransferWrite,
                       vk::PipelineStageFlagBits::eTopOfPipe,
                       vk::PipelineStageFlagBits::eTransfer, d);
    // Zero row length and image height mean the buffer is read as tightly packed, and one region
    // fills every layer, stored layer after layer.
    const vk::BufferImageCopy region(
        0, 0, 0,
        vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0,
                                   extent.depth),
        vk::Offset3D(0, 0, 0), vk::Extent3D(extent.width, extent.height, 1));
    command_buffer_.copyBufferToImage(
        *src, image, vk::ImageLayout::eTransferDstOptimal, region, d);
    // After the copy, the image moves to the GENERAL layout, where compute shaders can both read
    // and write it.
    RecordImageBarrier(command_buffer_, image,
                       vk::ImageLayout::eTransferDstOptimal,
                       vk::ImageLayout::eGeneral,
                       vk::AccessFlagBits::eTransferWrite, shader_access,
                       vk::PipelineStageFlagBits::eTransfer,
                       vk::PipelineStageFlagBits::eComputeShader, d);
  } else {
    // A reference gets no data: its contents are discarded by the move from UNDEFINED, and it is
    // readied for shader access.
    RecordImageBarrier(command_buffer_, image, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eGeneral, {}, shader_access,
                       vk::PipelineStageFlagBits::eTopOfPipe,
                       vk::PipelineStageFlagBits::eComputeShader, d);
  }
  return SubmitAndDrain();
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
