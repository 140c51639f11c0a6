/*
 * Tests Environment's teardown with the device and pipeline-cache destroy entry points replaced by
 * recorders, so each destruction shows up in `destroyed` as its made-up handle value. The fixture
 * saves the three function pointers in SetUp and restores them in TearDown, so later tests see the
 * real ones again. Device properties are answered as all zero.
 */
#include "sorvane/pelkar/environment.h"

#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/pelkar/vulkan_device.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {
namespace {

// Destruction calls recorded instead of made; the handles are made up.
std::vector<uint64_t> destroyed;

void VKAPI_CALL FakeDestroyDevice(VkDevice device,
                                  const VkAllocationCallbacks*) {
  destroyed.push_back(reinterpret_cast<uint64_t>(device));
}
void VKAPI_CALL FakeDestroyPipelineCache(VkDevice, VkPipelineCache cache,
                                         const VkAllocationCallbacks*) {
  destroyed.push_back(reinterpret_cast<uint64_t>(cache));
}
void VKAPI_CALL FakeEnvironmentGetProperties(
    VkPhysicalDevice, VkPhysicalDeviceProperties* properties) {
  *properties = {};
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {vkDestroyDevice, vkDestroyPipelineCache,
              vkGetPhysicalDeviceProperties};
    vkDestroyDevice = FakeDestroyDevice;
    vkDestroyPipelineCache = FakeDestroyPipelineCache;
    vkGetPhysicalDeviceProperties = FakeEnvironmentGetProperties;
    // Cleared for each test so its expectations see only its own destructions.
    destroyed.clear();
  }
  void TearDown() override {
    vkDestroyDevice = std::get<0>(saved_);
    vkDestroyPipelineCache = std::get<1>(saved_);
    vkGetPhysicalDeviceProperties = std::get<2>(saved_);
  }
  // Wraps made-up handle values; `owns` decides whether the device destroys them, as the tests
  // below check.
  static VulkanDevice MakeDevice(uint64_t device, uint64_t cache, bool owns) {
    return VulkanDevice(reinterpret_cast<VkDevice>(device), VK_NULL_HANDLE,
                        reinterpret_cast<VkPipelineCache>(cache), nullptr, {},
                        owns);
  }

 private:
  std::tuple<PFN_vkDestroyDevice, PFN_vkDestroyPipelineCache,
             PFN_vkGetPhysicalDeviceProperties>
      saved_;
};

TEST_F(EnvironmentTest, BorrowedDeviceIsNeverDestroyed) {
  {
    Environment environment(MakeDevice(0x10, 0x20, /*owns=*/false));
    environment.Release();
    environment.Release();
  }
  EXPECT_TRUE(destroyed.empty());
}

TEST_F(EnvironmentTest, OwnedHandlesAreDestroyedOnceCacheFirst) {
  VulkanDevice device = MakeDevice(0x10, 0x20, /*owns=*/true);
  VulkanDevice moved(std::move(device));
  // A moved-from device gives up both its handle and its ownership, so only `moved` can destroy
  // 0x10.
  EXPECT_EQ(device.device, VK_NULL_HANDLE);
  EXPECT_FALSE(device.owns_handles);
  {
    Environment environment(std::move(moved));
    environment.Release();
    environment.Release();
  }
  // The cache 0x20 goes before the device 0x10, and neither the second Release nor the destructor
  // adds an entry.
  EXPECT_EQ(destroyed, (std::vector<uint64_t>{0x20, 0x10}));
}

TEST_F(EnvironmentTest, MoveAssignmentReleasesTheTargetsDeviceFirst) {
  Environment target(MakeDevice(0x10, 0, /*owns=*/true));
  Environment source(MakeDevice(0x30, 0, /*owns=*/true));
  target = std::move(source);
  // The assignment destroys only the target's old device 0x10; the source's 0x30 passes to the
  // target untouched.
  EXPECT_EQ(destroyed, (std::vector<uint64_t>{0x10}));
  EXPECT_EQ(reinterpret_cast<uint64_t>(target.device.device), 0x30u);
  target.Release();
  // 0x30 is destroyed only when the target itself is released.
  EXPECT_EQ(destroyed, (std::vector<uint64_t>{0x10, 0x30}));
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
