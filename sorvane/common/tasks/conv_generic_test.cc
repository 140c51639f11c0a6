/*
 * Checks the generic convolution task in three ways. First, substring and order checks on the
 * shader text GenerateConv emits for chosen APIs, weight accesses, blocks and precisions. Second,
 * checks on what CreateConvGeneric picks (bound integer arguments, slice blocks, refusals, weight
 * texture shapes) and on how GetGridSize, BindArguments and the work-group offer respond once a
 * test peer edits the kernel parameters. Third, device runs through a single-op runner, compared
 * with a double-precision CPU reference. Small Gc helpers build every GPU description, definition,
 * parameter set and data set, and GcValues fills them deterministically so failures repeat. The
 * run tests share one runner made in SetUpTestSuite and deleted in TearDownTestSuite.
 */
#include "sorvane/common/tasks/conv_generic.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {

// Gives tests write access to an operation's kernel parameters and weight slice counts, so a test
// can change them after creation and watch GetGridSize, BindArguments and
// GetPossibleKernelWorkGroups follow.
class ConvGenericTestPeer {
 public:
  // Returns a reference, so edits land in op itself and are not made on a copy.
  static ConvGeneric::KernelParams& Kernel(ConvGeneric& op) {
    return op.kernel_params_;
  }
  // Lets a test bind tensors of any size.
  static void ForgetWeightsSlices(ConvGeneric& op) {
    // Used before binding the 48-channel stub destination to an operation built for 8 channels.
    op.weights_src_slices_ = 0;
    op.weights_dst_slices_ = 0;
  }
};

namespace {

using Access = ConvGenericWeightsAccess;
using P = CalculationsPrecision;
using S = TensorStorageType;

// Fills the description from a device name and API alone; tests pass an empty name where no vendor
// is wanted.
GpuInfo GcGpu(const std::string& name, GpuApi api) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  return gpu;
}

// Source and destination share one data type (deduced from the precision), one storage type and
// one layout; only their shapes differ.
OperationDef GcDef(P precision, S storage, const BHWC& src, const BHWC& dst,
                 Layout layout = Layout::HWC) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  TensorDescriptor s(type, storage, layout);
  s.SetBHWCShape(src);
  TensorDescriptor d(type, storage, layout);
  d.SetBHWCShape(dst);
  def.src_tensors = {s};
  def.dst_tensors = {d};
  return def;
}

// Square kernel and stride in x and y with 1 in the other two components; padding (1, 1, 0, 0) is
// set only above kernel 1, so GcConv(3, 2) gives kernel (3, 3, 1, 1), stride (2, 2, 1, 1) and
// padding 1, while GcConv(1) keeps the default padding.
ConvGeneric::ConvParams GcConv(int kernel, int stride = 1) {
  ConvGeneric::ConvParams conv;
  conv.kernel_size = Vec4<int>(kernel, kernel, 1, 1);
  conv.stride = Vec4<int>(stride, stride, 1, 1);
  if (kernel > 1) conv.padding = Vec4<int>(1, 1, 0, 0);
  return conv;
}

// The weights layout defaults to a buffer layout; texture tests override it after the call.
ConvGeneric::KernelParams GcKernel(Access access, Vec4<int> block,
                                 Vec3<int> work_group = Vec3<int>(8, 4, 1)) {
  ConvGeneric::KernelParams kernel;
  kernel.weights_access = access;
  kernel.block_size = block;
  kernel.work_group_size = work_group;
  kernel.weights_layout = WeightsLayout::kOSpatialIOGroupI4O4;
  return kernel;
}

// Deterministic values in [-1, 1).
std::vector<float> GcValues(int count, int seed) {
  std::vector<float> v(count);
  for (int i = 0; i < count; ++i) {
    // The modulo gives 0..22, so values run from -11/11.5 to 11/11.5; for i = 0 and seed 3 that is
    // (33 % 23 - 11) / 11.5 = -1/11.5, and each seed shifts the same cycle of 23.
    v[i] = static_cast<float>(((i * 37 + seed * 11) % 23) - 11) / 11.5f;
  }
  return v;
}

// i is the input count of one group, so the source needs i * groups channels; weights use seed 3
// and bias seed 5, and pad is applied equally before and after in both axes.
Convolution2DAttributes GcAttributes(int o, int kh, int kw, int i, int groups = 1,
                                   int stride = 1, int dilation = 1,
                                   int pad = 0) {
  Convolution2DAttributes attr;
  attr.weights.shape = OHWI(o, kh, kw, i);
  attr.weights.data = GcValues(o * kh * kw * i, 3);
  attr.bias.shape = Linear(o);
  attr.bias.data = GcValues(o, 5);
  attr.groups = groups;
  attr.strides = HW(stride, stride);
  attr.dilations = HW(dilation, dilation);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  return attr;
}

