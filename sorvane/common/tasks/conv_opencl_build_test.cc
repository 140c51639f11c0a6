// The OpenCL-only forms of the general kernels, built by the OpenCL
// runtime: the generic convolution reading its weights through pointers,
// from constant memory and by an asynchronous group copy with its wait, and
// the 3x3 and 4x4 transposed convolutions in each of their upload forms.

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/conv_generic.h"
#include "sorvane/common/tasks/convolution_transposed_3x3.h"
#include "sorvane/common/tasks/convolution_transposed_4x4.h"
#include "sorvane/common/tasks/tavoro/update_const_test_util.h"

namespace sorvane {
namespace {

using P = CalculationsPrecision;
using S = TensorStorageType;
using Access = ConvGenericWeightsAccess;
using update_const_test::Def;
using update_const_test::Values;

// Builds an OpenCL GpuInfo by parsing the description string, then sets the 2D image width and
// height limits to 16384 whatever the parse gave, so every row sees the same image bounds.
GpuInfo OpenClGpu(const std::string& description) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(description, GpuApi::kOpenCl, &gpu);
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  return gpu;
}

// Square k-by-k convolution from i to o channels with k / 2 padding on every side, so a 3x3 kernel
// gets padding 1 and a 1x1 kernel none; weights and bias are filled by Values with different
// second arguments.
Convolution2DAttributes ConvAttr(int o, int k, int i) {
  Convolution2DAttributes attr;
  attr.padding.prepended = HW(k / 2, k / 2);
  attr.padding.appended = HW(k / 2, k / 2);
  attr.weights.shape = OHWI(o, k, k, i);
  attr.weights.data = Values(o * k * k * i, 1);
  attr.bias.shape = Linear(o);
  attr.bias.data = Values(o, 2);
  return attr;
}

// Stride-2 transposed convolution with padding 1 on each side for k == 4 and 0 otherwise, so
// TransposedAttr(8, 3, 8) has no padding and TransposedAttr(8, 4, 8) pads (1, 1) at both ends.
ConvolutionTransposedAttributes TransposedAttr(int o, int k, int i) {
  ConvolutionTransposedAttributes attr;
  attr.stride = HW(2, 2);
  attr.padding.prepended = HW(k == 4 ? 1 : 0, k == 4 ? 1 : 0);
  attr.padding.appended = attr.padding.prepended;
  attr.weights.shape = OHWI(o, k, k, i);
  attr.weights.data = Values(o * k * k * i, 3);
  attr.bias.shape = Linear(o);
  attr.bias.data = Values(o, 4);
  return attr;
}

using ConvOpenClBuildTest = update_const_test::OpenClBuildTest;

// Each row pairs a device description, precision and kernel size with the weights access
// CreateConvGeneric is expected to pick, and with a text fragment that form's code must hold; a
// row fails if creation fails, the access differs, the OpenCL build fails or the fragment is
// missing.
TEST_F(ConvOpenClBuildTest, GenericConvolutionWeightForms) {
  struct Row {
    std::string gpu;
    P precision;
    int kernel;
    Access access;
    // Text the form must contain.
    std::string mark;
  };
  for (const Row& r :
       {Row{"mali-g78", P::F16, 3, Access::kGlobalBuffer, "__global"},
        Row{"mali-g78", P::F32, 1, Access::kGlobalBuffer, "__global"},
        Row{"adreno (tm) 640", P::F16, 3, Access::kFourTextures,
            "read_image"},
        Row{"amd radeon", P::F32, 1, Access::kConstantBuffer, "__constant"},
        Row{"amd radeon", P::F16, 1, Access::kConstantBuffer, "__constant"},
        Row{"powervr rogue ge8320", P::F32, 3, Access::kLocalAsyncCopy,
            "async_work_group_copy"},
        Row{"powervr rogue ge8320", P::F16, 1, Access::kLocalAsyncCopy,
            "wait_group_events"}}) {
    // The label goes to SCOPED_TRACE and to ExpectBuilds so a failure names its row; an ASSERT
    // failure stops the whole test at the first failing row.
    const std::string label =
        absl::StrCat("conv_generic ", r.gpu, " precision ",
                     static_cast<int>(r.precision), " kernel ", r.kernel);
    SCOPED_TRACE(label);
    const GpuInfo gpu = OpenClGpu(r.gpu);
    absl::StatusOr<ConvGeneric> op =
        CreateConvGeneric(gpu, Def(r.precision, S::BUFFER),
                          ConvAttr(16, r.kernel, 16));
    ASSERT_TRUE(op.ok()) << op.status();
    ASSERT_EQ(op->kernel_params().weights_access, r.access);
    ExpectBuilds(*op, gpu, label);
    EXPECT_TRUE(absl::StrContains(op->code_, r.mark));
  }
}

// Covers 4 devices by 2 precisions by 2 kernel sizes, 16 builds in all, each with 8 input and 8
// output channels; only creation and the OpenCL build are checked, not the code's contents.
TEST_F(ConvOpenClBuildTest, TransposedUploadForms) {
  for (const char* name :
       {"powervr rogue ge8320", "nvidia geforce", "amd radeon",
        "adreno (tm) 640"}) {
    for (P precision : {P::F32, P::F16}) {
      for (int kernel : {3, 4}) {
        const std::string label =
            absl::StrCat("transposed ", kernel, "x", kernel, " ", name,
                         " precision ", static_cast<int>(precision));
        SCOPED_TRACE(label);
        const GpuInfo gpu = OpenClGpu(name);
        const OperationDef def = Def(precision, S::BUFFER);
        // The two kernel sizes have separate operation types and factories, so each needs its own
        // branch.
        if (kernel == 3) {
          absl::StatusOr<ConvolutionTransposed3x3> op =
              CreateConvolutionTransposed3x3(gpu, def,
                                             TransposedAttr(8, 3, 8));
          ASSERT_TRUE(op.ok()) << op.status();
          ExpectBuilds(*op, gpu, label);
        } else {
          absl::StatusOr<ConvolutionTransposed4x4> op =
              CreateConvolutionTransposed4x4(gpu, def,
                                             TransposedAttr(8, 4, 8));
          ASSERT_TRUE(op.ok()) << op.status();
          ExpectBuilds(*op, gpu, label);
        }
      }
    }
  }
}

}  // namespace
}  // namespace sorvane
