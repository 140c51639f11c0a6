/*
 * Tests for ConvUpdateConst and the constant-weights upload: which models are supported, the
 * sub-group budget, the kernel form the constructor picks, the post-compile wave check, per-row
 * binding, grids and work groups, the factories' refusals, the generated text, and the layout of
 * uploaded weights. WalkConv replays the kernel on the CPU from GetSchedule and the uploaded
 * weights buffer, and the walk tests compare it with DirectConv, a plain convolution, or with a
 * per-row Winograd product. The OpenCL fixture then has the runtime build every form across the
 * three precisions.
 */
#include "sorvane/common/tasks/tavoro/conv_update_const.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/tasks/conv_generic.h"
#include "sorvane/common/tasks/tavoro/qcom_const_weights.h"
#include "sorvane/common/tasks/winograd.h"
#include "sorvane/common/tasks/tavoro/update_const_test_util.h"

namespace sorvane {
namespace {

using P = CalculationsPrecision;
using S = TensorStorageType;
using update_const_test::Adreno;
using update_const_test::Buffer;
using update_const_test::BufferValues;
using update_const_test::Def;
using update_const_test::ExpectNear;
using update_const_test::IntArg;
using update_const_test::SizedTensor;
using update_const_test::Values;

// Same stride, dilation and padding on both axes, padding equal before and after; weights fill the
// whole OHWI shape and the bias has one value per output channel, so the factories' size checks
// pass unless a test changes them.
Convolution2DAttributes Attr(int o, int kh, int kw, int i, int stride = 1,
                             int pad = 0, int groups = 1, int dilation = 1) {
  Convolution2DAttributes attr;
  attr.strides = HW(stride, stride);
  attr.dilations = HW(dilation, dilation);
  attr.padding.prepended = HW(pad, pad);
  attr.padding.appended = HW(pad, pad);
  attr.groups = groups;
  attr.weights.shape = OHWI(o, kh, kw, i);
  attr.weights.data = Values(o * kh * kw * i, 3);
  attr.bias.shape = Linear(o);
  attr.bias.data = Values(o, 5);
  return attr;
}

// Support needs both the OpenCL API and a 6xx or later model: the 740 under Vulkan is refused. The
// 740's sub-group id is masked to its low four bits, the 640's is used as it stands.
TEST(ConvUpdateConstTest, SupportedOnOpenClAdreno6xxAndLater) {
  EXPECT_TRUE(IsConvUpdateConstSupported(Adreno("640")));
  EXPECT_TRUE(IsConvUpdateConstSupported(Adreno("740")));
  EXPECT_FALSE(IsConvUpdateConstSupported(Adreno("540")));
  GpuInfo vulkan;
  GetGpuInfoFromDeviceDescription("Adreno (TM) 740", GpuApi::kVulkan, &vulkan);
  EXPECT_FALSE(IsConvUpdateConstSupported(vulkan));
  EXPECT_EQ(QcomGetPhysicalSubGroupId(Adreno("640").adreno_info),
            "qcom_get_physical_sub_group_id()");
  EXPECT_EQ(QcomGetPhysicalSubGroupId(Adreno("740").adreno_info),
            "(0xF & qcom_get_physical_sub_group_id())");
}

// 256 bytes: half weights give 2 units a 4x4 block, and 2 * 4 * 2 = 16 units of 16 bytes. The
// budget allows 28 such slices on the 640 and 12 on the 740, and each result is capped at the
// model's maximum waves.
TEST(ConvUpdateConstTest, MaxSubgroupsFollowTheConstantBudget) {
  const AdrenoInfo a640 = Adreno("640").adreno_info;
  const AdrenoInfo a740 = Adreno("740").adreno_info;
  // float16 weights, db 4, sb 2: 256 bytes a sub-group.
  EXPECT_EQ(GetMaxSubgroups(a640, 256),
            std::min(a640.GetMaximumWavesCount(), 28));
  EXPECT_EQ(GetMaxSubgroups(a740, 256),
            std::min(a740.GetMaximumWavesCount(), 12));
  // On the 640 the cap does not bind, so the budget alone gives 28.
  EXPECT_GE(a640.GetMaximumWavesCount(), 28);
}

// The source shape (b, h, w) whose work count f (block-reduction figure)
// is at least `f` and below the next threshold: one row of L * 128 pixels
// gives G = L, so f = L * 64 / compute units for 64 slices.
BHWC RowFor(float f, int compute_units) {
  // The ceiling makes L * 64 / compute units reach at least `f`; for example f 100 with 8 units
  // gives l = ceil(12.5) = 13 and a figure of 104.
  const int l = static_cast<int>(std::ceil(f * compute_units / 64.0f));
  // Four channels: one source slice, so only the destination slices and the row length move the
  // figure.
  return BHWC(1, 1, l * 128, 4);
}

// One row per case; o is output channels, so 256 gives 64 destination slices. On the 740 at F16
// the block falls 8, 4, 2, 1 as the figure drops below 256, 32 and 16, while the 640 takes 4 for
// the same weights. In these rows sb is 2 only with half weights and an even source slice count:
// 28 channels (7 slices) and F32 both give 1.
TEST(ConvUpdateConstTest, ConstructorChoosesTheKernelForm) {
  const GpuInfo a740 = Adreno("740");
  const GpuInfo a640 = Adreno("640");
  const int cu = a740.GetComputeUnitsCount();
  const BHWC f300 = RowFor(300, cu), f100 = RowFor(100, cu),
             f16 = RowFor(16, cu), f5 = BHWC(1, 1, 128, 4);
  // 300 pixels in 3 rows: too few for the linear form, as the row's own comment traces.
  const BHWC small(1, 3, 100, 4);
  struct Row {
    std::string name;
    const GpuInfo* gpu;
    P precision;
    int o, i, groups;
    const BHWC* src;
    int db, sb;
    bool linear, z_first;
  };
  const std::vector<Row> rows = {
      {"D6 takes the fixed 3", &a640, P::F32, 24, 8, 1, nullptr, 3, 1, true,
       false},
      {"D64 F16 740 whole", &a740, P::F16, 256, 8, 1, nullptr, 8, 2, true,
       true},
      {"D64 F16 740 f>=256", &a740, P::F16, 256, 8, 1, &f300, 8, 2, false,
       true},
      {"D64 F16 740 32<=f<256", &a740, P::F16, 256, 8, 1, &f100, 4, 2, false,
       true},
      {"D64 F16 740 16<=f<32", &a740, P::F16, 256, 8, 1, &f16, 2, 2, false,
       true},
      {"D64 F16 740 f<16", &a740, P::F16, 256, 8, 1, &f5, 1, 2, false, true},
      {"D64 F16 640 takes 4", &a640, P::F16, 256, 8, 1, nullptr, 4, 2, true,
       false},
      {"S7 odd", &a640, P::F16, 16, 28, 1, nullptr, 4, 1, true, false},
      {"S8 F32_F16", &a640, P::F32_F16, 16, 32, 1, nullptr, 4, 2, true, false},
      {"S8 F32", &a640, P::F32, 16, 32, 1, nullptr, 4, 1, true, false},
      {"groups 2 D12", &a640, P::F32, 48, 4, 2, nullptr, 2, 1, true, false},
      // t 300: L 3, G 3, not linear; f = 3 * 4 / 2 units takes the block
      // down to 1.
      {"bw 100 h 3", &a640, P::F32, 16, 4, 1, &small, 1, 1, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConvUpdateConst::ConvParams params;
    params.precision = r.precision;
    params.weights_data_type = DeduceDataTypeFromPrecision(r.precision);
    params.groups = r.groups;
    // A 1x1 kernel; a null source shape is the "whole" case, which picks the linear form here.
    ConvUpdateConst op(params, *r.gpu, OHWI(r.o, 1, 1, r.i), r.src);
    EXPECT_EQ(op.kernel_params().dst_block_size, r.db);
    EXPECT_EQ(op.kernel_params().src_block_size, r.sb);
    EXPECT_EQ(op.kernel_params().linear_spatial, r.linear);
    EXPECT_EQ(op.kernel_params().z_first_launch_order, r.z_first);
    // The linear form launches 128 work items along X; the tiled form uses a 16 x 8 tile.
    EXPECT_EQ(op.work_group_size_,
              r.linear ? Vec3<int>(128, 1, 1) : Vec3<int>(16, 8, 1));
    // Grouped rows also store per-group slice counts: 48 channels in 2 groups give 12 / 2 = 6
    // destination slices a group, and 4 input channels give 1 source slice.
    if (r.groups != 1) {
      EXPECT_EQ(IntArg(op, "dst_group_size"), (r.o + 3) / 4 / r.groups);
      EXPECT_EQ(IntArg(op, "src_group_size"), (r.i + 3) / 4);
    }
  }
}

// Compiler versions up to 36, and 0, count as old: they keep the kernel loops even for a 1x1
// kernel, the text has no qcom_max_concurrent_subgroups hint, and only they go through the wave
// check.
TEST(ConvUpdateConstTest, OldCompilerKeepsLoopsAndChecksWaves) {
  const OperationDef def = Def(P::F32, S::BUFFER);
  for (int version : {0, 36, 37}) {
    SCOPED_TRACE(version);
    const GpuInfo gpu = Adreno("640", version);
    absl::StatusOr<ConvUpdateConst> op =
        CreateConvUpdateConst(gpu, def, Attr(8, 1, 1, 8));
    ASSERT_TRUE(op.ok()) << op.status();
    const bool old = version <= 36;
    EXPECT_EQ(op->conv_params().x_kernel_is_1, !old);
    EXPECT_EQ(op->conv_params().y_kernel_is_1, !old);
    EXPECT_EQ(absl::StrContains(op->code_, "qcom_max_concurrent_subgroups"),
              !old);
    EXPECT_EQ(absl::StrContains(op->code_, "} while (x < args.kernel_size_x)"),
              old);
    KernelInfo info;
    info.register_footprint_per_thread = 0;  // unknown: the model's maximum
    const int waves = gpu.adreno_info.GetMaximumWavesCount();
    const absl::Status check = op->PostCompileCheck(gpu, info);
    // Refused only when the old compiler's possible waves outnumber the constant buffer's slices;
    // the message ends with the wave count.
    if (old && waves > op->kernel_params().max_subgroups) {
      EXPECT_EQ(check.code(), absl::StatusCode::kResourceExhausted);
      EXPECT_EQ(check.message(),
                absl::StrCat("We cannot create so many subgroups for "
                             "ConvUpdateConst - ",
                             waves));
    } else {
      EXPECT_TRUE(check.ok()) << check;
    }
    // A footprint so large that one wave fits passes everywhere.
    info.register_footprint_per_thread = 1 << 20;
    EXPECT_TRUE(op->PostCompileCheck(gpu, info).ok());
  }
}

// 1024 output channels are 256 destination slices: at F16 db 8 and sb 2 make 2 * 8 * 2 = 32 units,
// 512 bytes a sub-group, and the budget fits 6 of them.
TEST(ConvUpdateConstTest, PostCompileCheckRefusesMoreWavesThanSlices) {
  ConvUpdateConst::ConvParams params;
  params.precision = P::F16;
  params.weights_data_type = DataType::FLOAT16;
  const GpuInfo gpu = Adreno("740", 0);
  // D 256 at F16 on the 740: db 8, sb 2, 512 bytes a sub-group: 6 slices.
  ConvUpdateConst op(params, gpu, OHWI(1024, 1, 1, 8), nullptr);
  ASSERT_EQ(op.kernel_params().max_subgroups,
            std::min(6, gpu.adreno_info.GetMaximumWavesCount()));
  const int waves = gpu.adreno_info.GetMaximumWavesCount();
  const absl::Status check = op.PostCompileCheck(gpu, KernelInfo());
  // The message is checked only when the model can run more than 6 waves; otherwise the check may
  // pass.
  if (waves > 6) {
    EXPECT_EQ(check.message(),
              absl::StrCat("We cannot create so many subgroups for "
                           "ConvUpdateConst - ",
                           waves));
  }
}

// n 6 gives 36 transformed rows, one weight matrix each. With 64 source channels (16 slices) and
// 16 destination channels (4 slices) at half weights, a row's weights are 16 * 4 * 2 = 128 units,
// which is y_offset, and one destination block covers all 36 rows: 36 * 128 = 4608, which is
// filter_offset.
TEST(ConvUpdateConstTest, PerRowBindingGridAndWorkGroups) {
  const GpuInfo gpu = Adreno("640");
  const OperationDef def = Def(P::F16, S::BUFFER);
  // Winograd 4x4 output tiles: 36 transformed rows.
  absl::StatusOr<ConvUpdateConst> op =
      CreateConvUpdateConstWinograd3x3(gpu, def, Attr(16, 3, 3, 64), 6);
  ASSERT_TRUE(op.ok()) << op.status();
  ASSERT_EQ(op->kernel_params().dst_block_size, 4);
  SizedTensor src(BHWC(1, 36, 10, 64), def.src_tensors[0]);
  SizedTensor dst(BHWC(1, 36, 10, 16), def.dst_tensors[0]);
  op->SetSrc(&src);
  op->SetDst(&dst);
  ASSERT_TRUE(op->BindArguments(&op->args_).ok());
  EXPECT_EQ(IntArg(*op, "y_offset"), 128);
  EXPECT_EQ(IntArg(*op, "filter_offset"), 4608);
  // Per-row weights use the tiled form: width 10 on X, the 36 rows on Y, and 4 slices / db 4 = 1
  // on Z.
  EXPECT_EQ(op->GetGridSize(), Vec3<int>(10, 36, 1));

  op->grid_size_ = op->GetGridSize();
  KernelInfo info;
  info.max_work_group_size = 1024;
  std::vector<Vec3<int>> groups;
  op->GetPossibleKernelWorkGroups(TuningType::kFast, gpu, info, &groups);
  // Fast tuning yields one fixed group; exhaustive tuning yields every group whose X is a multiple
  // of 128.
  EXPECT_EQ(groups, std::vector<Vec3<int>>{Vec3<int>(128, 1, 8)});
  groups.clear();
  op->GetPossibleKernelWorkGroups(TuningType::kExhaustive, gpu, info, &groups);
  std::vector<Vec3<int>> all;
  GetPossibleWorkGroupsXMultipleOf(128, gpu, info, op->grid_size_,
                                   WorkGroupSizeAlignment::PRECISE, &all);
  EXPECT_EQ(groups, all);
  // Not bound: refused, nothing set.
  absl::StatusOr<ConvUpdateConst> unbound =
      CreateConvUpdateConstWinograd3x3(gpu, def, Attr(16, 3, 3, 64), 6);
  ASSERT_TRUE(unbound.ok());
  EXPECT_EQ(unbound->BindArguments(&unbound->args_).code(),
            absl::StatusCode::kFailedPrecondition);
}

// 10000 pixels round up to 79 groups of 128, 10112 on X, and 32 channels are 8 slices, 2 blocks of
// 4. The 3 x 100 source stays tiled with db 1, so Z is 8.
TEST(ConvUpdateConstTest, GridsAndWorkGroupsOfTheSpatialForms) {
  const GpuInfo gpu = Adreno("640");
  const OperationDef def = Def(P::F32, S::BUFFER);
  // 100 x 100: L 79 beats the best tile's 91 groups; 3 x 100 does not.
  const BHWC big(1, 100, 100, 8);
  const BHWC small(1, 3, 100, 8);
  struct Row {
    const BHWC* src;
    bool linear;
    int db;
    Vec3<int> grid;
    Vec3<int> fast;
  };
  for (const Row& r :
       {Row{&big, true, 4, Vec3<int>(10112, 1, 2),
            GetWorkGroupXY128ConvLinear(Vec3<int>(10112, 1, 2))},
        Row{&small, false, 1, Vec3<int>(100, 3, 8),
            GetWorkGroupXY128Conv(Vec3<int>(100, 3, 8))}}) {
    absl::StatusOr<ConvUpdateConst> op =
        CreateConvUpdateConst(gpu, def, Attr(32, 3, 3, 8, 1, 1), r.src);
    ASSERT_TRUE(op.ok()) << op.status();
    ASSERT_EQ(op->kernel_params().linear_spatial, r.linear);
    ASSERT_EQ(op->kernel_params().dst_block_size, r.db);
    SizedTensor dst(BHWC(r.src->b, r.src->h, r.src->w, 32),
                    def.dst_tensors[0]);
    op->SetDst(&dst);
    EXPECT_EQ(op->GetGridSize(), r.grid);
    op->grid_size_ = r.grid;
    KernelInfo info;
    info.max_work_group_size = 1024;
    std::vector<Vec3<int>> groups;
    op->GetPossibleKernelWorkGroups(TuningType::kFast, gpu, info, &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{r.fast});
    groups.clear();
    // Tuning type 2 gives the 16 x 8 tile for both forms, linear included.
    op->GetPossibleKernelWorkGroups(static_cast<TuningType>(2), gpu, info,
                                    &groups);
    EXPECT_EQ(groups, std::vector<Vec3<int>>{Vec3<int>(16, 8, 1)});
    groups.clear();
    op->GetPossibleKernelWorkGroups(TuningType::kExhaustive, gpu, info,
                                    &groups);
    std::vector<Vec3<int>> all;
    // Exhaustive tuning matches the form: X multiples of 128 for linear, XY multiples of 128 for
    // the tiled grid.
    if (r.linear) {
      GetPossibleWorkGroupsXMultipleOf(128, gpu, info, r.grid,
                                       WorkGroupSizeAlignment::PRECISE, &all);
    } else {
      GetPossibleWorkGroupsXYMultipleOf(128, gpu, info, r.grid,
                                        WorkGroupSizeAlignment::PRECISE, &all);
    }
    EXPECT_EQ(groups, all);
  }
}

// 12 outputs in 2 groups with 6 inputs a group are not multiples of 4; 5 groups do not divide 12;
// a stride of 0 is not positive.
TEST(ConvUpdateConstTest, FactoriesRefuseWhatTheKernelCannotRead) {
  const GpuInfo gpu = Adreno("640");
  const OperationDef def = Def(P::F32, S::BUFFER);
  EXPECT_FALSE(CreateConvUpdateConst(gpu, def, Attr(12, 1, 1, 6, 1, 0, 2)).ok())
      << "per-group channels not multiples of 4";
  EXPECT_FALSE(CreateConvUpdateConst(gpu, def, Attr(12, 1, 1, 4, 1, 0, 5)).ok())
      << "groups do not divide O";
  EXPECT_FALSE(CreateConvUpdateConst(gpu, def, Attr(8, 1, 1, 4, 0)).ok());
  // Winograd tiles must be even and at least 4; 4 itself is accepted.
  for (int n : {2, 5, 7}) {
    EXPECT_FALSE(
        CreateConvUpdateConstWinograd3x3(gpu, def, Attr(8, 3, 3, 4), n).ok())
        << n;
  }
  EXPECT_TRUE(
      CreateConvUpdateConstWinograd3x3(gpu, def, Attr(8, 3, 3, 4), 4).ok());
  Convolution2DAttributes short_weights = Attr(8, 3, 3, 4);
  // 10 values for an 8x3x3x4 shape that needs 288.
  short_weights.weights.data.resize(10);
  EXPECT_FALSE(CreateConvUpdateConst(gpu, def, short_weights).ok());
}

// With max_subgroups at the model's maximum waves the id is used with no modulus, and the 640 form
// of the id is cast to int.
TEST(ConvUpdateConstTest, TextFollowsTheSchedule) {
  const GpuInfo gpu = Adreno("640");
  // db 3 (D 6), sb 2 at F16: twelve units a step, blocks 0 to 5.
  ConvUpdateConst::ConvParams params;
  params.precision = P::F16;
  params.weights_data_type = DataType::FLOAT16;
  ConvUpdateConst::KernelParams kernel;
  kernel.dst_block_size = 3;
  kernel.src_block_size = 2;
  kernel.max_subgroups = gpu.adreno_info.GetMaximumWavesCount();
  const std::string text = ConvUpdateConst::GenerateConvolutionGeneric(
      gpu, Def(P::F16, S::BUFFER), params, kernel);
  // Half weights copy with the half8 function; 12 units is the step's copy_units, and the weights
  // offset advances by the same count.
  EXPECT_TRUE(absl::StrContains(
      text,
      "qcom_sub_group_constant_load8(args.xmem.GetPtr(), "
      "args.weights.GetPtr(), c_offset, f_offset, 12);"));
  EXPECT_TRUE(absl::StrContains(text, "f_offset += 12;"));
  // Six cached blocks, 0 to 5, as BlockIndex(1, 2) = 1 * 3 + 2 = 5 is the last.
  EXPECT_TRUE(absl::StrContains(text, "weights_cache[5].scdef"));
  EXPECT_FALSE(absl::StrContains(text, "weights_cache[6]"));
  EXPECT_FALSE(absl::StrContains(text, "subgroup_id % "));
  EXPECT_TRUE(absl::StrContains(text, "(int)(qcom_get_physical_sub_group_id())"));
  // No bias: the never-taken read keeps the source referenced.
  params.has_bias = false;
  const std::string no_bias = ConvUpdateConst::GenerateConvolutionGeneric(
      gpu, Def(P::F16, S::TEXTURE_2D), params, kernel);
  EXPECT_TRUE(absl::StrContains(no_bias, "    if (coord_s < 0) {\n"));
  EXPECT_FALSE(absl::StrContains(no_bias, "args.biases"));
  EXPECT_FALSE(absl::StrContains(no_bias, "int addr"));
  EXPECT_TRUE(absl::StrContains(
      no_bias, "src0 = args.src_tensor.Read(coord_x, coord_y, coord_s);"));
  // The source forms: buffer reads that select a tap outside away (the
  // clamped edge may hold an Inf), address -1 on image buffers.
  EXPECT_TRUE(absl::StrContains(
      text, "in_y && in_x ? args.src_tensor.Read(addr) : "
            "ucl::Init<half4>(0.0f); addr += dz;"));
  // Buffer reads select outside taps away instead of multiplying by a converted mask.
  EXPECT_FALSE(absl::StrContains(text, "ucl::Convert<half>(in_")) << text;
  const std::string image_buffer = ConvUpdateConst::GenerateConvolutionGeneric(
      gpu, Def(P::F16, S::IMAGE_BUFFER), params, kernel);
  // On image buffers an outside tap's address becomes -1 before the read, so the read itself has
  // no select.
  EXPECT_TRUE(
      absl::StrContains(image_buffer, "addr = select(-1, addr, in_y && in_x);"));
  EXPECT_TRUE(absl::StrContains(image_buffer,
                                "args.src_tensor.Read(addr); addr += dz;"));
  // Only the slice test returns before the copies; positions are clamped.
  EXPECT_TRUE(absl::StrContains(
      text, "  if (Z * 3 >= args.dst_tensor.Slices()) return;\n"));
  // The width and height bounds do not return early; the store is guarded by `inside` and the
  // slice test instead.
  EXPECT_FALSE(absl::StrContains(text, "X >= args.dst_tensor.Width() ||"));
  EXPECT_TRUE(absl::StrContains(
      text, "  if (inside && coord_s < args.dst_tensor.Slices()) {\n"));
}

// 5 outputs pad to 2 slices and 3 inputs to 1 slice: 4 positions * 2 * 16 floats * 4 bytes = 512
// bytes. element_size 4 and 8 match a 16-byte unit holding float4 or half8.
TEST(QcomConstWeightsTest, UploadPadsToBlocksWithZeroLanes) {
  Tensor<OHWI, DataType::FLOAT32> weights;
  weights.shape = OHWI(5, 2, 2, 3);
  weights.data = Values(5 * 2 * 2 * 3, 1);
  WeightsDescription desc;
  desc.type = DataType::FLOAT32;
  desc.layout = WeightsLayout::kOSpatialIOGroupI4O4;
  desc.output_group_size = 2;
  BufferDescriptor buffer;
  ASSERT_TRUE(UploadWeightsQcomConst(weights, desc, &buffer).ok());
  EXPECT_EQ(buffer.element_type, DataType::FLOAT32);
  EXPECT_EQ(buffer.element_size, 4);
  EXPECT_EQ(buffer.memory_type, MemoryType::CONSTANT);
  EXPECT_EQ(buffer.attributes, std::vector<std::string>{"sub_group_uniform"});
  ASSERT_EQ(buffer.size, 512);
  ASSERT_EQ(buffer.data.size(), 512u);
  const float* v = reinterpret_cast<const float*>(buffer.data.data());
  // Group 0, (y, x), slice 0, destination slice d, 4x4 block input-major:
  // value (o, y, x, i) at ((y * 2 + x) * 2 + d) * 16 + i * 4 + o % 4.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      for (int d = 0; d < 2; ++d) {
        for (int i = 0; i < 4; ++i) {
          for (int l = 0; l < 4; ++l) {
            const int o = d * 4 + l;
            // Lanes run output lane fastest, then input channel, 16 values a block, then
            // destination slice, then position; lanes with o >= 5 or i >= 3 hold zeros.
            const float got = v[((y * 2 + x) * 2 + d) * 16 + i * 4 + l];
            const float want =
                o < 5 && i < 3 ? weights.data[((o * 2 + y) * 2 + x) * 3 + i]
                               : 0.0f;
            ASSERT_EQ(got, want) << y << x << d << i << l;
          }
        }
      }
    }
  }
  // The same layout in half precision takes half the bytes, 256.
  desc.type = DataType::FLOAT16;
  BufferDescriptor half_buffer;
  ASSERT_TRUE(UploadWeightsQcomConst(weights, desc, &half_buffer).ok());
  EXPECT_EQ(half_buffer.element_type, DataType::FLOAT16);
  EXPECT_EQ(half_buffer.element_size, 8);
  EXPECT_EQ(half_buffer.size, 256);
}

