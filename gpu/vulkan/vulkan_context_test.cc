/*
 * Tests for VulkanContextBuilder and the Vulkan status helpers. Most tests build real contexts on
 * the machine's device with the default builder. They then check queues, enabled names, features,
 * how Build fails when one setting is changed, and that two builds are independent.
 * MakeQueueChoice is tested on synthetic family lists with no device involved. A friend peer class
 * reaches the builder's private loader name, and a log sink gathers the warnings the builder
 * writes while Build runs.
 */
#include "gpu/vulkan/vulkan_context.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace orvanta {

// Declared a friend of VulkanContextBuilder, so it can set the private loader name; the failure
// test uses this to point dlopen at a file that does not exist.
class VulkanContextBuilderTestPeer {
 public:
  static void SetLoaderName(VulkanContextBuilder& builder, std::string name) {
    builder.loader_name_ = std::move(name);
  }
};

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using QueueType = VulkanContextBuilder::QueueType;

// One-letter aliases for the queue flags keep the family rows in the case table below on one line
// each.
constexpr auto kG = vk::QueueFlagBits::eGraphics;
constexpr auto kC = vk::QueueFlagBits::eCompute;
constexpr auto kT = vk::QueueFlagBits::eTransfer;

// Entry i of `flags` becomes family i with a queue count of 1, so a position in the list is the
// family index that MakeQueueChoice returns.
std::vector<vk::QueueFamilyProperties> Families(
    std::vector<vk::QueueFlags> flags) {
  std::vector<vk::QueueFamilyProperties> families;
  for (vk::QueueFlags f : flags) families.push_back({f, 1});
  return families;
}

// With default settings the device exposes a single family with all four task types on it, and
// exactly one device extension is enabled.
TEST(VulkanContextTest, BuildsWithEveryTaskTypeOnTheOnlyFamily) {
  std::unique_ptr<VulkanContext> context = CreateVulkanContextForTest();
  ASSERT_NE(context, nullptr);
  for (VulkanTaskType type :
       {VulkanTaskType::kGraphics, VulkanTaskType::kCompute,
        VulkanTaskType::kAsyncCompute, VulkanTaskType::kTransfer}) {
    EXPECT_EQ(context->GetQueueFamilyIndex(type), 0u);
  }
  EXPECT_THAT(context->GetEnabledInstanceExtensions(),
              Contains("VK_KHR_get_physical_device_properties2"));
  EXPECT_THAT(context->GetEnabledDeviceExtensions(),
              ElementsAre("VK_KHR_timeline_semaphore"));
  EXPECT_TRUE(context->GetInstance());
  EXPECT_TRUE(context->GetDevice());
  EXPECT_TRUE(context->GetPhysicalDevice());

  vk::Queue seen;
  // Capturing the handle proves that `fn` received a real queue, and the idle wait goes through
  // the context's own dispatch, as every call on its objects must.
  EXPECT_OK(context->WithQueue(0, [&](vk::Queue queue) {
    seen = queue;
    return StatusFromVulkan(queue.waitIdle(context->GetDispatch()));
  }));
  EXPECT_TRUE(seen);
  // The callback's own status comes back.
  EXPECT_EQ(context->WithQueue(0, [](vk::Queue) {
                  return absl::AbortedError("from callback");
                }),
            absl::AbortedError("from callback"));
  // No queue was created for family 5, so WithQueue reports UNAVAILABLE without running the
  // callback.
  EXPECT_EQ(context->WithQueue(5, [](vk::Queue) { return absl::OkStatus(); }),
            absl::UnavailableError("Attempted to use unknown queue index 5"));
}

