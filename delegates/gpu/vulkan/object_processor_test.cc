// Objects of hand-made shaders through the processor's passes on the
// machine's device: what is created, counted, placed, bound and uploaded,
// and every refusal of the manager and the processor.

#include "delegates/gpu/vulkan/object_processor.h"

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "delegates/gpu/vulkan/object_manager.h"
#include "delegates/gpu/vulkan/testing/graph_buffer.h"
#include "delegates/gpu/vulkan/testing/objects_for_test.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Wraps the objects in a ShaderCode and leaves every other field at its default, which is all the
// processor's passes read in these tests.
ShaderCode Shader(std::vector<Object> objects) {
  ShaderCode code;
  code.objects = std::move(objects);
  return code;
}

// Owns one device, one reusable primary command buffer, one pool entry per pool number, the graph
// manager and one task manager per shader. Its helpers run the processor's passes in the order the
// header requires.
class ObjectProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failing in SetUp ends the setup, and gtest then skips the test body.
    device_.Create();
    ASSERT_NE(device_.environment, nullptr);
    env_ = device_.environment.get();
    const vk::DispatchLoaderDynamic& d = env_->dispatch();
    const vk::Device device = env_->device();
    // eResetCommandBuffer lets the single command buffer be recorded again after each submission,
    // because every upload pass records into this same buffer.
    const vk::CommandPoolCreateInfo pool_info(
        vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
        env_->queue_family_index());
    vk::CommandPool pool;
    ASSERT_EQ(device.createCommandPool(&pool_info, nullptr, &pool, d),
              vk::Result::eSuccess);
    // The pool is destroyed with the fixture, and the command buffer allocated from it is freed
    // along with it.
    command_pool_ = UniqueVkHandle<vk::CommandPool>(
        pool, vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>(
                  device, nullptr, d));
    const vk::CommandBufferAllocateInfo allocate_info(
        pool, vk::CommandBufferLevel::ePrimary, 1);
    ASSERT_EQ(device.allocateCommandBuffers(&allocate_info, &command_buffer_, d),
              vk::Result::eSuccess);
    // Sized so the processor can index pools_ by any MemoryPool number.
    pools_.resize(MemoryPool::kAll.size());
    graph_ = std::make_unique<ObjectManager>(*env_);
  }

  // Forgets every object and pool, objects before memory.
  void Reset() {
    // The processor goes first because it keeps pointers to pools_ and a reference to
    // graph_io_values_.
    processor_.reset();
    tasks_.clear();
    graph_ = std::make_unique<ObjectManager>(*env_);
    // Clearing before resizing gives default entries with size 0 and no memory. A resize alone on
    // a vector of the same length would keep the old sizes.
    pools_.clear();
    pools_.resize(MemoryPool::kAll.size());
    // Cleared because AllocatePools appends to allocated_ and later reads index it by pool number.
    allocated_.clear();
    bindings_.clear();
  }

  // graph_io_values_ is held by reference, so a test must fill it before Run. The processor also
  // sees any later change.
  void MakeProcessor(bool use_copy_buffer) {
    processor_ = std::make_unique<ObjectProcessor>(
        *env_, command_buffer_, &pools_, graph_io_values_, use_copy_buffer);
  }

  // tasks_ gets one new manager per shader, so tasks_[i] belongs to codes[i]. The first failing
  // pass ends the run and its status is returned. Managers made before the failure stay in tasks_
  // until Reset.
  absl::Status Allocate(const std::vector<ShaderCode>& codes, bool reuse) {
    for (const ShaderCode& code : codes) {
      tasks_.push_back(std::make_unique<ObjectManager>(*env_));
      absl::Status s =
          processor_->AllocateTaskObjects(code, graph_.get(),
                                          tasks_.back().get());
      if (!s.ok()) return s;
    }
    if (reuse) {
      // The shader's position is its task index, and usage records take their lifetimes from it.
      for (uint32_t i = 0; i < codes.size(); ++i) {
        absl::Status s =
            processor_->CollectTaskObjectsUsage(codes[i], graph_.get(), i);
        if (!s.ok()) return s;
      }
      if (absl::Status s = processor_->RemapTaskObjectsMemory(); !s.ok()) {
        return s;
      }
    }
    // Always called, even without use_copy_buffer. When no object needs the copy buffer its size
    // stays 0.
    return processor_->AllocateCopyBuffer(graph_.get());
  }

  // Host-visible memory for every pool that needs some, as the builder
  // allocates it without the copy buffer; sizes restart at 0.
  void AllocatePools() {
    // Records each planned size in allocated_ before zeroing it, so tests can compare the plan
    // with what the bind pass uses.
    const vk::DispatchLoaderDynamic& d = env_->dispatch();
    const vk::PhysicalDeviceMemoryProperties properties =
        env_->physical_device().getMemoryProperties(d);
    const vk::MemoryPropertyFlags wanted =
        vk::MemoryPropertyFlagBits::eHostVisible |
        vk::MemoryPropertyFlagBits::eHostCoherent;
    for (DeviceMemoryPool& pool : pools_) {
      allocated_.push_back(pool.size);
      // A pool that needs nothing gets no memory, but allocated_ still gets a 0 so its index
      // matches the pool number.
      if (pool.size == 0) continue;
      uint32_t type = 0;
      // Picks the first type that pool.memory_type_bits allows and whose flags include both wanted
      // bits. A type that is only host-visible fails the masked equality and is skipped.
      while (type < properties.memoryTypeCount &&
             ((pool.memory_type_bits & (1u << type)) == 0 ||
              (properties.memoryTypes[type].propertyFlags & wanted) !=
                  wanted)) {
        ++type;
      }
      // On failure this returns from AllocatePools only, and gtest records a fatal failure.
      ASSERT_LT(type, properties.memoryTypeCount);
      const vk::MemoryAllocateInfo info(pool.size, type);
      vk::DeviceMemory memory;
      ASSERT_EQ(env_->device().allocateMemory(&info, nullptr, &memory, d),
                vk::Result::eSuccess);
      pool.memory = UniqueVkHandle<vk::DeviceMemory>(
          memory, vk::ObjectFree<vk::Device, vk::DispatchLoaderDynamic>(
                      env_->device(), nullptr, d));
      // The bind pass adds each object's size to the pool again as it places it. After Bind, size
      // is therefore what was actually used.
      pool.size = 0;
    }
  }

  absl::Status Bind(const std::vector<ShaderCode>& codes, bool reuse) {
    // The copy buffer is bound before any shader, because binding a constant image needs its
    // memory.
    if (absl::Status s = processor_->BindCopyBuffer(graph_.get()); !s.ok()) {
      return s;
    }
    // One list per shader. BindTaskObjects appends to its list, so every list starts empty here.
    bindings_.assign(codes.size(), {});
    for (size_t i = 0; i < codes.size(); ++i) {
      absl::Status s = processor_->BindTaskObjects(
          codes[i], graph_.get(), tasks_[i].get(), *env_, reuse, &bindings_[i]);
      if (!s.ok()) return s;
    }
    return absl::OkStatus();
  }

  void Run(const std::vector<ShaderCode>& codes, bool reuse,
           bool use_copy_buffer) {
    // MakeProcessor runs on each call, so a test can run twice after Reset with a different
    // copy-buffer mode.
    MakeProcessor(use_copy_buffer);
    // A failing ASSERT here returns from Run only. Tests that check counts afterwards then fail on
    // those checks too.
    ASSERT_OK(Allocate(codes, reuse));
    AllocatePools();
    ASSERT_OK(Bind(codes, reuse));
  }

  // This is the device's required size, which can be larger than the size the manager records.
  // Pool totals are compared against it.
  vk::MemoryRequirements BufferRequirements(vk::Buffer buffer) const {
    return env_->device().getBufferMemoryRequirements(buffer,
                                                      env_->dispatch());
  }

  // Members are destroyed in reverse order of declaration. The processor, task and graph managers
  // therefore go before the memory in pools_, and the command pool goes before the device.
  EnvironmentForTest device_;
  ExecutionEnvironment* env_ = nullptr;
  UniqueVkHandle<vk::CommandPool> command_pool_;
  vk::CommandBuffer command_buffer_;
  absl::flat_hash_set<int> graph_io_values_;
  std::vector<DeviceMemoryPool> pools_;
  std::unique_ptr<ObjectManager> graph_;
  std::vector<std::unique_ptr<ObjectManager>> tasks_;
  std::unique_ptr<ObjectProcessor> processor_;
  std::vector<uint64_t> allocated_;
  std::vector<std::vector<ObjectBinding>> bindings_;
};