// The convolution of a BHWC source on the CPU, in double precision.
std::vector<float> GcReference(const std::vector<float>& src, const BHWC& s,
                             const Convolution2DAttributes& attr,
                             const BHWC& d) {
  const OHWI& w = attr.weights.shape;
  // Outputs per group; with 24 outputs in 2 groups it is 12, so output 13 falls in group 1 and
  // reads source channels g * w.i + i, that is 8..15 when w.i is 8.
  const int group_out = w.o / attr.groups;
  std::vector<float> out(d.DimensionsProduct());
  for (int b = 0; b < d.b; ++b) {
    for (int y = 0; y < d.h; ++y) {
      for (int x = 0; x < d.w; ++x) {
        for (int o = 0; o < d.c; ++o) {
          const int g = o / group_out;
          // Accumulates from the bias in double and rounds to float once, so the reference adds no
          // float rounding of its own.
          double sum = attr.bias.data[o];
          for (int ky = 0; ky < w.h; ++ky) {
            for (int kx = 0; kx < w.w; ++kx) {
              // Source row from stride, leading padding and dilation; the trailing padding never
              // enters, since the destination shape already fixes how many outputs there are.
              const int sy = y * attr.strides.h - attr.padding.prepended.h +
                             ky * attr.dilations.h;
              const int sx = x * attr.strides.w - attr.padding.prepended.w +
                             kx * attr.dilations.w;
              // Taps outside the source add nothing, which is the zero padding the GPU results are
              // held to.
              if (sy < 0 || sy >= s.h || sx < 0 || sx >= s.w) continue;
              for (int i = 0; i < w.i; ++i) {
                sum += double{src[((b * s.h + sy) * s.w + sx) * s.c +
                                  g * w.i + i]} *
                       attr.weights.data[((o * w.h + ky) * w.w + kx) * w.i + i];
              }
            }
          }
          out[((b * d.h + y) * d.w + x) * d.c + o] = static_cast<float>(sum);
        }
      }
    }
  }
  return out;
}

// A 1x1, stride-1 convolution with a global-buffer weight read and block 1, checked on three APIs.
TEST(ConvGenericTextTest, OneByOneWithoutPointers) {
  for (GpuApi api : {GpuApi::kVulkan, GpuApi::kOpenGl, GpuApi::kWebGpu}) {
    SCOPED_TRACE(static_cast<int>(api));
    const GpuInfo gpu = GcGpu("llvmpipe", api);
    const OperationDef def =
        GcDef(P::F32, S::TEXTURE_2D, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8));
    const std::string c = ConvGeneric::GenerateConv(
        gpu, def, GcConv(1),
        GcKernel(Access::kGlobalBuffer, Vec4<int>(1, 1, 1, 1)));
    // No kernel loop and no border flags: a 1x1 kernel needs neither.
    EXPECT_FALSE(absl::StrContains(c, "for (int k"));
    EXPECT_FALSE(absl::StrContains(c, "in_x"));
    EXPECT_TRUE(absl::StrContains(c, "  int xc0 = DST_X + 0;\n"));
    EXPECT_TRUE(absl::StrContains(c, "  int yc0 = DST_Y + 0;\n"));
    EXPECT_TRUE(absl::StrContains(c, "args.weights.Read(filters_offset + 0)"));
    EXPECT_TRUE(absl::StrContains(c, "args.weights.Read(filters_offset + 3)"));
    // One destination slice takes four weight vectors per source slice, so reads stop at offset 3
    // and the offset then steps by 4.
    EXPECT_FALSE(absl::StrContains(c, "args.weights.Read(filters_offset + 4)"));
    EXPECT_TRUE(absl::StrContains(c, "    filters_offset += 4;\n"));
    // The early return stands before the loops for a global buffer.
    EXPECT_LT(c.find("    return;\n"), c.find("  do {\n"));
  }
}