// The kernel run on the CPU as its schedule says: per step, the sub-group's
// slice receives `copy_units` units from the weights offset, and block
// BlockIndex(i, j) row k holds the weights from input channel k of source
// slice i to the four channels of destination slice j. Source sizes come
// from `src`, per-row offsets from BindArguments.
std::vector<float> WalkConv(const ConvUpdateConst& op, const BHWC& src,
                        const std::vector<float>& src_values,
                        const BHWC& dst, const std::vector<float>& bias) {
  // The walk reads only the schedule and the bound integer arguments, so it checks that the text's
  // offsets agree with the uploaded layout.
  const ConvUpdateConst::Schedule s =
      ConvUpdateConst::GetSchedule(op.conv_params(), op.kernel_params());
  const BufferDescriptor* w = Buffer(op, "weights");
  const std::vector<float> units = BufferValues(*w);
  // Unit offsets become value indexes: 16 / 4 = 4 floats a unit for float weights, 16 / 2 = 8
  // halves for half weights.
  const int values_per_unit = 16 / s.units_per_block;
  const int src_slices = (src.c + 3) / 4;
  const int dst_slices = (dst.c + 3) / 4;
  const bool per_row = op.conv_params().different_weights_for_height;
  const int ksx = IntArg(op, "kernel_size_x"), ksy = IntArg(op, "kernel_size_y");
  const auto src_at = [&](int b, int y, int x, int c) {
    // Taps outside the source and channels past src.c read as zero, matching the kernel's zero
    // padding and the upload's zero lanes.
    if (y < 0 || y >= src.h || x < 0 || x >= src.w || c >= src.c) return 0.0f;
    return src_values[((b * src.h + y) * src.w + x) * src.c + c];
  };
  std::vector<float> out(dst.DimensionsProduct(), 0.0f);
  // Each z is one destination block of dst_block slices; the last block may run past dst_slices,
  // and those channels are dropped at the store.
  for (int z = 0; z * s.dst_block < dst_slices; ++z) {
    for (int b = 0; b < dst.b; ++b) {
      for (int Y = 0; Y < dst.h; ++Y) {
        for (int X = 0; X < dst.w; ++X) {
          std::vector<float> r(s.dst_block * 4, 0.0f);
          // Each destination block starts filter_offset units further on; per-row weights also
          // skip y_offset units per destination row.
          int f = z * IntArg(op, "filter_offset") +
                  (per_row ? Y * IntArg(op, "y_offset") : 0);
          int start = 0, end = src_slices;
          // Grouped: a block reads only its group's source slices. For example dst_group_size 2,
          // src_group_size 2 and db 1 put z 3 in group 1, slices 2 to 3.
          if (op.conv_params().groups != 1) {
            start = z * s.dst_block / IntArg(op, "dst_group_size") *
                    IntArg(op, "src_group_size");
            end = start + IntArg(op, "src_group_size");
          }
          const int ky_n = op.conv_params().y_kernel_is_1 ? 1 : ksy;
          const int kx_n = op.conv_params().x_kernel_is_1 ? 1 : ksx;
          for (int ky = 0; ky < ky_n; ++ky) {
            // padding_y is added here while DirectConv subtracts the prepended padding, so the
            // argument must hold the negated padding for the two to agree.
            const int cy = op.conv_params().y_kernel_is_1
                               ? Y
                               : Y * IntArg(op, "stride_y") +
                                     IntArg(op, "padding_y") +
                                     ky * IntArg(op, "dilation_y");
            for (int kx = 0; kx < kx_n; ++kx) {
              const int cx = op.conv_params().x_kernel_is_1
                                 ? X
                                 : X * IntArg(op, "stride_x") +
                                       IntArg(op, "padding_x") +
                                       kx * IntArg(op, "dilation_x");
              // Every step consumes copy_units, whether or not its last slice lies past the
              // source; with sb 2 and an odd slice count the extra slice reads as zero.
              for (int cs = start; cs < end; cs += s.src_block) {
                const int cache = f * values_per_unit;
                f += s.copy_units;
                for (int i = 0; i < s.src_block; ++i) {
                  for (int j = 0; j < s.dst_block; ++j) {
                    // Each block is 16 values, so BlockIndex times 16 gives its start inside the
                    // copied chunk.
                    const int block = cache + s.BlockIndex(i, j) * 16;
                    for (int k = 0; k < 4; ++k) {
                      const float v = src_at(b, cy, cx, (cs + i) * 4 + k);
                      for (int l = 0; l < 4; ++l) {
                        // Row k of a block holds input channel k of the source slice, lane l the
                        // destination lane, matching the upload layout tested above.
                        r[j * 4 + l] += v * units[block + k * 4 + l];
                      }
                    }
                  }
                }
              }
            }
          }
          for (int j = 0; j < s.dst_block * 4; ++j) {
            const int c = z * s.dst_block * 4 + j;
            // Padded lanes of the last destination slice are skipped.
            if (c >= dst.c) continue;
            out[((b * dst.h + Y) * dst.w + X) * dst.c + c] =
                r[j] + (bias.empty() ? 0.0f : bias[c]);
          }
        }
      }
    }
  }
  return out;
}