TEST_F(ObjectProcessorTest, BufferOfThreeShadersIsMadeAndBoundOnce) {
  // One referenced buffer, value 7, read by all three shaders.
  const Object shared = RefObject(ObjectType::BUFFER, 7, AccessType::READ,
                                  size_t{64}, 0);
  const std::vector<ShaderCode> codes = {Shader({shared}), Shader({shared}),
                                         Shader({shared})};
  Run(codes, /*reuse=*/false, /*use_copy_buffer=*/false);
  // The count is one per use in a shader, while the graph holds one buffer for the value.
  EXPECT_EQ(processor_->num_buffers(), 3u);
  ASSERT_EQ(graph_->buffers().size(), 1u);
  const vk::Buffer buffer = *graph_->FindBuffer(7);
  const uint64_t bytes = BufferRequirements(buffer).size;
  // Both the planned and the used REF_BUFFERS sizes equal one buffer's requirements, so the value
  // is placed only once.
  EXPECT_EQ(allocated_[MemoryPool::REF_BUFFERS], bytes);
  EXPECT_EQ(pools_[MemoryPool::REF_BUFFERS].size, bytes);
  // 64 × 4 × 4 = 1024 bytes for the size of 64 given to RefObject.
  EXPECT_EQ(graph_->FindBufferAttributes(7)->size, 64u * 4 * 4);
  for (const std::vector<ObjectBinding>& list : bindings_) {
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(std::get<vk::Buffer>(list[0]), buffer);
  }
  // With no constants, nothing needs the copy buffer.
  EXPECT_EQ(processor_->copy_buffer_size(), 0u);
  EXPECT_EQ(graph_->FindBuffer(-1), nullptr);
}

