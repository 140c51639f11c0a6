// The normalization in each form (one and two passes, with and without the
// group reduction, z up to 8 and beyond) and the pointwise block compile
// for real: at F32, F32_F16 and explicit and packed F16, on buffers, image
// buffers and textures, as GLSL 4.50 for Vulkan and, outside explicit
// halves and image buffers, as GLSL ES 3.10 linked on llvmpipe.

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/elementwise_compile_matrix.h"
#include "sorvane/common/tasks/mean_stddev_normalization.h"
#include "sorvane/common/tasks/special/conv_pointwise.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane::fusion_compile {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

std::vector<CompileKernel> FusionKernels() {
  std::vector<CompileKernel> kernels;
  struct Form {
    const char* name;
    BHWC shape;
    // Faked so that the reduction is off.
    const char* device;
  };
  for (const Form& form : {Form{"z 64", BHWC(1, 1, 1, 256), ""},
                           Form{"z 8", BHWC(2, 1, 1, 20), ""},
                           Form{"positions of z 2", BHWC(2, 5, 7, 6), ""},
                           Form{"no reduction", BHWC(1, 16, 16, 13),
                                "adreno 640"},
                           // Mali's cap of 64: (4, 2, 8), the largest z
                           // over several positions in x and y.
                           Form{"positions of z 8", BHWC(2, 3, 3, 64),
                                "mali-g76"}}) {
    for (bool two_step : {true, false}) {
      const std::string device = form.device;
      const BHWC shape = form.shape;
      kernels.push_back(
          {absl::StrCat("normalization ", form.name,
                        two_step ? " two-step" : " one pass"),
           {shape},
           {shape},
           [device, shape, two_step](const GpuInfo& gpu,
                                     const OperationDef& def) {
             GpuInfo faked = gpu;
             if (!device.empty()) {
               GetGpuInfoFromDeviceDescription(device, gpu.gpu_api, &faked);
             }
             return AsOperation(CreateMeanStdDevNormalization(
                 def, faked, shape, 1e-8f, two_step));
           }});
    }
  }
  for (bool mean : {false, true}) {
    ConvPointwiseAttributes attr;
    attr.offsets = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}};
    attr.mean = mean;
    kernels.push_back({absl::StrCat("pointwise block", mean ? " mean" : ""),
                       {BHWC(2, 4, 5, 6), BHWC(2, 6, 7, 6)},
                       {BHWC(2, 4, 5, 5)},
                       [attr](const GpuInfo&, const OperationDef& def) {
                         return AsOperation(CreateConvPointwise(def, attr));
                       }});
  }
  return kernels;
}

class FusionCompileTest : public ::testing::Test {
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
  static GlslProbe* probe_;
};

GlslProbe* FusionCompileTest::probe_ = nullptr;

TEST_F(FusionCompileTest, EveryFormEveryPrecisionEveryStorage) {
  for (const CompileKernel& k : FusionKernels()) {
    for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D}) {
      for (const CompileVariant& v : CompileVariants()) {
        CompileForEveryApi(k, storage, v, probe_);
      }
    }
  }
}

}  // namespace
}  // namespace sorvane::fusion_compile
