// The special fused kernels compile for real for the vendors that take
// them: each form once, the precisions and storages taken in turn (the
// whole matrix is a `long` test).

#include <memory>

#include "gtest/gtest.h"
#include "sorvane/common/tasks/special/special_compile_matrix.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane::special_compile_test {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

TEST(SpecialCompileTest, EveryFormForItsVendorsInTurn) {
  absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  const S storages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};
  int turn = 0;
  for (const SpecialCompileCase& c : SpecialCompileCases()) {
    CompileForEveryApi(c.kernel, storages[turn % 3],
                       CompileVariants().at(turn % 4), probe->get(),
                       Layout::BHWC, c.device);
    ++turn;
  }
}

}  // namespace
}  // namespace sorvane::special_compile_test