TEST_F(ObjectProcessorTest, GraphInputBufferKeepsItsPlaceUnderReuse) {
  // Value 1 is both a buffer and a texture. Only the buffer use counts as a graph input or output.
  graph_io_values_ = {1};
  const std::vector<ShaderCode> codes = {
      Shader({RefObject(ObjectType::BUFFER, 1, AccessType::READ, size_t{16}, 0),
              RefObject(ObjectType::TEXTURE, 1, AccessType::READ,
                        Vec2<uint32_t>(4, 4), 1),
              RefObject(ObjectType::BUFFER, 2, AccessType::WRITE, size_t{16},
                        2)}),
      Shader({RefObject(ObjectType::BUFFER, 2, AccessType::READ, size_t{16}, 0),
              RefObject(ObjectType::BUFFER, 3, AccessType::WRITE, size_t{16},
                        1)}),
      Shader({RefObject(ObjectType::BUFFER, 3, AccessType::READ, size_t{16}, 0),
              RefObject(ObjectType::BUFFER, 4, AccessType::WRITE, size_t{16},
                        1)}),
  };
  Run(codes, /*reuse=*/true, /*use_copy_buffer=*/false);
  const ObjectUsage& buffers = processor_->buffer_usage();
  // The graph-input buffer gets no usage record. Values 2, 3 and 4 get one each, while the image
  // of value 1 still gets a record.
  EXPECT_EQ(buffers.record_index.count(1), 0u);
  ASSERT_EQ(buffers.records.size(), 3u);
  EXPECT_EQ(processor_->image_usage().record_index.count(1), 1u);

  // The graph input sits at the start of CONST_BUFFERS, the image at its
  // planned offset, and values 2 and 4 (apart in time) share bytes.
  EXPECT_EQ(graph_->FindBufferAttributes(1)->memory,
            pools_[MemoryPool::CONST_BUFFERS].memory.get());
  EXPECT_EQ(graph_->FindBufferAttributes(1)->offset, 0u);
  EXPECT_EQ(graph_->FindImageAttributes(1)->memory,
            pools_[MemoryPool::REF_TEXTURES].memory.get());
  EXPECT_EQ(graph_->FindImageAttributes(1)->offset,
            processor_->image_usage().assignment.offsets[0]);
  // Value 2 lives in tasks 0 to 1 and value 4 only in task 2, so their lifetimes do not overlap
  // and they can share an offset. Value 3 lives in tasks 1 to 2 and overlaps both.
  EXPECT_EQ(graph_->FindBufferAttributes(2)->offset,
            graph_->FindBufferAttributes(4)->offset);
  EXPECT_NE(graph_->FindBufferAttributes(2)->offset,
            graph_->FindBufferAttributes(3)->offset);
  EXPECT_EQ(allocated_[MemoryPool::REF_BUFFERS],
            buffers.assignment.total_size);
  // All three records have the same size. Sharing fits three records into less than three records'
  // space.
  EXPECT_LT(allocated_[MemoryPool::REF_BUFFERS],
            buffers.records[0].tensor_size * 3);
}

