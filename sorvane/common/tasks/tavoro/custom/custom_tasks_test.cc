// The custom operations' builders: what they refuse, with the CPU kernels'
// texts, and the choices their kernel texts carry.

#include <functional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/tavoro/custom/keep_if_max_2d.h"
#include "sorvane/common/tasks/tavoro/custom/landmarks_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/roi_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/transform_landmarks.h"
#include "sorvane/common/tasks/tavoro/custom/transform_tensor_bilinear.h"

namespace sorvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Builds a definition whose sources are F32 or F16 buffers, following `precision`. Source 0 is
// 1x1x2x9 and any further source is 1x1x4x4; this shape pattern gives the shape-dependent messages
// below their numbers.
OperationDef Definition(
    int sources, const BHWC& dst,
    CalculationsPrecision precision = CalculationsPrecision::F32) {
  OperationDef def;
  def.precision = precision;
  const DataType type = precision == CalculationsPrecision::F32
                            ? DataType::FLOAT32
                            : DataType::FLOAT16;
  for (int i = 0; i < sources; ++i) {
    TensorDescriptor d(type, TensorStorageType::BUFFER, Layout::HWC);
    d.SetBHWCShape(i == 0 ? BHWC(1, 1, 2, 9) : BHWC(1, 1, 4, 4));
    def.src_tensors.push_back(d);
  }
  TensorDescriptor d(type, TensorStorageType::BUFFER, Layout::HWC);
  d.SetBHWCShape(dst);
  def.dst_tensors.push_back(d);
  return def;
}

// Attributes that pass every V1 check, so each case below breaks exactly one of them.
LandmarksToTransformMatrixV1Attributes V1() {
  LandmarksToTransformMatrixV1Attributes a;
  a.dimensions = 3;
  a.landmarks_range = 256;
  a.bbox_size_multiplier = 1.5f;
  a.input_hw = HW(64, 64);
  a.output_hw = HW(32, 32);
  a.subset = {{0, 1}};
  return a;
}

// Attributes that pass every V2 check.
LandmarksToTransformMatrixV2Attributes V2() {
  LandmarksToTransformMatrixV2Attributes a;
  a.subset_idxs = {{0, 1}};
  a.output_height = 32;
  a.output_width = 32;
  a.scale_x = 1.0f;
  a.scale_y = 1.0f;
  return a;
}

// Each case must fail with InvalidArgument and exactly the CPU kernel's message text, not just a
// substring of it.
TEST(CustomTasksTest, BuildersRefuseWhatTheCpuKernelsRefuse) {
  const OperationDef one = Definition(1, BHWC(1, 1, 4, 4));
  const OperationDef two = Definition(2, BHWC(1, 1, 2, 9));
  using Make = std::function<absl::Status()>;
  // Wraps a change to a fresh copy of the valid attributes into a deferred build, so no case sees
  // another case's edits.
  auto v1 = [&](auto change) -> Make {
    // `change` is copied into the closure; `one` is taken by reference and outlives every call
    // made in the loop.
    return [&one, change] {
      LandmarksToTransformMatrixV1Attributes a = V1();
      change(a);
      return CreateLandmarksToTransformMatrixV1(one, a).status();
    };
  };
  auto v2 = [&](auto change) -> Make {
    return [&one, change] {
      LandmarksToTransformMatrixV2Attributes a = V2();
      change(a);
      return CreateLandmarksToTransformMatrixV2(one, a).status();
    };
  };
  // The message doubles as the failure note when the status code is wrong.
  struct Case {
    Make make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {v1([](auto& a) { a.subset.clear(); }), "Subset parameter is empty"},
      {v1([](auto& a) { a.bbox_size_multiplier = 0; }),
       "Incorrect bbox_size_multiplier: 0"},
      {v1([](auto& a) { a.dimensions = 4; }), "Incorrect dimensions: 4"},
      {v1([](auto& a) { a.landmarks_range = 0; }),
       "Incorrect landmarks_range: 0"},
      {v1([](auto& a) { a.output_hw = HW(1, 32); }),
       "Incorrect output_hw: h = 1 w = 32"},
      {v1([](auto& a) { a.left_rotation_idx = -1; }),
       "Incorrect left_rotation_idx: -1"},
      {v2([](auto& a) { a.subset_idxs.clear(); }), "Subset parameter is empty"},
      {v2([](auto& a) { a.scale_x = 0; }), "Incorrect scale_x: 0"},
      {v2([](auto& a) { a.scale_y = -1; }), "Incorrect scale_y: -1"},
      {v2([](auto& a) { a.output_width = 0; }), "Incorrect output_width: 0"},
      {[&] {
         RoIToTransformMatrixAttributes a;
         a.output_size = HW(0, 8);
         return CreateRoIToTransformMatrix(one, a).status();
       },
       "Incorrect output size: h = 0, w = 8"},
      {[&] {
         TransformLandmarksAttributes a;
         a.scale = 0;
         return CreateTransformLandmarks(two, a).status();
       },
       "Incorrect scale value: 0"},
      {[&] {
         // Two values per landmark don't divide source 0's last dimension of 9, so the record is
         // refused.
         TransformLandmarksAttributes a;
         a.dimensions = 2;
         return CreateTransformLandmarks(two, a).status();
       },
       "Landmarks of 2 values do not fill the last dimension 9"},
      {[&] {
         // The expected text also carries the default kernel height of 3, because the message
         // prints both sides of the window.
         KeepIfMax2dPt2Attributes a;
         a.kernel_width = 0;
         return CreateKeepIfMax2dPt2(two, a).status();
       },
       "KeepIfMax2D kernel 0x3 (width x height) must be at least 1x1"},
      {[&] {
         // Default attributes paired with the one-source definition, so only the source count can
         // fail.
         return CreateTransformTensorBilinear(
                    one, TransformTensorBilinearAttributes())
             .status();
       },
       "TransformTensorBilinear needs 2 source(s) and a destination"},
  };
  for (const Case& c : cases) {
    const absl::Status status = c.make();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.message;
    EXPECT_EQ(status.message(), c.message);
  }
}