// Each case changes one setting on a fresh default builder and expects the exact code and message
// that Build returns.
TEST(VulkanContextTest, BuildFailuresSayWhy) {
  struct Case {
    const char* name;
    std::function<void(VulkanContextBuilder&)> change;
    absl::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"missing loader",
            [](VulkanContextBuilder& b) {
              // The loader's dlopen error text comes back inside the FailedPrecondition message.
              VulkanContextBuilderTestPeer::SetLoaderName(
                  b, "libvulkan-missing-for-test.so.1");
            },
            absl::StatusCode::kFailedPrecondition,
            "Unable to load Vulkan: libvulkan-missing-for-test.so.1: cannot "
            "open shared object file: No such file or directory"},
           {"API version 1.0",
            [](VulkanContextBuilder& b) { b.api_version = VK_API_VERSION_1_0; },
            absl::StatusCode::kFailedPrecondition,
            "Requested Vulkan API version is too low."},
           {"required layer",
            [](VulkanContextBuilder& b) {
              // The layer is pushed straight into the public list, while the next case uses
              // AddDeviceExtension; both ways must fail on a missing required name.
              b.instance_layers.push_back({"VK_LAYER_ORVANTA_absent", true});
            },
            absl::StatusCode::kFailedPrecondition,
            "Required instance layer VK_LAYER_ORVANTA_absent unavailable."},
           {"required device extension",
            [](VulkanContextBuilder& b) {
              b.AddDeviceExtension("VK_ORVANTA_absent", true);
            },
            absl::StatusCode::kFailedPrecondition,
            "Required device extension VK_ORVANTA_absent unavailable."},
           {"no device chosen",
            [](VulkanContextBuilder& b) {
              // A selection function that returns a null handle is rejected, not used.
              b.device_selection_function =
                  [](absl::Span<const vk::PhysicalDevice>)
                  -> absl::StatusOr<vk::PhysicalDevice> {
                return vk::PhysicalDevice();
              };
            },
            absl::StatusCode::kFailedPrecondition,
            "Device selection function returned null handle."},
           {"context check",
            [](VulkanContextBuilder& b) {
              // The check returns Cancelled only when the device handle is non-null, so this case
              // also shows that checks run on a context whose device already exists.
              b.context_checks.push_back([](const VulkanContext& context) {
                return context.GetDevice() ? absl::CancelledError("checked")
                                           : absl::OkStatus();
              });
            },
            absl::StatusCode::kCancelled, "checked"},
       }) {
    SCOPED_TRACE(c.name);
    VulkanContextBuilder builder;
    c.change(builder);
    absl::StatusOr<std::unique_ptr<VulkanContext>> context = builder.Build();
    EXPECT_EQ(context.status(), absl::Status(c.code, c.message));
  }
}

// The builder's own source file, where its log lines come from.
std::string BuilderSourceFile() {
  // For example, ".../gpu/vulkan/vulkan_context_test.cc" becomes
  // ".../gpu/vulkan/vulkan_context.cc": the 22 characters of the test file's name are replaced
  // from their last occurrence.
  std::string file = __FILE__;
  return file.replace(file.rfind("vulkan_context_test.cc"), 22,
                      "vulkan_context.cc");
}

// The default context already enables both names requested here, so this test checks that asking
// again does not list them twice. It also checks that an absent optional name is skipped, not
// treated as an error.
TEST(VulkanContextTest, SkipsUnavailableOptionalNamesAndEnablesEachNameOnce) {
  util::LogLineSink sink(BuilderSourceFile());
  // The sink is registered only around Build and removed before the first assertion. A failing
  // ASSERT then returns without leaving a destroyed local sink registered.
  absl::AddLogSink(&sink);
  VulkanContextBuilder builder;
  builder.AddDeviceExtension("VK_ORVANTA_absent", false)
      .AddDeviceExtension("VK_KHR_timeline_semaphore", false)
      .AddInstanceExtension("VK_KHR_get_physical_device_properties2", true);
  absl::StatusOr<std::unique_ptr<VulkanContext>> context = builder.Build();
  absl::RemoveLogSink(&sink);
  ASSERT_OK(context.status());
  EXPECT_THAT((*context)->GetEnabledDeviceExtensions(),
              ElementsAre("VK_KHR_timeline_semaphore"));
  EXPECT_EQ(std::count((*context)->GetEnabledInstanceExtensions().begin(),
                       (*context)->GetEnabledInstanceExtensions().end(),
                       "VK_KHR_get_physical_device_properties2"),
            1);
  std::vector<std::string> warnings;
  for (const util::LogLine& line : sink.Take()) {
    // Only warnings are compared; the one expected is for the absent optional name, and the
    // available optional name gives none.
    if (line.severity == absl::LogSeverity::kWarning) {
      warnings.push_back(line.text);
    }
  }
  EXPECT_THAT(warnings, ElementsAre("Skipping unavailable device extension "
                                    "VK_ORVANTA_absent"));
}