TEST_F(ObjectProcessorTest, EqualConstantsLiveInTheirOwnTasksAndUpload) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
  // Reset at the top of each pass discards the objects and pools of the previous mode.
  for (const bool use_copy_buffer : {false, true}) {
    SCOPED_TRACE(use_copy_buffer);
    Reset();
    const Object constant =
        ConstObject(ObjectType::BUFFER, values, size_t{2}, 0);
    const std::vector<ShaderCode> codes = {Shader({constant}),
                                           Shader({constant})};
    Run(codes, /*reuse=*/false, use_copy_buffer);
    // With the copy buffer, the graph's one buffer is the copy buffer. Without it, constants
    // create no graph buffers.
    EXPECT_EQ(graph_->buffers().size(), use_copy_buffer ? 1u : 0u);
    EXPECT_EQ(processor_->copy_buffer_size() != 0, use_copy_buffer);
    // Constants are looked up in each task's manager by binding, here binding 0.
    ASSERT_NE(tasks_[0]->FindBuffer(0), nullptr);
    ASSERT_NE(tasks_[1]->FindBuffer(0), nullptr);
    // Equal data in two shaders still gives two distinct buffers.
    EXPECT_NE(*tasks_[0]->FindBuffer(0), *tasks_[1]->FindBuffer(0));
    for (const auto& task : tasks_) {
      std::vector<float> read;
      ASSERT_OK(ReadGraphBuffer(*env_, *task->FindBuffer(0), DataType::FLOAT32,
                                values.size(), &read));
      EXPECT_THAT(read, ElementsAreArray(values));
    }
    // Bind used exactly the CONST_BUFFERS size that allocation planned.
    EXPECT_EQ(pools_[MemoryPool::CONST_BUFFERS].size,
              allocated_[MemoryPool::CONST_BUFFERS]);
  }
}

