/*
 * Checks the constant-memory convolution through its three entry points: the choice between dot
 * and mad form against counts of stored vectors, support and creation against the per-GPU constant
 * budget and other limits, and the border checks in the generated text. Helpers build a GPU
 * description from a device name, a buffer definition at a given precision and a square-kernel
 * convolution. Each support case also expects creation to succeed exactly when support is
 * reported, and the failure codes are checked apart.
 */
#include "sorvane/common/tasks/conv_constants.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace sorvane {
namespace {

// Only the device name and interface are set; the two OpenCL driver cases below then change the
// platform version and nothing else.
GpuInfo ConstantsGpu(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  return gpu;
}

// One source and one destination tensor alike: a 1x8x8x4 buffer in HWC layout, of the data type
// that the precision implies.
OperationDef ConstantsDef(CalculationsPrecision precision) {
  OperationDef def;
  def.precision = precision;
  TensorDescriptor tensor(DeduceDataTypeFromPrecision(precision),
                          TensorStorageType::BUFFER, Layout::HWC);
  tensor.SetBHWCShape(BHWC(1, 8, 8, 4));
  def.src_tensors = {tensor};
  def.dst_tensors = {tensor};
  return def;
}

Convolution2DAttributes ConstantsConv(int o, int k, int i, int groups = 1) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, k, k, i);
  attr.weights.data.assign(o * k * k * i, 0.5f);
  attr.bias.shape = Linear(o);
  attr.bias.data.assign(o, 1.0f);
  attr.groups = groups;
  attr.padding.prepended = HW(0, 0);
  attr.padding.appended = HW(0, 0);
  return attr;
}

// Vectors per tap are I * ceil(O / 4) in mad form and O * ceil(I / 4) in dot form. For 13 -> 3,
// mad needs 13 and dot 12, so dot; 5 -> 5 needs 10 either way, a tie, so mad; 6 -> 2 is mad 6
// against dot 4. 3 -> 8 is mad without counting because 8 is a multiple of 4, and 8 -> 3 is dot
// because the 8 inputs are.
TEST(ConvConstantsTest, FormStoresFewerVectorsMadOnATie) {
  struct Case {
    int i, o;
    bool dot;
  };
  for (const Case& c : std::vector<Case>{{3, 8, false},
                                         {8, 3, true},
                                         {5, 5, false},
                                         {5, 3, false},
                                         {13, 3, true},
                                         {1, 1, false},
                                         {16, 16, false},
                                         {6, 2, true},
                                         {2, 6, false}}) {
    EXPECT_EQ(ConvConstantsUsesDotForm(c.i, c.o), c.dot) << c.i << " -> " << c.o;
  }
}

