/*
 * Checks the helpers of util.h in two ways: pure checks that need no device, and round trips on a
 * real device. The pure checks cover memory-type choice with a faked property query, GLSL
 * compilation, argument refusals and format mapping. The round trips use the RunnerTest fixture's
 * physical device, device and queue. The copy tests upload known bytes through CopyDataToBuffer or
 * CopyDataToImage and read them back with the matching blocking read-back. The staged case also
 * shows that nothing reaches the device until the caller submits.
 */
#include "sorvane/pelkar/util.h"

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/runner_test_fixture.h"
#include "sorvane/pelkar/unique_handle.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

// Filled in by each test before use; FakeMemoryProperties hands a copy of it to GetMemoryTypeIndex
// in place of the driver's answer.
VkPhysicalDeviceMemoryProperties fake_memory;

void VKAPI_CALL FakeMemoryProperties(
    VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* properties) {
  *properties = fake_memory;
}

TEST(GetMemoryTypeIndexTest, LowestTypeWithFlagsAndALargerHeap) {
  // The global entry point is swapped for the fake and put back at the end; EXPECT (not ASSERT)
  // keeps a failure from skipping the restore.
  const PFN_vkGetPhysicalDeviceMemoryProperties saved =
      vkGetPhysicalDeviceMemoryProperties;
  vkGetPhysicalDeviceMemoryProperties = FakeMemoryProperties;
  fake_memory = {};
  fake_memory.memoryHeapCount = 2;
  fake_memory.memoryHeaps[0].size = 1024;
  fake_memory.memoryHeaps[1].size = 4096;
  fake_memory.memoryTypeCount = 4;
  fake_memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1};
  // Its heap is exactly as large as the requirement.
  fake_memory.memoryTypes[1] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
  fake_memory.memoryTypes[2] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 1};
  fake_memory.memoryTypes[3] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 1};
  // Size 1024, alignment 16, mask 0xF allows all four types. Type 0 lacks DEVICE_LOCAL, type 1's
  // heap (1024) is not larger than 1024, so type 2 is the lowest match, ahead of the equal type 3.
  VkMemoryRequirements requirements = {1024, 16, 0xF};
  uint32_t index = 99;
  EXPECT_TRUE(GetMemoryTypeIndex(VK_NULL_HANDLE, requirements,
                                 VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &index)
                  .ok());
  EXPECT_EQ(index, 2u);
  // Only types 0 and 1 are now allowed and neither qualifies, so the call fails with the exact
  // message checked below.
  requirements.memoryTypeBits = 0x3;
  const absl::Status status =
      GetMemoryTypeIndex(VK_NULL_HANDLE, requirements,
                         VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &index);
  EXPECT_EQ(status, absl::InvalidArgumentError("No suitable memory."));
  vkGetPhysicalDeviceMemoryProperties = saved;
}

TEST(CompileComputeGlslTest, CompilesOrReportsErrorsWithTheSource) {
  std::vector<uint32_t> spirv;
  ASSERT_TRUE(
      CompileComputeGlslToByteCode(
          "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n",
          "main", &spirv)
          .ok());
  ASSERT_FALSE(spirv.empty());
  // The first word of any SPIR-V module is the standard magic number, so this checks real SPIR-V
  // came back.
  EXPECT_EQ(spirv[0], 0x07230203u);

  // The stray `= ;` makes compilation fail; the message must end with the full source after "in
  // shader:".
  const std::string broken = "#version 450\nvoid main() { int x = ; }\n";
  const absl::Status status =
      CompileComputeGlslToByteCode(broken, "main", &spirv);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(std::string(status.message()),
              StartsWith("Compilation failed - "));
  EXPECT_THAT(std::string(status.message()),
              EndsWith("\nin shader:\n\n" + broken));
}

// Both the one-to-two mismatch and two empty spans must give the same InvalidArgument. This
// happens with null device and cache handles, so the count check has to come first.
TEST(CreatePipelinesTest, RefusesEmptyOrUnequalSpans) {
  VkComputePipelineCreateInfo info = {};
  VkPipeline pipelines[2] = {};
  const absl::Status expected = absl::InvalidArgumentError(
      "Expected an equal (and non-zero) number of create_infos and "
      "pipelines.");
  EXPECT_EQ(CreatePipelines(VK_NULL_HANDLE, VK_NULL_HANDLE, {&info, 1},
                            absl::MakeSpan(pipelines, 2)),
            expected);
  EXPECT_EQ(CreatePipelines(VK_NULL_HANDLE, VK_NULL_HANDLE, {}, {}), expected);
}

