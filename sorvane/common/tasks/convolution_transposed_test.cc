// The transposed convolution kernels as tables, text and bindings on the
// CPU, their texts compiled for Vulkan and GLES, and short biases on
// lavapipe. Their results against the runtime's CPU kernels are the kernel
// road's tests.

#include "sorvane/common/tasks/convolution_transposed.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/bound_for_test.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/glsl_finishing.h"
#include "sorvane/common/tasks/convolution_transposed_3x3.h"
#include "sorvane/common/tasks/convolution_transposed_3x3_thin.h"
#include "sorvane/common/tasks/convolution_transposed_4x4.h"
#include "sorvane/common/tasks/convolution_transposed_thin.h"
#include "sorvane/pelkar/single_op_runner.h"
#include "sorvane/testing/glsl_probe.h"

namespace sorvane {
namespace transposed_test {
namespace {

using S = TensorStorageType;
using P = CalculationsPrecision;
using Upload = LocalWeightsUploadType;

// Image limits are pinned at 16384 so layout choices depend only on the vendor string, unless a
// test lowers them afterwards.
GpuInfo DescribedGpu(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  return gpu;
}

// One source and one destination sharing the precision's data type, storage and layout.
OperationDef Def(P precision, S storage, const BHWC& src, const BHWC& dst,
                 Layout layout = Layout::HWC) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  TensorDescriptor in(type, storage, layout);
  in.SetBHWCShape(src);
  TensorDescriptor out(type, storage, layout);
  out.SetBHWCShape(dst);
  def.src_tensors = {in};
  def.dst_tensors = {out};
  return def;
}

// Weights cycle through (n % 7 - 3) / 4, giving -0.75, -0.5, ... 0.75 (n = 3 gives 0); the bias
// for output n is 0.5 * n, so output 0's bias is 0.
ConvolutionTransposedAttributes Attr(int o, int k, int stride, int i,
                                     int pad_before, int pad_after) {
  ConvolutionTransposedAttributes attr;
  attr.stride = HW(stride, stride);
  attr.padding.prepended = HW(pad_before, pad_before);
  attr.padding.appended = HW(pad_after, pad_after);
  attr.weights.shape = OHWI(o, k, k, i);
  for (int n = 0; n < o * k * k * i; ++n) {
    attr.weights.data.push_back(static_cast<float>(n % 7 - 3) / 4.0f);
  }
  attr.bias.shape = Linear(o);
  for (int n = 0; n < o; ++n) attr.bias.data.push_back(0.5f * n);
  return attr;
}

// A bound tensor of a given shape.
class BoundTensor : public BoundShapeForTest {
 public:
  // Only the shape matters to the kernels' grid and bindings; the float32 BHWC buffer descriptor
  // is a fixed choice.
  explicit BoundTensor(const BHWC& shape)
      : BoundShapeForTest(shape, TensorDescriptor(DataType::FLOAT32, S::BUFFER,
                                                  Layout::BHWC)) {}
};

// Distinguishes texture weights ("weights0" and on) from a single buffer ("weights") by the
// registered object names.
bool HasObject(const GPUOperation& op, const std::string& name) {
  return op.args_.objects().count(name) != 0;
}

TEST(ConvolutionTransposedTest, BlockSizeByVendorPrecisionAndSlices) {
  struct Case {
    const char* gpu;
    P precision;
    int o;
    Vec4<int> block;
  };
  // O = 4 is one destination slice, so those rows expect a last component of 1; O = 8 is two
  // slices and O = 20 five.
  for (const Case& c : std::vector<Case>{
           {"mali-t880", P::F16, 8, {2, 1, 1, 2}},
           {"mali-t880", P::F16, 4, {2, 1, 1, 1}},
           {"mali-t880", P::F32, 8, {2, 1, 1, 1}},
           {"mali-t880", P::F32_F16, 12, {2, 1, 1, 1}},
           {"mali-g78", P::F16, 8, {2, 2, 1, 2}},
           {"mali-g78", P::F16, 12, {2, 2, 1, 1}},
           {"mali-g76", P::F32, 8, {2, 2, 1, 1}},
           {"mali-g76", P::F32_F16, 4, {2, 2, 1, 1}},
           {"intel uhd", P::F32, 4, {2, 4, 1, 1}},
           {"intel uhd", P::F16, 12, {2, 4, 1, 1}},
           {"intel uhd", P::F32, 8, {2, 2, 1, 2}},
           {"llvmpipe", P::F32_F16, 20, {2, 2, 1, 2}},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " O ", c.o, " precision ",
                              static_cast<int>(c.precision)));
    const GpuInfo gpu = DescribedGpu(c.gpu);
    absl::StatusOr<ConvolutionTransposed> op = CreateConvolutionTransposed(
        gpu, Def(c.precision, S::BUFFER, BHWC(1, 4, 4, 5), BHWC(1, 8, 8, c.o)),
        Attr(c.o, 3, 2, 5, 0, 1));
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->block_size(), c.block);
    EXPECT_EQ(op->GetWeightsDescription().output_group_size, c.block.w);
    // Relaxed math is detected only as the first compiler option; the table expects it exactly on
    // Mali.
    const bool relaxed =
        !op->compiler_options_.empty() &&
        op->compiler_options_[0] == CompilerOptions::kRelaxedFloatingPointMath;
    EXPECT_EQ(relaxed, gpu.IsMali());
  }
}

