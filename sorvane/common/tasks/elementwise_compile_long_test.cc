// The compile matrix: every elementwise kernel in every form, at F32,
// F32_F16 and explicit and packed F16, on buffers, image buffers and
// textures, compiled for Vulkan and linked on GLES 3.10 where that applies.
// One case per group, storage and precision: run with `ctest -L long`.

#include <memory>
#include <string>
#include <tuple>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/elementwise_compile_matrix.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

constexpr KernelGroup kGroups[] = {
    KernelGroup::kOneInput, KernelGroup::kScalarConstants,
    KernelGroup::kTensorConstants, KernelGroup::kTwoTensors,
    KernelGroup::kOthers};
constexpr S kStorages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};

class ElementwiseCompileMatrixLongTest
    : public ::testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(ElementwiseCompileMatrixLongTest, EveryKernelCompiles) {
  const auto [group, storage, variant] = GetParam();
  absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  for (const CompileKernel& kernel : CompileKernels(kGroups[group])) {
    CompileForEveryApi(kernel, kStorages[storage],
                       CompileVariants().at(variant), probe->get());
  }
}

std::string CaseName(
    const ::testing::TestParamInfo<std::tuple<int, int, int>>& info) {
  static const char* const kGroupNames[] = {
      "OneInput", "ScalarConstants", "TensorConstants", "TwoTensors",
      "Others"};
  static const char* const kStorageNames[] = {"Buffer", "ImageBuffer",
                                              "Texture2D"};
  static const char* const kVariantNames[] = {"F32", "F32F16", "F16",
                                              "F16Packed"};
  return absl::StrCat(kGroupNames[std::get<0>(info.param)], "_",
                      kStorageNames[std::get<1>(info.param)], "_",
                      kVariantNames[std::get<2>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ElementwiseCompileMatrixLongTest,
    ::testing::Combine(::testing::Range(0, 5), ::testing::Range(0, 3),
                       ::testing::Range(0, 4)),
    CaseName);

}  // namespace
}  // namespace sorvane