// Two calls on one builder must give separate devices and separate dispatch tables.
TEST(VulkanContextTest, TwoBuildsGiveIndependentContexts) {
  VulkanContextBuilder builder;
  absl::StatusOr<std::unique_ptr<VulkanContext>> first = builder.Build();
  absl::StatusOr<std::unique_ptr<VulkanContext>> second = builder.Build();
  ASSERT_OK(first.status());
  ASSERT_OK(second.status());
  EXPECT_NE((*first)->GetDevice(), (*second)->GetDevice());
  EXPECT_NE(&(*first)->GetDispatch(), &(*second)->GetDispatch());
  EXPECT_THAT((*second)->GetEnabledDeviceExtensions(),
              ElementsAre("VK_KHR_timeline_semaphore"));
  // The second works on after the first is gone.
  first->reset();
  const VulkanContext& context = **second;
  auto semaphore = context.GetDevice().createSemaphoreUnique(
      vk::SemaphoreCreateInfo(), nullptr, context.GetDispatch());
  EXPECT_EQ(semaphore.result, vk::Result::eSuccess);
  EXPECT_OK(context.WithQueue(0, [&](vk::Queue queue) {
    return StatusFromVulkan(queue.waitIdle(context.GetDispatch()));
  }));
}

// Three booleans are requested. Each is expected to be enabled exactly when the device supports
// it, so the test holds on devices with or without these features.
TEST(VulkanContextTest, EnablesOnlyRequestedFeaturesTheDeviceHas) {
  VulkanContextBuilder builder;
  builder.features.shader_float16_int8.setShaderFloat16(VK_TRUE).setShaderInt8(
      VK_TRUE);
  builder.features.storage_16bit.setStorageBuffer16BitAccess(VK_TRUE);
  absl::StatusOr<std::unique_ptr<VulkanContext>> context = builder.Build();
  ASSERT_OK(context.status());
  const VulkanContext& c = **context;
  // Support is queried through a features2 structure chain, using the context's dispatch.
  const auto supported = c.GetPhysicalDevice().getFeatures2<
      vk::PhysicalDeviceFeatures2, vk::PhysicalDevice16BitStorageFeatures,
      vk::PhysicalDeviceShaderFloat16Int8Features>(c.GetDispatch());
  const auto& f16 = supported.get<vk::PhysicalDeviceShaderFloat16Int8Features>();
  const auto& s16 = supported.get<vk::PhysicalDevice16BitStorageFeatures>();
  const VulkanContext::Features& enabled = c.GetFeatures();
  EXPECT_EQ(enabled.shader_float16_int8.shaderFloat16, f16.shaderFloat16);
  EXPECT_EQ(enabled.shader_float16_int8.shaderInt8, f16.shaderInt8);
  EXPECT_EQ(enabled.storage_16bit.storageBuffer16BitAccess,
            s16.storageBuffer16BitAccess);
  // Not requested, so not enabled whatever the device has.
  EXPECT_FALSE(enabled.storage_16bit.storagePushConstant16);
  EXPECT_FALSE(enabled.sampler_ycbcr_conversion.samplerYcbcrConversion);
}

