// The special fused kernels' compile matrix: every thin chain and both
// forms of the fully connected pair for each vendor that takes them, at
// F32, F32_F16 and explicit and packed F16, on buffers, image buffers and
// textures. One case per device and storage: run with `ctest -L long`.

#include <cctype>
#include <memory>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/special/special_compile_matrix.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane::special_compile_long_test {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

constexpr S kSpecialStorages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};

class SpecialCompileMatrixLongTest
    : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(SpecialCompileMatrixLongTest, EveryFormCompiles) {
  const auto [device_index, storage] = GetParam();
  const std::string& device = SpecialCompileDevices().at(device_index);
  absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  int compiled = 0;
  for (const CompileVariant& variant : CompileVariants()) {
    for (const SpecialCompileCase& c : SpecialCompileCases()) {
      if (c.device != device) continue;
      CompileForEveryApi(c.kernel, kSpecialStorages[storage], variant,
                         probe->get(), Layout::BHWC, device);
      ++compiled;
    }
  }
  EXPECT_GT(compiled, 0);
}

std::string SpecialCaseName(
    const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  static const char* const kStorageNames[] = {"Buffer", "ImageBuffer",
                                              "Texture2D"};
  std::string device = SpecialCompileDevices().at(std::get<0>(info.param));
  for (char& c : device) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return absl::StrCat(device, "_", kStorageNames[std::get<1>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, SpecialCompileMatrixLongTest,
    ::testing::Combine(
        ::testing::Range(0, static_cast<int>(SpecialCompileDevices().size())),
        ::testing::Range(0, 3)),
    SpecialCaseName);

}  // namespace
}  // namespace sorvane::special_compile_long_test