// On OpenCL and Metal, half weights are reached through a pointer into the weights buffer rather
// than through Read calls.
TEST(ConvGenericTextTest, PointerInterfacesUseTheWeightsPointer) {
  for (GpuApi api : {GpuApi::kOpenCl, GpuApi::kMetal}) {
    SCOPED_TRACE(static_cast<int>(api));
    const GpuInfo gpu = GcGpu("", api);
    const OperationDef def =
        GcDef(P::F16, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8));
    ConvGeneric::ConvParams conv = GcConv(1);
    // Both the weights type and the precision are set to half, which is what the half4 pointer
    // type in the checked text follows.
    conv.weights_data_type = DataType::FLOAT16;
    conv.precision = P::F16;
    const std::string c = ConvGeneric::GenerateConv(
        gpu, def, conv, GcKernel(Access::kGlobalBuffer, Vec4<int>(1, 1, 1, 1)));
    EXPECT_TRUE(absl::StrContains(c, "    __global half4* weights_cache;\n"));
    EXPECT_TRUE(absl::StrContains(
        c, "  __global half4* filters_loc = args.weights.GetPtr() + "));
    EXPECT_TRUE(absl::StrContains(c, "    weights_cache = filters_loc;\n"));
    EXPECT_TRUE(absl::StrContains(c, "    filters_loc += 4;\n"));
  }
}

// A 3x3 kernel at stride 2 maps 8x8 onto 4x4, so the loops, the border flags and the scaled weight
// offset all appear.
TEST(ConvGenericTextTest, StridedThreeByThreeLoops) {
  const GpuInfo gpu = GcGpu("llvmpipe", GpuApi::kVulkan);
  const OperationDef def =
      GcDef(P::F32, S::TEXTURE_2D, BHWC(1, 8, 8, 8), BHWC(1, 4, 4, 8));
  const std::string c = ConvGeneric::GenerateConv(
      gpu, def, GcConv(3, 2),
      GcKernel(Access::kGlobalBuffer, Vec4<int>(1, 1, 1, 1)));
  EXPECT_TRUE(absl::StrContains(
      c, "  int xc0 = (DST_X + 0) * args.stride_x + args.padding_x;\n"));
  EXPECT_LT(c.find("for (int ky"), c.find("for (int kx"));
  // Two closing braces in a row: the kx loop closes just inside the ky loop.
  EXPECT_TRUE(absl::StrContains(c, "  };\n  };\n"));
  // Border taps add exactly zero on every vendor: the conditional read.
  EXPECT_TRUE(absl::StrContains(
      c, "    src_w0_h0 = in_x0 && in_y0 ? args.src_tensor.Read<float>("
         "xck0, yck0, s) : ucl::Init<float4>(0.0f);\n"));
  // The offset per destination slice is 4 vectors times source slices times kernel taps; with 2
  // source slices and 3x3 taps that is DST_S * 72.
  EXPECT_TRUE(absl::StrContains(
      c, "  int filters_offset = DST_S * 4 * args.src_tensor.Slices() * "
         "args.kernel_size_x * args.kernel_size_y;\n"));
}

// Block (2, 1, 1, 2) asks for two columns and two destination slices at once, so the text needs
// four accumulators, an x guard for the second column and a slice guard.
TEST(ConvGenericTextTest, BlockAccumulatorsGuardsAndNoBias) {
  const GpuInfo gpu = GcGpu("llvmpipe", GpuApi::kVulkan);
  ConvGeneric::ConvParams conv = GcConv(1);
  conv.has_bias = false;
  const std::string c = ConvGeneric::GenerateConv(
      gpu, GcDef(P::F32, S::TEXTURE_2D, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8)),
      conv, GcKernel(Access::kGlobalBuffer, Vec4<int>(2, 1, 1, 2)));
  EXPECT_FALSE(absl::StrContains(c, "Type "));
  // Accumulators are declared with width varying fastest and slice slowest: w0 s0, w1 s0, w0 s1,
  // w1 s1.
  const size_t a = c.find("float4 r_w0_h0_s0");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, c.find("float4 r_w1_h0_s0"));
  EXPECT_LT(c.find("float4 r_w1_h0_s0"), c.find("float4 r_w0_h0_s1"));
  EXPECT_LT(c.find("float4 r_w0_h0_s1"), c.find("float4 r_w1_h0_s1"));
  EXPECT_TRUE(absl::StrContains(c, "  if (DST_X + 1 < args.dst_tensor.Width()) {\n"));
  // The emitted return after the slice guard checks only the second slice of the block.
  EXPECT_TRUE(absl::StrContains(
      c, "  if (DST_S + 1 >= args.dst_tensor.Slices()) return;\n"));
  // Without bias the emitted text keeps a source read under a DST_S < 0 branch; the HWDC case
  // below shows that read takes as many coordinates as the source has.
  EXPECT_TRUE(absl::StrContains(
      c, "    if (DST_S < 0) {\n      bias_val = args.src_tensor.Read(0, 0, 0);\n"));

  // A source with depth reads with as many coordinates as it has.
  const std::string d = ConvGeneric::GenerateConv(
      gpu,
      GcDef(P::F32, S::TEXTURE_3D, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8),
          Layout::HWDC),
      conv, GcKernel(Access::kGlobalBuffer, Vec4<int>(1, 1, 1, 1)));
  EXPECT_TRUE(absl::StrContains(d, "args.src_tensor.Read(0, 0, 0, 0);\n"));
}