TEST(ConvolutionTransposedTest, WeightsLayoutAndSourcesByVendor) {
  struct Case {
    const char* gpu;
    WeightsLayout layout;
    int runtime_sources;  // after the first
  };
  for (const Case& c : std::vector<Case>{
           {"llvmpipe", WeightsLayout::k2DI4SpatialIOOGroupO4, 4},
           {"intel uhd", WeightsLayout::k2DI4SpatialIOOGroupO4, 4},
           {"nvidia geforce", WeightsLayout::k2DI4SpatialIOOGroupO4, 4},
           {"powervr bxm-8-256", WeightsLayout::k2DO4SpatialIOOGroupI4, 4},
           {"mali-t880", WeightsLayout::kOSpatialIOGroupI4O4, 1},
           {"mali-g78", WeightsLayout::kOSpatialIOGroupI4O4, 1},
           {"amd radeon", WeightsLayout::kOSpatialIOGroupI4O4, 1},
           {"apple m1", WeightsLayout::kOSpatialIOGroupO4I4, 1},
       }) {
    SCOPED_TRACE(c.gpu);
    const GpuInfo gpu = DescribedGpu(c.gpu);
    const OperationDef def =
        Def(P::F32, S::TEXTURE_2D, BHWC(1, 4, 4, 5), BHWC(1, 8, 8, 8));
    const ConvolutionTransposedAttributes attr = Attr(8, 4, 2, 5, 1, 1);
    absl::StatusOr<ConvolutionTransposed> constant =
        CreateConvolutionTransposed(gpu, def, attr);
    ASSERT_TRUE(constant.ok()) << constant.status();
    EXPECT_EQ(constant->weights_layout(), c.layout);
    // Four run-time weight sources mean texture weights; one means a single buffer.
    const bool textures = c.runtime_sources == 4;
    EXPECT_EQ(HasObject(*constant, "weights0"), textures);
    EXPECT_EQ(HasObject(*constant, "weights"), !textures);
    EXPECT_EQ(absl::StrContains(constant->code_, "dot("),
              gpu.IsDotPreferred());
    // Without pointers the buffer is read one 16-value item at a time.
    EXPECT_EQ(absl::StrContains(constant->code_, "flt16val"), !textures);

    absl::StatusOr<ConvolutionTransposed> runtime =
        CreateConvolutionTransposedDynamicWeights(gpu, def, attr);
    ASSERT_TRUE(runtime.ok()) << runtime.status();
    EXPECT_EQ(runtime->weights_layout(), c.layout);
    // The run-time form lists the source plus its weight sources and registers no weight objects
    // of its own.
    EXPECT_EQ(runtime->src_objects_names_.size(), 1u + c.runtime_sources);
    EXPECT_FALSE(HasObject(*runtime, "weights") ||
                 HasObject(*runtime, "weights0"));
  }
  // Textures past the GPU's limits: the buffer layout instead.
  GpuInfo small = DescribedGpu("intel uhd");
  // A 64-texel limit forces the buffer layout for the 5x5 kernel with 13 inputs in both forms; the
  // run-time form then has the source and one buffer.
  small.vulkan_info.max_image_dimension_2d = 64;
  const ConvolutionTransposedAttributes tall = Attr(4, 5, 2, 13, 2, 2);
  const OperationDef def =
      Def(P::F32, S::TEXTURE_2D, BHWC(1, 4, 4, 13), BHWC(1, 8, 8, 4));
  for (bool runtime : {false, true}) {
    absl::StatusOr<ConvolutionTransposed> op =
        runtime ? CreateConvolutionTransposedDynamicWeights(small, def, tall)
                : CreateConvolutionTransposed(small, def, tall);
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->weights_layout(), WeightsLayout::kOSpatialIOGroupI4O4);
    EXPECT_EQ(op->src_objects_names_.size(), runtime ? 2u : 1u);
  }
}

TEST(ConvolutionTransposedTest, GridAndBindingFollowTheStridePhases) {
  const GpuInfo gpu = DescribedGpu("intel uhd");
  absl::StatusOr<ConvolutionTransposed> op = CreateConvolutionTransposed(
      gpu, Def(P::F32, S::TEXTURE_2D, BHWC(2, 3, 3, 4), BHWC(2, 5, 5, 8),
               Layout::BHWC),
      Attr(8, 3, 2, 4, 1, 1));
  ASSERT_TRUE(op.ok()) << op.status();
  ASSERT_EQ(op->block_size(), Vec4<int>(2, 2, 1, 2));
  BoundTensor src(BHWC(2, 3, 3, 4)), dst(BHWC(2, 5, 5, 8));
  op->SetSrc(&src);
  op->SetDst(&dst);
  // Width 5 rounds up to 8 (stride 2 times block 2): 4 per batch item.
  EXPECT_EQ(op->GetGridSize(), Vec3<int>(8, 4, 1));
  BoundIntsForTest binder;
  // The bound grid_size_y has to match the grid's second component, here 4.
  ASSERT_TRUE(op->BindArguments(&binder).ok());
  EXPECT_EQ(binder.ints["grid_size_y"], 4);
}

