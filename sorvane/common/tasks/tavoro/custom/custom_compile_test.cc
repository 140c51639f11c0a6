// Every custom operation's kernel compiles for real: each form at F32,
// F32_F16 and explicit and packed F16, on buffers, image buffers and
// textures, with and without a batch axis, as GLSL 4.50 for Vulkan (shaderc
// and SPIR-V validation) and, outside explicit halves and image buffers, as
// GLSL ES 3.10 on llvmpipe.

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "sorvane/common/tasks/elementwise_compile_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/keep_if_max_2d.h"
#include "sorvane/common/tasks/tavoro/custom/landmarks_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/roi_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/transform_landmarks.h"
#include "sorvane/common/tasks/tavoro/custom/transform_tensor_bilinear.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace {

using ::sorvane::testing::GlslProbe;
using S = TensorStorageType;

// Lists the kernels to compile, each as a name, source shapes, destination shapes and a factory
// that builds the operation from the definition it is given. The attributes are set up once here,
// and each factory captures its own copy, so a later change to a local never reaches an earlier
// lambda.
std::vector<CompileKernel> CustomKernels() {
  // The 4x4 transform as a tensor one row high, four wide and four channels deep: the shape the
  // matrix writers output and the transforms take as their second source.
  const BHWC matrix(1, 1, 4, 4);
  LandmarksToTransformMatrixV1Attributes v1;
  v1.dimensions = 3;
  v1.landmarks_range = 256;
  v1.bbox_size_multiplier = 1.5f;
  v1.input_hw = HW(64, 64);
  v1.output_hw = HW(32, 32);
  v1.subset = {{0, 1}, {2, 2}};
  // Differs from v1 only in dimensions, so its 8 channels hold four landmarks of two coordinates,
  // where v1's 12 channels hold four landmarks of three.
  LandmarksToTransformMatrixV1Attributes v1_2d = v1;
  v1_2d.dimensions = 2;
  LandmarksToTransformMatrixV2Attributes v2;
  v2.subset_idxs = {{0, 1}, {2, 3}};
  v2.output_height = 32;
  v2.output_width = 32;
  v2.scale_x = 1.0f;
  v2.scale_y = 1.0f;
  v2.multiplier = 2.0f;
  RoIToTransformMatrixAttributes roi;
  roi.output_size = HW(8, 8);
  TransformTensorBilinearAttributes tensor;
  tensor.output_size = HW(3, 5);
  // Same output size as tensor, so the two transform entries differ in align_corners alone.
  TransformTensorBilinearAttributes centres = tensor;
  centres.align_corners = true;
  TransformLandmarksAttributes landmarks3;
  landmarks3.dimensions = 3;
  TransformLandmarksAttributes landmarks2;
  landmarks2.dimensions = 2;
  landmarks2.scale = 0.5f;
  // The transform entries list the data before the matrix, matching MatrixReaderHead, which names
  // source 0 src_tensor and source 1 matrix_transform.
  return {
      {"landmarks v1",
       {BHWC(1, 1, 1, 12)},
       {matrix},
       [v1](const GpuInfo&, const OperationDef& def) {
         return CreateLandmarksToTransformMatrixV1(def, v1);
       }},
      {"landmarks v1 two dimensions",
       {BHWC(1, 1, 1, 8)},
       {matrix},
       [v1_2d](const GpuInfo&, const OperationDef& def) {
         return CreateLandmarksToTransformMatrixV1(def, v1_2d);
       }},
      {"landmarks v2",
       {BHWC(1, 1, 4, 3)},
       {matrix},
       [v2](const GpuInfo&, const OperationDef& def) {
         return CreateLandmarksToTransformMatrixV2(def, v2);
       }},
      {"roi",
       {BHWC(1, 1, 1, 4)},
       {matrix},
       [roi](const GpuInfo&, const OperationDef& def) {
         return CreateRoIToTransformMatrix(def, roi);
       }},
      {"transform tensor",
       {BHWC(1, 4, 6, 5), matrix},
       {BHWC(1, 3, 5, 5)},
       [tensor](const GpuInfo&, const OperationDef& def) {
         return CreateTransformTensorBilinear(def, tensor);
       }},
      {"transform tensor at pixel centres",
       {BHWC(1, 4, 6, 5), matrix},
       {BHWC(1, 3, 5, 5)},
       [centres](const GpuInfo&, const OperationDef& def) {
         return CreateTransformTensorBilinear(def, centres);
       }},
      {"transform landmarks of three",
       {BHWC(1, 1, 2, 9), matrix},
       {BHWC(1, 1, 2, 9)},
       [landmarks3](const GpuInfo&, const OperationDef& def) {
         return CreateTransformLandmarks(def, landmarks3);
       }},
      {"transform landmarks of two, scaled",
       {BHWC(1, 1, 2, 6), matrix},
       {BHWC(1, 1, 2, 6)},
       [landmarks2](const GpuInfo&, const OperationDef& def) {
         return CreateTransformLandmarks(def, landmarks2);
       }},
      {"keep if max",
       {BHWC(1, 3, 4, 5), BHWC(1, 3, 4, 5)},
       {BHWC(1, 3, 4, 5)},
       [](const GpuInfo&, const OperationDef& def) {
         // Both sources and the destination share one shape; the run test feeds the second source
         // as the window maximum of the first.
         return CreateKeepIfMax2dPt2(def, KeepIfMax2dPt2Attributes());
       }},
  };
}

// One probe serves every test in the suite: it is created before the first test and deleted after
// the last.
class CustomCompileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<GlslProbe>> probe = GlslProbe::Create();
    ASSERT_TRUE(probe.ok()) << probe.status();
    // Ownership moves from the unique_ptr to the static raw pointer, which TearDownTestSuite
    // deletes and resets to null.
    probe_ = probe->release();
  }
  static void TearDownTestSuite() {
    delete probe_;
    probe_ = nullptr;
  }
  static GlslProbe* probe_;
};

GlslProbe* CustomCompileTest::probe_ = nullptr;

// Compiles each kernel in both layouts and in every variant on one storage type. HWC has no batch
// axis and BHWC has one, so both branches of the batch handling in the kernel heads are generated.
void CompileOnStorage(S storage, GlslProbe* probe) {
  for (const CompileKernel& k : CustomKernels()) {
    for (Layout layout : {Layout::HWC, Layout::BHWC}) {
      for (const CompileVariant& v : CompileVariants()) {
        CompileForEveryApi(k, storage, v, probe, layout);
      }
    }
  }
}

// The three tests differ only in storage type, and each runs the full kernel, layout and variant
// matrix.
TEST_F(CustomCompileTest, OnBuffers) { CompileOnStorage(S::BUFFER, probe_); }

TEST_F(CustomCompileTest, OnImageBuffers) {
  CompileOnStorage(S::IMAGE_BUFFER, probe_);
}

TEST_F(CustomCompileTest, OnTextures) {
  CompileOnStorage(S::TEXTURE_2D, probe_);
}

}  // namespace
}  // namespace sorvane