TEST(ConvGenericTextTest, PerRowWeightsInTexturesReadTheSourceSlice) {
  // Each destination row has its own weights: the texture row is that
  // row's block plus the source slice the loop is at, for every
  // destination slice of the block alike.
  const GpuInfo gpu = GcGpu("llvmpipe", GpuApi::kVulkan);
  ConvGeneric::ConvParams conv = GcConv(1);
  conv.different_weights_for_height = true;
  ConvGeneric::KernelParams kernel =
      GcKernel(Access::kFourTextures, Vec4<int>(1, 1, 1, 2));
  // A texture layout, since GcKernel's default layout is for a buffer.
  kernel.weights_layout = WeightsLayout::k2DI4SpatialIOOGroupO4;
  const std::string c = ConvGeneric::GenerateConv(
      gpu, GcDef(P::F32, S::TEXTURE_2D, BHWC(1, 36, 4, 8), BHWC(1, 36, 4, 8)),
      conv, kernel);
  EXPECT_TRUE(absl::StrContains(
      c, "args.weights0.Read(DST_S + 1, DST_Y * args.src_tensor.Slices() + s)"))
      << c;
  EXPECT_FALSE(absl::StrContains(c, "args.src_tensor.Slices() + 1)")) << c;
}

TEST(ConvGenericTextTest, SubGroupsAndLocalUploads) {
  // WebGPU with sizes 4, 8 and 16: one start line, three variants.
  const GpuInfo web = GcGpu("", GpuApi::kWebGpu);
  ConvGeneric::KernelParams sub =
      GcKernel(Access::kSubGroupBroadcast, Vec4<int>(1, 1, 1, 2));
  // Three sizes, so the text branches three times, and the last branch takes any size from 16
  // upward.
  sub.sub_group_sizes = {4, 8, 16};
  const OperationDef def =
      GcDef(P::F32, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8));
  std::string c = ConvGeneric::GenerateConv(web, def, GcConv(1), sub);
  EXPECT_TRUE(absl::StrContains(c, "  if (ucl::GetSubGroupSize() == 4u) {\n"));
  EXPECT_TRUE(absl::StrContains(c, "  if (ucl::GetSubGroupSize() == 8u) {\n"));
  EXPECT_TRUE(absl::StrContains(c, "  if (ucl::GetSubGroupSize() >= 16u) {\n"));
  // find equals rfind when the start line appears once, so the three variants share it.
  EXPECT_EQ(c.find("  int s = 0;\n"), c.rfind("  int s = 0;\n"));

  // N = 24 (slice block 2, three slices a step) with g = 16.
  const GpuInfo cl = GcGpu("Intel(R) UHD Graphics", GpuApi::kVulkan);
  ConvGeneric::KernelParams wide =
      GcKernel(Access::kSubGroupBroadcast, Vec4<int>(1, 1, 1, 2));
  wide.src_slices_per_iteration = 3;
  wide.sub_group_sizes = {16};
  c = ConvGeneric::GenerateConv(cl, def, GcConv(1), wide);
  // 2 slices times 3 source slices times 4 vectors is 24 weight vectors for 16 lanes: every lane
  // reads lane + 0, and lanes 0..7 also read lane + 16 to cover 16..23.
  EXPECT_TRUE(absl::StrContains(
      c, "    float4 simd_w0 = args.weights.Read(filters_offset + simd_id + 0);\n"));
  EXPECT_TRUE(absl::StrContains(
      c, "    float4 simd_w1;\n    if (simd_id < 8) {\n      simd_w1 = "
         "args.weights.Read(filters_offset + simd_id + 16);\n    }\n"));
  // The return waits for every lane to pass the broadcasts.
  EXPECT_GT(c.find("    return;\n"), c.find("  } while"));

  // N = 40 over 32 work items.
  EXPECT_EQ(ConvGeneric::GenerateUploadByThreads(
                "weights_cache", "args.weights", false, "filters_offset",
                "float4", "lid", 32, 40),
            "    weights_cache[lid + 0] = ucl::Convert<float4>(args.weights."
            "Read(filters_offset + lid + 0));\n"
            "    if (lid < 8) {\n"
            "      weights_cache[lid + 32] = ucl::Convert<float4>(args.weights."
            "Read(filters_offset + lid + 32));\n"
            "    }\n");
}

