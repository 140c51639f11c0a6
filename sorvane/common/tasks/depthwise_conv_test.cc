// The depthwise kernels: predicates, weights layouts and text facts on the
// CPU; every form run on lavapipe against a direct computation.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "sorvane/common/tasks/depthwise_conv_3x3_stride_h2.h"
#include "sorvane/common/tasks/depthwise_conv_test_util.h"
#include "sorvane/common/tasks/depthwise_conv_tiled.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane::depthwise_test {
namespace {

// Runs the operation at F32 on the layer's source values and compares with
// the reference.
void RunAndExpectMatches(pelkar::SingleOpRunner& runner, DepthwiseConv op,
                         const OperationDef& def, const Layer& layer,
                         const DepthwiseConvolution2DAttributes& attr) {
  // The same source values go to the device and to ExpectMatches, so the reference sees exactly
  // what the kernel read.
  const std::vector<float> src = SourceValues(layer.src);
  absl::StatusOr<std::vector<std::vector<float>>> got =
      runner.Run(std::make_unique<DepthwiseConv>(std::move(op)),
                 {{def.src_tensors[0], src}}, def.dst_tensors);
  ASSERT_TRUE(got.ok()) << got.status();
  // The comparison uses the F32 tolerance, matching the F32 definitions that the callers build.
  ExpectMatches(layer, attr, P::F32, src, (*got)[0]);
}

// ---------------------------------------------------------------------------
// Predicates and tables.

TEST(DepthwiseConvTest, PredicatesOfTheSpecialisedKernels) {
  // The driver refusal depends on this platform version text; fixed differs only in that text.
  GpuInfo broken = DwGpu("adreno (tm) 530", GpuApi::kOpenCl);
  broken.opencl_info.platform_version =
      "OpenCL 2.0 QUALCOMM build: commit #7daed58 changeid #I7ece6fe30d "
      "Date: 10/19/16";
  GpuInfo fixed = DwGpu("adreno (tm) 530", GpuApi::kOpenCl);
  fixed.opencl_info.platform_version = "OpenCL 2.0 QUALCOMM build: commit #1";
  // The same text on a device built without kOpenCl must not refuse the kernel, so the driver
  // check applies under OpenCL only.
  GpuInfo broken_text_on_vulkan = DwGpu("adreno (tm) 530");
  broken_text_on_vulkan.opencl_info.platform_version =
      broken.opencl_info.platform_version;
  const GpuInfo mali = DwGpu("mali-g76");
  struct Case {
    // three, h2 and tiled are the expected answers of the three predicates; rows is the tiled
    // kernel's expected rows_per_thread.
    const char* name;
    Layer layer;
    bool three, h2, tiled;
    int rows;
  };
  const BHWC src(1, 8, 8, 4);
  // Layer fields after the shape are multiplier, kernel height and width, stride, dilation,
  // prepended and appended padding, as HW(h, w). "3x3 s1 p1/0" pads only before, so the 3x3 kernel
  // refuses it. "s(2,1) d(1,2)" still suits the h2 kernel because it constrains only the height.
  std::vector<Case> cases = {
      {"3x3 s1 p1", {src}, true, false, true, 4},
      {"3x3 s1 p0", {src, 1, 3, 3, HW(1, 1), HW(1, 1), HW(0, 0), HW(0, 0)},
       false, false, true, 4},
      {"3x3 s1 p1/0", {src, 1, 3, 3, HW(1, 1), HW(1, 1), HW(1, 1), HW(0, 0)},
       false, false, true, 4},
      {"3x3 m2", {src, 2}, false, false, false, 4},
      {"3x3 s2", {src, 1, 3, 3, HW(2, 2)}, false, true, true, 2},
      {"3x3 s(2,1) d(1,2)", {src, 1, 3, 3, HW(2, 1), HW(1, 2)}, false, true,
       true, 2},
      {"3x3 s(1,2)", {src, 1, 3, 3, HW(1, 2)}, false, false, true, 4},
      {"3x3 d2", {src, 1, 3, 3, HW(1, 1), HW(2, 2)}, false, false, true, 4},
      {"3x3 s2 d2", {src, 1, 3, 3, HW(2, 2), HW(2, 2)}, false, false, false, 2},
      {"5x5 s1", {src, 1, 5, 5, HW(1, 1), HW(1, 1), HW(2, 2), HW(2, 2)}, false,
       false, true, 3},
      {"5x5 s2", {src, 1, 5, 5, HW(2, 2)}, false, false, true, 2},
      {"5x5 d2", {src, 1, 5, 5, HW(1, 1), HW(2, 2)}, false, false, true, 3},
      {"5x3 s1", {src, 1, 5, 3}, false, false, true, 3},
      {"3x5 s1", {src, 1, 3, 5}, false, false, true, 4},
      {"7x7 s1", {src, 1, 7, 7}, false, false, false, 4},
      {"3x3 s3", {src, 1, 3, 3, HW(3, 3)}, false, false, false, 4},
  };
  // Mali, the fixed driver and the Vulkan device with the broken text must agree with the table.
  // The broken OpenCL driver refuses every layer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DepthwiseConvolution2DAttributes attr = Attributes(c.layer);
    EXPECT_EQ(IsDepthwiseConv3x3Supported(mali, attr), c.three);
    EXPECT_EQ(IsDepthwiseConv3x3Supported(fixed, attr), c.three);
    EXPECT_EQ(IsDepthwiseConv3x3Supported(broken_text_on_vulkan, attr),
              c.three);
    EXPECT_FALSE(IsDepthwiseConv3x3Supported(broken, attr));
    EXPECT_EQ(IsDepthWiseConv3x3StrideH2Supported(attr), c.h2);
    EXPECT_EQ(IsDepthwiseConvTiledSupported(attr), c.tiled);
    // Only layers that the tiled predicate accepts are built; the cast depends on the tiled
    // factory returning a DepthwiseConvTiled.
    if (!c.tiled) continue;
    const OperationDef def = Definition(P::F32, S::BUFFER, c.layer);
    absl::StatusOr<std::unique_ptr<GPUOperation>> tiled =
        CreateDepthwiseConvTiled(mali, def, attr);
    ASSERT_TRUE(tiled.ok()) << tiled.status();
    EXPECT_EQ(static_cast<DepthwiseConvTiled&>(**tiled).rows_per_thread,
              c.rows);
  }
}