// The direct convolution, weights rounded as stored.
std::vector<float> DirectConv(const Convolution2DAttributes& a, const BHWC& src,
                          const std::vector<float>& x, const BHWC& dst,
                          bool half_weights) {
  const OHWI& ws = a.weights.shape;
  // og output channels share one group of ws.i input channels, so output o reads source channels
  // from (o / og) * ws.i.
  const int og = ws.o / a.groups;
  std::vector<float> out(dst.DimensionsProduct(), 0.0f);
  for (int b = 0; b < dst.b; ++b)
    for (int y = 0; y < dst.h; ++y)
      for (int xx = 0; xx < dst.w; ++xx)
        for (int o = 0; o < ws.o; ++o) {
          double sum = a.bias.data.empty() ? 0.0 : a.bias.data[o];
          const int g = o / og;
          for (int ky = 0; ky < ws.h; ++ky)
            for (int kx = 0; kx < ws.w; ++kx) {
              const int sy = y * a.strides.h - a.padding.prepended.h +
                             ky * a.dilations.h;
              const int sx = xx * a.strides.w - a.padding.prepended.w +
                             kx * a.dilations.w;
              if (sy < 0 || sy >= src.h || sx < 0 || sx >= src.w) continue;
              for (int i = 0; i < ws.i; ++i) {
                float wv = a.weights.data[((o * ws.h + ky) * ws.w + kx) * ws.i + i];
                // Half weights are rounded before the product so the two sides store the same
                // values; the sum is kept in double.
                if (half_weights) wv = static_cast<float>(half(wv));
                sum += static_cast<double>(wv) *
                       x[((b * src.h + sy) * src.w + sx) * src.c + g * ws.i + i];
              }
            }
          out[((b * dst.h + y) * dst.w + xx) * dst.c + o] =
              static_cast<float>(sum);
        }
  return out;
}

