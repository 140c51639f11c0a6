// The generic convolution's forms compile for real for every vendor's
// tuning: each form on each device once, the precisions and storages taken
// in turn (the whole matrix is a `long` test).

#include <memory>

#include "gtest/gtest.h"
#include "sorvane/common/tasks/conv_generic_compile_matrix.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

TEST(ConvGenericCompileTest, EveryFormForEveryVendorInTurn) {
  absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  const S storages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};
  int turn = 0;
  for (const char* device : ConvGenericCompileDevices()) {
    for (const CompileKernel& kernel : ConvGenericCompileKernels()) {
      CompileForEveryApi(kernel, storages[turn % 3],
                         CompileVariants().at(turn % 4), probe->get(),
                         Layout::BHWC, device);
      ++turn;
    }
  }
}

}  // namespace
}  // namespace sorvane