TEST(DepthwiseConvTest, WeightsFormsPerVendor) {
  struct Case {
    const char* gpu;
    GpuApi api;
    bool generic_buffer;  // UseBuffersForWeights: generic and tiled
    // three_local is true only where three_buffer is too (PowerVR, apple a7 and a8), since local
    // memory is filled from a buffer.
    bool three_buffer, three_local;
  };
  for (const Case& c : std::vector<Case>{
           {"llvmpipe", GpuApi::kVulkan, false, false, false},
           {"amd radeon rx 6800", GpuApi::kVulkan, true, false, false},
           {"mali-g76", GpuApi::kVulkan, true, true, false},
           {"adreno (tm) 640", GpuApi::kVulkan, false, false, false},
           {"nvidia geforce rtx 3080", GpuApi::kVulkan, false, false, false},
           {"intel uhd graphics 620", GpuApi::kVulkan, false, false, false},
           {"powervr rogue ge8320", GpuApi::kVulkan, false, true, true},
           {"apple m1", GpuApi::kVulkan, true, true, false},
           {"apple a8", GpuApi::kMetal, false, true, true},
           {"apple a7", GpuApi::kMetal, false, true, true},
           {"apple a9", GpuApi::kMetal, true, true, false},
       }) {
    SCOPED_TRACE(c.gpu);
    const GpuInfo gpu = DwGpu(c.gpu, c.api);
    EXPECT_EQ(DepthwiseConv::UseBuffersForWeights(gpu), c.generic_buffer);
    EXPECT_EQ(DepthwiseConv3x3WeightsInBuffer(gpu), c.three_buffer);
    EXPECT_EQ(DepthwiseConv3x3WeightsInLocalMemory(gpu), c.three_local);
  }
  // OpenCL without images keeps every form in buffers.
  GpuInfo no_images = DwGpu("adreno (tm) 640", GpuApi::kOpenCl);
  // With images off under OpenCL, all three weight forms use buffers, and the 3x3 kernels still
  // skip local memory on this Adreno.
  no_images.opencl_info.supports_images = false;
  EXPECT_TRUE(DepthwiseConv::UseBuffersForWeights(no_images));
  EXPECT_TRUE(DepthwiseConv3x3WeightsInBuffer(no_images));
  EXPECT_FALSE(DepthwiseConv3x3WeightsInLocalMemory(no_images));
}