// Mixed precision: float accumulators, half stores and half exponent values, with each product
// converted back to float before it is added.
TEST(ConvGenericTextTest, MixedPrecisionAndOpenClHeads) {
  const GpuInfo gpu = GcGpu("llvmpipe", GpuApi::kVulkan);
  ConvGeneric::ConvParams conv = GcConv(1);
  conv.precision = P::F32_F16;
  conv.weights_data_type = DataType::FLOAT16;
  conv.has_src_exp = true;
  const std::string c = ConvGeneric::GenerateConv(
      gpu, GcDef(P::F32_F16, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8)),
      conv, GcKernel(Access::kGlobalBuffer, Vec4<int>(1, 1, 1, 1)));
  EXPECT_TRUE(absl::StrContains(c, "  float4 r_w0_h0_s0 = "));
  EXPECT_TRUE(absl::StrContains(c, "    half4 res = "));
  EXPECT_TRUE(absl::StrContains(c, "  half2 exp_val_w0_h0 = "));
  EXPECT_TRUE(absl::StrContains(c, "ucl::Convert<float4>(src_w0_h0.x * "));

  // Intel on OpenCL: the pragma, the work-group size and the sub-group size,
  // in this order, before the head.
  GpuInfo intel = GcGpu("Intel(R) UHD Graphics", GpuApi::kOpenCl);
  intel.opencl_info.extensions = {"cl_khr_subgroups",
                                  "cl_intel_required_subgroup_size"};
  ConvGeneric::KernelParams kernel =
      GcKernel(Access::kSubGroupBroadcast, Vec4<int>(1, 1, 1, 1),
             Vec3<int>(16, 1, 1));
  kernel.fixed_work_group_size = true;
  kernel.sub_group_sizes = {16};
  const std::string h = ConvGeneric::GenerateConv(
      intel, GcDef(P::F32, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8)),
      GcConv(1), kernel);
  EXPECT_EQ(h.substr(0, h.find("MAIN_FUNCTION")),
            "#pragma OPENCL EXTENSION cl_khr_subgroups : enable\n"
            "__attribute__((reqd_work_group_size(16, 1, 1)))\n"
            "__attribute__((intel_reqd_sub_group_size(16)))\n");

  // The asynchronous copy waits and fences before the arithmetic.
  ConvGeneric::KernelParams async =
      GcKernel(Access::kLocalAsyncCopy, Vec4<int>(1, 1, 1, 1),
             Vec3<int>(32, 1, 1));
  const std::string a = ConvGeneric::GenerateConv(
      GcGpu("PowerVR Rogue", GpuApi::kOpenCl),
      GcDef(P::F32, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 4, 4, 8)), GcConv(1),
      async);
  const size_t copy = a.find("async_work_group_copy(weights_cache");
  ASSERT_NE(copy, std::string::npos);
  // rfind from the copy gives the last SyncThreads before it; with none it returns npos, which is
  // larger than copy, so the check fails.
  EXPECT_LT(a.rfind("ucl::SyncThreads", copy), copy);
  EXPECT_LT(copy, a.find("wait_group_events(1, &weights_copy);"));
  // After the wait a second SyncThreads must come, and it must come before the cache is first
  // read.
  EXPECT_LT(a.find("wait_group_events"),
            a.find("ucl::SyncThreads", a.find("wait_group_events")));
  EXPECT_LT(a.find("ucl::SyncThreads", a.find("wait_group_events")),
            a.find("weights_cache[0]"));
}

