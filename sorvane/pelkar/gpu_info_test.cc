/*
 * Tests GpuInfo building in two ways. One test runs against the machine's real Vulkan device
 * through SingleOpRunner. The others replace vkGetPhysicalDeviceProperties and its 2 variant with
 * fakes that answer from globals. The StubbedPropertiesTest fixture resets those globals, names
 * the device "Some GPU" before each test and restores the real entry points afterwards, so
 * classification follows each test's SetName and vendor id. Extension filtering is tested as a
 * pure function and checked through VulkanInfo::SupportsExplicitFp16.
 */
#include "sorvane/pelkar/gpu_info.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/pelkar/vulkan_wrapper.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::testing::ElementsAre;

// The exact vendor string, version and push-constant size match one CPU-type device; a different
// device fails those checks.
TEST(RequestGpuInfoTest, DescribesTheMachinesDevice) {
  absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
      SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  const GpuInfo& info = (*runner)->gpu_info();
  EXPECT_TRUE(info.IsApiVulkan());
  // lavapipe is a device of the CPU type.
  EXPECT_TRUE(info.IsCpuDevice());
  // 65541 has no case in the vendor table, so the default branch prints the id in decimal.
  EXPECT_EQ(info.vulkan_info.vendor_name, "Unknown Vendor ID: 65541");
  EXPECT_EQ(info.vulkan_info.api_version_major, 1);
  EXPECT_EQ(info.vulkan_info.api_version_minor, 3);
  // Compared as unsigned because the field is copied from the limit without a cap.
  EXPECT_EQ(info.vulkan_info.max_push_constants_size, 128u);
  EXPECT_GT(info.vulkan_info.max_bound_descriptor_sets, 3u);
  EXPECT_GT(info.vulkan_info.max_per_stage_descriptor_storage_buffers, 0u);
  EXPECT_GT(info.vulkan_info.max_compute_work_group_size[0], 0);
  // Vulkan's minimum count of work groups per dispatch, on every axis.
  for (uint32_t count : info.vulkan_info.max_compute_work_group_count) {
    EXPECT_GE(count, 65535u);
  }
  // Vulkan's minimum.
  EXPECT_GE(info.vulkan_info.max_compute_shared_memory_size, 16384);
  EXPECT_TRUE(info.SupportsExtension("VK_KHR_16bit_storage"));
}

// Property queries answered from these instead of a device.
VkPhysicalDeviceProperties fake_properties;
// Counts that FakeGetProperties2 writes into the chained shader-core structure; each test sets
// them itself.
uint32_t fake_shader_engines = 0;
uint32_t fake_compute_units_per_array = 0;
// Lets a test see whether RequestGpuInfo queried the shader-core counts at all.
int properties2_calls = 0;

void VKAPI_CALL FakeGetProperties(VkPhysicalDevice,
                                  VkPhysicalDeviceProperties* properties) {
  *properties = fake_properties;
}

void VKAPI_CALL FakeGetProperties2(VkPhysicalDevice,
                                   VkPhysicalDeviceProperties2* properties) {
  ++properties2_calls;
  auto* core =
      static_cast<VkPhysicalDeviceShaderCorePropertiesAMD*>(properties->pNext);
  // ASSERT in a void helper returns only from this helper; the test still fails, and the counts
  // are left unwritten.
  ASSERT_NE(core, nullptr);
  ASSERT_EQ(core->sType,
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CORE_PROPERTIES_AMD);
  core->shaderEngineCount = fake_shader_engines;
  core->computeUnitsPerShaderArray = fake_compute_units_per_array;
}

class StubbedPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = vkGetPhysicalDeviceProperties;
    saved2_ = vkGetPhysicalDeviceProperties2;
    vkGetPhysicalDeviceProperties = FakeGetProperties;
    vkGetPhysicalDeviceProperties2 = FakeGetProperties2;
    // Reset for each test because the fakes read globals that outlive it; fake_shader_engines and
    // fake_compute_units_per_array are not reset here.
    fake_properties = {};
    properties2_calls = 0;
    SetName("Some GPU");
  }
  void TearDown() override {
    vkGetPhysicalDeviceProperties = saved_;
    vkGetPhysicalDeviceProperties2 = saved2_;
  }
  static void SetName(const std::string& name) {
    // At most size-1 bytes go into the array, and strncpy pads the rest with zeros, so a short
    // name after a long one leaves no tail and stays terminated.
    std::strncpy(fake_properties.deviceName, name.c_str(),
                 VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
  }

 private:
  PFN_vkGetPhysicalDeviceProperties saved_ = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 saved2_ = nullptr;
};

TEST_F(StubbedPropertiesTest, VendorTable) {
  const std::pair<uint32_t, std::string> cases[] = {
      {0x1002, "AMD"},
      {0x1010, "ImgTec"},
      {0x106B, "Apple"},
      {0x10DE, "NVIDIA"},
      {0x13B5, "ARM"},
      {0x5143, "Qualcomm"},
      {0x8086, "INTEL"},
      {0x10001, "VIV"},
      {0x10002, "VSI"},
      {0x10003, "Kazan"},
      {0x1234, "Unknown Vendor ID: 4660"},
      {0xFFFFFFFF, "Unknown Vendor ID: -1"},
  };
  for (const auto& [id, name] : cases) {
    fake_properties.vendorID = id;
    // VK_NULL_HANDLE is enough because every property query goes to the fakes.
    EXPECT_EQ(RequestGpuInfo(VK_NULL_HANDLE, {}).vulkan_info.vendor_name, name);
  }
}