TEST(ConvolutionTransposedTest, EveryFactoryRefusesDepthAndBrokenWeights) {
  const GpuInfo gpu = DescribedGpu("intel uhd", GpuApi::kOpenCl);
  using Factory = std::function<absl::Status(
      const OperationDef&, const ConvolutionTransposedAttributes&)>;
  const std::vector<std::pair<std::string, Factory>> factories = {
      {"generic",
       [&](const OperationDef& d, const ConvolutionTransposedAttributes& a) {
         return CreateConvolutionTransposed(gpu, d, a).status();
       }},
      {"generic run-time",
       [&](const OperationDef& d, const ConvolutionTransposedAttributes& a) {
         return CreateConvolutionTransposedDynamicWeights(gpu, d, a).status();
       }},
      {"3x3",
       [&](const OperationDef& d, const ConvolutionTransposedAttributes& a) {
         return CreateConvolutionTransposed3x3(gpu, d, a).status();
       }},
      {"3x3 thin",
       [&](const OperationDef& d, const ConvolutionTransposedAttributes& a) {
         return CreateConvolutionTransposed3x3Thin(gpu, d, a).status();
       }},
  };
  const ConvolutionTransposedAttributes attr = Attr(4, 3, 2, 4, 1, 1);
  OperationDef def = Def(P::F32, S::BUFFER, BHWC(1, 4, 4, 4), BHWC(1, 7, 7, 4));
  // Each factory must accept the valid case, report Unimplemented for a source in the depth layout
  // HWDC and InvalidArgument for a zero stride in one direction.
  for (const auto& [name, factory] : factories) {
    SCOPED_TRACE(name);
    // The factory runs a second time only to print its status when the first call failed.
    EXPECT_TRUE(factory(def, attr).ok()) << factory(def, attr);
    OperationDef deep = def;
    deep.src_tensors[0] =
        TensorDescriptor(DataType::FLOAT32, S::BUFFER, Layout::HWDC);
    EXPECT_EQ(factory(deep, attr).code(), absl::StatusCode::kUnimplemented);
    ConvolutionTransposedAttributes zero_stride = attr;
    zero_stride.stride = HW(0, 2);
    EXPECT_EQ(factory(def, zero_stride).code(),
              absl::StatusCode::kInvalidArgument);
  }
  ConvolutionTransposedAttributes short_weights = attr;
  short_weights.weights.data.pop_back();
  // Removing one weight value breaks the constant form, which checks the data length against the
  // shape.
  EXPECT_EQ(CreateConvolutionTransposed(gpu, def, short_weights).status().code(),
            absl::StatusCode::kInvalidArgument);
  // The run-time form reads only the weights' shape.
  short_weights.weights.data.clear();
  EXPECT_TRUE(
      CreateConvolutionTransposedDynamicWeights(gpu, def, short_weights).ok());
  // A specialised factory refuses what its predicate refuses.
  EXPECT_EQ(CreateConvolutionTransposed4x4(gpu, def, attr).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(
      CreateConvolutionTransposedThin(gpu, def, attr).status().code(),
      absl::StatusCode::kInvalidArgument);
}

TEST(ConvolutionTransposedTest, Predicates) {
  struct Case {
    const char* name;
    ConvolutionTransposedAttributes attr;
    bool thin, thin3x3, k3x3, k4x4;
  };
  // HW(1, 2) gives stride 1 in height and 2 in width; every predicate here needs both to be 2.
  ConvolutionTransposedAttributes stride_2_1 = Attr(4, 3, 2, 4, 1, 1);
  stride_2_1.stride = HW(1, 2);
  // Prepended 1 with appended 0 still passes the 3x3 predicate but not the thin 3x3 one; the 4x4
  // row with the same padding passes too.
  ConvolutionTransposedAttributes one_sided = Attr(4, 3, 2, 4, 1, 0);
  for (const Case& c : std::vector<Case>{
           {"2x2 s2 3 outputs", Attr(3, 2, 2, 8, 0, 0), true, false, false,
            false},
           {"1x1 s1 2 outputs", Attr(2, 1, 1, 5, 0, 0), true, false, false,
            false},
           {"2x2 s2 5 outputs", Attr(5, 2, 2, 8, 0, 0), false, false, false,
            false},
           {"2x2 s2 padding 1", Attr(3, 2, 2, 8, 1, 1), false, false, false,
            false},
           {"3x3 s2 padding 1 8 outputs", Attr(8, 3, 2, 8, 1, 1), false, true,
            true, false},
           {"3x3 s2 padding 1 9 outputs", Attr(9, 3, 2, 8, 1, 1), false, false,
            true, false},
           {"3x3 s2 padding 1 then 0", one_sided, false, false, true, false},
           {"3x3 s2 padding 0", Attr(4, 3, 2, 4, 0, 0), false, false, true,
            false},
           {"3x3 stride (2, 1)", stride_2_1, false, false, false, false},
           {"4x4 s2 padding 1", Attr(4, 4, 2, 4, 1, 1), false, false, false,
            true},
           {"4x4 s2 padding 1 then 0", Attr(4, 4, 2, 4, 1, 0), false, false,
            false, true},
           {"4x4 s2 padding 2", Attr(4, 4, 2, 4, 2, 2), false, false, false,
            false},
       }) {
    SCOPED_TRACE(c.name);
    // A default definition is enough: the predicates are decided by the attributes in these cases.
    const OperationDef def;
    EXPECT_EQ(IsConvolutionTransposedThinSupported(c.attr), c.thin);
    EXPECT_EQ(IsConvolutionTransposed3x3ThinSupported(c.attr), c.thin3x3);
    EXPECT_EQ(IsConvolutionTransposed3x3Supported(def, c.attr), c.k3x3);
    EXPECT_EQ(IsConvolutionTransposed4x4Supported(def, c.attr), c.k4x4);
  }
}

TEST(ConvolutionTransposedTest, LocalCacheKernelsByVendorAndApi) {
  struct Case {
    const char* gpu;
    GpuApi api;
    Upload k3x3, k4x4;
    WeightsLayout layout;
  };
  const auto i4o4 = WeightsLayout::kOICustomSpatialI4O4;
  const auto o4i4 = WeightsLayout::kOICustomSpatialO4I4;
  // Every row expects the same upload type for the 3x3 and 4x4 kernels, which lets the text checks
  // below compare both against k3x3.
  for (const Case& c : std::vector<Case>{
           {"powervr bxm-8-256", GpuApi::kOpenCl, Upload::kLocalMemAsyncCopy,
            Upload::kLocalMemAsyncCopy, o4i4},
           {"powervr bxm-8-256", GpuApi::kMetal, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, o4i4},
           {"powervr ge8320", GpuApi::kVulkan, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, i4o4},
           {"nvidia geforce", GpuApi::kOpenCl, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, i4o4},
           {"intel uhd", GpuApi::kVulkan, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, i4o4},
           {"amd radeon", GpuApi::kOpenCl, Upload::kConstantMem,
            Upload::kConstantMem, i4o4},
           {"amd radeon", GpuApi::kVulkan, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, i4o4},
           {"apple a15 gpu", GpuApi::kMetal, Upload::kGlobalMem,
            Upload::kGlobalMem, o4i4},
           {"apple a10", GpuApi::kMetal, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, o4i4},
           {"adreno (tm) 640", GpuApi::kOpenCl, Upload::kGlobalMem,
            Upload::kGlobalMem, i4o4},
           {"llvmpipe", GpuApi::kVulkan, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, i4o4},
           {"llvmpipe", GpuApi::kOpenGl, Upload::kLocalMemByThreads,
            Upload::kLocalMemByThreads, i4o4},
       }) {
    SCOPED_TRACE(absl::StrCat(c.gpu, " api ", static_cast<int>(c.api)));
    const GpuInfo gpu = DescribedGpu(c.gpu, c.api);
    const OperationDef def =
        Def(P::F16, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 8, 8, 8));
    absl::StatusOr<ConvolutionTransposed3x3> k3 =
        CreateConvolutionTransposed3x3(gpu, def, Attr(8, 3, 2, 8, 0, 1));
    absl::StatusOr<ConvolutionTransposed4x4> k4 =
        CreateConvolutionTransposed4x4(gpu, def, Attr(8, 4, 2, 8, 1, 1));
    ASSERT_TRUE(k3.ok() && k4.ok());
    EXPECT_EQ(k3->weights_upload_type(), c.k3x3);
    EXPECT_EQ(k4->weights_upload_type(), c.k4x4);
    EXPECT_EQ(k3->GetWeightsDescription().layout, c.layout);
    EXPECT_EQ(k4->GetWeightsDescription().layout, c.layout);
    // Both kernels' texts get the same checks, judged by the 3x3 upload type because the table
    // never lets the two differ.
    for (const std::string* code : {&k3->code_, &k4->code_}) {
      // The asynchronous copy is waited for before the barrier.
      EXPECT_EQ(absl::StrContains(*code, "async_work_group_copy"),
                c.k3x3 == Upload::kLocalMemAsyncCopy);
      EXPECT_EQ(absl::StrContains(*code, "wait_group_events(1, &e);"),
                c.k3x3 == Upload::kLocalMemAsyncCopy);
      // A required group-size attribute appears only for OpenCL, with the fixed 8x4x1 group.
      EXPECT_EQ(absl::StrContains(*code, "reqd_work_group_size(8, 4, 1)"),
                c.api == GpuApi::kOpenCl);
      EXPECT_EQ(absl::StrContains(*code, "__local"),
                c.k3x3 == Upload::kLocalMemByThreads ||
                    c.k3x3 == Upload::kLocalMemAsyncCopy);
    }
    // Only the constant-memory upload puts __constant into the 3x3 text.
    const bool weights_constant =
        c.k3x3 == Upload::kConstantMem;
    EXPECT_EQ(absl::StrContains(k3->code_, "__constant"), weights_constant);
    // Apple launches in the order (2, 0, 1); the 3x3 kernel everywhere.
    EXPECT_EQ(k4->launch_order_,
              gpu.IsApple() ? Vec3<int>(2, 0, 1) : Vec3<int>(0, 1, 2));
    EXPECT_EQ(k3->launch_order_, Vec3<int>(2, 0, 1));
    // With the (2, 0, 1) order X comes from group id 1, group size 0 and local id 0.
    EXPECT_TRUE(absl::StrContains(
        k3->code_, "int X = (ucl::GetGroupId<1>() * ucl::GetGroupSize<0>() + "
                   "ucl::GetLocalId<0>());"));
    // The precision here is F16, so the relaxed option appears exactly for PowerVR in both
    // kernels.
    const bool relaxed = gpu.IsPowerVR();
    EXPECT_EQ(!k4->compiler_options_.empty(), relaxed);
    EXPECT_EQ(!k3->compiler_options_.empty(), relaxed);
  }
}