TEST(ConvGenericTest, ArgumentsGridsAndWorkGroups) {
  const GpuInfo gpu = GcGpu("AMD Radeon", GpuApi::kVulkan);
  const OperationDef def =
      GcDef(P::F32, S::BUFFER, BHWC(1, 8, 8, 8), BHWC(1, 8, 8, 8));
  absl::StatusOr<ConvGeneric> one =
      CreateConvGeneric(gpu, def, GcAttributes(8, 1, 1, 8));
  ASSERT_TRUE(one.ok()) << one.status();
  std::vector<std::string> ints;
  // For a 1x1 kernel at unit stride with no padding, only the four task sizes are bound as
  // integers, listed in the order int_values yields them.
  for (const auto& [name, value] : one->args_.int_values()) ints.push_back(name);
  EXPECT_EQ(ints, (std::vector<std::string>{"task_size_b", "task_size_x",
                                            "task_size_y", "task_size_z"}));

  Convolution2DAttributes tall = GcAttributes(8, 3, 1, 8);
  // One row of padding before a three-tall kernel; padding_y is then bound as -1, the negated
  // padding, which the generated coordinate adds to the scaled position.
  tall.padding.prepended = HW(1, 0);
  absl::StatusOr<ConvGeneric> column = CreateConvGeneric(gpu, def, tall);
  ASSERT_TRUE(column.ok());
  const auto& v = column->args_.int_values();
  EXPECT_EQ(v.count("stride_x"), 0u);
  ASSERT_EQ(v.count("padding_y"), 1u);
  EXPECT_EQ(v.at("padding_y").value, -1);
  EXPECT_EQ(v.at("kernel_size_y").value, 3);

  // Groups: O = 32 in 2 groups keeps a slice block of 4; O = 24 (3 slices
  // a group) drops to 1; O = 16 (2 slices) to 2.
  for (const auto& [o, groups, want] :
       std::vector<std::tuple<int, int, int>>{{32, 2, 4}, {24, 2, 1}, {16, 2, 2}}) {
    SCOPED_TRACE(absl::StrCat(o, " in ", groups));
    const OperationDef g =
        GcDef(P::F16, S::BUFFER, BHWC(1, 8, 8, 8), BHWC(1, 8, 8, o));
    absl::StatusOr<ConvGeneric> op =
        CreateConvGeneric(gpu, g, GcAttributes(o, 3, 3, 4, groups, 1, 1, 1));
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->kernel_params().block_size.w, want);
    EXPECT_EQ(op->args_.int_values().at("dst_group_size").value, o / 4 / 2);
  }

  // Refusals name the counts.
  absl::StatusOr<ConvGeneric> straddle =
      CreateConvGeneric(gpu, def, GcAttributes(8, 1, 1, 3, 2));
  EXPECT_EQ(straddle.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(straddle.status().message(), "3 input"));
  absl::StatusOr<ConvGeneric> uneven =
      CreateConvGeneric(gpu, def, GcAttributes(12, 1, 1, 4, 8));
  EXPECT_EQ(uneven.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StrContains(uneven.status().message(), "12 output"));

  // The 7 x 5 x 2-batch destination of 12 slices with block (2, 2, 1, 4):
  // task sizes 2, 4, 3, 1 and a grid per layout.
  struct Tensor7x5 : GpuSpatialTensor {
    int Width() const override { return 7; }
    int Height() const override { return 5; }
    int Depth() const override { return 1; }
    int Channels() const override { return 48; }
    int Slices() const override { return 12; }
    int Batch() const override { return 2; }
    const TensorDescriptor& GetDescriptor() const override { return desc; }
    TensorDescriptor desc;
  } dst;
  ConvGeneric op = std::move(*one);
  ConvGenericTestPeer::ForgetWeightsSlices(op);
  op.SetDst(&dst);
  ConvGeneric::KernelParams& k = ConvGenericTestPeer::Kernel(op);
  k.block_size = Vec4<int>(2, 2, 1, 4);
  k.fixed_work_group_size = false;
  // Task x is ceil(7 / 2) = 4 and task y is ceil(5 / 2) = 3; the grid is (4 * 2 batches, 3, 12 / 4
  // slices) = (8, 3, 3).
  EXPECT_EQ(op.GetGridSize(), Vec3<int>(8, 3, 3));
  k.linear_spatial = true;
  // With linear spatial indexing x and y fold into 8 * 3 = 24, and slices stay in y; with
  // everything linear the grid becomes 24 * 3 = 72.
  EXPECT_EQ(op.GetGridSize(), Vec3<int>(24, 3, 1));
  k.linear_spatial = false;
  k.linear_all = true;
  EXPECT_EQ(op.GetGridSize(), Vec3<int>(72, 1, 1));
  ASSERT_TRUE(op.BindArguments(&op.args_).ok());
  // task_size_z is 1 because the third block component and the depth are both 1; the 12 slices
  // appear only in the grid.
  EXPECT_EQ(op.args_.int_values().at("task_size_b").value, 2);
  EXPECT_EQ(op.args_.int_values().at("task_size_x").value, 4);
  EXPECT_EQ(op.args_.int_values().at("task_size_y").value, 3);
  EXPECT_EQ(op.args_.int_values().at("task_size_z").value, 1);

  // Local-memory weights offer one work group whatever the tuning.
  k.weights_access = Access::kLocalByThreads;
  op.work_group_size_ = Vec3<int>(32, 1, 1);
  for (TuningType tuning : {TuningType::kExhaustive, TuningType::kFast}) {
    std::vector<Vec3<int>> groups;
    op.GetPossibleKernelWorkGroups(tuning, gpu, KernelInfo{}, &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{Vec3<int>(32, 1, 1)});
  }
}

