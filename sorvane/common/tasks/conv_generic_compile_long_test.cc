// The generic convolution's compile matrix: every form for every vendor's
// tuning at F32, F32_F16 and explicit and packed F16, on buffers, image
// buffers and textures. One case per device and storage: run with
// `ctest -L long`.

#include <cctype>
#include <memory>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/conv_generic_compile_matrix.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

constexpr S kConvStorages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};

class ConvGenericCompileMatrixLongTest
    : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ConvGenericCompileMatrixLongTest, EveryFormCompiles) {
  const auto [device, storage] = GetParam();
  absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  for (const CompileVariant& variant : CompileVariants()) {
    for (const CompileKernel& kernel : ConvGenericCompileKernels()) {
      CompileForEveryApi(kernel, kConvStorages[storage], variant, probe->get(),
                         Layout::BHWC, ConvGenericCompileDevices().at(device));
    }
  }
}

std::string ConvCaseName(
    const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  static const char* const kStorageNames[] = {"Buffer", "ImageBuffer",
                                              "Texture2D"};
  std::string device = ConvGenericCompileDevices().at(std::get<0>(info.param));
  for (char& c : device) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return absl::StrCat(device, "_", kStorageNames[std::get<1>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ConvGenericCompileMatrixLongTest,
    ::testing::Combine(
        ::testing::Range(0,
                         static_cast<int>(ConvGenericCompileDevices().size())),
        ::testing::Range(0, 3)),
    ConvCaseName);

}  // namespace
}  // namespace sorvane
