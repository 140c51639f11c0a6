// The depthwise kernels: predicates, weights layouts and text facts on the
// CPU; every form run on lavapipe against a direct computation.

#include <cmath>
#include <type_traits>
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
#include "sorvane/common/tasks/depthwise_conv_tiled.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane {
namespace {

using S = TensorStorageType;
using P = CalculationsPrecision;

GpuInfo DwGpu(const std::string& name, GpuApi api = GpuApi::kVulkan) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.vulkan_info.max_compute_work_group_invocations = 1024;
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  gpu.opencl_info.supports_images = true;
  return gpu;
}

// The source's shape and the attributes of one depthwise layer; the
// weights and bias are seeded values in [-1, 1].
struct Layer {
  BHWC src;
  int m = 1, kh = 3, kw = 3;
  HW stride = HW(1, 1), dilation = HW(1, 1);
  HW pad_before = HW(1, 1), pad_after = HW(1, 1);
  int bias_size = -1;  // -1: one per output channel
};

float Seeded(int n) {
  return static_cast<float>((n * 7919 + 13) % 41 - 20) / 20.0f;
}

DepthwiseConvolution2DAttributes Attributes(const Layer& l) {
  DepthwiseConvolution2DAttributes attr;
  attr.weights.shape = OHWI(l.m, l.kh, l.kw, l.src.c);
  for (int n = 0; n < attr.weights.shape.DimensionsProduct(); ++n) {
    attr.weights.data.push_back(Seeded(n));
  }
  const int bias = l.bias_size < 0 ? l.m * l.src.c : l.bias_size;
  attr.bias.shape = Linear(bias);
  for (int n = 0; n < bias; ++n) attr.bias.data.push_back(Seeded(n + 500));
  attr.strides = l.stride;
  attr.dilations = l.dilation;
  attr.padding.prepended = l.pad_before;
  attr.padding.appended = l.pad_after;
  return attr;
}

BHWC OutShape(const Layer& l) {
  const auto size = [](int in, int k, int s, int d, int before, int after) {
    return (in + before + after - (k - 1) * d - 1) / s + 1;
  };
  return BHWC(l.src.b,
              size(l.src.h, l.kh, l.stride.h, l.dilation.h, l.pad_before.h,
                   l.pad_after.h),
              size(l.src.w, l.kw, l.stride.w, l.dilation.w, l.pad_before.w,
                   l.pad_after.w),
              l.src.c * l.m);
}

OperationDef Definition(P precision, S storage, const Layer& l,
                        bool runtime_weights = false) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  const Layout layout = l.src.b > 1 ? Layout::BHWC : Layout::HWC;
  TensorDescriptor in(type, storage, layout);
  in.SetBHWCShape(l.src);
  TensorDescriptor out(type, storage, layout);
  out.SetBHWCShape(OutShape(l));
  def.src_tensors = {in};
  if (runtime_weights) {
    TensorDescriptor w(type, storage, Layout::HWC);
    w.SetBHWCShape(BHWC(1, l.kh, l.kw, l.src.c));
    def.src_tensors.push_back(w);
  }
  def.dst_tensors = {out};
  return def;
}

std::vector<float> SourceValues(const BHWC& shape) {
  std::vector<float> v(shape.DimensionsProduct());
  for (size_t n = 0; n < v.size(); ++n) v[n] = Seeded(static_cast<int>(n) + 77);
  return v;
}

// The layer in double precision, taps outside the source skipped; `scale`
// gets the sum of |product| and |bias| per output, for the error bound.
std::vector<double> Reference(const Layer& l,
                              const DepthwiseConvolution2DAttributes& attr,
                              const std::vector<float>& src,
                              std::vector<double>* scale) {
  const BHWC out = OutShape(l);
  std::vector<double> result(out.DimensionsProduct());
  scale->assign(result.size(), 0.0);
  const OHWI& w = attr.weights.shape;
  for (int b = 0; b < out.b; ++b) {
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x) {
        for (int c = 0; c < out.c; ++c) {
          const double bias =
              c < static_cast<int>(attr.bias.data.size()) ? attr.bias.data[c]
                                                          : 0.0;
          double sum = bias, abs_sum = std::abs(bias);
          for (int ky = 0; ky < w.h; ++ky) {
            for (int kx = 0; kx < w.w; ++kx) {
              const int sy = y * l.stride.h - l.pad_before.h + ky * l.dilation.h;
              const int sx = x * l.stride.w - l.pad_before.w + kx * l.dilation.w;
              if (sy < 0 || sy >= l.src.h || sx < 0 || sx >= l.src.w) continue;
              const double v =
                  src[((b * l.src.h + sy) * l.src.w + sx) * l.src.c + c / l.m];
              const double f =
                  attr.weights.data[w.LinearIndex({c % l.m, ky, kx, c / l.m})];
              sum += v * f;
              abs_sum += std::abs(v * f);
            }
          }
          const size_t at = ((b * out.h + y) * out.w + x) * out.c + c;
          result[at] = sum;
          (*scale)[at] = abs_sum;
        }
      }
    }
  }
  return result;
}