TEST(ConvGenericTest, FourTexturesFollowEachOther) {
  // Sd = 5 with slice block 2 and Ss = 3, 1x1: 6 x 3 texels a texture.
  GpuInfo gpu = GcGpu("Adreno (TM) 640", GpuApi::kVulkan);
  gpu.vulkan_info.max_image_dimension_2d = 4096;
  const OperationDef def =
      GcDef(P::F32, S::TEXTURE_2D, BHWC(1, 64, 64, 12), BHWC(1, 64, 64, 20));
  const BHWC shape(1, 64, 64, 20);
  absl::StatusOr<ConvGeneric> op =
      CreateConvGeneric(gpu, def, GcAttributes(20, 1, 1, 12), &shape);
  ASSERT_TRUE(op.ok()) << op.status();
  ASSERT_EQ(op->kernel_params().weights_access, Access::kFourTextures);
  ASSERT_EQ(op->kernel_params().block_size.w, 2);
  for (int t = 0; t < 4; ++t) {
    GPUObjectDescriptor* desc = nullptr;
    ASSERT_TRUE(op->args_.GetDescriptor(absl::StrCat("weights", t), &desc).ok());
    const auto* texture = static_cast<TensorDescriptor*>(desc);
    // Columns: 5 destination slices padded up to blocks of 2, that is 3 * 2 = 6; rows: 3 source
    // slices times the single tap.
    EXPECT_EQ(texture->GetBHWDCShape().w, 6);
    EXPECT_EQ(texture->GetBHWDCShape().h, 3);
  }
}

// Runs convolutions on the machine's Vulkan device against the CPU.
class ConvGenericRunTest : public ::testing::Test {
 protected:
  // Made once for all run tests; release hands ownership to the static pointer, which
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
        pelkar::SingleOpRunner::Create();
    ASSERT_TRUE(runner.ok()) << runner.status();
    runner_ = runner->release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static pelkar::SingleOpRunner* runner_;
};
pelkar::SingleOpRunner* ConvGenericRunTest::runner_ = nullptr;

TEST_F(ConvGenericRunTest, GroupsAndDilationMatchTheCpu) {
  struct Case {
    const char* name;
    BHWC src;
    Convolution2DAttributes attr;
    BHWC dst;
  };
  // NVIDIA's blocks span slices of both groups of 24 outputs.
  pelkar::SingleOpRunner::Options nvidia_options;
  nvidia_options.device_name_override = "NVIDIA GeForce RTX 3080";
  // A second runner whose reported device name differs, so a second kernel choice is made for the
  // same cases.
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> nvidia =
      pelkar::SingleOpRunner::Create(nvidia_options);
  ASSERT_TRUE(nvidia.ok()) << nvidia.status();
  // The override runner stays owned by its unique_ptr; only its raw pointer enters the loop.
  for (pelkar::SingleOpRunner* runner : {runner_, nvidia->get()}) {
    for (const Case& c : std::vector<Case>{
             {"groups 2", BHWC(1, 5, 6, 8), GcAttributes(16, 3, 3, 4, 2, 1, 1, 1),
              BHWC(1, 5, 6, 16)},
             {"groups 2 of 12 outputs", BHWC(1, 6, 7, 16),
              GcAttributes(24, 3, 3, 8, 2, 1, 1, 1), BHWC(1, 6, 7, 24)},
             {"groups 4, stride 2", BHWC(2, 7, 7, 16),
              GcAttributes(16, 3, 3, 4, 4, 2, 1, 1), BHWC(2, 4, 4, 16)},
             {"dilation 2 at odd width", BHWC(1, 7, 9, 5),
              GcAttributes(6, 3, 3, 5, 1, 1, 2, 2), BHWC(1, 7, 9, 6)}}) {
      for (S storage : {S::BUFFER, S::TEXTURE_2D}) {
        SCOPED_TRACE(absl::StrCat(runner == runner_ ? "" : "NVIDIA, ", c.name,
                                  " storage ", static_cast<int>(storage)));
        const OperationDef def =
            GcDef(P::F32, storage, c.src, c.dst, Layout::BHWC);
        absl::StatusOr<ConvGeneric> op =
            CreateConvGeneric(runner->gpu_info(), def, c.attr, &c.dst);
        ASSERT_TRUE(op.ok()) << op.status();
        const std::vector<float> src = GcValues(c.src.DimensionsProduct(), 7);
        absl::StatusOr<std::vector<std::vector<float>>> got = runner->Run(
            std::make_unique<ConvGeneric>(std::move(*op)),
            {{def.src_tensors[0], src}}, def.dst_tensors);
        ASSERT_TRUE(got.ok()) << got.status();
        const std::vector<float> want = GcReference(src, c.src, c.attr, c.dst);
        ASSERT_EQ((*got)[0].size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          // Absolute tolerance of 1e-4, and ASSERT stops at the first index that differs.
          ASSERT_NEAR((*got)[0][i], want[i], 1e-4f) << "at " << i;
        }
      }
    }
  }
}

