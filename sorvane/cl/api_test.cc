/*
 * Checks that without a factory, creation fails with Unavailable, resets the given properties and
 * leaves the environment null. Also checks that an installed factory receives the options' binary
 * cache, and that installing an empty factory brings back the Unavailable answer. The factory is
 * process-wide, so each test sets it explicitly before relying on it.
 */
#include "sorvane/cl/api.h"

#include <memory>

#include "gtest/gtest.h"

namespace sorvane::cl {
namespace {

// A stand-in environment, enough to tell which factory made it.
class TestEnvironment : public InferenceEnvironment {
 public:
  absl::Status NewInferenceBuilder(const InferenceOptions &, GraphFloat32 &&,
                                   std::unique_ptr<InferenceBuilder> *) override {
    return absl::UnimplementedError("test");
  }
  absl::Status NewInferenceBuilder(absl::Span<const uint8_t>,
                                   std::unique_ptr<InferenceBuilder> *) override {
    return absl::UnimplementedError("test");
  }
  absl::Status BuildSerializedModel(const InferenceOptions &, GraphFloat32 &&,
                                    std::vector<uint8_t> *) override {
    return absl::UnimplementedError("test");
  }
  std::vector<uint8_t> GetSerializedBinaryCache() const override {
    return cache_;
  }
  const InferenceEnvironmentProperties &properties() const override {
    return properties_;
  }
  std::vector<uint8_t> cache_;
  InferenceEnvironmentProperties properties_;
};

TEST(ClApiTest, EnvironmentIsUnavailableAndLeavesOutputsEmpty) {
  // Clears any factory a test that ran earlier left installed.
  SetEnvironmentFactoryForTesting(nullptr);
  std::unique_ptr<InferenceEnvironment> environment;
  InferenceEnvironmentProperties properties;
  // Set to true first, so the check below shows the call overwrote the properties with defaults.
  properties.is_opencl_available = true;
  const absl::Status status =
      NewInferenceEnvironment({}, &environment, &properties);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(status.message(), "OpenCL is not available in this build.");
  EXPECT_EQ(environment, nullptr);
  EXPECT_FALSE(properties.is_opencl_available);
  EXPECT_FALSE(IsOpenClAvailable());
}

TEST(ClApiTest, InstalledFactoryGetsTheBinaryCacheUntilRemoved) {
  const std::vector<uint8_t> cache = {1, 2, 3};
  SetEnvironmentFactoryForTesting(
      [](const InferenceEnvironmentOptions &options,
         std::unique_ptr<InferenceEnvironment> *environment,
         InferenceEnvironmentProperties *properties) {
        auto made = std::make_unique<TestEnvironment>();
        // Copies the bytes out of the span, so the environment's cache can be compared with
        // `cache` after creation.
        made->cache_.assign(options.serialized_binary_cache.begin(),
                            options.serialized_binary_cache.end());
        made->properties_.is_opencl_available = true;
        if (properties != nullptr) *properties = made->properties_;
        *environment = std::move(made);
        return absl::OkStatus();
      });
  EXPECT_TRUE(IsOpenClAvailable());
  InferenceEnvironmentOptions options;
  // The span only views `cache`, which stays alive past the creation as the options require.
  options.serialized_binary_cache = cache;
  std::unique_ptr<InferenceEnvironment> environment;
  InferenceEnvironmentProperties properties;
  ASSERT_TRUE(NewInferenceEnvironment(options, &environment, &properties).ok());
  EXPECT_TRUE(properties.is_opencl_available);
  EXPECT_EQ(environment->GetSerializedBinaryCache(), cache);
  // Removing the factory restores Unavailable, and that path also accepts a null properties
  // pointer.
  SetEnvironmentFactoryForTesting(nullptr);
  std::unique_ptr<InferenceEnvironment> none;
  EXPECT_EQ(NewInferenceEnvironment({}, &none, nullptr).code(),
            absl::StatusCode::kUnavailable);
  EXPECT_FALSE(IsOpenClAvailable());
}

}  // namespace
}  // namespace sorvane::cl
