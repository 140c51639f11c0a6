#ifndef DELEGATES_GPU_VULKAN_ENVIRONMENT_FOR_TEST_H_
#define DELEGATES_GPU_VULKAN_ENVIRONMENT_FOR_TEST_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "delegates/gpu/vulkan/tflite_vulkan_execution_environment.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_service.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// The delegate's environment over a graph framework context on the
// machine's device (lavapipe here), as the inference calculator makes it.
struct EnvironmentForTest {
  // Null members, and a failure of the calling test, when no device works.
  void Create() {
    context = orvanta::CreateVulkanContextForTest();
    if (context == nullptr) return;
    absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> made =
        orvanta::VulkanService::Create(*context);
    EXPECT_TRUE(made.ok()) << made.status();
    if (!made.ok()) return;
    service = *std::move(made);
    environment =
        std::make_unique<hobrim_vandrix::TFLiteVulkanExecutionEnvironmentImpl>(
            service.get());
  }

  std::unique_ptr<orvanta::VulkanContext> context;
  std::unique_ptr<orvanta::VulkanService> service;
  std::unique_ptr<ExecutionEnvironment> environment;
};

// A fresh directory of mode 0700 (private, so disk caches use it), removed
// with its content.
class ScratchDirectoryForTest {
 public:
  ScratchDirectoryForTest() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "delegate_cache_XXXXXX")
            .string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~ScratchDirectoryForTest() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadBytesForTest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytesForTest(const std::string& path,
                              const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_ENVIRONMENT_FOR_TEST_H_