// A group of one 32-wide wave needs only the sub-group barrier, where the
// API has it without an extension.
TEST(ConvolutionTransposedTest, SubGroupBarrierForOneWave) {
  for (const auto& [api, sub_group] :
       {std::pair{GpuApi::kOpenCl, true}, std::pair{GpuApi::kVulkan, false}}) {
    GpuInfo gpu = DescribedGpu("intel uhd", api);
    gpu.supported_subgroup_sizes = {32};
    absl::StatusOr<ConvolutionTransposed4x4> op =
        CreateConvolutionTransposed4x4(
            gpu, Def(P::F32, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 8, 8, 8)),
            Attr(8, 4, 2, 8, 1, 1));
    ASSERT_TRUE(op.ok());
    EXPECT_EQ(absl::StrContains(op->code_, "ucl::SyncThreads<SubGroup, Local>()"),
              sub_group);
    EXPECT_EQ(absl::StrContains(op->code_, "ucl::SyncThreads<WorkGroup, Local>()"),
              !sub_group);
  }
}

TEST(ConvolutionTransposedTest, LocalCacheKernelBindingsAndGrids) {
  const GpuInfo gpu = DescribedGpu("intel uhd");
  const OperationDef def =
      Def(P::F32, S::BUFFER, BHWC(1, 3, 3, 12), BHWC(1, 5, 5, 4));
  BoundTensor src(BHWC(1, 3, 3, 12));
  // Pairs of prepended padding and the bound padding_x/padding_y, covering negative and odd
  // values; 12 channels are 3 slices, so filter_offset is 36 * 3 = 108.
  for (const auto& [padding, bound] :
       std::vector<std::pair<int, int>>{{0, -1}, {-1, -1}, {-2, -2}, {3, 1},
                                        {1, 0}}) {
    SCOPED_TRACE(padding);
    absl::StatusOr<ConvolutionTransposed3x3> op =
        CreateConvolutionTransposed3x3(gpu, def,
                                       Attr(4, 3, 2, 12, padding, 0));
    ASSERT_TRUE(op.ok()) << op.status();
    op->SetSrc(&src);
    BoundIntsForTest binder;
    ASSERT_TRUE(op->BindArguments(&binder).ok());
    EXPECT_EQ(binder.ints["padding_x"], bound);
    EXPECT_EQ(binder.ints["padding_y"], bound);
    EXPECT_EQ(binder.ints["filter_offset"], 36 * 3);
  }
  // Remaps by padding parity.
  EXPECT_EQ(CreateConvolutionTransposed3x3(gpu, def, Attr(4, 3, 2, 12, 1, 0))
                ->GetWeightsDescription()
                .spatial_remap,
            std::vector<int>({4, 5, 3, 7, 1, 8, 6, 2, 0}));
  EXPECT_EQ(CreateConvolutionTransposed3x3(gpu, def, Attr(4, 3, 2, 12, -2, 0))
                ->GetWeightsDescription()
                .spatial_remap,
            std::vector<int>({8, 6, 2, 0, 7, 1, 5, 3, 4}));

  absl::StatusOr<ConvolutionTransposed4x4> k4 =
      CreateConvolutionTransposed4x4(gpu, def, Attr(4, 4, 2, 12, 1, 1));
  ASSERT_TRUE(k4.ok());
  k4->SetSrc(&src);
  BoundIntsForTest binder;
  ASSERT_TRUE(k4->BindArguments(&binder).ok());
  // 64 vectors per slice times 3 source slices.
  EXPECT_EQ(binder.ints["filter_offset"], 192);
  std::vector<Vec3<int>> groups;
  k4->GetPossibleKernelWorkGroups(TuningType::kExhaustive, gpu, KernelInfo(),
                                  &groups);
  EXPECT_EQ(groups, std::vector<Vec3<int>>({Vec3<int>(8, 4, 1)}));
  // Width 4 gives ceil(6 / 2) = 3 and width 5 gives ceil(7 / 2) = 4 per batch element; batch 2
  // doubles X and 8 channels give 2 slices.
  for (const auto& [width, grid_x] :
       std::vector<std::pair<int, int>>{{4, 3}, {5, 4}}) {
    BoundTensor dst(BHWC(2, width, width, 8));
    k4->SetDst(&dst);
    EXPECT_EQ(k4->GetGridSize(), Vec3<int>(grid_x * 2, grid_x, 2)) << width;
  }
  absl::StatusOr<ConvolutionTransposed3x3> k3 =
      CreateConvolutionTransposed3x3(gpu, def, Attr(4, 3, 2, 12, 0, 0));
  BoundTensor seven(BHWC(1, 7, 7, 4));
  k3->SetDst(&seven);
  // A 7x7 destination with 4 channels gives a 4x4 grid of items over a single slice.
  EXPECT_EQ(k3->GetGridSize(), Vec3<int>(4, 4, 1));
}