// Runs the same checks for F32 and F16, because the vector type in the kernel text follows the
// definition's precision.
TEST(CustomTasksTest, MatrixWritersRunOneItemPerBatchInTheDefinitionsType) {
  for (const auto precision :
       {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
    const OperationDef def = Definition(1, BHWC(1, 1, 4, 4), precision);
    const std::string vec4 =
        precision == CalculationsPrecision::F32 ? "float4" : "half4";
    absl::StatusOr<GPUOperation> v1 =
        CreateLandmarksToTransformMatrixV1(def, V1());
    ASSERT_TRUE(v1.ok()) << v1.status();
    EXPECT_THAT(v1->code_, HasSubstr("#define MAT_MUL_3x3(R0, R1, R2, A0, A1, "
                                     "A2, B0, B1, B2)"));
    // Row 3 is declared with the concrete vector type, which shows the `Type` placeholder has been
    // replaced.
    EXPECT_THAT(v1->code_, HasSubstr(vec4 + " r3 = "));
    EXPECT_THAT(v1->code_, HasSubstr("args.dst_tensor.Write(r3, 3, 0, 0);"));
    // No `Type` is left anywhere in the final text.
    EXPECT_THAT(v1->code_, Not(HasSubstr("Type")));
    // One work item for each batch, in groups of one.
    EXPECT_EQ(v1->grid_mapping_, GridMapping::kBatchX_OneY_OneZ);
    EXPECT_EQ(v1->work_group_size_, Vec3<int>(1, 1, 1));
  }
}

TEST(CustomTasksTest, ReadersCarryOnlyTheTermsTheirRecordsAskFor) {
  const OperationDef two = Definition(2, BHWC(1, 1, 2, 9));
  TransformLandmarksAttributes unscaled;
  TransformLandmarksAttributes scaled;
  scaled.scale = 0.5f;
  // Default attributes must leave the scale term out of the text completely.
  EXPECT_THAT(CreateTransformLandmarks(two, unscaled)->code_,
              Not(HasSubstr("args.scale")));
  EXPECT_THAT(CreateTransformLandmarks(two, scaled)->code_,
              HasSubstr("x_transform.w *= args.scale;"));
  TransformTensorBilinearAttributes corners;
  corners.align_corners = true;
  // Only align_corners adds the half-pixel correction to `first_line.w`.
  EXPECT_THAT(CreateTransformTensorBilinear(two, corners)->code_,
              HasSubstr("first_line.w += first_line.x * 0.5f"));
  EXPECT_THAT(
      CreateTransformTensorBilinear(two, TransformTensorBilinearAttributes())
          ->code_,
      Not(HasSubstr("first_line.w +=")));
}

}  // namespace
}  // namespace sorvane
