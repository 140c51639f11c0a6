/*
 * Checks the pooling rules with a real test context. Images are pooled from a description's second
 * request, and a pool keeps two objects counting those in use. Objects released after their pool
 * is gone are destroyed. A multi-pool holding ten descriptions keeps no eleventh. The tests also
 * pin the boundaries of the flaky-driver version range, show that the service hands out buffers
 * and images, and show that the Vulkan service has no default object.
 */
#include "gpu/vulkan/vulkan_pools.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

constexpr auto kDeviceLocal = vk::MemoryPropertyFlagBits::eDeviceLocal;
constexpr auto kStorage = vk::ImageUsageFlagBits::eStorage;

class VulkanPoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = CreateVulkanContextForTest();
    ASSERT_NE(context_, nullptr);
  }
  std::unique_ptr<VulkanContext> context_;
};

TEST_F(VulkanPoolsTest, ImagesAreReusedFromTheSecondRequest) {
  VulkanImageMultiPool pools(*context_, /*exportable=*/false);
  const auto get = [&] {
    absl::StatusOr<std::shared_ptr<VulkanImage>> image = pools.GetImage(
        kDeviceLocal, kStorage, 8, 4, vk::Format::eR8G8B8A8Unorm);
    EXPECT_OK(image.status());
    return image.ok() ? *image : nullptr;
  };
  // First request: no pool yet. Second: a pool makes a new image, which
  // comes back on release and is handed out again from then on.
  get().reset();
  // The second request creates the description's pool, which makes a new image.
  std::shared_ptr<VulkanImage> second = get();
  ASSERT_NE(second, nullptr);
  const VulkanImage* pooled = second.get();
  const vk::Image handle = second->image();
  second.reset();
  // Each `again` is released at the end of its iteration, so the next request finds the same
  // object free.
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<VulkanImage> again = get();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again.get(), pooled);
    EXPECT_EQ(again->image(), handle);
    EXPECT_EQ(again->layout(), vk::ImageLayout::eUndefined);
  }
}

TEST_F(VulkanPoolsTest, PoolKeepsTwoCountingThoseInUse) {
  std::shared_ptr<VulkanBufferPool> pool = VulkanBufferPool::Create(
      *context_, vk::MemoryPropertyFlagBits::eHostVisible |
                     vk::MemoryPropertyFlagBits::eHostCoherent,
      vk::BufferCreateInfo({}, 64, vk::BufferUsageFlagBits::eStorageBuffer),
      /*keep_count=*/2);
  std::vector<std::shared_ptr<VulkanBuffer>> out;
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<std::shared_ptr<VulkanBuffer>> buffer = pool->GetBuffer();
    ASSERT_OK(buffer.status());
    out.push_back(*buffer);
  }
  out[0].reset();  // two still out: destroyed
  // Releasing one of three leaves two in use, so `keep` is 2 - 2 = 0 and the buffer is destroyed.
  EXPECT_EQ(pool->available_count(), 0);
  out[1].reset();
  // One in use leaves room for one free buffer.
  EXPECT_EQ(pool->available_count(), 1);
  out[2].reset();
  // With none in use, two free buffers are kept.
  EXPECT_EQ(pool->available_count(), 2);
  // Released after its pool is gone: destroyed directly.
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> late = pool->GetBuffer();
  ASSERT_OK(late.status());
  // This drops the only owner of the pool, so the deleter of `late` finds no pool.
  pool.reset();
  late->reset();
}

TEST_F(VulkanPoolsTest, EleventhSpecificationIsEvicted) {
  VulkanBufferMultiPool pools(*context_);
  // Specs differ only by size, which makes each size a distinct description.
  const auto spec = [](uint64_t size) {
    return VulkanBufferMultiPool::BufferSpec{
        kDeviceLocal, {}, vk::BufferUsageFlagBits::eStorageBuffer, size};
  };
  std::vector<std::shared_ptr<VulkanBufferPool>> first_pools;
  // Each size is asked for three times: no pool yet, then a new pool, then the same pool again.
  for (uint64_t s = 1; s <= 10; ++s) {
    EXPECT_EQ(pools.RequestPool(spec(s)), nullptr);
    first_pools.push_back(pools.RequestPool(spec(s)));
    ASSERT_NE(first_pools.back(), nullptr);
    EXPECT_EQ(pools.RequestPool(spec(s)), first_pools.back());
  }
  // The newcomer is the least requested: it never keeps an entry.
  EXPECT_EQ(pools.RequestPool(spec(11)), nullptr);
  // A second request would normally create a pool, so a null result here means the eleventh spec
  // was not kept.
  EXPECT_EQ(pools.RequestPool(spec(11)), nullptr);
  for (uint64_t s = 1; s <= 10; ++s) {
    EXPECT_EQ(pools.RequestPool(spec(s)), first_pools[s - 1]) << s;
  }
}

TEST_F(VulkanPoolsTest, FlakyDriverRule) {
  struct Case {
    uint32_t vendor;
    uint32_t version;
    bool flaky;
  };
  // The cases cover the lower bound and one below it, one below the upper bound and the upper
  // bound itself, and a different vendor ID.
  for (const Case& c : std::vector<Case>{{0x10de, 0x7599c040, true},
                                         {0x10de, 0x7599c03f, false},
                                         {0x10de, 0x7f9b00bf, true},
                                         {0x10de, 0x7f9b00c0, false},
                                         {0x1002, 0x7599c040, false}}) {
    EXPECT_EQ(HasFlakyBufferAllocation(c.vendor, c.version), c.flaky)
        << std::hex << c.vendor << " " << c.version;
  }
  // lavapipe is not one of them.
  EXPECT_FALSE(VulkanBufferMultiPool(*context_).retry_failed_allocations());
}

TEST_F(VulkanPoolsTest, ServiceHandsOutPooledObjects) {
  absl::StatusOr<std::unique_ptr<VulkanService>> service =
      VulkanService::Create(*context_);
  ASSERT_OK(service.status());
  // A service built from a context alone has no pipeline cache.
  EXPECT_FALSE((*service)->GetPipelineCache());
  EXPECT_EQ(&(*service)->GetContext(), context_.get());
  absl::StatusOr<std::shared_ptr<VulkanBuffer>> buffer =
      (*service)->CreateBuffer(VulkanMemoryUsage::kGpuToCpu, {},
                               vk::BufferUsageFlagBits::eTransferDst, 128);
  ASSERT_OK(buffer.status());
  // Every flag set for GPU-to-CPU usage includes host-visible, so any successful allocation has
  // it.
  EXPECT_TRUE((*buffer)->memory_flags() &
              vk::MemoryPropertyFlagBits::eHostVisible);
  absl::StatusOr<std::shared_ptr<VulkanImage>> image =
      (*service)->CreateImage(kDeviceLocal, kStorage, 16, 16,
                              vk::Format::eR32Sfloat);
  ASSERT_OK(image.status());
  // Pooled images are 2-D, so depth is always 1.
  EXPECT_EQ((*image)->extent(), vk::Extent3D(16, 16, 1));
  // Objects may outlive the service.
  service->reset();
}

// CreateDefaultObject reports Unimplemented, so a graph gets the service only through
// SetServicePacket.
TEST(VulkanServiceTest, IsNeverMadeByDefault) {
  EXPECT_STREQ(kVulkanService.key, "kVulkanService");
  const absl::StatusOr<Packet> packet = kVulkanService.CreateDefaultObject();
  EXPECT_EQ(packet.status().code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(packet.status().message(),
            "Graph service 'kVulkanService' does not support default "
            "initialization");
}

}  // namespace
}  // namespace orvanta
