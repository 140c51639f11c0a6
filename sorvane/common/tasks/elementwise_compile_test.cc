// Every elementwise kernel compiles for real: each type in each form, at
// F32, F32_F16 and explicit and packed F16, on buffers, image buffers or
// textures in turn, as GLSL 4.50 for Vulkan (shaderc and SPIR-V validation) and,
// outside explicit halves and image buffers, as GLSL ES 3.10 on llvmpipe.
// Every kernel on every storage is the long sweep
// (elementwise_compile_long_test.cc).

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/tasks/elementwise_compile_matrix.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

class ElementwiseCompileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
    ASSERT_TRUE(probe.ok()) << probe.status();
    probe_ = probe->release();
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }

  // Each kernel at every precision on one storage, the storages taken in
  // turn: every storage meets every form and precision.
  static void CompileEverywhere(KernelGroup group) {
    const S storages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};
    const std::vector<CompileKernel> kernels = CompileKernels(group);
    for (size_t i = 0; i < kernels.size(); ++i) {
      for (const CompileVariant& v : CompileVariants()) {
        CompileForEveryApi(kernels[i], storages[i % 3], v, probe_);
      }
    }
  }

  static GlslProbe* probe_;
};

GlslProbe* ElementwiseCompileTest::probe_ = nullptr;

TEST_F(ElementwiseCompileTest, OneInput) {
  CompileEverywhere(KernelGroup::kOneInput);
}

TEST_F(ElementwiseCompileTest, ConstantOperands) {
  CompileEverywhere(KernelGroup::kScalarConstants);
  CompileEverywhere(KernelGroup::kTensorConstants);
}

TEST_F(ElementwiseCompileTest, TwoTensors) {
  CompileEverywhere(KernelGroup::kTwoTensors);
}

TEST_F(ElementwiseCompileTest, RectifiersAddCastQuantizeResamplerLstm) {
  CompileEverywhere(KernelGroup::kOthers);
}

}  // namespace
}  // namespace sorvane