// Trace of "three families" (GCT, CT, T): with kMostSpecificCompute, async compute can use family
// 0 (three flags) or family 1 (two flags), so it gets 1. The other types fall back to
// kFirstSuitable and get 0.
TEST(VulkanContextTest, QueueChoiceOverFamilies) {
  struct Case {
    const char* name;
    std::vector<vk::QueueFlags> families;
    absl::flat_hash_map<VulkanTaskType, QueueType> queue_types;
    // Compared only when `error` is empty; otherwise only the NotFound status is checked.
    VulkanContextBuilder::QueueChoice expected;  // when `error` is empty
    std::string error;
  };
  const absl::flat_hash_map<VulkanTaskType, QueueType> async_specific = {
      {VulkanTaskType::kAsyncCompute, QueueType::kMostSpecificCompute}};
  // A family with only G|C fails kMostSpecificTransfer, because that mode needs the Transfer bit
  // itself, yet kFirstSuitable still places transfer there. kMostSpecificGraphics asks compute
  // work for Graphics|Compute, and neither family has both.
  for (const Case& c : std::vector<Case>{
           {"three families", {kG | kC | kT, kC | kT, kT}, async_specific,
            {0, 0, 1, 0}, ""},
           {"first suitable everywhere", {kG | kC | kT, kC | kT, kT}, {},
            {0, 0, 0, 0}, ""},
           {"most specific transfer", {kG | kC | kT, kC | kT, kT},
            {{VulkanTaskType::kTransfer, QueueType::kMostSpecificTransfer}},
            {0, 0, 0, 2}, ""},
           {"compute only with graphics", {kT, kG | kC | kT}, async_specific,
            {1, 1, 1, 0}, ""},
           {"most specific ignores implied transfer", {kG | kC},
            {{VulkanTaskType::kTransfer, QueueType::kMostSpecificTransfer}},
            {},
            "Vulkan: No queue found for flags { Transfer }"},
           {"implied transfer is first suitable", {kG | kC}, {}, {0, 0, 0, 0},
            ""},
           {"most specific graphics adds graphics", {kC | kT, kG | kT},
            {{VulkanTaskType::kCompute, QueueType::kMostSpecificGraphics}},
            {},
            "Vulkan: No queue found for flags { Graphics | Compute }"},
           {"ties go to the lower index", {kG | kC | kT, kC | kT, kC | kT},
            async_specific, {0, 0, 1, 0}, ""},
           {"no graphics family", {kC | kT}, {}, {},
            "Vulkan: No queue found for flags { Graphics }"},
       }) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<VulkanContextBuilder::QueueChoice> choice =
        VulkanContextBuilder::MakeQueueChoice(Families(c.families),
                                              c.queue_types);
    if (c.error.empty()) {
      ASSERT_OK(choice.status());
      EXPECT_EQ(*choice, c.expected);
    } else {
      // A family that cannot be found is NotFound, and the message lists the flags that were
      // sought.
      EXPECT_EQ(choice.status(), absl::NotFoundError(c.error));
    }
  }
}

TEST(VulkanStatusTest, MapsResultsToCodesAndNames) {
  struct Case {
    vk::Result result;
    absl::StatusCode code;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{
           {vk::Result::eErrorOutOfHostMemory,
            absl::StatusCode::kResourceExhausted, "ErrorOutOfHostMemory"},
           {vk::Result::eErrorOutOfDeviceMemory,
            absl::StatusCode::kResourceExhausted, "ErrorOutOfDeviceMemory"},
           {vk::Result::eTimeout, absl::StatusCode::kDeadlineExceeded,
            "Timeout"},
           {vk::Result::eErrorIncompatibleDriver,
            absl::StatusCode::kFailedPrecondition, "ErrorIncompatibleDriver"},
           {vk::Result::eErrorDeviceLost, absl::StatusCode::kUnknown,
            "ErrorDeviceLost"},
           {vk::Result::eSuboptimalKHR, absl::StatusCode::kUnknown,
            "SuboptimalKHR"},
           {static_cast<vk::Result>(-12345), absl::StatusCode::kUnknown,
            "invalid ( ffffcfc7 )"},
       }) {
    SCOPED_TRACE(c.name);
    // The location is captured once and passed in explicitly, so the expected file and line are
    // exact.
    const absl::SourceLocation here = absl::SourceLocation::current();
    EXPECT_EQ(StatusFromVulkan(c.result, here),
              absl::Status(c.code, absl::StrCat("Vulkan ", c.name, " at ",
                                                here.file_name(), ":",
                                                here.line())));
  }
  EXPECT_OK(StatusFromVulkan(vk::Result::eSuccess));
}

TEST(VulkanStatusTest, StatusOrTakesTheValueOnlyOnSuccess) {
  // On success the wrapped value comes through unchanged.
  EXPECT_EQ(*StatusOrFromVulkan(vk::ResultValue<int>(vk::Result::eSuccess, 7)),
            7);
  vk::ResultValue<int> lost(vk::Result::eErrorDeviceLost, 7);
  // The conversion sits on the next line, and the default source location records the caller's
  // line there, not a line inside the helper.
  const int line = __LINE__ + 1;
  absl::StatusOr<int> failed = StatusOrFromVulkan(std::move(lost));
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kUnknown);
  // At the caller's line.
  EXPECT_THAT(failed.status().message(),
              HasSubstr(absl::StrCat("Vulkan ErrorDeviceLost at ", __FILE__,
                                     ":", line)));
}

}  // namespace
}  // namespace orvanta