TEST(ConvolutionTransposedTest, ThinKernelsText) {
  const GpuInfo gpu = DescribedGpu("llvmpipe");
  // 3 outputs, 8 inputs: two source slices of nine products each.
  absl::StatusOr<ConvolutionTransposed3x3Thin> thin3 =
      CreateConvolutionTransposed3x3Thin(
          gpu, Def(P::F32, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 7, 7, 3)),
          Attr(3, 3, 2, 8, 1, 1));
  ASSERT_TRUE(thin3.ok()) << thin3.status();
  // Each tap multiplies one weight vector per source lane, so 2 slices * 9 taps * 4 lanes = 72
  // vectors (0 to 71) for the single destination slice; 72 would be past them.
  EXPECT_TRUE(absl::StrContains(thin3->code_, "args.weights.Read(68)"));
  EXPECT_FALSE(absl::StrContains(thin3->code_, "args.weights.Read(72)"));
  // Every write is guarded: a destination of 2n - 1 ends inside a block.
  EXPECT_TRUE(absl::StrContains(
      thin3->code_,
      "if (X + 1 < args.dst_tensor.Width() && Y + 1 < "
      "args.dst_tensor.Height()) {"));
  // 8 outputs: the block (d = 1, s = 0) starts at vector 72.
  thin3 = CreateConvolutionTransposed3x3Thin(
      gpu, Def(P::F32_F16, S::BUFFER, BHWC(1, 4, 4, 8), BHWC(1, 7, 7, 8)),
      Attr(8, 3, 2, 8, 1, 1));
  ASSERT_TRUE(thin3.ok());
  EXPECT_TRUE(absl::StrContains(
      thin3->code_, "r1[0][0] += ucl::Convert<float4>(src0.x * "
                    "args.weights.Read(72)"));

  absl::StatusOr<ConvolutionTransposedThin> thin =
      CreateConvolutionTransposedThin(
          gpu, Def(P::F32, S::BUFFER, BHWC(1, 3, 3, 8), BHWC(1, 6, 6, 3)),
          Attr(3, 2, 2, 8, 0, 0));
  ASSERT_TRUE(thin.ok()) << thin.status();
  // Three outputs fit one vector of three lanes, so each of the 2x2 results is a float3 filled by
  // dot products.
  EXPECT_TRUE(absl::StrContains(thin->code_, "  float3 r[2][2];"));
  EXPECT_TRUE(absl::StrContains(thin->code_,
                                "r[1][1].z += dot(src, args.weights.Read(23));"));
  // The result starts from vector 24, the one after the last product's vector 23, in either type
  // spelling.
  EXPECT_TRUE(absl::StrContains(thin->code_,
                                "Type result = args.weights.Read(24);") ||
              absl::StrContains(thin->code_,
                                "float4 result = args.weights.Read(24);"));
  thin = CreateConvolutionTransposedThin(
      gpu, Def(P::F16, S::BUFFER, BHWC(1, 3, 3, 8), BHWC(1, 6, 6, 1)),
      Attr(1, 2, 2, 8, 0, 0));
  ASSERT_TRUE(thin.ok());
  // A single output makes each result a scalar half under F16, summed into result.x.
  EXPECT_TRUE(absl::StrContains(thin->code_, "  half r[2][2];"));
  EXPECT_TRUE(absl::StrContains(thin->code_, "result.x += r[0][0];"));
}

