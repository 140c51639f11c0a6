/*
 * Checks the tensor and buffer against a live device from the runner fixture. Each test builds a
 * descriptor, creates the object through one of the public paths, then checks handles, status
 * codes, reported resources or data read back through ToDescriptor. Together they cover data round
 * trips, the choice of image tiling, refusals that leave no handles behind, per-access resource
 * binding, completing a shared-memory tensor after a move, and the buffer's size checks.
 */
#include "sorvane/pelkar/vulkan_spatial_tensor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/pelkar/buffer.h"
#include "sorvane/pelkar/runner_test_fixture.h"
#include "sorvane/pelkar/unique_handle.h"

namespace sorvane {
namespace pelkar {
namespace {

// The storage types the round-trip test walks; SINGLE_TEXTURE_2D is absent here because the
// refusal test expects CreateFromDescriptor to reject it.
constexpr TensorStorageType kStorages[] = {
    TensorStorageType::BUFFER, TensorStorageType::IMAGE_BUFFER,
    TensorStorageType::TEXTURE_2D, TensorStorageType::TEXTURE_3D,
    TensorStorageType::TEXTURE_ARRAY};

class VulkanSpatialTensorTest : public RunnerTest {
 protected:
  // Values exact in float16: multiples of 1/4 below 64.
  static std::vector<float> Values(const BHWC& shape) {
    std::vector<float> values(shape.DimensionsProduct());
    for (size_t i = 0; i < values.size(); ++i) {
      // i % 200 - 100 spans -100..99, so values run from -25 to 24.75 in steps of 0.25. For
      // example, i = 3 gives -97 / 4 = -24.25. Because each value is exact in float16, the FLOAT16
      // cases can compare with EXPECT_EQ instead of a tolerance.
      values[i] = static_cast<float>(static_cast<int>(i % 200) - 100) / 4.0f;
    }
    return values;
  }
};

// The loops give 5 storages x 2 types x 5 channel counts x 2 upload paths = 100 cases. Counts 1,
// 3, 5 and 13 leave the last 4-channel slice partly filled, while 4 fills it exactly.
TEST_F(VulkanSpatialTensorTest, RoundTripsEveryStorageTypeAndChannelCount) {
  for (TensorStorageType storage : kStorages) {
    for (DataType type : {DataType::FLOAT32, DataType::FLOAT16}) {
      for (int channels : {1, 3, 4, 5, 13}) {
        for (bool staged : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "storage " << static_cast<int>(storage) << " type "
                       << ToString(type) << " C " << channels << " staged "
                       << staged);
          // Batch 2, height 3, width 5. With 13 channels there are 2*3*5*13 = 390 values, so
          // Values wraps past 200 and repeats.
          const BHWC shape(2, 3, 5, channels);
          TensorDescriptor descriptor(type, storage, Layout::BHWC);
          descriptor.SetBHWCShape(shape);
          const std::vector<float> values = Values(shape);
          ASSERT_TRUE(descriptor.UploadData(values).ok());
          VulkanSpatialTensor tensor;
          if (staged) {
            // When staged, the upload is only recorded into this command buffer. The data reaches
            // the tensor only after SubmitAndWait, so the read-back has to come after it.
            OneTimeCommandBuffer commands;
            ASSERT_TRUE(commands.Begin(device(), queue()).ok());
            StagingBuffer staging(device(), commands.get());
            ASSERT_TRUE(
                tensor.CreateFromDescriptor(descriptor, env_, &staging).ok());
            // A single tensor upload is expected to need exactly one staging buffer.
            ASSERT_EQ(staging.buffers.size(), 1u);
            ASSERT_TRUE(commands.SubmitAndWait(queue()).ok());
          } else {
            ASSERT_TRUE(tensor.CreateFromDescriptor(descriptor, env_).ok());
          }
          // After creation the data lives only on the device; the tensor's own descriptor keeps no
          // host copy.
          EXPECT_TRUE(tensor.GetDescriptor().GetData().empty());
          TensorDescriptor back;
          ASSERT_TRUE(tensor.ToDescriptor(physical(), &back).ok());
          std::vector<float> read(values.size());
          ASSERT_TRUE(back.DownloadData(absl::MakeSpan(read)).ok());
          EXPECT_EQ(read, values);
          // A read-back leaves an image in TRANSFER_SRC_OPTIMAL. A buffer-backed tensor never
          // tracks a layout, so it stays UNDEFINED.
          EXPECT_EQ(tensor.image_layout(),
                    tensor.IsImage() ? VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL
                                     : VK_IMAGE_LAYOUT_UNDEFINED);
          // A failed read-back records nothing.
          tensor.set_image_layout(VK_IMAGE_LAYOUT_GENERAL);
          // Eight bytes is smaller than the storage of any shape tested here, so ReadData must
          // fail the size check before it records anything.
          std::vector<uint8_t> too_small(8);
          EXPECT_FALSE(
              tensor.ReadData(physical(), absl::MakeSpan(too_small)).ok());
          EXPECT_EQ(tensor.image_layout(), VK_IMAGE_LAYOUT_GENERAL);
        }
      }
    }
  }
}

// On a vendor that prefers linear tiling, 3-D and array images fall back to
// optimal tiling where the device cannot make them linear, and round-trip.
TEST(ImageTilingTest, LinearOnlyWhereTheDeviceCanMakeIt) {
  SingleOpRunner::Options options;
  // Overriding the device name makes the environment's GpuInfo report a vendor that prefers linear
  // tiling; the assert below confirms this took effect.
  options.device_name_override = "Mali-G78";
  absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
      SingleOpRunner::Create(options);
  ASSERT_TRUE(runner.ok()) << runner.status();
  Environment* env = (*runner)->environment();
  const VkPhysicalDevice physical = env->device.physical_device;
  const GpuInfo& mali = env->device.gpu_info;
  ASSERT_TRUE(mali.IsMali());
  for (TensorStorageType storage :
       {TensorStorageType::TEXTURE_2D, TensorStorageType::TEXTURE_3D,
        TensorStorageType::TEXTURE_ARRAY}) {
    SCOPED_TRACE(static_cast<int>(storage));
    const BHWC shape(1, 3, 5, 9);
    TensorDescriptor descriptor(DataType::FLOAT32, storage, Layout::BHWC);
    descriptor.SetBHWCShape(shape);
    // What the device says of the linear image decides.
    const bool is_3d = storage == TensorStorageType::TEXTURE_3D;
    // The expected tiling is worked out independently of ChooseImageTiling. dims[2] is the layer
    // count for an array and the depth for a 3-D image, and it is checked against what the device
    // allows for a linear image.
    const std::vector<uint64_t> dims = descriptor.GetStorageDims();
    VkImageFormatProperties properties = {};
    const bool linear_ok =
        vkGetPhysicalDeviceImageFormatProperties(
            physical, VK_FORMAT_R32G32B32A32_SFLOAT,
            is_3d ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_LINEAR,
            VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
            0, &properties) == VK_SUCCESS &&
        (storage != TensorStorageType::TEXTURE_ARRAY ||
         properties.maxArrayLayers >= dims[2]) &&
        (!is_3d || properties.maxExtent.depth >= dims[2]);
    EXPECT_EQ(ChooseImageTiling(physical, mali, descriptor),
              linear_ok ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL);
    // A vendor without the preference always gets optimal tiling.
    EXPECT_EQ(ChooseImageTiling(physical, GpuInfo(), descriptor),
              VK_IMAGE_TILING_OPTIMAL);
    // Whichever tiling was picked, a constant fill must read back unchanged.
    const std::vector<float> values(shape.DimensionsProduct(), 1.5f);
    ASSERT_TRUE(descriptor.UploadData(values).ok());
    VulkanSpatialTensor tensor;
    ASSERT_TRUE(tensor.CreateFromDescriptor(descriptor, env).ok());
    TensorDescriptor back;
    ASSERT_TRUE(tensor.ToDescriptor(physical, &back).ok());
    std::vector<float> read(values.size());
    ASSERT_TRUE(back.DownloadData(absl::MakeSpan(read)).ok());
    EXPECT_EQ(read, values);
  }
}

TEST_F(VulkanSpatialTensorTest, RefusesWhatItCannotMakeAndLeavesNothing) {
  TensorDescriptor single(DataType::FLOAT32,
                          TensorStorageType::SINGLE_TEXTURE_2D, Layout::BHWC);
  single.SetBHWCShape(BHWC(1, 2, 2, 4));
  VulkanSpatialTensor tensor;
  // The unsupported storage type fails with an InternalError before any image is made.
  EXPECT_EQ(tensor.CreateFromDescriptor(single, env_),
            absl::InternalError("Unsupported tensor storage type"));
  EXPECT_EQ(tensor.image(), VK_NULL_HANDLE);

  TensorDescriptor short_data(DataType::FLOAT32, TensorStorageType::TEXTURE_2D,
                              Layout::BHWC);
  short_data.SetBHWCShape(BHWC(1, 2, 2, 4));
  // A 1x2x2x4 float32 tensor needs 2*2*4*4 = 64 bytes, so 63 bytes is one short. This gives
  // InvalidArgument, and the tensor must hold no image afterward.
  short_data.SetData(std::vector<uint8_t>(63));
  EXPECT_EQ(tensor.CreateFromDescriptor(short_data, env_).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(tensor.image(), VK_NULL_HANDLE);
}

TEST_F(VulkanSpatialTensorTest, ReportsResourcesPerStorageAndAccess) {
  TensorDescriptor descriptor(DataType::FLOAT32,
                              TensorStorageType::IMAGE_BUFFER, Layout::BHWC);
  descriptor.SetBHWCShape(BHWC(1, 2, 2, 5));
  VulkanSpatialTensor tensor;
  ASSERT_TRUE(CreateTensor(descriptor, env_, &tensor).ok());
  // Five channels need (5 + 3) / 4 = 2 slices.
  EXPECT_EQ(tensor.Slices(), 2);

  TensorDescriptor reader = descriptor;
  // With READ access the texel buffer view is bound under "image_buffer", along with integer
  // arguments. With WRITE access the plain buffer is bound instead, and no view is reported.
  reader.SetAccess(AccessType::READ);
  GPUResourcesWithValue read;
  ASSERT_TRUE(tensor.GetGPUResources(&reader, &read).ok());
  ASSERT_EQ(read.image_buffers.size(), 1u);
  EXPECT_EQ(read.image_buffers[0].first, "image_buffer");
  EXPECT_EQ(read.image_buffers[0].second, tensor.buffer_view());
  EXPECT_TRUE(read.buffers.empty());
  EXPECT_FALSE(read.generic.ints.empty());

  TensorDescriptor writer = descriptor;
  writer.SetAccess(AccessType::WRITE);
  GPUResourcesWithValue written;
  ASSERT_TRUE(tensor.GetGPUResources(&writer, &written).ok());
  ASSERT_EQ(written.buffers.size(), 1u);
  EXPECT_EQ(written.buffers[0].second, tensor.buffer());
  EXPECT_TRUE(written.image_buffers.empty());

  // A BufferDescriptor is rejected for a tensor whose storage is not BUFFER, and a null descriptor
  // is rejected outright.
  BufferDescriptor buffer_descriptor;
  GPUResourcesWithValue unused;
  EXPECT_EQ(tensor.GetGPUResources(&buffer_descriptor, &unused),
            absl::InvalidArgumentError(
                "Tensor can be used with BufferDescriptor only with "
                "TensorStorageType::BUFFER."));
  EXPECT_EQ(tensor.GetGPUResources(nullptr, &unused),
            absl::InvalidArgumentError("Expected TensorDescriptor on input."));

  // Moved from: releases nothing; released twice: harmless.
  VulkanSpatialTensor moved(std::move(tensor));
  EXPECT_EQ(tensor.buffer(), VK_NULL_HANDLE);
  tensor.Release();
  moved.Release();
  moved.Release();
}

TEST_F(VulkanSpatialTensorTest, SharedMemoryTensorIsCompletedByThePlanner) {
  TensorDescriptor descriptor(DataType::FLOAT16,
                              TensorStorageType::TEXTURE_ARRAY, Layout::BHWC);
  // Nine channels give 3 slices, which this array storage holds as layers.
  descriptor.SetBHWCShape(BHWC(1, 2, 3, 9));
  VulkanSpatialTensor tensor;
  MemoryRequest request;
  ASSERT_TRUE(CreateTensorSharedMemory(env_, env_->device.gpu_info, descriptor,
                                       &tensor, &request)
                  .ok());
  // No view exists until memory is bound, and the request carries a nonzero size for the planner.
  EXPECT_EQ(tensor.image_view(), VK_NULL_HANDLE);
  ASSERT_GT(request.requirements.size, 0u);
  // The slots survive a move of the tensor.
  VulkanSpatialTensor moved(std::move(tensor));
  VkMemoryAllocateInfo allocate_info = {};
  allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The test acts as the planner: it allocates device-local memory of the requested size and
  // writes the handle and offset through the request.
  allocate_info.allocationSize = request.requirements.size;
  ASSERT_TRUE(GetMemoryTypeIndex(physical(), request.requirements,
                                 VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                 &allocate_info.memoryTypeIndex)
                  .ok());
  UniqueMemory memory;
  ASSERT_EQ(vkAllocateMemory(env_->device.device, &allocate_info, nullptr,
                             memory.Put(env_->device.device)),
            VK_SUCCESS);
  *request.memory = memory.get();
  *request.offset = 0;
  // Binding and view creation happen only here, reading the values the planner wrote.
  ASSERT_TRUE(moved.FinalizeSharedMemoryAllocation().ok());
  EXPECT_NE(moved.image_view(), VK_NULL_HANDLE);
  EXPECT_FALSE(moved.owns_memory());
  moved.Release();  // Leaves the shared memory to its owner.
}

TEST_F(VulkanSpatialTensorTest, BufferChecksItsDataAndReplacesWhatItHeld) {
  BufferDescriptor descriptor;
  descriptor.element_type = DataType::FLOAT32;
  descriptor.element_size = 4;
  descriptor.size = 64;
  // The descriptor declares 64 bytes but supplies 63, so creation must fail and leave no buffer
  // behind.
  descriptor.data.resize(63);
  Buffer buffer;
  EXPECT_EQ(buffer.CreateFromBufferDescriptor(descriptor, env_),
            absl::InvalidArgumentError(
                "absl::Span<T> data size is different from buffer allocated "
                "size."));
  EXPECT_EQ(buffer.buffer(), VK_NULL_HANDLE);
  descriptor.data.assign(64, 9);
  ASSERT_TRUE(buffer.CreateFromBufferDescriptor(descriptor, env_).ok());
  // The second create replaces the 64-byte buffer with a 128-byte one, releasing what it held
  // before.
  ASSERT_TRUE(CreateReadWriteBuffer(128, env_, &buffer).ok());
  EXPECT_EQ(buffer.size(), 128u);
  GPUResourcesWithValue resources;
  EXPECT_EQ(buffer.GetGPUResources(nullptr, &resources),
            absl::InvalidArgumentError("Expected BufferDescriptor on input."));
  ASSERT_TRUE(buffer.GetGPUResources(&descriptor, &resources).ok());
  EXPECT_EQ(resources.buffers[0].second, buffer.buffer());
  // 127 bytes is one short of the 128-byte buffer, so the write is refused; a full 128 bytes
  // succeeds.
  EXPECT_EQ(
      buffer
          .WriteData(physical(), env_->device.queue, std::vector<uint8_t>(127))
          .code(),
      absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(buffer
                  .WriteData(physical(), env_->device.queue,
                             std::vector<uint8_t>(128, 1))
                  .ok());
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
