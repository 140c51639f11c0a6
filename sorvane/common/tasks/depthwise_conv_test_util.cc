/*
 * Builds seeded depthwise layers and their GPU tensor definitions, computes each layer directly in
 * double precision, and checks a kernel's output against that result within a rounding bound.
 * RunForm ties the pieces together: it reclassifies the device with AsVendor, builds the
 * definition and attributes from the same Layer, and makes the operation through MakeForm. It then
 * asserts that the generated code holds the form's marker, runs the operation and compares the
 * output with ExpectMatches. Weights, bias and source values all come from Seeded at different
 * offsets, so every run sees the same numbers.
 */
#include "sorvane/common/tasks/depthwise_conv_test_util.h"

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/depthwise_conv_3x3.h"
#include "sorvane/common/tasks/depthwise_conv_3x3_stride_h2.h"
#include "sorvane/common/tasks/depthwise_conv_tiled.h"

namespace sorvane::depthwise_test {

// Classifies the device from the description first, then overwrites the image and work-group
// limits, so checks against those limits see these fixed values rather than whatever the
// description set.
GpuInfo DwGpu(const std::string& name, GpuApi api) {
  GpuInfo gpu;
  GetGpuInfoFromDeviceDescription(name, api, &gpu);
  gpu.vulkan_info.max_image_dimension_2d = 16384;
  gpu.vulkan_info.max_compute_work_group_invocations = 1024;
  gpu.opencl_info.image2d_max_width = 16384;
  gpu.opencl_info.image2d_max_height = 16384;
  gpu.opencl_info.supports_images = true;
  return gpu;
}

namespace {

// For n >= 0 the remainder lies in [0, 40], so the result is in [-1, 1] in steps of 0.05; n = 0
// gives (13 - 20) / 20 = -0.35.
float Seeded(int n) {
  return static_cast<float>((n * 7919 + 13) % 41 - 20) / 20.0f;
}

}  // namespace

DepthwiseConvolution2DAttributes Attributes(const Layer& l) {
  DepthwiseConvolution2DAttributes attr;
  // The output dimension is the multiplier and the input dimension is the source channels, so the
  // filter holds m * kh * kw * c values, filled in linear order.
  attr.weights.shape = OHWI(l.m, l.kh, l.kw, l.src.c);
  for (int n = 0; n < attr.weights.shape.DimensionsProduct(); ++n) {
    attr.weights.data.push_back(Seeded(n));
  }
  // A negative bias_size means one bias per output channel (m * c); a given size may be shorter,
  // and Reference then treats the missing entries as zero.
  const int bias = l.bias_size < 0 ? l.m * l.src.c : l.bias_size;
  attr.bias.shape = Linear(bias);
  // Starting the bias at seed 500 keeps it from repeating the weights when the filter has at most
  // 500 values.
  for (int n = 0; n < bias; ++n) attr.bias.data.push_back(Seeded(n + 500));
  attr.strides = l.stride;
  attr.dilations = l.dilation;
  attr.padding.prepended = l.pad_before;
  attr.padding.appended = l.pad_after;
  return attr;
}

BHWC OutShape(const Layer& l) {
  const auto size = [](int in, int k, int s, int d, int before, int after) {
    // Output size with integer division: for a 7x6 source, a 3x3 filter, stride 2, dilation 1 and
    // padding 1 on each side, height is (7 + 2 - 2 - 1) / 2 + 1 = 4 and width is (6 + 2 - 2 - 1) /
    // 2 + 1 = 3.
    return (in + before + after - (k - 1) * d - 1) / s + 1;
  };
  // Channels multiply by m: 5 source channels with m = 3 give 15 output channels.
  return BHWC(l.src.b,
              size(l.src.h, l.kh, l.stride.h, l.dilation.h, l.pad_before.h,
                   l.pad_after.h),
              size(l.src.w, l.kw, l.stride.w, l.dilation.w, l.pad_before.w,
                   l.pad_after.w),
              l.src.c * l.m);
}

OperationDef Definition(P precision, S storage, const Layer& l,
                        bool runtime_weights) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  // A batch axis appears only when there is more than one batch, so single-image cases take the
  // kernels' non-batch path.
  const Layout layout = l.src.b > 1 ? Layout::BHWC : Layout::HWC;
  TensorDescriptor in(type, storage, layout);
  in.SetBHWCShape(l.src);
  TensorDescriptor out(type, storage, layout);
  out.SetBHWCShape(OutShape(l));
  def.src_tensors = {in};
  // Run-time weights arrive as a second source tensor of shape 1 x kh x kw x c, in the same type
  // and storage as the data.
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
  // Values are in flat BHWC order, the order Reference indexes; the +77 offset draws the source
  // from other seeds than the weights.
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
          // Output channel c reads source channel c / m with filter output c % m; with m = 3,
          // channel 7 uses source channel 2 and filter output 1. Bias entries past the end of the
          // bias vector count as zero.
          const double bias =
              c < static_cast<int>(attr.bias.data.size()) ? attr.bias.data[c]
                                                          : 0.0;
          double sum = bias, abs_sum = std::abs(bias);
          for (int ky = 0; ky < w.h; ++ky) {
            for (int kx = 0; kx < w.w; ++kx) {
              // Taps that land in the padding fall outside the source and are skipped, which is
              // the same as adding zero.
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
  // ASSERT_* returns from this function on failure, so a size mismatch stops before any indexing.
  ASSERT_EQ(got.size(), want.size());
  const double u = precision == P::F32 ? std::ldexp(1.0, -24)
                                       : std::ldexp(1.0, -11);
  const double taps = l.kh * l.kw;
  for (size_t i = 0; i < want.size(); ++i) {
    // For F32 and a 3x3 filter the factor is 15 * 2^-24, about 8.9e-7 of the absolute sum; the
    // 1e-30 keeps the bound positive when that sum is zero.
    const double bound = (taps + 6) * u * scale[i] + 1e-30;
    ASSERT_LE(std::abs(got[i] - want[i]), bound)
        << "at " << i << ": got " << got[i] << ", want " << want[i];
  }
}

GpuInfo AsVendor(const GpuInfo& device, const std::string& name) {
  GpuInfo gpu = device;
  // An empty name keeps the device's own classification; otherwise the vendor is re-derived from
  // the name while the rest of the device info stays as it was.
  if (!name.empty()) GetGpuInfoFromDeviceDescription(name, GpuApi::kVulkan, &gpu);
  return gpu;
}

std::vector<FormCase> FormCases() {
  // Every case uses a 1x7x6x5 source; Layer's aggregate order is src, m, kh, kw, stride, dilation,
  // pad_before, pad_after, with defaults for the rest.
  const BHWC src(1, 7, 6, 5);
  const Layer three{src};
  // `three` is the default 3x3 layer with stride 1 and padding 1; `h2` sets stride 2 in height for
  // the forms named after it.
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
  // Turns a StatusOr holding a concrete operation into one owning it through the GPUOperation
  // base, moving the operation out; an error status passes through unchanged.
  const auto own = [](auto op) -> absl::StatusOr<std::unique_ptr<GPUOperation>> {
    if (!op.ok()) return op.status();
    using T = typename std::decay_t<decltype(op)>::value_type;
    return std::unique_ptr<GPUOperation>(std::make_unique<T>(std::move(*op)));
  };
  // Forms that differ only in storage or vendor share a factory; the branch it takes depends on
  // gpu and def, and RunForm checks that branch through FormMarker.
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
      // The tiled factory already returns the base pointer, so it needs no wrapping.
      return CreateDepthwiseConvTiled(gpu, def, attr);
  }
  return absl::InternalError("no such form");
}

const char* FormMarker(Form form) {
  // Each marker is a fragment the intended branch writes into its code; forms whose generated code
  // reads the weights the same way share a marker.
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
void RunForm(pelkar::SingleOpRunner& runner, P precision, S storage,
             const FormCase& c) {
  // The device is reclassified before anything else, because the factory reads the vendor from
  // gpu.
  const GpuInfo gpu = AsVendor(runner.gpu_info(), c.vendor);
  const bool runtime = c.form == Form::kRuntime;
  const OperationDef def =
      Definition(precision, storage, c.layer, runtime);
  const DepthwiseConvolution2DAttributes attr = Attributes(c.layer);
  absl::StatusOr<std::unique_ptr<GPUOperation>> op =
      MakeForm(c.form, gpu, def, attr);
  ASSERT_TRUE(op.ok()) << op.status();
  // Asserts that the factory took the branch the case names, not merely that it produced a working
  // kernel.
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
  // The runner takes ownership of the operation; the first output belongs to the only destination
  // tensor.
  absl::StatusOr<std::vector<std::vector<float>>> got =
      runner.Run(std::move(*op), inputs, def.dst_tensors);
  ASSERT_TRUE(got.ok()) << got.status();
  ExpectMatches(c.layer, attr, precision, src, (*got)[0]);
}

}  // namespace sorvane::depthwise_test
