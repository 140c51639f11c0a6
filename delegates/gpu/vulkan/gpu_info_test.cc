/*
 * Tests RequestGpuInfo and ApplyModelTransforms. The first test queries the machine's Vulkan
 * environment and compares GpuInfo against the device's own properties. The StubbedGpuInfoTest
 * fixture instead hands RequestGpuInfo a StubEnvironment. Its dispatcher sends property and
 * extension queries to free stub functions, which read the FakeDevice that the global fake_device
 * points at. Each fixture test edits device_, calls Request() and checks the result. Meanwhile the
 * stubs count vkGetPhysicalDeviceProperties2 calls and fail the test when a structure is chained
 * that the device should not see. The last test rewrites an average pooling over the whole 7x7
 * plane as a mean over height and width.
 */
#include "delegates/gpu/vulkan/gpu_info.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "compat/tflite/gpu/operations.h"
#include "compat/tflite/gpu/shape.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "gtest/gtest.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

using ::sorvane::Axis;
using ::sorvane::MeanAttributes;
using ::sorvane::Pooling2DAttributes;
using ::sorvane::PoolingType;

// The vendor name, version 1.3 and subgroup size 8 are fixed values, so they hold only for a
// device that reports exactly those. The other checks compare against whatever the device reports.
TEST(RequestGpuInfoTest, DescribesTheMachinesDevice) {
  EnvironmentForTest device;
  device.Create();
  ASSERT_NE(device.environment, nullptr);
  const orvanta::VulkanContext* context = device.context.get();
  GpuInfo info;
  ASSERT_OK(RequestGpuInfo(*device.environment, &info));
  const vk::PhysicalDeviceProperties properties =
      context->GetPhysicalDevice().getProperties(context->GetDispatch());
  const vk::PhysicalDeviceLimits& limits = properties.limits;
  const auto& vk_info = info.vulkan_info;
  EXPECT_TRUE(info.IsApiVulkan());
  EXPECT_EQ(vk_info.vendor_name, "Unknown Vendor ID: 65541");
  EXPECT_EQ(info.vendor, GpuVendor::kUnknown);
  EXPECT_EQ(vk_info.api_version, properties.apiVersion);
  EXPECT_EQ(vk_info.api_version_major, 1);
  EXPECT_EQ(vk_info.api_version_minor, 3);
  // The patch number is the low 12 bits of the packed version, so masking with 4095 yields it. For
  // example, VK_MAKE_API_VERSION(0, 1, 3, 250) gives a patch of 250.
  EXPECT_EQ(vk_info.api_version_patch,
            static_cast<int>(properties.apiVersion & 4095));
  // Extensions are the environment's instance list followed by its device list, as the stubbed
  // test below shows. This check therefore expects both lists to be empty here.
  EXPECT_TRUE(vk_info.extensions.empty());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vk_info.max_compute_work_group_size[i],
              static_cast<int>(limits.maxComputeWorkGroupSize[i]));
  }
  EXPECT_EQ(info.GetMaxWorkGroupSizeForX(),
            static_cast<int>(limits.maxComputeWorkGroupSize[0]));
  EXPECT_EQ(vk_info.max_compute_work_group_invocations,
            static_cast<int>(limits.maxComputeWorkGroupInvocations));
  EXPECT_EQ(vk_info.max_image_dimension_2d, limits.maxImageDimension2D);
  EXPECT_EQ(vk_info.max_image_array_layers, limits.maxImageArrayLayers);
  // The limit is uint32_t and the field is int, so larger values clamp to INT32_MAX. For example,
  // 0xFFFFFFFF becomes 2147483647.
  EXPECT_EQ(vk_info.max_per_stage_descriptor_sampled_images,
            static_cast<int>(std::min<uint32_t>(
                limits.maxPerStageDescriptorSampledImages, INT32_MAX)));

  // Reads the subgroup properties through a pNext chain on getProperties2, the same route the
  // stubs serve below.
  const auto chain = context->GetPhysicalDevice()
                         .getProperties2<vk::PhysicalDeviceProperties2,
                                         vk::PhysicalDeviceSubgroupProperties>(
                             context->GetDispatch());
  const auto& subgroup = chain.get<vk::PhysicalDeviceSubgroupProperties>();
  EXPECT_EQ(vk_info.subgroup_size, 8u);
  EXPECT_EQ(vk_info.subgroup_size, subgroup.subgroupSize);
  EXPECT_EQ(vk_info.supports_subgroup_arithmetic,
            static_cast<bool>(subgroup.supportedOperations &
                              vk::SubgroupFeatureFlagBits::eArithmetic));
}