TEST(DepthwiseConvTest, WorkGroupsOfEachKernel) {
  const GpuInfo amd = DwGpu("amd radeon rx 6800");
  const GpuInfo power = DwGpu("powervr rogue ge8320");
  const GpuInfo plain = DwGpu("llvmpipe");
  const Layer three{BHWC(1, 16, 16, 8)};
  const Layer five{BHWC(1, 16, 16, 8), 1, 5, 5, HW(1, 1), HW(1, 1), HW(2, 2),
                   HW(2, 2)};
  // Asks for exhaustive tuning, so a single candidate shows that the kernel pins its group
  // regardless of tuning.
  const auto candidates = [](const GPUOperation& op, const GpuInfo& gpu) {
    std::vector<Vec3<int>> groups;
    op.GetPossibleKernelWorkGroups(TuningType::kExhaustive, gpu, KernelInfo(),
                                   &groups);
    return groups;
  };
  // The generic kernel: fixed (16, 16, 1) with the caches only.
  absl::StatusOr<DepthwiseConv> cached = CreateDepthwiseConvolution2D(
      amd, Definition(P::F32, S::BUFFER, five), Attributes(five));
  ASSERT_TRUE(cached.ok()) << cached.status();
  EXPECT_EQ(candidates(*cached, amd), std::vector<Vec3<int>>{Vec3<int>(16, 16, 1)});
  // The 3x3 layer on AMD gets no spatial cache, because nine taps are below the cache threshold.
  absl::StatusOr<DepthwiseConv> uncached = CreateDepthwiseConvolution2D(
      amd, Definition(P::F32, S::BUFFER, three), Attributes(three));
  ASSERT_TRUE(uncached.ok());
  EXPECT_FALSE(uncached->params().use_spatial_caching);
  // The 3x3 kernels: fixed (8, 4, 1) with local memory only.
  absl::StatusOr<DepthwiseConv3x3> local = CreateDepthwiseConv3x3(
      power, Definition(P::F16, S::BUFFER, three), Attributes(three));
  ASSERT_TRUE(local.ok()) << local.status();
  EXPECT_TRUE(local->weights_in_local_memory());
  EXPECT_EQ(candidates(*local, power), std::vector<Vec3<int>>{Vec3<int>(8, 4, 1)});
  EXPECT_EQ(local->compiler_options_,
            std::vector<CompilerOptions>{
                CompilerOptions::kRelaxedFloatingPointMath});
  // llvmpipe chooses texture weights (see the vendor table), so no local copy is made.
  absl::StatusOr<DepthwiseConv3x3> texture = CreateDepthwiseConv3x3(
      plain, Definition(P::F16, S::BUFFER, three), Attributes(three));
  ASSERT_TRUE(texture.ok());
  EXPECT_FALSE(texture->weights_in_local_memory());
  EXPECT_TRUE(texture->compiler_options_.empty());
  // Stride 2 in both axes fits the h2 kernel; on PowerVR it takes the same fixed group.
  const Layer h2{BHWC(1, 16, 16, 8), 1, 3, 3, HW(2, 2)};
  absl::StatusOr<DepthWiseConv3x3StrideH2> h2_local =
      CreateDepthWiseConv3x3StrideH2(Definition(P::F32, S::BUFFER, h2),
                                     Attributes(h2), power);
  ASSERT_TRUE(h2_local.ok()) << h2_local.status();
  EXPECT_EQ(candidates(*h2_local, power),
            std::vector<Vec3<int>>{Vec3<int>(8, 4, 1)});
  // The tiled kernel: (16, 1, 2) when the slices pair up, else (16, 1, 1),
  // whatever the tuning.
  for (const auto& [channels, z] : {std::pair<int, int>{8, 2}, {12, 1}, {5, 2},
                                    {4, 1}}) {
    const Layer tiled{BHWC(1, 8, 8, channels)};
    absl::StatusOr<std::unique_ptr<GPUOperation>> op = CreateDepthwiseConvTiled(
        plain, Definition(P::F32, S::BUFFER, tiled), Attributes(tiled));
    ASSERT_TRUE(op.ok());
    EXPECT_EQ(candidates(**op, plain),
              std::vector<Vec3<int>>{Vec3<int>(16, 1, z)})
        << channels << " channels";
  }
}

// ---------------------------------------------------------------------------
// Weights layouts against element references.

TEST(DepthwiseConvTest, GenericWeightsLayoutPerMultiplier) {
  for (const auto& [m, channels] :
       {std::pair<int, int>{1, 5}, {2, 3}, {3, 5}, {4, 3}, {1, 4}}) {
    SCOPED_TRACE(absl::StrCat("M ", m, ", ", channels, " channels"));
    // The filter is 2 by 3, so every slice holds 6 taps of 4 lanes.
    const Layer l{BHWC(1, 4, 4, channels), m, 2, 3};
    const DepthwiseConvolution2DAttributes attr = Attributes(l);
    const std::vector<float> got = RearrangeWeightsForDWConv2D<float>(attr.weights);
    const int out_channels = m * channels;
    const int slices = (out_channels + 3) / 4;
    // M 3 with 5 channels gives 15 output channels, 4 slices and 4 * 6 * 4 = 96 values.
    ASSERT_EQ(got.size(), static_cast<size_t>(slices * 2 * 3 * 4));
    const std::vector<half> halves = RearrangeWeightsForDWConv2D<half>(attr.weights);
    ASSERT_EQ(halves.size(), got.size());
    for (int s = 0; s < slices; ++s) {
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
          for (int lane = 0; lane < 4; ++lane) {
            // Example with M 2 and 3 channels: c 5 uses filter 1 of input channel 2, while lanes c
            // 6 and 7 lie past the 6 output channels and must be zero.
            const int c = 4 * s + lane;
            // Output channel c multiplies input channel c / M with its
            // (c % M)-th filter, as the runtime's filter [1, H, W, C * M].
            const float want =
                c < out_channels
                    ? attr.weights.data[((c % m) * 2 * 3 + y * 3 + x) *
                                            channels +
                                        c / m]
                    : 0.0f;
            // The layout is slice-major, then taps in row-major order, then the 4 lanes.
            const size_t at = ((s * 2 + y) * 3 + x) * 4 + lane;
            EXPECT_EQ(got[at], want) << s << " " << y << " " << x << " " << lane;
            // The half layout must round each value exactly as half(want) does, so it is compared
            // bit for bit.
            EXPECT_EQ(halves[at].bits, half(want).bits);
          }
        }
      }
    }
  }
}