// Rounding of inputs, weights, products and sums, and of the output: at most
// (taps + 6) u of the absolute sum, u = 2^-24 for F32 and 2^-11 otherwise.
void ExpectMatches(const Layer& l, const DepthwiseConvolution2DAttributes& attr,
                   P precision, const std::vector<float>& src,
                   const std::vector<float>& got) {
  std::vector<double> scale;
  const std::vector<double> want = Reference(l, attr, src, &scale);
  ASSERT_EQ(got.size(), want.size());
  const double u = precision == P::F32 ? std::ldexp(1.0, -24)
                                       : std::ldexp(1.0, -11);
  const double taps = l.kh * l.kw;
  for (size_t i = 0; i < want.size(); ++i) {
    const double bound = (taps + 6) * u * scale[i] + 1e-30;
    ASSERT_LE(std::abs(got[i] - want[i]), bound)
        << "at " << i << ": got " << got[i] << ", want " << want[i];
  }
}

// ---------------------------------------------------------------------------
// Predicates and tables.

TEST(DepthwiseConvTest, PredicatesOfTheSpecialisedKernels) {
  GpuInfo broken = DwGpu("adreno (tm) 530", GpuApi::kOpenCl);
  broken.opencl_info.platform_version =
      "OpenCL 2.0 QUALCOMM build: commit #7daed58 changeid #I7ece6fe30d "
      "Date: 10/19/16";
  GpuInfo fixed = DwGpu("adreno (tm) 530", GpuApi::kOpenCl);
  fixed.opencl_info.platform_version = "OpenCL 2.0 QUALCOMM build: commit #1";
  GpuInfo broken_text_on_vulkan = DwGpu("adreno (tm) 530");
  broken_text_on_vulkan.opencl_info.platform_version =
      broken.opencl_info.platform_version;
  const GpuInfo mali = DwGpu("mali-g76");
  struct Case {
    const char* name;
    Layer layer;
    bool three, h2, tiled;
    int rows;
  };
  const BHWC src(1, 8, 8, 4);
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
  absl::StatusOr<DepthwiseConv3x3> texture = CreateDepthwiseConv3x3(
      plain, Definition(P::F16, S::BUFFER, three), Attributes(three));
  ASSERT_TRUE(texture.ok());
  EXPECT_FALSE(texture->weights_in_local_memory());
  EXPECT_TRUE(texture->compiler_options_.empty());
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
    const Layer l{BHWC(1, 4, 4, channels), m, 2, 3};
    const DepthwiseConvolution2DAttributes attr = Attributes(l);
    const std::vector<float> got = RearrangeWeightsForDWConv2D<float>(attr.weights);
    const int out_channels = m * channels;
    const int slices = (out_channels + 3) / 4;
    ASSERT_EQ(got.size(), static_cast<size_t>(slices * 2 * 3 * 4));
    const std::vector<half> halves = RearrangeWeightsForDWConv2D<half>(attr.weights);
    ASSERT_EQ(halves.size(), got.size());
    for (int s = 0; s < slices; ++s) {
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
          for (int lane = 0; lane < 4; ++lane) {
            const int c = 4 * s + lane;
            // Output channel c multiplies input channel c / M with its
            // (c % M)-th filter, as the runtime's filter [1, H, W, C * M].
            const float want =
                c < out_channels
                    ? attr.weights.data[((c % m) * 2 * 3 + y * 3 + x) *
                                            channels +
                                        c / m]
                    : 0.0f;
            const size_t at = ((s * 2 + y) * 3 + x) * 4 + lane;
            EXPECT_EQ(got[at], want) << s << " " << y << " " << x << " " << lane;
            EXPECT_EQ(halves[at].bits, half(want).bits);
          }
        }
      }
    }
  }
}