TEST_F(ConvGenericRunTest, InfAtTheClampedEdgeLeavesOutputsFinite) {
  // Dilation 2 at the right edge: the taps past the border clamp onto the
  // last column, which holds an Inf that no output window covers.
  const BHWC src_shape(1, 3, 8, 4);
  Convolution2DAttributes attr = GcAttributes(4, 1, 3, 4, 1, 1, 2, 0);
  std::vector<float> src = GcValues(src_shape.DimensionsProduct(), 2);
  for (int y = 0; y < 3; ++y) {
    for (int c = 0; c < 4; ++c) {
      // Column 7, the last, is Inf in every row and channel.
      src[(y * 8 + 7) * 4 + c] = std::numeric_limits<float>::infinity();
    }
  }
  // Padding on the right only: output 6 taps columns 6, 8 and 10; the
  // last two lie outside and read the clamped Inf column.
  attr.padding.appended = HW(0, 4);
  // Output width is (8 + 4 - 5) + 1 = 8 with dilation 2 on three taps.
  const BHWC wide_dst(1, 3, 8, 4);
  for (S storage : {S::BUFFER, S::TEXTURE_2D}) {
    SCOPED_TRACE(static_cast<int>(storage));
    const OperationDef def =
        GcDef(P::F32, storage, src_shape, wide_dst, Layout::BHWC);
    absl::StatusOr<ConvGeneric> op =
        CreateConvGeneric(runner_->gpu_info(), def, attr, &wide_dst);
    ASSERT_TRUE(op.ok()) << op.status();
    absl::StatusOr<std::vector<std::vector<float>>> got = runner_->Run(
        std::make_unique<ConvGeneric>(std::move(*op)),
        {{def.src_tensors[0], src}}, def.dst_tensors);
    ASSERT_TRUE(got.ok()) << got.status();
    const std::vector<float> want = GcReference(src, src_shape, attr, wide_dst);
    for (size_t i = 0; i < want.size(); ++i) {
      // Outputs 3, 5 and 7 cover column 7, so their reference is not finite and they are skipped;
      // columns 0, 1, 2, 4 and 6 must come back finite and close.
      if (std::isfinite(want[i])) {
        ASSERT_TRUE(std::isfinite((*got)[0][i])) << "at " << i;
        ASSERT_NEAR((*got)[0][i], want[i], 1e-4f) << "at " << i;
      }
    }
  }
}

TEST_F(ConvGenericRunTest, RefusesTensorsTheWeightsDoNotFit) {
  const BHWC shape(1, 4, 4, 8);
  const OperationDef def = GcDef(P::F32, S::BUFFER, shape, shape, Layout::BHWC);
  // Created for 8 channels, 2 slices, in and out.
  absl::StatusOr<ConvGeneric> op =
      CreateConvGeneric(runner_->gpu_info(), def, GcAttributes(8, 1, 1, 8));
  ASSERT_TRUE(op.ok());
  const OperationDef wide =
      GcDef(P::F32, S::BUFFER, BHWC(1, 4, 4, 12), shape, Layout::BHWC);
  absl::StatusOr<std::vector<std::vector<float>>> got = runner_->Run(
      std::make_unique<ConvGeneric>(std::move(*op)),
      {{wide.src_tensors[0], std::vector<float>(4 * 4 * 12, 1.0f)}},
      wide.dst_tensors);
  // A 12-channel, 3-slice source does not match the weights, so the run fails with
  // FailedPrecondition rather than producing output.
  EXPECT_EQ(got.status().code(), absl::StatusCode::kFailedPrecondition)
      << got.status();
}

}  // namespace
}  // namespace sorvane