// A device made of these fields, answered through a dispatcher of stubs.
struct FakeDevice {
  // Both property stubs return this; its apiVersion decides whether RequestGpuInfo calls
  // vkGetPhysicalDeviceProperties2 at all.
  VkPhysicalDeviceProperties properties = {};
  uint32_t subgroup_size = 0;
  VkSubgroupFeatureFlags subgroup_operations = 0;
  // Makes the extension stub list the AMD extension. It also lets the AMD shader-core structure be
  // chained without failing the test.
  bool lists_amd_extension = false;
  uint32_t shader_engines = 0;
  uint32_t shader_arrays_per_engine = 0;
  uint32_t compute_units_per_shader_array = 0;
  // Counts vkGetPhysicalDeviceProperties2 calls, so a test can check that the call is skipped for
  // Vulkan 1.0.
  int properties2_calls = 0;
};

// The device the stubs describe; set by the fixture for each test.
FakeDevice* fake_device = nullptr;

void VKAPI_CALL StubGetProperties(VkPhysicalDevice,
                                  VkPhysicalDeviceProperties* properties) {
  *properties = fake_device->properties;
}

// Copies the base properties, then walks the pNext chain and fills only the subgroup and AMD
// shader-core structures. Any other sType fails the test, so each structure RequestGpuInfo chains
// needs a branch here.
void VKAPI_CALL StubGetProperties2(VkPhysicalDevice,
                                   VkPhysicalDeviceProperties2* properties) {
  ++fake_device->properties2_calls;
  properties->properties = fake_device->properties;
  for (auto* next = static_cast<VkBaseOutStructure*>(properties->pNext);
       next != nullptr; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES) {
      auto* subgroup = reinterpret_cast<VkPhysicalDeviceSubgroupProperties*>(next);
      subgroup->subgroupSize = fake_device->subgroup_size;
      subgroup->supportedOperations = fake_device->subgroup_operations;
    } else if (next->sType ==
               VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CORE_PROPERTIES_AMD) {
      EXPECT_TRUE(fake_device->lists_amd_extension)
          << "AMD shader-core properties chained for a device without "
             "VK_AMD_shader_core_properties";
      auto* core =
          reinterpret_cast<VkPhysicalDeviceShaderCorePropertiesAMD*>(next);
      core->shaderEngineCount = fake_device->shader_engines;
      core->shaderArraysPerEngineCount = fake_device->shader_arrays_per_engine;
      core->computeUnitsPerShaderArray =
          fake_device->compute_units_per_shader_array;
    } else {
      ADD_FAILURE() << "unexpected structure " << next->sType;
    }
  }
}