// Weights meant for constant memory stay there on GLSL only within the
// uniform buffer range.
TEST(ConvolutionTransposedTest, ThinWeightsLeaveConstantMemoryPastTheRange) {
  for (const auto& [range, o, i, constant] :
       std::vector<std::tuple<uint64_t, int, int, bool>>{
           {0, 4, 8, true},          // 16 KiB assumed
           {0, 8, 256, false},       // 8 x 9 x 64 vectors of 16 bytes
           {65536, 8, 64, true},
           {1024, 8, 64, false}}) {
    GpuInfo gpu = DescribedGpu("llvmpipe");
    gpu.vulkan_info.max_uniform_buffer_range = range;
    absl::StatusOr<ConvolutionTransposed3x3Thin> op =
        CreateConvolutionTransposed3x3Thin(
            gpu, Def(P::F32, S::BUFFER, BHWC(1, 2, 2, i), BHWC(1, 3, 3, o)),
            Attr(o, 3, 2, i, 1, 1));
    ASSERT_TRUE(op.ok());
    const auto* weights = dynamic_cast<const BufferDescriptor*>(
        op->args_.objects().at("weights").get());
    ASSERT_NE(weights, nullptr);
    EXPECT_EQ(weights->memory_type == MemoryType::CONSTANT, constant)
        << range << " " << o << "x" << i;
  }
}

