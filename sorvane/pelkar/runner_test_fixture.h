/*
 * Gives tests a fixture whose SetUp makes a SingleOpRunner and keeps a pointer to the runner's
 * environment. Accessors expose the physical device, device, queue and GPU description held in
 * that environment.
 */
#ifndef SORVANE_PELKAR_RUNNER_TEST_FIXTURE_H_
#define SORVANE_PELKAR_RUNNER_TEST_FIXTURE_H_

#include <memory>

#include "gtest/gtest.h"
#include "sorvane/pelkar/environment.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace pelkar {

// A test on the machine's Vulkan device through the runner's environment.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
        SingleOpRunner::Create();
    ASSERT_TRUE(runner.ok()) << runner.status();
    runner_ = *std::move(runner);
    // Points into runner_, so it stays valid only while runner_ lives. If Create fails, the
    // assertion stops the test and env_ stays null.
    env_ = runner_->environment();
  }

  VkPhysicalDevice physical() const { return env_->device.physical_device; }
  VkDevice device() const { return env_->device.device; }
  Queue* queue() const { return env_->device.queue; }
  const GpuInfo& gpu() const { return env_->device.gpu_info; }

  std::unique_ptr<SingleOpRunner> runner_;
  Environment* env_ = nullptr;
};

}  // namespace pelkar
}  // namespace sorvane

#endif  // SORVANE_PELKAR_RUNNER_TEST_FIXTURE_H_