// Follows the two-call enumeration pattern. A null array only reports the count; otherwise at most
// *count names are copied, and VK_INCOMPLETE is returned when the array was too small. For
// example, *count = 1 with the AMD extension listed copies "VK_KHR_16bit_storage" and returns
// VK_INCOMPLETE.
VkResult VKAPI_CALL StubEnumerateDeviceExtensions(
    VkPhysicalDevice, const char*, uint32_t* count,
    VkExtensionProperties* extensions) {
  std::vector<std::string> names = {"VK_KHR_16bit_storage"};
  if (fake_device->lists_amd_extension) {
    names.push_back("VK_AMD_shader_core_properties");
  }
  if (extensions == nullptr) {
    *count = static_cast<uint32_t>(names.size());
    return VK_SUCCESS;
  }
  const uint32_t n = std::min<uint32_t>(*count, names.size());
  for (uint32_t i = 0; i < n; ++i) {
    // Zeroing first and copying at most VK_MAX_EXTENSION_NAME_SIZE - 1 bytes keeps each name
    // null-terminated.
    extensions[i] = {};
    std::strncpy(extensions[i].extensionName, names[i].c_str(),
                 VK_MAX_EXTENSION_NAME_SIZE - 1);
  }
  *count = n;
  return n < names.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Supplies only what RequestGpuInfo reads: a non-null physical device, two extension lists and a
// dispatcher. The other handles are null, and a submission returns UnimplementedError.
class StubEnvironment : public ExecutionEnvironment {
 public:
  // Only these three dispatcher entries are set, so this environment serves no other Vulkan query.
  StubEnvironment() {
    dispatch_.vkGetPhysicalDeviceProperties = StubGetProperties;
    dispatch_.vkGetPhysicalDeviceProperties2 = StubGetProperties2;
    dispatch_.vkEnumerateDeviceExtensionProperties =
        StubEnumerateDeviceExtensions;
  }

  vk::Instance instance() const override { return {}; }
  vk::Device device() const override { return {}; }
  vk::PhysicalDevice physical_device() const override {
    return physical_device_;
  }
  uint32_t queue_family_index() const override { return 0; }
  absl::Status SubmitToComputeQueue(vk::CommandBuffer) override {
    return absl::UnimplementedError("stub");
  }
  absl::Status DrainComputeQueue() const override { return absl::OkStatus(); }
  absl::Span<const std::string> instance_extensions() const override {
    return instance_extensions_;
  }
  absl::Span<const std::string> device_extensions() const override {
    return device_extensions_;
  }
  vk::PipelineCache pipeline_cache() const override { return {}; }
  const SpirvCacheConfig& spirv_cache_config() const override {
    return spirv_cache_config_;
  }
  const vk::DispatchLoaderDynamic& dispatch() const override {
    return dispatch_;
  }

  // Never dereferenced: every call goes to the stubs.
  vk::PhysicalDevice physical_device_ =
      vk::PhysicalDevice(reinterpret_cast<VkPhysicalDevice>(0x1000));
  // Public so that tests can fill these lists.
  std::vector<std::string> instance_extensions_;
  std::vector<std::string> device_extensions_;

 private:
  vk::DispatchLoaderDynamic dispatch_;
  SpirvCacheConfig spirv_cache_config_;
};

class StubbedGpuInfoTest : public ::testing::Test {
 protected:
  // Points the global at this test's device so the free stub functions can reach it; TearDown
  // clears it again. A version of 1.2 makes RequestGpuInfo chain the subgroup structure.
  void SetUp() override {
    fake_device = &device_;
    device_.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0);
    SetName("Some GPU");
  }
  void TearDown() override { fake_device = nullptr; }

  // Copying at most VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1 bytes leaves the last byte of the zeroed
  // name as the terminator. Because strncpy pads with zeros, a shorter name fully replaces a
  // longer one.
  void SetName(const std::string& name) {
    std::strncpy(device_.properties.deviceName, name.c_str(),
                 VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
  }

  // A failed request is recorded as a test failure without stopping the test, and whatever was
  // filled is returned.
  GpuInfo Request() {
    GpuInfo info;
    EXPECT_OK(RequestGpuInfo(environment_, &info));
    return info;
  }

  FakeDevice device_;
  StubEnvironment environment_;
};

TEST_F(StubbedGpuInfoTest, VendorFromTheIdWhenTheNameSaysNothing) {
  struct Case {
    uint32_t id;
    const char* name;
    GpuVendor vendor;
  };
  // Only vendorID changes while the name stays "Some GPU", so the vendor must come from the id.
  // Ids above 0xFFFF give kUnknown; the last id has no known name, so its name is the prefix
  // followed by the decimal id (0x10005 = 65541).
  for (const Case& c : std::vector<Case>{
           {0x1002, "AMD", GpuVendor::kAMD},
           {0x1010, "ImgTec", GpuVendor::kPowerVR},
           {0x106B, "Apple", GpuVendor::kApple},
           {0x10DE, "NVIDIA", GpuVendor::kNvidia},
           {0x13B5, "ARM", GpuVendor::kMali},
           {0x5143, "Qualcomm", GpuVendor::kQualcomm},
           {0x8086, "INTEL", GpuVendor::kIntel},
           {0x10001, "VIV", GpuVendor::kUnknown},
           {0x10002, "VSI", GpuVendor::kUnknown},
           {0x10003, "Kazan", GpuVendor::kUnknown},
           {0x10005, "Unknown Vendor ID: 65541", GpuVendor::kUnknown},
       }) {
    // Labels a failure with the case's name.
    SCOPED_TRACE(c.name);
    device_.properties.vendorID = c.id;
    const GpuInfo info = Request();
    EXPECT_EQ(info.vulkan_info.vendor_name, c.name);
    EXPECT_EQ(info.vendor, c.vendor);
    EXPECT_TRUE(info.IsApiVulkan());
  }
  // The name wins over the id.
  device_.properties.vendorID = 0x1002;
  // On its own, id 0x1002 gives kAMD above, so getting kMali here shows the name is checked first.
  SetName("Mali-G78");
  EXPECT_EQ(Request().vendor, GpuVendor::kMali);
}

TEST_F(StubbedGpuInfoTest, ExtensionsInstanceFirstAndClampedLimits) {
  environment_.instance_extensions_ = {"VK_KHR_a"};
  environment_.device_extensions_ = {"VK_KHR_b", "VK_KHR_c"};
  // 0xFFFFFFFF must clamp to 2147483647. Setting 512 on the second axis checks that each axis is
  // copied separately.
  device_.properties.limits.maxPerStageDescriptorSampledImages = 0xFFFFFFFFu;
  device_.properties.limits.maxComputeWorkGroupSize[1] = 512;
  const GpuInfo info = Request();
  EXPECT_EQ(info.vulkan_info.extensions,
            (std::vector<std::string>{"VK_KHR_a", "VK_KHR_b", "VK_KHR_c"}));
  EXPECT_EQ(info.vulkan_info.max_per_stage_descriptor_sampled_images,
            2147483647);
  EXPECT_EQ(info.vulkan_info.max_compute_work_group_size[1], 512);
}

TEST_F(StubbedGpuInfoTest, SubgroupFactsOnlyFromVulkan1_1) {
  device_.subgroup_size = 64;
  device_.subgroup_operations =
      VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
  GpuInfo info = Request();
  EXPECT_EQ(info.vulkan_info.subgroup_size, 64u);
  EXPECT_TRUE(info.vulkan_info.supports_subgroup_arithmetic);
  // Subgroup size and the arithmetic flag both come from one call with the subgroup structure
  // chained.
  EXPECT_EQ(device_.properties2_calls, 1);

  // The basic bit alone leaves the arithmetic flag false.
  device_.subgroup_operations = VK_SUBGROUP_FEATURE_BASIC_BIT;
  EXPECT_FALSE(Request().vulkan_info.supports_subgroup_arithmetic);

  // With the counter reset, a count of zero shows that version 1.0.61 skips the call. The subgroup
  // fields then keep the VulkanInfo defaults, while the patch 61 is still decoded.
  device_.properties2_calls = 0;
  device_.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 0, 61);
  info = Request();
  EXPECT_EQ(device_.properties2_calls, 0);
  EXPECT_EQ(info.vulkan_info.api_version_minor, 0);
  EXPECT_EQ(info.vulkan_info.api_version_patch, 61);
  EXPECT_EQ(info.vulkan_info.subgroup_size, ::sorvane::VulkanInfo().subgroup_size);
  EXPECT_EQ(info.vulkan_info.supports_subgroup_arithmetic,
            ::sorvane::VulkanInfo().supports_subgroup_arithmetic);
}

