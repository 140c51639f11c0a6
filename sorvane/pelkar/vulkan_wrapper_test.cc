/*
 * Tests the status mapping and the paths of opening the loader: a table of VkResult codes against
 * expected status codes and messages, a list of missing libraries, a library lacking a required
 * entry point, and a real loader found by the second name. The loading cases share the
 * process-wide pointer table, so their effects carry over between cases.
 */
#include "sorvane/pelkar/vulkan_wrapper.h"

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each case holds a raw int32 so that values outside the enum, such as 6 and -14, can be passed.
// The loop attaches the failing value to each expectation.
TEST(VkResultToStatusTest, MapsEachResultToItsCodeAndName) {
  struct Case {
    int32_t result;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {0, absl::StatusCode::kOk, ""},
      {1, absl::StatusCode::kUnavailable, "VK_NOT_READY"},
      {2, absl::StatusCode::kDeadlineExceeded, "VK_TIMEOUT"},
      {5, absl::StatusCode::kUnknown, "VK_INCOMPLETE"},
      {1000001003, absl::StatusCode::kUnknown, "VK_SUBOPTIMAL_KHR"},
      {-1, absl::StatusCode::kResourceExhausted, "VK_ERROR_OUT_OF_HOST_MEMORY"},
      {-4, absl::StatusCode::kInternal, "VK_ERROR_DEVICE_LOST"},
      {-7, absl::StatusCode::kNotFound, "VK_ERROR_EXTENSION_NOT_PRESENT"},
      {-9, absl::StatusCode::kFailedPrecondition,
       "VK_ERROR_INCOMPATIBLE_DRIVER"},
      {-11, absl::StatusCode::kUnimplemented, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
      {-1000069000, absl::StatusCode::kResourceExhausted,
       "VK_ERROR_OUT_OF_POOL_MEMORY"},
      {-1000011001, absl::StatusCode::kInvalidArgument,
       "VK_ERROR_VALIDATION_FAILED_EXT"},
      {-1000174001, absl::StatusCode::kPermissionDenied,
       "VK_ERROR_NOT_PERMITTED_EXT"},
      {-1000257000, absl::StatusCode::kOutOfRange,
       "VK_ERROR_INVALID_DEVICE_ADDRESS_EXT"},
      // Outside the table: the decimal value, sign kept.
      {6, absl::StatusCode::kUnknown, "6"},
      {-14, absl::StatusCode::kUnknown, "-14"},
  };
  for (const Case& c : cases) {
    const absl::Status status =
        VkResultToStatus(static_cast<VkResult>(c.result));
    EXPECT_EQ(status.code(), c.code) << c.result;
    EXPECT_EQ(status.message(), c.message) << c.result;
  }
}

TEST(InitVulkanTest, MissingLoaderPrintsOneLineAndFails) {
  ::testing::internal::CaptureStdout();
  const absl::Status status =
      InitVulkan({"libsorvane-no-such-loader.so", "libno-such-either.so.1"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(out, StartsWith("Can not load libVulkan.so, "));
  EXPECT_THAT(out, HasSubstr("libno-such-either.so.1"));
  // The first newline being the last character means the output is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

TEST(InitVulkanTest, LoaderLackingAUsedEntryPointFailsNamingIt) {
  // An earlier case of this process may have loaded the real loader.
  const auto create_buffer = vkCreateBuffer;
  ::testing::internal::CaptureStdout();
  // The check walks the required names in order and returns at the first missing one, so the
  // message names just that entry point. Nothing is printed because the library itself opened.
  const absl::Status status = InitVulkan({ORV_FAKE_VULKAN_LOADER});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(status.message(), HasSubstr("vkCmdPushConstants"));
  // Nothing of the stand-in reached the table.
  EXPECT_EQ(vkCreateBuffer, create_buffer);
}

TEST(InitVulkanTest, SecondNameLoadsWhenFirstIsMissing) {
  // Needs a real libvulkan.so.1 on the test machine. After success the checked pointers are
  // non-null, and LoadVulkanOnce makes its own single attempt with the default names.
  ASSERT_TRUE(
      InitVulkan({"libsorvane-no-such-loader.so", "libvulkan.so.1"}).ok());
  EXPECT_NE(vkCreateBuffer, nullptr);
  EXPECT_NE(vkCmdPushConstants, nullptr);
  EXPECT_NE(vkGetPhysicalDeviceProperties2, nullptr);
  EXPECT_TRUE(LoadVulkanOnce().ok());
}

TEST(InitVulkanTest, UsedEntryPointsAreFiftyNine) {
  EXPECT_EQ(GetUsedEntryPointNames().size(), 59u);
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