// The cases cover padding, strides with dilation, batch 2, a mixed precision, and 2 or 3 groups,
// on three models.
TEST(ConvUpdateConstWalkTest, ScheduleOverUploadedWeightsIsTheConvolution) {
  struct Row {
    std::string name;
    std::string model;
    P precision;
    BHWC src;
    Convolution2DAttributes attr;
  };
  const std::vector<Row> rows = {
      {"3x3 pad 1 F32 odd sizes", "640", P::F32, BHWC(1, 5, 7, 7),
       Attr(10, 3, 3, 7, 1, 1)},
      {"strided dilated F16 sb 2", "740", P::F16, BHWC(2, 7, 6, 16),
       Attr(24, 3, 3, 16, 2, 2, 1, 2)},
      {"1x1 F32_F16 db 5", "660", P::F32_F16, BHWC(1, 3, 3, 8),
       Attr(20, 1, 1, 8)},
      {"groups 2", "640", P::F32, BHWC(1, 4, 5, 16), Attr(16, 3, 3, 8, 1, 1, 2)},
      {"groups 3 F16", "740", P::F16, BHWC(1, 3, 4, 24),
       Attr(36, 1, 2, 8, 1, 0, 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const GpuInfo gpu = Adreno(r.model);
    const OHWI& ws = r.attr.weights.shape;
    // Output size (h + 2p - (k - 1)d - 1) / s + 1: the strided row gives (7 + 4 - 4 - 1) / 2 + 1 =
    // 4 rows.
    const BHWC dst(
        r.src.b,
        (r.src.h + 2 * r.attr.padding.prepended.h -
         (ws.h - 1) * r.attr.dilations.h - 1) / r.attr.strides.h + 1,
        (r.src.w + 2 * r.attr.padding.prepended.w -
         (ws.w - 1) * r.attr.dilations.w - 1) / r.attr.strides.w + 1,
        ws.o);
    absl::StatusOr<ConvUpdateConst> op = CreateConvUpdateConst(
        gpu, Def(r.precision, S::BUFFER, r.src.b > 1), r.attr, &r.src);
    ASSERT_TRUE(op.ok()) << op.status();
    const std::vector<float> x = Values(r.src.DimensionsProduct(), 7);
    // F16 and F32_F16 both store half weights.
    const bool half_weights = r.precision != P::F32;
    ExpectNear(WalkConv(*op, r.src, x, dst, r.attr.bias.data),
               DirectConv(r.attr, r.src, x, dst, half_weights));
  }
}

// n 4 gives 16 transformed rows; row p uses the weights of position p alone, with no bias and no
// spatial taps.
TEST(ConvUpdateConstWalkTest, PerRowWinogradWeightsFollowTheirRows) {
  for (P precision : {P::F32, P::F16}) {
    SCOPED_TRACE(static_cast<int>(precision));
    const GpuInfo gpu = Adreno("640");
    const int n = 4;
    const Convolution2DAttributes attr = Attr(12, 3, 3, 8);
    const OperationDef def = Def(precision, S::BUFFER);
    absl::StatusOr<ConvUpdateConst> op =
        CreateConvUpdateConstWinograd3x3(gpu, def, attr, n);
    ASSERT_TRUE(op.ok()) << op.status();
    const BHWC src(1, n * n, 3, 8);
    const BHWC dst(1, n * n, 3, 12);
    SizedTensor src_tensor(src, def.src_tensors[0]);
    op->SetSrc(&src_tensor);
    ASSERT_TRUE(op->BindArguments(&op->args_).ok());
    Tensor<OHWI, DataType::FLOAT32> t;
    ASSERT_TRUE(RearrangeWeightsToWinograd3x3TileNxN(attr.weights, &t, n).ok());
    const std::vector<float> x = Values(src.DimensionsProduct(), 2);
    // Row p of the transformed source multiplies position p of the weights.
    std::vector<float> want(dst.DimensionsProduct(), 0.0f);
    for (int p = 0; p < n * n; ++p)
      for (int tile = 0; tile < src.w; ++tile)
        for (int o = 0; o < 12; ++o) {
          double sum = 0.0;
          for (int i = 0; i < 8; ++i) {
            // The transformed weights hold n * n positions per output channel, 8 inputs each.
            float wv = t.data[(o * n * n + p) * 8 + i];
            if (precision != P::F32) wv = static_cast<float>(half(wv));
            sum += wv * x[(p * src.w + tile) * 8 + i];
          }
          want[(p * dst.w + tile) * 12 + o] = static_cast<float>(sum);
        }
    ExpectNear(WalkConv(*op, src, x, dst, {}), want);
  }
}

// Every form of the kernel built by the OpenCL runtime.
using ConvUpdateConstOpenClTest = update_const_test::OpenClBuildTest;

// Each row sets model, compiler version, storage and source shape; version 0 is paired with image
// buffers and no source shape, and a per-row Winograd form is built for every precision.
TEST_F(ConvUpdateConstOpenClTest, EveryFormBuilds) {
  const BHWC big(1, 32, 32, 16);
  const BHWC small(1, 3, 100, 16);
  struct Row {
    std::string name;
    std::string model;
    int compiler;
    S storage;
    const BHWC* src;
    Convolution2DAttributes attr;
    bool batch;
  };
  const std::vector<Row> rows = {
      {"linear", "640", 40, S::BUFFER, &big, Attr(16, 3, 3, 16, 1, 1), false},
      {"z-first", "740", 40, S::BUFFER, &small, Attr(32, 3, 3, 16, 1, 1),
       false},
      {"z-first linear batch", "660", 40, S::BUFFER, &big,
       Attr(32, 3, 3, 16, 2, 1), true},
      {"grouped texture", "640", 40, S::TEXTURE_2D, &small,
       Attr(16, 3, 3, 8, 1, 1, 2), false},
      {"compiler 0 image buffer", "640", 0, S::IMAGE_BUFFER, nullptr,
       Attr(8, 1, 1, 16), false},
  };
  for (P precision : {P::F32, P::F32_F16, P::F16}) {
    for (const Row& r : rows) {
      const std::string label = absl::StrCat(
          "conv_update_const ", r.name, " precision ",
          static_cast<int>(precision));
      SCOPED_TRACE(label);
      const GpuInfo gpu = Adreno(r.model, r.compiler);
      absl::StatusOr<ConvUpdateConst> op = CreateConvUpdateConst(
          gpu, Def(precision, r.storage, r.batch), r.attr, r.src);
      ASSERT_TRUE(op.ok()) << op.status();
      ExpectBuilds(*op, gpu, label);
    }
    const std::string label = absl::StrCat(
        "conv_update_const per-row precision ", static_cast<int>(precision));
    SCOPED_TRACE(label);
    const GpuInfo gpu = Adreno("740");
    absl::StatusOr<ConvUpdateConst> per_row = CreateConvUpdateConstWinograd3x3(
        gpu, Def(precision, S::BUFFER), Attr(16, 3, 3, 16), 6);
    ASSERT_TRUE(per_row.ok()) << per_row.status();
    ExpectBuilds(*per_row, gpu, label);
  }
}

// Weights bound at run time, first with bias, exponent source, per-row weights and the run-time
// channel checks, then with none of them; the destination check's index comes back as
// dst_ch_runtime_index.
TEST_F(ConvUpdateConstOpenClTest, RunTimeWeightsFormsBuild) {
  const GpuInfo gpu = Adreno("740");
  for (P precision : {P::F32, P::F16}) {
    const std::string label = absl::StrCat(
        "conv_update_const run-time weights precision ",
        static_cast<int>(precision));
    SCOPED_TRACE(label);
    OperationDef def = Def(precision, S::BUFFER);
    const TensorDescriptor bias(DeduceDataTypeFromPrecision(precision),
                                S::BUFFER, Layout::LINEAR);
    const TensorDescriptor exp(DeduceDataTypeFromPrecision(precision),
                               S::BUFFER, Layout::HWC);
    ConvRuntimeCheckDesc check;
    check.src_runtime = true;
    check.src_index = 0;
    check.dst_runtime = true;
    check.dst_index = 1;
    absl::StatusOr<ConvUpdateConst> op = CreateConvUpdateConstExternalWeights(
        gpu, def, Attr(16, 1, 1, 16), &bias, nullptr, &exp, true, check);
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(IntArg(*op, "dst_ch_runtime_index"), 1);
    ExpectBuilds(*op, gpu, label);
    absl::StatusOr<ConvUpdateConst> plain = CreateConvUpdateConstExternalWeights(
        gpu, def, Attr(16, 3, 3, 16, 1, 1), nullptr, nullptr, nullptr, false,
        ConvRuntimeCheckDesc());
    ASSERT_TRUE(plain.ok()) << plain.status();
    ExpectBuilds(*plain, gpu, label);
  }
}

}  // namespace
}  // namespace sorvane