// With an AMD vendor but no extension listed, the shader-core structure must not be chained and
// the counts stay 0. Once the extension is listed, 4 engines, and 2 arrays times 5 units = 10,
// come through.
TEST_F(StubbedGpuInfoTest, AmdCountsOnlyWhenTheDeviceListsTheExtension) {
  device_.properties.vendorID = 0x1002;
  SetName("AMD Radeon RX 6800");
  device_.shader_engines = 4;
  device_.shader_arrays_per_engine = 2;
  device_.compute_units_per_shader_array = 5;

  // The stub fails the test if the structure is chained.
  GpuInfo info = Request();
  EXPECT_TRUE(info.IsAMD());
  EXPECT_EQ(info.amd_info.shader_engines, 0);
  EXPECT_EQ(info.amd_info.shader_arrays_per_engine, 0);

  device_.lists_amd_extension = true;
  info = Request();
  EXPECT_EQ(info.amd_info.shader_engines, 4);
  EXPECT_EQ(info.amd_info.shader_arrays_per_engine *
                info.amd_info.compute_units_per_shader_array,
            10);
}

// A null physical device handle makes RequestGpuInfo fail with InternalError before it writes any
// field, as the kept vendor name shows.
TEST_F(StubbedGpuInfoTest, NoPhysicalDeviceFillsNothing) {
  environment_.physical_device_ = vk::PhysicalDevice();
  GpuInfo info;
  info.vulkan_info.vendor_name = "untouched";
  const absl::Status status = RequestGpuInfo(environment_, &info);
  EXPECT_EQ(status, absl::InternalError("physical_device_ not initialized"));
  EXPECT_EQ(info.vulkan_info.vendor_name, "untouched");
}