TEST_F(StubbedPropertiesTest, VersionAndLimits) {
  // Packs major 1, minor 3 and patch 250 in Vulkan's bit layout for RequestGpuInfo to unpack.
  fake_properties.apiVersion = (1u << 22) + (3u << 12) + 250;
  // The two int-typed limits must come out capped at 2147483647, while maxStorageBufferRange, an
  // unsigned field, keeps 0xFFFFFFFF.
  fake_properties.limits.maxPerStageDescriptorSampledImages = 0xFFFFFFFF;
  fake_properties.limits.maxStorageBufferRange = 0xFFFFFFFF;
  fake_properties.limits.maxComputeSharedMemorySize = 0xFFFFFFFF;
  const GpuInfo info = RequestGpuInfo(VK_NULL_HANDLE, {"A", "B"});
  EXPECT_EQ(info.vulkan_info.api_version_major, 1);
  EXPECT_EQ(info.vulkan_info.api_version_minor, 3);
  EXPECT_EQ(info.vulkan_info.api_version_patch, 250);
  EXPECT_EQ(info.vulkan_info.max_per_stage_descriptor_sampled_images,
            2147483647);
  EXPECT_EQ(info.vulkan_info.max_storage_buffer_range, 0xFFFFFFFFu);
  EXPECT_EQ(info.vulkan_info.max_compute_shared_memory_size, 2147483647);
  EXPECT_THAT(info.vulkan_info.extensions, ElementsAre("A", "B"));
}

TEST_F(StubbedPropertiesTest, AmdShaderCoreCounts) {
  fake_shader_engines = 2;
  fake_compute_units_per_array = 5;
  SetName("AMD Radeon RX 6800");
  GpuInfo info = RequestGpuInfo(VK_NULL_HANDLE, {});
  // 16 comes from the defaults RequestGpuInfo sets; the fake counts 2 and 5 are never read without
  // the extension.
  EXPECT_EQ(info.GetComputeUnitsCount(), 16);
  EXPECT_EQ(properties2_calls, 0);

  // With the extension listed, one properties2 call replaces the defaults with the fake counts 2
  // and 5.
  info = RequestGpuInfo(VK_NULL_HANDLE, {"VK_AMD_shader_core_properties"});
  EXPECT_EQ(properties2_calls, 1);
  EXPECT_EQ(info.amd_info.shader_engines, 2);
  EXPECT_EQ(info.amd_info.compute_units_per_shader_array, 5);

  // Not classified as AMD: no query, default counts, whatever the list says.
  SetName("Mali-G78");
  info = RequestGpuInfo(VK_NULL_HANDLE, {"VK_AMD_shader_core_properties"});
  EXPECT_EQ(properties2_calls, 1);
  EXPECT_EQ(info.amd_info.shader_engines, AMDInfo().shader_engines);
}

TEST_F(StubbedPropertiesTest, RecommendedExtensionsPerVendor) {
  const std::vector<std::string> base = {
      "VK_KHR_storage_buffer_storage_class", "VK_KHR_16bit_storage",
      "VK_KHR_uniform_buffer_standard_layout"};
  // This name is accepted by IsAdreno() and loses the float16 extension; the next two names cover
  // the other two branches.
  SetName("Adreno (TM) 640");
  EXPECT_EQ(GetRecommendedDeviceExtensions(VK_NULL_HANDLE), base);

  std::vector<std::string> other = base;
  other.push_back("VK_KHR_shader_float16_int8");
  SetName("llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(GetRecommendedDeviceExtensions(VK_NULL_HANDLE), other);

  std::vector<std::string> amd = other;
  amd.push_back("VK_AMD_shader_core_properties");
  amd.push_back("VK_AMD_shader_core_properties2");
  // IsAMD() appends both shader-core extensions after the base list and the float16 extension, in
  // that order.
  SetName("AMD Radeon RX 6800");
  EXPECT_EQ(GetRecommendedDeviceExtensions(VK_NULL_HANDLE), amd);

  EXPECT_THAT(GetRecommendedInstanceExtensions(),
              ElementsAre("VK_KHR_get_physical_device_properties2"));
}

// Explicit halves need all three features granted; otherwise the float16
// extension is dropped from what the description is made from.
TEST(ExtensionsForGrantedFeaturesTest, AllThreeOrThePackedRoad) {
  const std::vector<std::string> enabled = {"VK_KHR_16bit_storage",
                                            "VK_KHR_shader_float16_int8",
                                            "VK_EXT_scalar_block_layout"};
  const std::vector<std::string> without = {"VK_KHR_16bit_storage",
                                            "VK_EXT_scalar_block_layout"};
  struct Case {
    GrantedFp16Features granted;
    bool explicit_fp16;
  };
  // Each row turns off a different feature, or all of them; only the all-true row keeps the
  // extension.
  for (const Case& c : std::vector<Case>{{{true, true, true}, true},
                                         {{false, true, true}, false},
                                         {{true, false, true}, false},
                                         {{true, true, false}, false},
                                         {{false, false, false}, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.granted.shader_float16
                 << c.granted.storage_buffer_16bit_access
                 << c.granted.uniform_and_storage_buffer_16bit_access);
    const std::vector<std::string> kept =
        ExtensionsForGrantedFeatures(enabled, c.granted);
    // After removal the other names keep their order.
    EXPECT_EQ(kept, c.explicit_fp16 ? enabled : without);
    VulkanInfo info;
    info.extensions = kept;
    // The description built from the kept list must report explicit half precision exactly when
    // all three features were granted.
    EXPECT_EQ(info.SupportsExplicitFp16(), c.explicit_fp16);
  }
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
