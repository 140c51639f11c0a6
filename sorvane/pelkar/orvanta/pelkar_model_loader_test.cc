// A process whose first load of the back end's entry points fails.

#include <atomic>

#include "absl/status/status.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"

namespace sorvane {
namespace pelkar {
namespace {

TEST(PelkarModelLoaderTest, AFailedLoadIsNeverRetried) {
  static std::atomic<int> attempts{0};
  SetPelkarVulkanLoaderForTesting([] {
    ++attempts;
    return absl::UnavailableError("no loader here");
  });
  for (int call = 0; call < 2; ++call) {
    orvanta::VulkanContextBuilder builder;
    const size_t before = builder.instance_extensions.size();
    EXPECT_EQ(PelkarModel::EnablePelkarSupportInBuilder(&builder),
              absl::FailedPreconditionError("Failed to initialize Vulkan."));
    EXPECT_EQ(builder.instance_extensions.size(), before);
  }
  EXPECT_EQ(attempts.load(), 1);
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