// A 7x7 kernel with stride 1 and no padding over a 7x7 input covers the whole plane and gives
// 1x1x8. ApplyModelTransforms rewrites that node in place into "mean" over HEIGHT and WIDTH, so
// the node pointer stays valid.
TEST(ApplyModelTransformsTest, GlobalAveragePoolingBecomesMean) {
  GraphFloat32 graph;
  Value* input = graph.NewValue();
  input->tensor.type = DataType::FLOAT32;
  input->tensor.shape = BHWC(1, 7, 7, 8);
  Value* output = graph.NewValue();
  output->tensor.type = DataType::FLOAT32;
  output->tensor.shape = BHWC(1, 1, 1, 8);
  Node* node = graph.NewNode();
  node->operation.type = "pooling_2d";
  Pooling2DAttributes pooling;
  pooling.type = PoolingType::AVERAGE;
  pooling.kernel = HW(7, 7);
  pooling.strides = HW(1, 1);
  pooling.padding.prepended = HW(0, 0);
  pooling.padding.appended = HW(0, 0);
  node->operation.attributes = pooling;
  ASSERT_OK(graph.AddConsumer(node->id, input->id));
  ASSERT_OK(graph.SetProducer(node->id, output->id));

  ASSERT_OK(ApplyModelTransforms(graph));
  EXPECT_EQ(node->operation.type, "mean");
  const auto* mean = node->operation.TryGetAttributes<MeanAttributes>();
  ASSERT_NE(mean, nullptr);
  EXPECT_EQ(mean->dims, (std::set<Axis>{Axis::HEIGHT, Axis::WIDTH}));

  // A pooling node without its attributes makes the transformation fail.
  Value* pooled = graph.NewValue();
  pooled->tensor.shape = BHWC(1, 1, 1, 8);
  // This node reads the first node's output, so the graph is a chain. Any failure surfaces only as
  // the generic InvalidArgumentError message.
  Node* broken = graph.NewNode();
  broken->operation.type = "pooling_2d";
  ASSERT_OK(graph.AddConsumer(broken->id, output->id));
  ASSERT_OK(graph.SetProducer(broken->id, pooled->id));
  EXPECT_EQ(ApplyModelTransforms(graph),
            absl::InvalidArgumentError("Failed to apply transforms to model."));
}

}  // namespace
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