TEST(DepthwiseConvTest, ThreeByThreeWeightsAndBiasPerSlice) {
  for (int bias_size : {6, 2, 0}) {
    SCOPED_TRACE(absl::StrCat(bias_size, " bias values"));
    const Layer l{BHWC(1, 4, 4, 6), 1, 3, 3, HW(1, 1), HW(1, 1), HW(1, 1),
                  HW(1, 1), bias_size};
    const DepthwiseConvolution2DAttributes attr = Attributes(l);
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
  EXPECT_TRUE(absl::StrContains(
      code, "if (linear_local_id < 25) {\n    weights_cache[linear_local_id + "
            "0] = args.weights.Read(S * args.kernels_total_size + "
            "linear_local_id + 0);"))
      << code;
  EXPECT_EQ(code.find("weights_cache[linear_local_id + 0]"),
            code.rfind("weights_cache[linear_local_id + 0]"));
  EXPECT_TRUE(absl::StrContains(code, "for (int ky = 0; ky < 5; ++ky)"));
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

TEST(DepthwiseConvTest, RefusesDepthAndMalformedLayers) {
  const GpuInfo gpu = DwGpu("llvmpipe");
  const Layer l{BHWC(1, 6, 6, 4)};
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
  short_weights.weights.data.pop_back();
  EXPECT_EQ(CreateDepthwiseConvolution2D(
                gpu, Definition(P::F32, S::BUFFER, l), short_weights)
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
  DepthwiseConvolution2DAttributes no_stride = attr;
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
  gpu.vulkan_info.max_image_dimension_2d = 8;
  // 3x3 taps are 9 texels wide, past the 8 allowed.
  const Layer l{BHWC(1, 6, 6, 4), 1, 3, 3, HW(2, 2)};
  absl::StatusOr<DepthwiseConv> generic = CreateDepthwiseConvolution2D(
      gpu, Definition(P::F32, S::BUFFER, l), Attributes(l));
  ASSERT_TRUE(generic.ok()) << generic.status();
  EXPECT_TRUE(generic->weights_in_buffer());
  EXPECT_TRUE(absl::StrContains(generic->code_, "args.weights.Read(fx_c);"));
  const Layer three{BHWC(1, 6, 6, 4)};
  absl::StatusOr<DepthwiseConv3x3> op = CreateDepthwiseConv3x3(
      gpu, Definition(P::F32, S::BUFFER, three), Attributes(three));
  ASSERT_TRUE(op.ok()) << op.status();
  EXPECT_TRUE(absl::StrContains(op->code_, "args.weights.Read(S * 10 + 9)"));
  gpu.vulkan_info.max_image_dimension_2d = 16;
  generic = CreateDepthwiseConvolution2D(gpu, Definition(P::F32, S::BUFFER, l),
                                         Attributes(l));
  ASSERT_TRUE(generic.ok());
  EXPECT_FALSE(generic->weights_in_buffer());
}

// ---------------------------------------------------------------------------
// On lavapipe.

// One runner per precision road: F32, F32_F16, explicit F16, packed F16.
struct Road {
  P precision;
  bool packed;
  std::unique_ptr<pelkar::SingleOpRunner> runner;
};

std::vector<Road> Roads() {
  std::vector<Road> roads;
  for (const auto& [precision, packed] :
       {std::pair<P, bool>{P::F32, false}, {P::F32_F16, false}, {P::F16, false},
        {P::F16, true}}) {
    pelkar::SingleOpRunner::Options options;
    options.disable_explicit_fp16 = packed;
    absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
        pelkar::SingleOpRunner::Create(options);
    EXPECT_TRUE(runner.ok()) << runner.status();
    if (!runner.ok()) return {};
    roads.push_back({precision, packed, std::move(*runner)});
  }
  return roads;
}

// The machine's device classified as another vendor: the factories take
// that vendor's branches, the device runs them.
GpuInfo AsVendor(const GpuInfo& device, const std::string& name) {
  GpuInfo gpu = device;
  if (!name.empty()) GetGpuInfoFromDeviceDescription(name, GpuApi::kVulkan, &gpu);
  return gpu;
}

enum class Form {
  kGenericTexture,
  kGenericBuffer,
  kGenericCaches,
  kRuntime,
  k3x3Texture,
  k3x3Buffer,
  k3x3Local,
  kH2Texture,
  kH2Buffer,
  kH2Local,
  kTiledTexture,
  kTiledBuffer,
};

struct FormCase {
  const char* name;
  Form form;
  const char* vendor;
  Layer layer;
};

std::vector<FormCase> FormCases() {
  const BHWC src(1, 7, 6, 5);
  const Layer three{src};
  const Layer h2{src, 1, 3, 3, HW(2, 1), HW(1, 2), HW(1, 2), HW(1, 2)};
  return {
      {"generic, texture, M 3, stride 2", Form::kGenericTexture, "",
       {src, 3, 3, 3, HW(2, 2)}},
      {"generic, buffer, M 2, dilation 2", Form::kGenericBuffer,
       "amd radeon rx 6800", {src, 2, 3, 3, HW(1, 1), HW(2, 2), HW(2, 2),
                              HW(2, 2)}},
      {"generic, caches, M 4, 5x4", Form::kGenericCaches, "amd radeon rx 6800",
       {src, 4, 5, 4, HW(1, 1), HW(1, 1), HW(2, 1), HW(2, 2)}},
      {"generic, run-time weights", Form::kRuntime, "", three},
      {"3x3, texture", Form::k3x3Texture, "", three},
      {"3x3, buffer", Form::k3x3Buffer, "mali-g76", three},
      {"3x3, local memory", Form::k3x3Local, "powervr rogue ge8320", three},
      {"3x3 stride 2 in height, texture", Form::kH2Texture, "", h2},
      {"3x3 stride 2 in height, buffer", Form::kH2Buffer, "apple m1", h2},
      {"3x3 stride 2 in height, local memory", Form::kH2Local,
       "powervr rogue ge8320", h2},
      {"tiled, texture, 5x3", Form::kTiledTexture, "",
       {src, 1, 5, 3, HW(1, 2), HW(1, 1), HW(2, 1), HW(2, 1)}},
      {"tiled, buffer, dilation 2", Form::kTiledBuffer, "amd radeon rx 6800",
       {src, 1, 3, 3, HW(1, 1), HW(2, 2), HW(2, 2), HW(2, 2)}},
  };
}

absl::StatusOr<std::unique_ptr<GPUOperation>> MakeForm(
    Form form, const GpuInfo& gpu, const OperationDef& def,
    const DepthwiseConvolution2DAttributes& attr) {
  const auto own = [](auto op) -> absl::StatusOr<std::unique_ptr<GPUOperation>> {
    if (!op.ok()) return op.status();
    using T = typename std::decay_t<decltype(op)>::value_type;
    return std::unique_ptr<GPUOperation>(std::make_unique<T>(std::move(*op)));
  };
  switch (form) {
    case Form::kGenericTexture:
    case Form::kGenericBuffer:
    case Form::kGenericCaches:
      return own(CreateDepthwiseConvolution2D(gpu, def, attr));
    case Form::kRuntime:
      return own(CreateDepthwiseConvolution2DDynamicWeights(gpu, def, attr));
    case Form::k3x3Texture:
    case Form::k3x3Buffer:
    case Form::k3x3Local:
      return own(CreateDepthwiseConv3x3(gpu, def, attr));
    case Form::kH2Texture:
    case Form::kH2Buffer:
    case Form::kH2Local:
      return own(CreateDepthWiseConv3x3StrideH2(def, attr, gpu));
    case Form::kTiledTexture:
    case Form::kTiledBuffer:
      return CreateDepthwiseConvTiled(gpu, def, attr);
  }
  return absl::InternalError("no such form");
}

// The text each form must contain, so that the matrix runs what it names.
const char* FormMarker(Form form) {
  switch (form) {
    case Form::kGenericTexture: return "args.weights.Read(fx_c, S)";
    case Form::kGenericBuffer: return "args.weights.Read(fx_c)";
    case Form::kGenericCaches: return "spatial_cache[";
    case Form::kRuntime: return "args.weights.Read(kx, ky, S)";
    case Form::k3x3Texture:
    case Form::kH2Texture: return "args.weights.Read(8, S)";
    case Form::k3x3Buffer:
    case Form::kH2Buffer: return "args.weights.Read(S * 10 + 8)";
    case Form::k3x3Local:
    case Form::kH2Local: return "f[local_id] = args.weights.Read";
    case Form::kTiledTexture: return "args.kernel_w * 2, dst_s)";
    case Form::kTiledBuffer: return "weights_offset + kx";
  }
  return "";
}

TEST(DepthwiseConvTest, EveryFormRunsOnEveryPrecisionAndStorage) {
  std::vector<Road> roads = Roads();
  ASSERT_EQ(roads.size(), 4u);
  for (Road& road : roads) {
    for (S storage : {S::BUFFER, S::IMAGE_BUFFER, S::TEXTURE_2D}) {
      for (const FormCase& c : FormCases()) {
        SCOPED_TRACE(absl::StrCat(c.name, "; precision ",
                                  static_cast<int>(road.precision),
                                  road.packed ? " packed" : "", "; storage ",
                                  static_cast<int>(storage)));
        const GpuInfo gpu = AsVendor(road.runner->gpu_info(), c.vendor);
        const bool runtime = c.form == Form::kRuntime;
        const OperationDef def =
            Definition(road.precision, storage, c.layer, runtime);
        const DepthwiseConvolution2DAttributes attr = Attributes(c.layer);
        absl::StatusOr<std::unique_ptr<GPUOperation>> op =
            MakeForm(c.form, gpu, def, attr);
        ASSERT_TRUE(op.ok()) << op.status();
        ASSERT_TRUE(absl::StrContains((*op)->code_, FormMarker(c.form)))
            << (*op)->code_;
        const std::vector<float> src = SourceValues(c.layer.src);
        std::vector<pelkar::SingleOpRunner::Input> inputs = {
            {def.src_tensors[0], src}};
        if (runtime) {
          // The filter as the runtime holds it: [1, H, W, C].
          inputs.push_back({def.src_tensors[1], attr.weights.data});
          inputs.back().values.resize(attr.weights.shape.DimensionsProduct());
        }
        absl::StatusOr<std::vector<std::vector<float>>> got =
            road.runner->Run(std::move(*op), inputs, def.dst_tensors);
        ASSERT_TRUE(got.ok()) << got.status();
        ExpectMatches(c.layer, attr, road.precision, src, (*got)[0]);
      }
    }
  }
}

TEST(DepthwiseConvTest, CachedAndUncachedLargeKernelsOnAmd) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  const GpuInfo amd = AsVendor((*runner)->gpu_info(), "amd radeon rx 6800");
  struct Case {
    Layer layer;
    bool cached;
  };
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
    const std::vector<float> src = SourceValues(c.layer.src);
    absl::StatusOr<std::vector<std::vector<float>>> got = (*runner)->Run(
        std::make_unique<DepthwiseConv>(std::move(*op)),
        {{def.src_tensors[0], src}}, def.dst_tensors);
    ASSERT_TRUE(got.ok()) << got.status();
    ExpectMatches(c.layer, attr, P::F32, src, (*got)[0]);
  }
}

// A tap that falls outside the source is clamped onto the edge column; an
// infinity there must not reach outputs whose window excludes it.
TEST(DepthwiseConvTest, InfinityInTheBorderColumnLeavesOtherOutputsFinite) {
  absl::StatusOr<std::unique_ptr<pelkar::SingleOpRunner>> runner =
      pelkar::SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  const GpuInfo& device = (*runner)->gpu_info();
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
    const GpuInfo gpu = AsVendor(device, c.vendor);
    const OperationDef def = Definition(P::F32, S::TEXTURE_2D, c.layer);
    const DepthwiseConvolution2DAttributes attr = Attributes(c.layer);
    absl::StatusOr<std::unique_ptr<GPUOperation>> op =
        MakeForm(c.form, gpu, def, attr);
    ASSERT_TRUE(op.ok()) << op.status();
    std::vector<float> values = SourceValues(src);
    for (int y = 0; y < src.h; ++y) {
      for (int ch = 0; ch < src.c; ++ch) {
        values[(y * src.w) * src.c + ch] = std::numeric_limits<float>::infinity();
      }
    }
    absl::StatusOr<std::vector<std::vector<float>>> got =
        (*runner)->Run(std::move(*op), {{def.src_tensors[0], values}},
                       def.dst_tensors);
    ASSERT_TRUE(got.ok()) << got.status();
    std::vector<double> scale;
    const std::vector<double> want = Reference(c.layer, attr, values, &scale);
    int finite = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      if (!std::isfinite(want[i])) continue;
      ++finite;
      ASSERT_TRUE(std::isfinite((*got)[0][i])) << "output " << i;
      ASSERT_LE(std::abs((*got)[0][i] - want[i]),
                15 * std::ldexp(1.0, -24) * scale[i] + 1e-30);
    }
    EXPECT_GT(finite, 0);
  }
}

}  // namespace
}  // namespace sorvane