TEST(GetImageFormatTest, FollowsTheDataType) {
  EXPECT_EQ(GetImageFormat(DataType::FLOAT16, 4),
            VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(GetImageFormat(DataType::FLOAT32, 4),
            VK_FORMAT_R32G32B32A32_SFLOAT);
  // Neither the single channel nor the 64-bit type changes the result; INT64 and UNKNOWN both fall
  // to the 32-bit float four-channel format.
  EXPECT_EQ(GetImageFormat(DataType::INT64, 1), VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(GetImageFormat(DataType::BOOL, 4), VK_FORMAT_R8G8B8A8_UINT);
  EXPECT_EQ(GetImageFormat(DataType::INT8, 4), VK_FORMAT_R8G8B8A8_SINT);
  EXPECT_EQ(GetImageFormat(DataType::UINT16, 4), VK_FORMAT_R16G16B16A16_UINT);
  EXPECT_EQ(GetImageFormat(DataType::INT32, 4), VK_FORMAT_R32G32B32A32_SINT);
  EXPECT_EQ(GetImageFormat(DataType::UNKNOWN, 4),
            VK_FORMAT_R32G32B32A32_SFLOAT);
}

class CopyTest : public RunnerTest {
 protected:
  // Bytes count up from 7 and wrap at 256, so the 1000-byte pattern repeats and its reverse
  // differs from it.
  static std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), uint8_t{7});
    return bytes;
  }
};

TEST_F(CopyTest, BufferRoundTripBlockingAndStaged) {
  const std::vector<uint8_t> bytes = Pattern(1000);
  BufferCreateInfo info;
  ASSERT_TRUE(
      CreateBuffer(physical(), device(), bytes.size(), 0x23, &info).ok());
  // The owners destroy the buffer and its memory when the test ends, even after a failed ASSERT.
  UniqueBuffer buffer(device(), info.buffer);
  UniqueMemory memory(device(), info.memory);
  ASSERT_TRUE(CopyDataToBuffer(physical(), device(), queue(), info.buffer,
                               bytes.size(), bytes, nullptr)
                  .ok());
  std::vector<uint8_t> back(bytes.size());
  ASSERT_TRUE(CopyDataFromBuffer(physical(), device(), queue(), info.buffer,
                                 back.size(), absl::MakeSpan(back))
                  .ok());
  EXPECT_EQ(back, bytes);

  // Staged: recorded only, until the caller submits.
  const std::vector<uint8_t> other(bytes.rbegin(), bytes.rend());
  OneTimeCommandBuffer commands;
  ASSERT_TRUE(commands.Begin(device(), queue()).ok());
  {
    // The staging buffer is scoped so it is destroyed only after SubmitAndWait leaves the queue
    // idle; its transfer buffer must outlive the submitted copy.
    StagingBuffer staging(device(), commands.get());
    ASSERT_TRUE(CopyDataToBuffer(physical(), device(), queue(), info.buffer,
                                 other.size(), other, &staging)
                    .ok());
    // One staged upload adds exactly one transfer buffer and one memory.
    EXPECT_EQ(staging.buffers.size(), 1u);
    EXPECT_EQ(staging.memories.size(), 1u);
    // The copy has only been recorded, so the device still holds the first upload.
    ASSERT_TRUE(CopyDataFromBuffer(physical(), device(), queue(), info.buffer,
                                   back.size(), absl::MakeSpan(back))
                    .ok());
    EXPECT_EQ(back, bytes);
    ASSERT_TRUE(commands.SubmitAndWait(queue()).ok());
  }
  // After the submit the reversed bytes have landed.
  ASSERT_TRUE(CopyDataFromBuffer(physical(), device(), queue(), info.buffer,
                                 back.size(), absl::MakeSpan(back))
                  .ok());
  EXPECT_EQ(back, other);
}

TEST_F(CopyTest, ImageRoundTripMovesTheRegionsBytes) {
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {8, 4, 1};
  // 16 bytes per texel times 8 × 4 × 1 texels gives 512.
  EXPECT_EQ(RegionBytes(16, region), 512u);
  ImageInfo image;
  ASSERT_TRUE(CreateRGBAImage2D(physical(), device(), 8, 4, DataType::FLOAT32,
                                0xF, VK_IMAGE_TILING_OPTIMAL, &image)
                  .ok());
  UniqueImage owned_image(device(), image.image);
  UniqueImageView owned_view(device(), image.image_view);
  UniqueMemory owned_memory(device(), image.memory);
  const std::vector<uint8_t> bytes = Pattern(512);
  // One byte short is refused before anything is read.
  EXPECT_EQ(CopyDataToImage(physical(), device(), queue(), image.image, 16,
                            absl::MakeSpan(bytes.data(), 511), region, nullptr)
                .code(),
            absl::StatusCode::kInvalidArgument);
  // This leaves the image in SHADER_READ_ONLY_OPTIMAL, which is why that layout is passed to the
  // read-back below.
  ASSERT_TRUE(CopyDataToImage(physical(), device(), queue(), image.image, 16,
                              bytes, region, nullptr)
                  .ok());
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(CopyDataFromImage(physical(), device(), queue(), image.image,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 16,
                                absl::MakeSpan(back), region)
                  .ok());
  EXPECT_EQ(back, bytes);
}

TEST_F(CopyTest, TransfersOfTwoGibibytesAreRefused) {
  std::vector<uint8_t> small(16);
  // A size equal to kMaxTransferBytes (2^31) is at the limit and refused. The 16-byte span is also
  // shorter than that size, so either check gives InvalidArgument.
  EXPECT_EQ(CopyDataFromBuffer(physical(), device(), queue(), VK_NULL_HANDLE,
                               kMaxTransferBytes, absl::MakeSpan(small))
                .code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(CopyDataToBuffer(physical(), device(), queue(), VK_NULL_HANDLE,
                             kMaxTransferBytes, small, nullptr)
                .code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
