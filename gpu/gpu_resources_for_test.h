#ifndef GPU_GPU_RESOURCES_FOR_TEST_H_
#define GPU_GPU_RESOURCES_FOR_TEST_H_

#include <memory>

#include "gpu/gpu_resources.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {

// GPU resources made from the test's host context, as the host makes them
// for its graphs. They go before the base waits for the GL threads to end.
class GpuResourcesTestBase : public GlContextTestBase {
 protected:
  void SetUp() override {
    GlContextTestBase::SetUp();
    auto resources = GpuResources::Create(host_.context());
    ASSERT_TRUE(resources.ok()) << resources.status();
    resources_ = *resources;
  }
  void TearDown() override {
    resources_.reset();
    GlContextTestBase::TearDown();
  }

  std::shared_ptr<GpuResources> resources_;
};

}  // namespace orvanta

#endif  // GPU_GPU_RESOURCES_FOR_TEST_H_