// Every kernel and form, in every precision on both storages, compiles for
// Vulkan; the float32 and packed half texts also as ES 3.10 on llvmpipe.
TEST(ConvolutionTransposedTest, TextsCompile) {
  absl::StatusOr<std::unique_ptr<testing::GlslProbe>> probe =
      testing::GlslProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  enum class Form { kF32, kF32F16, kExplicitF16, kPackedF16 };
  using Make = std::function<absl::StatusOr<std::unique_ptr<GPUOperation>>(
      const GpuInfo&, const OperationDef&)>;
  // Moves each concrete kernel into a new object of its own type, so all factories share one
  // return type.
  const auto wrap = [](auto made) -> absl::StatusOr<std::unique_ptr<GPUOperation>> {
    if (!made.ok()) return made.status();
    using K = typename decltype(made)::value_type;
    return std::unique_ptr<GPUOperation>(new K(std::move(*made)));
  };
  const ConvolutionTransposedAttributes a3 = Attr(6, 3, 2, 5, 1, 1);
  const ConvolutionTransposedAttributes a4 = Attr(6, 4, 2, 5, 1, 1);
  // A 2x2 stride-2 kernel with 3 outputs and no padding, accepted by the thin predicate.
  const ConvolutionTransposedAttributes a2 = Attr(3, 2, 2, 5, 0, 0);
  const std::vector<std::pair<std::string, Make>> kernels = {
      {"generic", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposed(g, d, a4)); }},
      {"generic run-time", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposedDynamicWeights(g, d, a4)); }},
      {"3x3", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposed3x3(g, d, a3)); }},
      {"3x3 run-time", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposed3x3DynamicWeights(g, d, a3)); }},
      {"4x4", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposed4x4(g, d, a4)); }},
      {"4x4 run-time", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposed4x4DynamicWeights(g, d, a4)); }},
      {"3x3 thin", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposed3x3Thin(g, d, a3)); }},
      {"3x3 thin run-time", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposed3x3ThinDynamicWeights(g, d, a3)); }},
      {"thin", [&](const GpuInfo& g, const OperationDef& d) {
         return wrap(CreateConvolutionTransposedThin(g, d, a2)); }},
  };
  // Textures and lane products, buffers and dot products, and Mali's
  // conditional reads in the generic kernel.
  for (const char* vendor : {"llvmpipe", "apple m1", "mali-g78"}) {
    for (const auto& [name, make] : kernels) {
      // Mali is added only to exercise the generic kernel's conditional reads.
      if (std::string(vendor) == "mali-g78" && name != "generic") continue;
      for (Form form : {Form::kF32, Form::kF32F16, Form::kExplicitF16,
                        Form::kPackedF16}) {
        for (S storage : {S::BUFFER, S::TEXTURE_2D}) {
          SCOPED_TRACE(absl::StrCat(vendor, " ", name, " form ",
                                    static_cast<int>(form), " storage ",
                                    static_cast<int>(storage)));
          const P precision = form == Form::kF32      ? P::F32
                              : form == Form::kF32F16 ? P::F32_F16
                                                      : P::F16;
          std::vector<GpuApi> apis = {GpuApi::kVulkan};
          // GLES is tried only for float32 and packed half; the other forms compile for Vulkan
          // alone.
          if (form == Form::kF32 || form == Form::kPackedF16) {
            apis.push_back(GpuApi::kOpenGl);
          }
          for (GpuApi api : apis) {
            GpuInfo gpu = DescribedGpu(vendor, api);
            // Every form but packed half gets the 16-bit storage and float16 extensions on Vulkan;
            // packed half runs without them.
            if (form != Form::kPackedF16 && api == GpuApi::kVulkan) {
              gpu.vulkan_info.extensions = {"VK_KHR_16bit_storage",
                                            "VK_KHR_shader_float16_int8"};
            }
            const OperationDef def = Def(precision, storage, BHWC(2, 4, 4, 5),
                                         BHWC(2, 8, 8, 6), Layout::BHWC);
            absl::StatusOr<std::unique_ptr<GPUOperation>> op = make(gpu, def);
            ASSERT_TRUE(op.ok()) << op.status();
            // Code assembly must succeed before FinishGlslShader builds the text from args_, the
            // work group and code_.
            ASSERT_TRUE((*op)->AssembleCode(gpu).ok());
            const bool vulkan = api == GpuApi::kVulkan;
            absl::StatusOr<GlslShader> shader = FinishGlslShader(
                gpu, vulkan ? GlslTarget::kVulkan : GlslTarget::kGles31,
                (*op)->args_, (*op)->work_group_size_, (*op)->code_);
            ASSERT_TRUE(shader.ok()) << shader.status();
            if (vulkan) {
              const absl::Status compiled =
                  testing::GlslProbe::CompileForVulkan(shader->text);
              EXPECT_TRUE(compiled.ok()) << compiled << "\n" << shader->text;
            } else {
              // ES text is first validated as 3.10, then compiled and linked on the probe's GLES
              // context.
              const absl::Status es =
                  testing::GlslProbe::ValidateEs310(shader->text);
              EXPECT_TRUE(es.ok()) << es << "\n" << shader->text;
              const absl::Status linked =
                  (*probe)->CompileAndLinkOnGles(shader->text);
              EXPECT_TRUE(linked.ok()) << linked;
            }
          }
        }
      }
    }
  }
}