// Each name gives the weight bytes: taps times stored vectors times 4 lanes times 2 (F16) or 4
// (F32). 3x3 16 -> 16 in mad form is 9 * 16 * 4 = 576 vectors, so 4608 bytes at F16; 3x3 9 -> 8 is
// 9 * 9 * 2 = 162 vectors, so 2592 bytes at F32, over the smaller budget and within the larger
// one. 36 channels are 9 destination slices, one over the limit of 8.
TEST(ConvConstantsTest, SupportByGroupsSlicesAndBudget) {
  const auto f32 = CalculationsPrecision::F32;
  const auto f16 = CalculationsPrecision::F16;
  // The refused and the accepted driver differ only in this version string.
  GpuInfo broken = ConstantsGpu("adreno (tm) 640", GpuApi::kOpenCl);
  broken.opencl_info.platform_version =
      "OpenCL 2.0 QUALCOMM build: commit #7ff4f54 changeid #I4460aa6217 "
      "Date: 12/30/18";
  GpuInfo fixed = ConstantsGpu("adreno (tm) 640", GpuApi::kOpenCl);
  fixed.opencl_info.platform_version = "OpenCL 2.0 QUALCOMM build: commit #1";
  struct Case {
    const char* name;
    GpuInfo gpu;
    CalculationsPrecision precision;
    Convolution2DAttributes attr;
    bool supported;
  };
  for (const Case& c : std::vector<Case>{
           {"3x3 16 -> 16 F16 on an unknown GPU: 4608 bytes",
            ConstantsGpu("llvmpipe"), f16, ConstantsConv(16, 3, 16), false},
           {"3x3 16 -> 16 F32 on AMD: 9216 bytes", ConstantsGpu("amd radeon"),
            f32, ConstantsConv(16, 3, 16), false},
           {"3x3 3 -> 8 F32 on AMD: 864 bytes", ConstantsGpu("amd radeon"), f32,
            ConstantsConv(8, 3, 3), true},
           {"1x1 32 -> 8 F32 on an unknown GPU: exactly 1024 bytes",
            ConstantsGpu("llvmpipe"), f32, ConstantsConv(8, 1, 32), true},
           {"1x1 33 -> 8 F32 on an unknown GPU: 1056 bytes",
            ConstantsGpu("llvmpipe"), f32, ConstantsConv(8, 1, 33), false},
           {"1x1 33 -> 8 F16 on an unknown GPU: 528 bytes",
            ConstantsGpu("llvmpipe"), f16, ConstantsConv(8, 1, 33), true},
           {"3x3 8 -> 8 F32 on Adreno 540: 2304 of 2560 bytes",
            ConstantsGpu("adreno (tm) 540"), f32, ConstantsConv(8, 3, 8), true},
           {"3x3 9 -> 8 F32 on Adreno 540: 2592 bytes",
            ConstantsGpu("adreno (tm) 540"), f32, ConstantsConv(8, 3, 9), false},
           {"3x3 9 -> 8 F32 on Adreno 640: 2592 of 3584 bytes",
            ConstantsGpu("adreno (tm) 640"), f32, ConstantsConv(8, 3, 9), true},
           {"36 output channels", ConstantsGpu("amd radeon"), f16,
            ConstantsConv(36, 1, 1), false},
           {"32 output channels", ConstantsGpu("amd radeon"), f16,
            ConstantsConv(32, 1, 1), true},
           {"two groups", ConstantsGpu("amd radeon"), f32,
            ConstantsConv(4, 1, 2, 2), false},
           {"the broken Adreno OpenCL driver", broken, f32,
            ConstantsConv(4, 1, 4), false},
           {"another Adreno OpenCL driver", fixed, f32, ConstantsConv(4, 1, 4),
            true},
       }) {
    SCOPED_TRACE(c.name);
    const OperationDef def = ConstantsDef(c.precision);
    EXPECT_EQ(IsConvConstantsSupported(c.gpu, def, c.attr), c.supported);
    EXPECT_EQ(CreateConvConstants(c.gpu, def, c.attr).ok(), c.supported);
  }
  // Going over the budget and an unsupported group count fail with different codes.
  const GpuInfo amd = ConstantsGpu("amd radeon");
  EXPECT_EQ(CreateConvConstants(amd, ConstantsDef(f32), ConstantsConv(16, 3, 16))
                .status()
                .code(),
            absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(CreateConvConstants(amd, ConstantsDef(f32),
                                ConstantsConv(4, 1, 2, 2))
                .status()
                .code(),
            absl::StatusCode::kUnimplemented);
  // A zero stride is refused as malformed, not as unsupported.
  Convolution2DAttributes no_stride = ConstantsConv(4, 1, 4);
  no_stride.strides = HW(0, 1);
  EXPECT_EQ(CreateConvConstants(amd, ConstantsDef(f32), no_stride).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// A 3x3 filter with 3 source and 5 destination channels is in dot form (5 vectors against 6 in mad
// form), so a tap reads its three lanes as a float3. Only the axes that have padding get an
// inside_ condition, and with no padding the text has neither a condition nor a clamp.
TEST(ConvConstantsTest, BorderChecksOnlyWherePaddingIs) {
  const GpuInfo amd = ConstantsGpu("amd radeon");
  struct Case {
    const char* name;
    Padding2D padding;
    const char* check;  // empty: no check line
  };
  Padding2D none;
  none.prepended = none.appended = HW(0, 0);
  Padding2D width_only = none;
  width_only.appended = HW(0, 1);
  Padding2D both = none;
  both.prepended = HW(1, 0);
  both.appended = HW(0, 1);
  for (const Case& c : std::vector<Case>{
           {"no padding", none, ""},
           {"width only", width_only,
            "float3 src = inside_x ? args.src_tensor.Read(x_c, y_c, 0).xyz : "
            "ucl::Init<float3>(0.0f);"},
           {"both axes", both,
            "float3 src = inside_y && inside_x ? "
            "args.src_tensor.Read(x_c, y_c, 0).xyz : "
            "ucl::Init<float3>(0.0f);"}}) {
    SCOPED_TRACE(c.name);
    Convolution2DAttributes attr = ConstantsConv(5, 3, 3);
    attr.padding = c.padding;
    absl::StatusOr<GPUOperation> op = CreateConvConstants(
        amd, ConstantsDef(CalculationsPrecision::F32), attr);
    ASSERT_TRUE(op.ok()) << op.status();
    // An empty check string marks the case whose text must have no border handling at all.
    if (c.check[0] == '\0') {
      EXPECT_FALSE(absl::StrContains(op->code_, "inside_")) << op->code_;
      EXPECT_FALSE(absl::StrContains(op->code_, "clamp")) << op->code_;
    } else {
      EXPECT_TRUE(absl::StrContains(op->code_, c.check)) << op->code_;
    }
  }
  // One destination channel in F32_F16: a scalar conversion.
  absl::StatusOr<GPUOperation> op = CreateConvConstants(
      amd, ConstantsDef(CalculationsPrecision::F32_F16), ConstantsConv(1, 1, 1));
  // With a single destination channel only the accumulator's x lane takes the product, converted
  // to float.
  ASSERT_TRUE(op.ok()) << op.status();
  EXPECT_TRUE(absl::StrContains(
      op->code_, "r0.x += ucl::Convert<float>(src * args.weights.Read(0).x);"))
      << op->code_;
}

}  // namespace
}  // namespace sorvane