TEST_F(ObjectProcessorTest, TexturesTakeTheirExtentsAndLayers) {
  const std::vector<ShaderCode> codes = {Shader({
      RefObject(ObjectType::TEXTURE, 5, AccessType::WRITE,
                Vec3<uint32_t>(4, 3, 2), 0),
      RefObject(ObjectType::TEXTURE, 6, AccessType::READ, Vec2<uint32_t>(4, 3),
                1, DataType::FLOAT16),
      ConstObject(ObjectType::TEXTURE, std::vector<float>(4 * 3 * 4, 0.5f),
                  Vec2<uint32_t>(4, 3), 2),
  })};
  Run(codes, /*reuse=*/false, /*use_copy_buffer=*/false);
  struct Case {
    const ObjectManager* manager;
    int id;
    vk::Format format;
    vk::Extent3D extent;
  };
  const Case cases[] = {
      {graph_.get(), 5, vk::Format::eR32G32B32A32Sfloat, {4, 3, 2}},
      {graph_.get(), 6, vk::Format::eR16G16B16A16Sfloat, {4, 3, 1}},
      {tasks_[0].get(), 2, vk::Format::eR32G32B32A32Sfloat, {4, 3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ObjectManager::ImageAttributes* image =
        c.manager->FindImageAttributes(c.id);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->format, c.format);
    EXPECT_EQ(image->extent, c.extent);
    EXPECT_TRUE(image->image_view);
  }
  // Value 6 and the constant image are read; value 5 is written.
  EXPECT_EQ(processor_->num_read_images(), 2u);
  EXPECT_EQ(processor_->num_write_images(), 1u);
  // A constant image always goes up through the copy buffer.
  EXPECT_NE(processor_->copy_buffer_size(), 0u);
  ASSERT_EQ(bindings_[0].size(), 3u);
  for (const ObjectBinding& binding : bindings_[0]) {
    // All three images hold the same variant alternative, 1, whether they are referenced or
    // constant.
    EXPECT_EQ(binding.index(), 1u);
  }
}

TEST_F(ObjectProcessorTest, TextureFormatsAndRefusedTypes) {
  const std::pair<DataType, vk::Format> formats[] = {
      {DataType::FLOAT16, vk::Format::eR16G16B16A16Sfloat},
      {DataType::FLOAT32, vk::Format::eR32G32B32A32Sfloat},
      {DataType::UINT32, vk::Format::eR32G32B32A32Uint},
      {DataType::INT32, vk::Format::eR32G32B32A32Sint},
  };
  for (const auto& [type, format] : formats) {
    vk::Format out;
    ASSERT_OK(TextureFormat(type, &out));
    EXPECT_EQ(out, format);
  }
  // Pre-set so the check can show that a refusal leaves out untouched.
  vk::Format out = vk::Format::eUndefined;
  const absl::Status refused = TextureFormat(DataType::UINT8, &out);
  EXPECT_EQ(refused.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(refused.message(), "Unexpected Object Data Type: 4");
  EXPECT_EQ(out, vk::Format::eUndefined);
}

TEST_F(ObjectProcessorTest, ManagerRefusals) {
  // Exercises the manager directly, without the processor.
  ObjectManager& m = *graph_;
  ASSERT_OK(m.AllocateBuffer(3, 256));
  ASSERT_OK(m.AllocateImage2D(4, vk::Format::eR32G32B32A32Sfloat, {2, 2, 1},
                              vk::ImageLayout::eUndefined));
  const vk::Buffer first = *m.FindBuffer(3);
  // Handles created outside the manager, used below to register under ids that are already taken.
  UniqueVkHandle<vk::Buffer> other;
  ASSERT_OK(m.AllocateBufferMemory(16, &other));
  UniqueVkHandle<vk::Image> other_image;
  ASSERT_OK(m.AllocateImage2DMemory(vk::Format::eR32G32B32A32Sfloat,
                                    {2, 2, 1}, vk::ImageLayout::eUndefined,
                                    &other_image));
  // A view-less image has an empty view; absent objects have none.
  ASSERT_NE(m.FindImageView(4), nullptr);
  EXPECT_FALSE(*m.FindImageView(4));
  EXPECT_EQ(m.FindImageView(9), nullptr);
  EXPECT_EQ(m.FindImage(9), nullptr);

  // Serves only as a memory handle for the association checks.
  const vk::DeviceMemory fake_memory(reinterpret_cast<VkDeviceMemory>(1));
  ASSERT_OK(m.SetBufferMemory(3, fake_memory, 0));
  ASSERT_OK(m.SetImageMemory(4, fake_memory, 0));
  struct Case {
    absl::Status status;
    absl::StatusCode code;
    const char* message;
  };
  // The array initializers run in order. So the second SetBufferMemory for id 3 meets the
  // association made just above, and the failed registrations run before the checks at the end.
  const Case cases[] = {
      {m.RegisterBuffer(3, std::move(other), 16),
       absl::StatusCode::kAlreadyExists, "Buffer id already registered: 3"},
      {m.RegisterImage(4, std::move(other_image),
                       vk::Format::eR32G32B32A32Sfloat, {2, 2, 1}),
       absl::StatusCode::kAlreadyExists, "Image id already registered: 4"},
      {m.SetBufferMemory(9, fake_memory, 0), absl::StatusCode::kNotFound,
       "Unregistered Buffer id: 9"},
      {m.SetBufferMemory(3, fake_memory, 0), absl::StatusCode::kAlreadyExists,
       "Buffer id: 3 already associated to memory"},
      {m.SetImageMemory(9, fake_memory, 0), absl::StatusCode::kNotFound,
       "Unknown Image id: 9"},
      {m.SetImageMemory(4, fake_memory, 0), absl::StatusCode::kAlreadyExists,
       "Image id: 4 already associated to memory"},
      {m.SetImageView(9, {}), absl::StatusCode::kNotFound,
       "Unknown Image id: 9"},
      {m.RemoveBuffer(9), absl::StatusCode::kInternal,
       "Couldn't find buffer for id: 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), c.code) << c.message;
    EXPECT_EQ(c.status.message(), c.message);
  }
  // The refused RegisterBuffer left the first buffer and its 256-byte size in place.
  EXPECT_EQ(*m.FindBuffer(3), first);
  EXPECT_EQ(m.FindBufferAttributes(3)->size, 256u);
  ASSERT_OK(m.RemoveBuffer(3));
  EXPECT_EQ(m.FindBuffer(3), nullptr);
}

TEST_F(ObjectProcessorTest, ImageViewIsSetOnce) {
  const std::vector<ShaderCode> codes = {Shader({RefObject(
      ObjectType::TEXTURE, 5, AccessType::WRITE, Vec2<uint32_t>(2, 2), 0)})};
  Run(codes, false, false);
  // The bind pass already gave image 5 a view, so a second one is refused.
  const absl::Status again = graph_->SetImageView(5, {});
  EXPECT_EQ(again.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(again.message(), "ImageView for Image id: 5 already set");
}

TEST_F(ObjectProcessorTest, ProcessorRefusals) {
  const vk::PhysicalDeviceLimits limits =
      env_->physical_device().getProperties(env_->dispatch()).limits;
  Object unknown = RefObject(ObjectType::UNKNOWN, 1, AccessType::READ,
                             size_t{4}, 0);
  Object bad_type = RefObject(ObjectType::TEXTURE, 1, AccessType::READ,
                              Vec2<uint32_t>(2, 2), 0, DataType::INT8);
  // Sized from the device's limit. With a range of 100 bytes, 100 / 16 + 1 = 7 elements, or 112
  // bytes, which is over the limit.
  const Object huge_buffer = RefObject(
      ObjectType::BUFFER, 2, AccessType::READ,
      size_t{limits.maxStorageBufferRange} / 16 + 1, 0);
  const Object wide_image =
      RefObject(ObjectType::TEXTURE, 3, AccessType::READ,
                Vec2<uint32_t>(limits.maxImageDimension2D + 1, 1), 0);
  const Object deep_image =
      RefObject(ObjectType::TEXTURE, 3, AccessType::READ,
                Vec3<uint32_t>(1, 1, limits.maxImageArrayLayers + 1), 0);
  // 9 floats are 36 bytes, while a size of 2 holds 32.
  const Object long_data =
      ConstObject(ObjectType::BUFFER, std::vector<float>(9), size_t{2}, 4);
  struct Case {
    Object object;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {unknown, absl::StatusCode::kInternal, "Unexpected Object Type: 0"},
      {bad_type, absl::StatusCode::kInternal,
       "Unexpected Object Data Type: 5"},
      {huge_buffer, absl::StatusCode::kInvalidArgument,
       "for object of value 2 exceeds the device's storage buffer range"},
      {wide_image, absl::StatusCode::kInvalidArgument,
       "for object of value 3 is outside the device's limits"},
      {deep_image, absl::StatusCode::kInvalidArgument,
       "for object of value 3 is outside the device's limits"},
      {long_data, absl::StatusCode::kInvalidArgument,
       "Constant data of 36 bytes exceeds the 32 bytes of constant object at "
       "binding 4"},
  };
  // One processor and one task manager serve every case, so a refusal must leave nothing behind
  // for the next case.
  MakeProcessor(false);
  ObjectManager task(*env_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const absl::Status status =
        processor_->AllocateTaskObjects(Shader({c.object}), graph_.get(), &task);
    EXPECT_EQ(status.code(), c.code);
    // Matched as a substring because the message begins with more than the part pinned here.
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    std::vector<ObjectBinding> bindings;
    // Since the allocation was refused, binding the same object must fail as well.
    EXPECT_FALSE(processor_->BindTaskObjects(Shader({c.object}), graph_.get(),
                                             &task, *env_, false, &bindings)
                     .ok());
  }
  // The refused objects left no buffers or images in either manager.
  EXPECT_TRUE(graph_->buffers().empty());
  EXPECT_TRUE(graph_->images().empty());
  EXPECT_TRUE(task.buffers().empty());

  // Passes run out of order, or twice.
  std::vector<ObjectBinding> bindings;
  const Object buffer =
      RefObject(ObjectType::BUFFER, 8, AccessType::READ, size_t{4}, 0);
  const Object image = RefObject(ObjectType::TEXTURE, 9, AccessType::READ,
                                 Vec2<uint32_t>(2, 2), 0);
  // 16 floats fill a 2 × 2 image of four components. Being a constant image, it needs the copy
  // buffer.
  const Object constant_image = ConstObject(
      ObjectType::TEXTURE, std::vector<float>(16), Vec2<uint32_t>(2, 2), 1);
  vk::MemoryRequirements r;
  struct Message {
    absl::Status status;
    const char* text;
  };
  const Message messages[] = {
      {processor_->GetObjectMemoryRequirements(buffer, graph_.get(), &r),
       "Dimensions for intermediate tensor not found."},
      {processor_->GetObjectMemoryRequirements(image, graph_.get(), &r),
       "Dimensions for intermediate tensor not found."},
      {processor_->BindTaskObjects(Shader({buffer}), graph_.get(), &task,
                                   *env_, false, &bindings),
       "Trying to bind a buffer that is not not allocated."},
      {processor_->BindTaskObjects(Shader({image}), graph_.get(), &task, *env_,
                                   false, &bindings),
       "Trying to bind an image that is not not allocated."},
  };
  for (const Message& m : messages) {
    EXPECT_EQ(m.status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(m.status.message(), m.text);
  }

  // This allocation makes the copy buffer necessary, so the copy-buffer passes below can be driven
  // out of order.
  ASSERT_OK(processor_->AllocateTaskObjects(Shader({image, constant_image}),
                                            graph_.get(), &task));
  // Bound before the copy buffer exists.
  absl::Status status = processor_->BindCopyBuffer(graph_.get());
  EXPECT_EQ(status.message(), "Copy buffer not allocated?");
  ASSERT_OK(processor_->AllocateCopyBuffer(graph_.get()));
  status = processor_->AllocateCopyBuffer(graph_.get());
  EXPECT_EQ(status.message(), "Copy buffer ID already allocated.");
  AllocatePools();
  // The pools now have memory, but the copy buffer is not bound yet.
  status = processor_->BindTaskObjects(Shader({constant_image}), graph_.get(),
                                       &task, *env_, false, &bindings);
  EXPECT_EQ(status.message(), "Copy buffer memory not available.");
  ASSERT_OK(processor_->BindCopyBuffer(graph_.get()));
  status = processor_->BindCopyBuffer(graph_.get());
  EXPECT_EQ(status.message(), "Copy buffer memory already bound.");
  // An image given memory behind the processor's back has no view.
  ASSERT_OK(graph_->SetImageMemory(
      9, pools_[MemoryPool::REF_TEXTURES].memory.get(), 0));
  // bindings is shared across these calls, and its contents are never checked.
  status = processor_->BindTaskObjects(Shader({image}), graph_.get(), &task,
                                       *env_, false, &bindings);
  EXPECT_EQ(status.message(), "Unregistered Image id: 9");
}

TEST_F(ObjectProcessorTest, GraphBuffersRoundTripFloatsAndHalves) {
  // Both buffers are graph inputs or outputs, so they keep their own places.
  graph_io_values_ = {1, 2};
  const std::vector<ShaderCode> codes = {Shader({
      RefObject(ObjectType::BUFFER, 1, AccessType::READ, size_t{3}, 0),
      RefObject(ObjectType::BUFFER, 2, AccessType::WRITE, size_t{3}, 1,
                DataType::FLOAT16),
  })};
  Run(codes, false, true);
  // 12 floats fill a size of 3 (3 × 16 bytes). 65504 is the largest finite half and 0 must come
  // back exactly, since the tolerance scales with the value.
  const std::vector<float> values = {0.5f,  -1.25f, 3,  1e-3f, 7, 8,
                                     -9.5f, 10,     11, 12,    0, 65504};
  for (const auto& [id, type] :
       {std::make_pair(1, DataType::FLOAT32),
        std::make_pair(2, DataType::FLOAT16)}) {
    ASSERT_OK(WriteGraphBuffer(*env_, *graph_->FindBuffer(id), type, values));
    std::vector<float> read;
    ASSERT_OK(ReadGraphBuffer(*env_, *graph_->FindBuffer(id), type,
                              values.size(), &read));
    for (size_t i = 0; i < values.size(); ++i) {
      // A relative error of 1e-3 covers rounding to half. For 1e-3, a normal half, the error is at
      // most about 4.9e-4 relative.
      EXPECT_NEAR(read[i], values[i], std::abs(values[i]) * 1e-3) << i;
    }
  }
  std::vector<float> read;
  // A data type that the graph-buffer helper cannot read is refused as InvalidArgument.
  EXPECT_EQ(ReadGraphBuffer(*env_, *graph_->FindBuffer(1), DataType::INT8, 1,
                            &read)
                .code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