// A bias shorter than O reads zeros in every kernel: a zero source leaves
// the bias, then zeros.
TEST(ConvolutionTransposedTest, ShortBiasReadsZeros) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  // The kernels are built for the GPU the runner reports, so the texts match the device they run
  // on.
  const GpuInfo& gpu = (*runner)->gpu_info();
  const auto shorten = [](ConvolutionTransposedAttributes attr) {
    // Two bias values for three outputs: channel 2 has no bias entry.
    attr.bias.data = {1.0f, -2.0f};
    attr.bias.shape = Linear(2);
    return attr;
  };
  const OperationDef def =
      Def(P::F32, S::BUFFER, BHWC(1, 2, 2, 4), BHWC(1, 4, 4, 3));
  std::vector<std::pair<std::string, absl::StatusOr<std::unique_ptr<GPUOperation>>>>
      ops;
  const auto add = [&](const std::string& name, auto made) {
    using K = typename decltype(made)::value_type;
    if (!made.ok()) {
      ops.emplace_back(name, made.status());
    } else {
      ops.emplace_back(name, std::unique_ptr<GPUOperation>(
                                 new K(std::move(*made))));
    }
  };
  add("generic",
      CreateConvolutionTransposed(gpu, def, shorten(Attr(3, 3, 2, 4, 0, 1))));
  add("3x3", CreateConvolutionTransposed3x3(gpu, def,
                                            shorten(Attr(3, 3, 2, 4, 0, 1))));
  add("4x4", CreateConvolutionTransposed4x4(gpu, def,
                                            shorten(Attr(3, 4, 2, 4, 1, 1))));
  add("thin",
      CreateConvolutionTransposedThin(gpu, def, shorten(Attr(3, 2, 2, 4, 0, 0))));
  const OperationDef def3 =
      Def(P::F32, S::BUFFER, BHWC(1, 2, 2, 4), BHWC(1, 3, 3, 3));
  add("3x3 thin", CreateConvolutionTransposed3x3Thin(
                      gpu, def3, shorten(Attr(3, 3, 2, 4, 1, 1))));
  for (auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(op.ok()) << op.status();
    // The 3x3 thin kernel was built with def3, so its own shapes are used for the run.
    const OperationDef& d = name == "3x3 thin" ? def3 : def;
    absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
        std::move(*op), {{d.src_tensors[0], std::vector<float>(16, 0.0f)}},
        d.dst_tensors);
    ASSERT_TRUE(got.ok()) << got.status();
    const std::vector<float>& out = (*got)[0];
    // With three channels per position, the output length must be a multiple of 3.
    ASSERT_EQ(out.size() % 3, 0u);
    for (size_t p = 0; p < out.size(); p += 3) {
      // A zero source leaves only the bias: 1 and -2 for the first two channels and 0 for the
      // third, which has no bias value.
      EXPECT_EQ(out[p], 1.0f) << p;
      EXPECT_EQ(out[p + 1], -2.0f) << p;
      EXPECT_EQ(out[p + 2], 0.0f) << p;
    }
  }
}

}  // namespace
}  // namespace transposed_test
}  // namespace sorvane