TEST(DepthwiseConvTest, ThreeByThreeWeightsAndBiasPerSlice) {
  // The bias sizes cover a full bias, a short one and none; bias lanes past the size must be zero.
  for (int bias_size : {6, 2, 0}) {
    SCOPED_TRACE(absl::StrCat(bias_size, " bias values"));
    const Layer l{BHWC(1, 4, 4, 6), 1, 3, 3, HW(1, 1), HW(1, 1), HW(1, 1),
                  HW(1, 1), bias_size};
    const DepthwiseConvolution2DAttributes attr = Attributes(l);
    // 6 channels make 2 slices of 10 vectors; lanes 6 and 7 of slice 1 hold zeros.
    std::vector<Vec4<float>> got(2 * 10);
    RearrangeWeightsAndBiasesData(attr.weights, attr.bias, absl::MakeSpan(got));
    std::vector<Vec4<half>> halves(2 * 10);
    RearrangeWeightsAndBiasesData(attr.weights, attr.bias,
                                  absl::MakeSpan(halves));
    for (int s = 0; s < 2; ++s) {
      for (int k = 0; k < 10; ++k) {
        for (int lane = 0; lane < 4; ++lane) {
          const int c = 4 * s + lane;
          float want = 0.0f;
          // With one output filter, OHWI puts tap k of channel c at k * 6 + c.
          if (k < 9 && c < 6) want = attr.weights.data[k * 6 + c];
          if (k == 9 && c < bias_size) want = attr.bias.data[c];
          EXPECT_EQ(got[s * 10 + k][lane], want) << s << " " << k << " " << lane;
          EXPECT_EQ(halves[s * 10 + k][lane].bits, half(want).bits);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Text facts.

TEST(DepthwiseConvTest, AmdCachesFollowTheKernelAndTheLimit) {
  const GpuInfo amd = DwGpu("amd radeon rx 6800");
  const auto make = [&](const Layer& l, P precision, const GpuInfo& gpu) {
    absl::StatusOr<DepthwiseConv> op = CreateDepthwiseConvolution2D(
        gpu, Definition(precision, S::BUFFER, l), Attributes(l));
    EXPECT_TRUE(op.ok()) << op.status();
    return std::move(*op);
  };
  // 5x5: a 20x20 spatial cache in 2x2 unrolled blocks; 25 weights for 256
  // threads, one guarded pass.
  const Layer five{BHWC(1, 16, 16, 8), 1, 5, 5, HW(1, 1), HW(1, 1), HW(2, 2),
                   HW(2, 2)};
  const DepthwiseConv cached = make(five, P::F32, amd);
  const std::string& code = cached.code_;
  EXPECT_TRUE(cached.params().use_spatial_caching);
  EXPECT_TRUE(cached.params().use_weights_caching);
  EXPECT_TRUE(absl::StrContains(code, "__local float4 spatial_cache[20][20];"))
      << code;
  int blocks = 0;
  for (size_t at = code.find("if ((ucl::GetLocalId<0>() + ");
       at != std::string::npos;
       at = code.find("if ((ucl::GetLocalId<0>() + ", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 4);
  EXPECT_TRUE(absl::StrContains(code, "(ucl::GetLocalId<0>() + 16) < 20"));
  EXPECT_TRUE(absl::StrContains(code, "__local float4 weights_cache[25];"));
  // 25 weights against 256 threads need one pass, guarded by linear_local_id < 25.
  EXPECT_TRUE(absl::StrContains(
      code, "if (linear_local_id < 25) {\n    weights_cache[linear_local_id + "
            "0] = args.weights.Read(S * args.kernels_total_size + "
            "linear_local_id + 0);"))
      << code;
  // The first and last matches coincide, so the weight copy appears only once.
  EXPECT_EQ(code.find("weights_cache[linear_local_id + 0]"),
            code.rfind("weights_cache[linear_local_id + 0]"));
  EXPECT_TRUE(absl::StrContains(code, "for (int ky = 0; ky < 5; ++ky)"));
  // The barrier precedes every return, so no thread leaves before the caches are filled.
  EXPECT_LT(code.find("ucl::SyncThreads<WorkGroup, Local>();"),
            code.find("return;"));
  // No caches for 9 taps, for stride or dilation 2, or past the local
  // memory: 31x31 at F32 needs 46x46 + 961 vectors.
  const Layer three{BHWC(1, 16, 16, 8)};
  const Layer strided{BHWC(1, 16, 16, 8), 1, 5, 5, HW(2, 2)};
  const Layer dilated{BHWC(1, 16, 16, 8), 1, 5, 5, HW(1, 1), HW(2, 2)};
  const Layer huge{BHWC(1, 40, 40, 4), 1, 31, 31, HW(1, 1), HW(1, 1),
                   HW(15, 15), HW(15, 15)};
  for (const Layer& l : {three, strided, dilated, huge}) {
    const DepthwiseConv op = make(l, P::F32, amd);
    EXPECT_FALSE(op.params().use_spatial_caching) << l.kh << " " << l.stride.h;
    EXPECT_FALSE(absl::StrContains(op.code_, "__local"));
  }
  // 9x9 at F32 (24x24 + 81 vectors, about 10 KiB) fits the 16 KiB minimum;
  // other vendors never cache.
  const Layer nine{BHWC(1, 20, 20, 4), 1, 9, 9, HW(1, 1), HW(1, 1), HW(4, 4),
                   HW(4, 4)};
  EXPECT_TRUE(make(nine, P::F32, amd).params().use_spatial_caching);
  EXPECT_FALSE(make(nine, P::F32, DwGpu("mali-g76")).params().use_spatial_caching);
  GpuInfo small = amd;
  // With 8192 bytes, F32 (10512) no longer fits, but F16 (5256) does.
  small.vulkan_info.max_compute_shared_memory_size = 8192;
  EXPECT_FALSE(make(nine, P::F32, small).params().use_spatial_caching);
  EXPECT_TRUE(make(nine, P::F16, small).params().use_spatial_caching);
}

TEST(DepthwiseConvTest, ArgumentsAndReadsPerMultiplier) {
  const GpuInfo gpu = DwGpu("llvmpipe");
  struct Case {
    int m;
    bool ch_multiplier;
    const char* read;
  };
  // Only M 3 passes the multiplier as an argument. M 2 picks a half of the read by slice parity,
  // and M 4 divides by a constant.
  for (const Case& c : std::vector<Case>{
           {1, false, "src_final = args.src_tensor.Read(x_c, y_c, S);"},
           {2, false, "S % 2 == 0 ? src.xy : src.zw"},
           {3, true, "int s_layer = S / args.ch_multiplier;"},
           {4, false, "int s_layer = S / 4;"},
       }) {
    SCOPED_TRACE(absl::StrCat("M ", c.m));
    const Layer l{BHWC(1, 6, 6, 3), c.m};
    absl::StatusOr<DepthwiseConv> dw = CreateDepthwiseConvolution2D(
        gpu, Definition(P::F32_F16, S::TEXTURE_2D, l), Attributes(l));
    ASSERT_TRUE(dw.ok()) << dw.status();
    EXPECT_EQ(absl::StrContains(dw->code_, "args.ch_multiplier"),
              c.ch_multiplier);
    EXPECT_TRUE(absl::StrContains(dw->code_, c.read)) << dw->code_;
    // F32_F16: half values, float accumulation; texture weights by (tap, S).
    EXPECT_TRUE(absl::StrContains(dw->code_, "float4 r = ucl::Init<float4>"));
    EXPECT_TRUE(absl::StrContains(dw->code_, "half4 f = args.weights.Read(fx_c, S);"));
  }
  // Run-time weights: bounds from the weights tensor, no kernel arguments.
  const Layer l{BHWC(1, 6, 6, 5)};
  absl::StatusOr<DepthwiseConv> runtime =
      CreateDepthwiseConvolution2DDynamicWeights(
          gpu, Definition(P::F32, S::BUFFER, l, true), Attributes(l));
  ASSERT_TRUE(runtime.ok()) << runtime.status();
  EXPECT_TRUE(absl::StrContains(runtime->code_, "ky < args.weights.Height()"));
  EXPECT_TRUE(absl::StrContains(runtime->code_, "args.weights.Read(kx, ky, S)"));
  EXPECT_FALSE(absl::StrContains(runtime->code_, "kernel_size_x"));
  EXPECT_FALSE(absl::StrContains(runtime->code_, "kernels_total_size"));
}

// The CPU form's lanes run along x: the width per work item keeps few of
// them idle and the height shrinks before the grid runs short of groups.
TEST(DepthwiseConvTest, CpuBlockFollowsTheWidthAndTheGrid) {
  struct Case {
    BHWC dst;
    int stride_x, span_x;
    Vec2<int> block;
  };
  // Each case pairs a destination shape, stride and span_x with the block that
  // GuessDepthwiseCpuBlock must return.
  for (const Case& c : std::vector<Case>{
           // 9 items of 4 fill 16 lanes; 7 of 5 fill 8.
           {BHWC(1, 33, 33, 960), 1, 4, Vec2<int>(5, 4)},
           // At stride 2 a narrower item reads fewer columns: 22 of 3 in 24
           // lanes beat 17 of 4 in 24.
           {BHWC(1, 65, 65, 96), 2, 2, Vec2<int>(3, 4)},
           {BHWC(1, 129, 129, 32), 1, 2, Vec2<int>(5, 4)},
           // Few groups: the height, then the width, halves.
           {BHWC(1, 16, 32, 8), 1, 2, Vec2<int>(2, 1)},
           {BHWC(1, 7, 5, 4), 1, 2, Vec2<int>(1, 1)},
       }) {
    SCOPED_TRACE(absl::StrCat(c.dst.w, "x", c.dst.h, "x", c.dst.c));
    TensorDescriptor dst(DataType::FLOAT32, S::TEXTURE_2D, Layout::HWC);
    dst.SetBHWCShape(c.dst);
    EXPECT_EQ(GuessDepthwiseCpuBlock(dst, c.stride_x, c.span_x), c.block);
  }
}

TEST(DepthwiseConvTest, RefusesDepthAndMalformedLayers) {
  const GpuInfo gpu = DwGpu("llvmpipe");
  const Layer l{BHWC(1, 6, 6, 4)};
  // HWDC carries a depth axis, which every factory rejects as Unimplemented before looking at the
  // weights.
  OperationDef volume = Definition(P::F32, S::BUFFER, l);
  volume.src_tensors[0] = TensorDescriptor(DataType::FLOAT32, S::BUFFER,
                                           Layout::HWDC);
  volume.dst_tensors[0] = volume.src_tensors[0];
  const DepthwiseConvolution2DAttributes attr = Attributes(l);
  EXPECT_EQ(CreateDepthwiseConvolution2D(gpu, volume, attr).status().code(),
            absl::StatusCode::kUnimplemented);
  EXPECT_EQ(CreateDepthwiseConv3x3(gpu, volume, attr).status().code(),
            absl::StatusCode::kUnimplemented);
  EXPECT_EQ(CreateDepthwiseConvTiled(gpu, volume, attr).status().code(),
            absl::StatusCode::kUnimplemented);
  DepthwiseConvolution2DAttributes short_weights = attr;
  // One weight short of the 3x3x4 shape is refused as InvalidArgument.
  short_weights.weights.data.pop_back();
  EXPECT_EQ(CreateDepthwiseConvolution2D(
                gpu, Definition(P::F32, S::BUFFER, l), short_weights)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
  DepthwiseConvolution2DAttributes no_stride = attr;
  // A zero height stride is refused as InvalidArgument.
  no_stride.strides = HW(0, 1);
  EXPECT_EQ(CreateDepthwiseConvolution2D(gpu, Definition(P::F32, S::BUFFER, l),
                                         no_stride)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
  // A 3x3 factory on a layer its predicate refuses.
  const Layer five{BHWC(1, 6, 6, 4), 1, 5, 5};
  EXPECT_EQ(CreateDepthwiseConv3x3(gpu, Definition(P::F32, S::BUFFER, five),
                                   Attributes(five))
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(DepthwiseConvTest, WeightsPastTheTextureLimitsGoToABuffer) {
  GpuInfo gpu = DwGpu("llvmpipe");
  // With textures limited to 8 texels, the stride 2 layer goes to the generic kernel, whose 9 taps
  // no longer fit a texture row.
  gpu.vulkan_info.max_image_dimension_2d = 8;
  // 3x3 taps are 9 texels wide, past the 8 allowed.
  const Layer l{BHWC(1, 6, 6, 4), 1, 3, 3, HW(2, 2)};
  absl::StatusOr<DepthwiseConv> generic = CreateDepthwiseConvolution2D(
      gpu, Definition(P::F32, S::BUFFER, l), Attributes(l));
  ASSERT_TRUE(generic.ok()) << generic.status();
  EXPECT_TRUE(generic->weights_in_buffer());
  EXPECT_TRUE(absl::StrContains(generic->code_, "args.weights.Read(fx_c);"));
  // On llvmpipe the 3x3 kernel would use a texture, but ten vectors pass the 8-texel limit. The
  // upload falls back to a buffer, and even the bias is read at S * 10 + 9.
  const Layer three{BHWC(1, 6, 6, 4)};
  absl::StatusOr<DepthwiseConv3x3> op = CreateDepthwiseConv3x3(
      gpu, Definition(P::F32, S::BUFFER, three), Attributes(three));
  ASSERT_TRUE(op.ok()) << op.status();
  EXPECT_TRUE(absl::StrContains(op->code_, "args.weights.Read(S * 10 + 9)"));
  // At 16 texels the 9 taps fit again, and the generic kernel returns to a texture.
  gpu.vulkan_info.max_image_dimension_2d = 16;
  generic = CreateDepthwiseConvolution2D(gpu, Definition(P::F32, S::BUFFER, l),
                                         Attributes(l));
  ASSERT_TRUE(generic.ok());
  EXPECT_FALSE(generic->weights_in_buffer());
}

// ---------------------------------------------------------------------------
// On lavapipe.

// One runner per precision road: F32, F32_F16, explicit F16, packed F16.
// Each form once, the precision roads (F32, F32_F16, explicit and packed
// F16) and storages taken in turn; every combination is on the long sweep.
TEST(DepthwiseConvTest, EveryFormRuns) {
  const std::vector<FormCase> forms = FormCases();
  // The boolean is disable_explicit_fp16, which separates packed F16 from explicit F16.
  const std::pair<P, bool> roads[] = {
      {P::F32, false}, {P::F32_F16, false}, {P::F16, false}, {P::F16, true}};
  const S storages[] = {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D};
  for (int road = 0; road < 4; ++road) {
    pelkar::SingleOpRunner::Options options;
    options.disable_explicit_fp16 = roads[road].second;
    absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
        pelkar::SingleOpRunner::Create(options);
    ASSERT_TRUE(runner.ok()) << runner.status();
    // Form i runs on road i % 4 with storage i % 3. Because 4 and 3 share no factor, any 12
    // consecutive forms cover every road and storage pair once; form 5, for example, runs on
    // F32_F16 with TEXTURE_2D.
    for (size_t i = road; i < forms.size(); i += 4) {
      const S storage = storages[i % 3];
      SCOPED_TRACE(absl::StrCat(forms[i].name, "; precision ",
                                static_cast<int>(roads[road].first),
                                roads[road].second ? " packed" : "",
                                "; storage ", static_cast<int>(storage)));
      RunForm(**runner, roads[road].first, storage, forms[i]);
    }
  }
}

TEST(DepthwiseConvTest, CachedAndUncachedLargeKernelsOnAmd) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  // The device info is relabelled as AMD so the AMD-only caching choice is compiled and run on
  // lavapipe.
  const GpuInfo amd = AsVendor((*runner)->gpu_info(), "amd radeon rx 6800");
  struct Case {
    Layer layer;
    bool cached;
  };
  // The 9x9 layer fits the cache and the 31x31 layer does not, so both the cached and uncached AMD
  // paths are run.
  for (const Case& c : std::vector<Case>{
           {{BHWC(1, 21, 19, 5), 1, 9, 9, HW(1, 1), HW(1, 1), HW(4, 4),
             HW(4, 4)},
            true},
           {{BHWC(1, 34, 33, 4), 1, 31, 31, HW(1, 1), HW(1, 1), HW(15, 15),
             HW(15, 15)},
            false},
       }) {
    SCOPED_TRACE(absl::StrCat(c.layer.kh, "x", c.layer.kw));
    const OperationDef def = Definition(P::F32, S::BUFFER, c.layer);
    const DepthwiseConvolution2DAttributes attr = Attributes(c.layer);
    absl::StatusOr<DepthwiseConv> op =
        CreateDepthwiseConvolution2D(amd, def, attr);
    ASSERT_TRUE(op.ok()) << op.status();
    EXPECT_EQ(op->params().use_spatial_caching, c.cached);
    RunAndExpectMatches(**runner, std::move(*op), def, c.layer, attr);
  }
}

// The CPU-device form computes blocks of outputs per work item: sizes that
// leave partial blocks at the right and bottom edges, lanes past the width
// in the last work group, strides and dilations that make the block's
// windows overlap or skip columns.
TEST(DepthwiseConvTest, CpuFormBlocksWithPartialEdgesMatchTheReference) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  const GpuInfo& gpu = (*runner)->gpu_info();
  // The block is chosen only for CPU devices, so the run requires lavapipe to report itself as
  // one.
  ASSERT_TRUE(gpu.IsCpuDevice());
  struct Case {
    const char* name;
    Layer layer;
    S storage;
  };
  for (const Case& c : std::vector<Case>{
           {"3x3 stride 1", {BHWC(1, 38, 34, 32)}, S::TEXTURE_2D},
           {"3x3 stride 2",
            {BHWC(1, 75, 68, 30), 1, 3, 3, HW(2, 2), HW(1, 1), HW(0, 0),
             HW(1, 1)},
            S::BUFFER},
           {"5x5 dilation 2",
            {BHWC(1, 37, 34, 32), 1, 5, 5, HW(1, 1), HW(2, 2), HW(4, 4),
             HW(4, 4)},
            S::TEXTURE_2D},
       }) {
    SCOPED_TRACE(c.name);
    const OperationDef def = Definition(P::F32, c.storage, c.layer);
    const DepthwiseConvolution2DAttributes attr = Attributes(c.layer);
    absl::StatusOr<DepthwiseConv> op =
        CreateDepthwiseConvolution2D(gpu, def, attr);
    ASSERT_TRUE(op.ok()) << op.status();
    const BHWC out = OutShape(c.layer);
    const Vec2<int> block = op->params().cpu_block;
    // These assertions keep the cases honest: each layer must yield a real block and leave a
    // partial block on both edges.
    ASSERT_GT(block.x * block.y, 1);
    ASSERT_TRUE(out.w % block.x != 0 && out.h % block.y != 0)
        << out.w << "x" << out.h << " in blocks of " << block.x << "x"
        << block.y;
    RunAndExpectMatches(**runner, std::move(*op), def, c.layer, attr);
  }
}

// A tap that falls outside the source is clamped onto the edge column; an
// infinity there must not reach outputs whose window excludes it.
TEST(DepthwiseConvTest, InfinityInTheBorderColumnLeavesOtherOutputsFinite) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  const GpuInfo& device = (*runner)->gpu_info();
  // BHWC takes height before width: 6 rows of 7 columns.
  const BHWC src(1, 6, 7, 4);
  // Dilation 2 in width: output column 1 reads columns -1, 1 and 3, and -1
  // clamps onto column 0.
  const Layer dilated{src, 1, 3, 3, HW(1, 1), HW(1, 2), HW(1, 2), HW(1, 2)};
  for (const FormCase& c : std::vector<FormCase>{
           {"generic, texture", Form::kGenericTexture, "", dilated},
           {"generic, buffer", Form::kGenericBuffer, "amd radeon rx 6800",
            dilated},
           {"generic, caches", Form::kGenericCaches, "amd radeon rx 6800",
            {src, 1, 5, 5, HW(1, 1), HW(1, 1), HW(2, 2), HW(2, 2)}},
           {"stride 2 in height", Form::kH2Texture, "",
            {src, 1, 3, 3, HW(2, 1), HW(1, 2), HW(1, 2), HW(1, 2)}},
           {"tiled", Form::kTiledTexture, "", dilated},
       }) {
    SCOPED_TRACE(c.name);
    // An empty vendor keeps the device's own info; the AMD entries reach the buffer and cache
    // paths.
    const GpuInfo gpu = AsVendor(device, c.vendor);
    const OperationDef def = Definition(P::F32, S::TEXTURE_2D, c.layer);
    const DepthwiseConvolution2DAttributes attr = Attributes(c.layer);
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        MakeForm(c.form, gpu, def, attr);
    ASSERT_TRUE(op.ok()) << op.status();
    std::vector<float> values = SourceValues(src);
    for (int y = 0; y < src.h; ++y) {
      for (int ch = 0; ch < src.c; ++ch) {
        // Sets column 0 of every row and channel, the column that taps at x -1 clamp onto.
        values[(y * src.w) * src.c + ch] = std::numeric_limits<float>::infinity();
      }
    }
    absl::StatusOr<std::vector<std::vector<float>>> got =
        (*runner)->Run(std::move(*op), {{def.src_tensors[0], values}},
                       def.dst_tensors);
    ASSERT_TRUE(got.ok()) << got.status();
    std::vector<double> scale;
    // Reference also returns a per-output scale that sizes each tolerance.
    const std::vector<double> want = Reference(c.layer, attr, values, &scale);
    int finite = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      // Outputs whose exact value is infinite are skipped; every finite one must stay finite.
      if (!std::isfinite(want[i])) continue;
      ++finite;
      ASSERT_TRUE(std::isfinite((*got)[0][i])) << "output " << i;
      // The bound is 15 units of 2^-24 relative to the scale, plus a tiny absolute floor for zero
      // scale.
      ASSERT_LE(std::abs((*got)[0][i] - want[i]),
                15 * std::ldexp(1.0, -24) * scale[i] + 1e-30);
    }
    // At least one finite output is needed, or the check would pass without testing anything.
    EXPECT_GT(finite, 0);
  }
}

}  // namespace
}  // namespace sorvane::depthwise_test
