/*
 * Tests the Lanczos kernel builder directly, then runs small graphs (CPU frame to GPU buffer, the
 * downsampler, back to a CPU frame) and compares the result with a float CPU reference of the same
 * filters. The reference, Downsample, follows both paths: two bilinear passes through an image of
 * twice the output size, or a vertical then a horizontal Lanczos pass built from the same kernels.
 * Every pass is rounded to 8-bit levels, so the reference and the GPU differ only by weight
 * precision. The graph tests also cover options: the size fixed at the first frame, side-packet
 * options, refused settings and the log line when both size and factor are given.
 */
#include "gpu/gl_antialiasing_downsample_calculator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log_sink_registry.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_antialiasing_downsample_calculator.pb.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "util/task/log_lines_for_test.h"

namespace orvanta {
namespace {

using ::kavemi::GlAntialiasingDownsampleCalculator;
using ::testing::HasSubstr;

// The expected sizes all equal ceil(3 * scale) + 1; for example, 1.25 gives ceil(3.75) + 1 = 5 and
// 0.2 gives ceil(0.6) + 1 = 2.
TEST(LanczosKernelTest, WeightsFollowTheSumRule) {
  struct Case {
    float scale;
    unsigned size;
  };
  for (const Case& c : std::vector<Case>{{2.0f, 7}, {1.0f, 4}, {20.0f, 61},
                                         {1.25f, 5}, {0.2f, 2}}) {
    SCOPED_TRACE(c.scale);
    unsigned size = 0;
    auto kernel = GlAntialiasingDownsampleCalculator::CreateLanczosKernel(
        c.scale, &size);
    ASSERT_TRUE(kernel.ok()) << kernel.status();
    ASSERT_EQ(size, c.size);
    const float* w = kernel->get();
    // Each weight past the centre stands for two taps, one on each side, so it is counted twice in
    // the sum.
    float sum = w[0];
    for (unsigned i = 1; i < size; ++i) sum += 2 * w[i];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    EXPECT_NEAR(w[size - 1], 0.0f, 1e-7f);  // t = 3
  }

  unsigned size = 0;
  auto two = GlAntialiasingDownsampleCalculator::CreateLanczosKernel(2, &size);
  ASSERT_TRUE(two.ok());
  // Weights at whole-number t fall below the unrolled shaders' cut.
  EXPECT_LT(std::fabs((*two)[2]), 1e-5f);
  EXPECT_LT(std::fabs((*two)[4]), 1e-5f);
  // At scale 2, index i lies at t = i / 2, so index 1 at t = 0.5 carries real weight while indices
  // 2 and 4 fall on the window's zeros.
  EXPECT_GT((*two)[1], 1e-3f);
  auto one = GlAntialiasingDownsampleCalculator::CreateLanczosKernel(1, &size);
  ASSERT_TRUE(one.ok());
  // At scale 1 every tap past the centre sits at a whole-number t, where the weight is zero, so
  // all the weight lands on index 0.
  EXPECT_NEAR((*one)[0], 1.0f, 1e-5f);
}

TEST(LanczosKernelTest, RefusesScalesOverTheLimitOrNotPositive) {
  // Starts as a marker value, so the last check shows that a refused call leaves `*size` as it
  // was.
  unsigned size = 123;
  auto too_large =
      GlAntialiasingDownsampleCalculator::CreateLanczosKernel(20.01f, &size);
  ASSERT_FALSE(too_large.ok());
  // 20.01 needs ceil(60.03) + 1 = 62 weights, one more than the limit of 61.
  EXPECT_EQ(too_large.status().message(),
            "Kernel too large.  Was 62 but should not exceed 61");
  // NaN and infinity are refused like zero and negatives; 1e30 would need far more than 61
  // weights.
  for (float scale : {0.0f, -1.0f, NAN, INFINITY, 1e30f}) {
    SCOPED_TRACE(scale);
    EXPECT_FALSE(
        GlAntialiasingDownsampleCalculator::CreateLanczosKernel(scale, &size)
            .ok());
  }
  EXPECT_EQ(size, 123u);
}

using PictureFn = Rgba (*)(int x, int y);

// A smooth picture, so that the GPU's 8-bit filter weights at arbitrary
// sample positions stay within a level or two of the float reference.
Rgba SmoothPicture(int x, int y) {
  // The red frequencies give periods of about 30 and 37 source pixels, far coarser than the
  // 2.5-pixel step of the 1280 to 512 test.
  const double r = 128 + 100 * std::sin(x * 0.21) * std::cos(y * 0.17);
  return {static_cast<uint8_t>(r), static_cast<uint8_t>((x * 3) % 256),
          static_cast<uint8_t>((y * 5) % 256), 255};
}

// Detail near the output's Nyquist limit, where the filters differ; at
// factor 2 every sample falls halfway between texels, which 8-bit weights
// hold exactly.
Rgba SharpPicture(int x, int y) {
  // Periods of about 4.8 and 5.7 source pixels lie just above the 4-pixel limit of a downsample by
  // 2, so Lanczos and bilinear give clearly different results.
  const double r = 128 + 120 * std::sin(x * 1.3) * std::cos(y * 1.1);
  return {static_cast<uint8_t>(r), static_cast<uint8_t>((x * 37 + y * 11) % 256),
          static_cast<uint8_t>(((x / 3 + y / 2) % 2) * 200 + 20), 255};
}

// One channel of an image, row-major.
struct Plane {
  int width = 0, height = 0;
  std::vector<float> values;
  float at(int x, int y) const {
    // Clamping the coordinates gives clamp-to-edge, so taps past the border repeat the edge texel.
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return values[y * width + x];
  }
};

// Rounds every rendered pixel to an 8-bit level, as a GPU target with 8 bits per channel stores
// it.
float Quantize(float v) { return std::round(std::clamp(v, 0.0f, 255.0f)); }

// Bilinear sample with clamp-to-edge at texel coordinates (u, v), where
// texel centres lie at half-integers.
float Bilinear(const Plane& p, float u, float v) {
  // Moves texel centres onto whole numbers: u = 1.5 gives px = 1, x0 = 1 and ax = 0, which is
  // exactly texel 1.
  const float px = u - 0.5f, py = v - 0.5f;
  const int x0 = static_cast<int>(std::floor(px));
  const int y0 = static_cast<int>(std::floor(py));
  const float ax = px - x0, ay = py - y0;
  const float top = (1 - ax) * p.at(x0, y0) + ax * p.at(x0 + 1, y0);
  const float bottom = (1 - ax) * p.at(x0, y0 + 1) + ax * p.at(x0 + 1, y0 + 1);
  return (1 - ay) * top + ay * bottom;
}

// Draws `src` into a width x height target, each output pixel being
// `sample(u, v)` at its centre mapped onto src's texels.
template <typename Sample>
Plane Render(const Plane& src, int width, int height, Sample sample) {
  Plane out{width, height, std::vector<float>(width * height)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Maps the pixel centre proportionally: from 1280 to 512, x = 0 lands at u = 0.5 * 2.5 =
      // 1.25.
      const float u = (x + 0.5f) * src.width / width;
      const float v = (y + 0.5f) * src.height / height;
      out.values[y * width + x] = Quantize(sample(u, v));
    }
  }
  return out;
}

Plane Downsample(const Plane& src, int width, int height, bool lanczos) {
  if (!lanczos) {
    // At twice the output size, each second-pass sample falls midway between four texels of the
    // first pass. From 1024 to 512, u = 2x + 1 gives px = 2x + 0.5 and ax = 0.5, which averages
    // the four equally.
    const Plane doubled = Render(src, 2 * width, 2 * height,
                                 [&](float u, float v) {
                                   return Bilinear(src, u, v);
                                 });
    return Render(doubled, width, height, [&](float u, float v) {
      return Bilinear(doubled, u, v);
    });
  }
  unsigned size_x = 0, size_y = 0;
  // The kernel is stretched by the input-to-output ratio of each axis; from 64x48 to 32x24 both
  // ratios are 2.
  auto kx = GlAntialiasingDownsampleCalculator::CreateLanczosKernel(
      static_cast<float>(src.width) / width, &size_x);
  auto ky = GlAntialiasingDownsampleCalculator::CreateLanczosKernel(
      static_cast<float>(src.height) / height, &size_y);
  CHECK(kx.ok() && ky.ok());
  // Adds the centre tap and a symmetric pair for each further weight, one source texel apart along
  // (du, dv).
  auto filter = [](const Plane& p, const float* w, int n, float u, float v,
                   float du, float dv) {
    float sum = w[0] * Bilinear(p, u, v);
    for (int i = 1; i < n; ++i) {
      sum += w[i] * (Bilinear(p, u + i * du, v + i * dv) +
                     Bilinear(p, u - i * du, v - i * dv));
    }
    return sum;
  };
  const float* wy = ky->get();
  const float* wx = kx->get();
  // The vertical pass keeps the source width, so u = x + 0.5 falls on a texel centre and the
  // horizontal part of each bilinear fetch is exact; Render rounds this intermediate plane before
  // the horizontal pass.
  const Plane vertical =
      Render(src, src.width, height, [&](float u, float v) {
        return filter(src, wy, static_cast<int>(size_y), u, v, 0, 1);
      });
  return Render(vertical, width, height, [&](float u, float v) {
    return filter(vertical, wx, static_cast<int>(size_x), u, v, 1, 0);
  });
}

// The largest difference of any channel between `frame` and the CPU
// reference of downsampling `picture`.
int MaxDifference(const ImageFrame& frame, PictureFn picture, int src_width,
                  int src_height, bool lanczos) {
  int max_diff = 0;
  for (int channel = 0; channel < 4; ++channel) {
    // The source is rebuilt for each channel, so the whole reference runs four times, once per
    // channel.
    Plane src{src_width, src_height,
              std::vector<float>(src_width * src_height)};
    for (int y = 0; y < src_height; ++y) {
      for (int x = 0; x < src_width; ++x) {
        const Rgba p = picture(x, y);
        const uint8_t c[4] = {p.r, p.g, p.b, p.a};
        src.values[y * src_width + x] = c[channel];
      }
    }
    const Plane expected =
        Downsample(src, frame.Width(), frame.Height(), lanczos);
    for (int y = 0; y < frame.Height(); ++y) {
      for (int x = 0; x < frame.Width(); ++x) {
        const Rgba p = PixelAt(frame, x, y);
        const uint8_t c[4] = {p.r, p.g, p.b, p.a};
        max_diff = std::max(
            max_diff,
            std::abs(c[channel] -
                     static_cast<int>(expected.values[y * frame.Width() + x])));
      }
    }
  }
  return max_diff;
}

Packet PictureFrame(int width, int height, int64_t ts,
                    PictureFn picture = SmoothPicture) {
  // Each frame carries its own timestamp so that the tests can check it against the output packet.
  return Adopt(MakeRgbaFrame(width, height, picture).release())
      .At(Timestamp(ts));
}

std::string DownsampleGraph(const std::string& options,
                            const std::string& extra = "") {
  // `extra` goes inside the downsampler's node, which lets a test add an input side packet next to
  // its streams.
  return absl::StrCat(R"(
    input_stream: "in"
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "in"
      output_stream: "gpu"
    }
    node {
      calculator: "GlAntialiasingDownsampleCalculator"
      input_stream: "VIDEO:gpu"
      output_stream: "VIDEO:small"
      )", extra, R"(
      options { [kavemi.GlAntialiasingDownsampleCalculatorOptions.ext] { )",
                      options, R"( } }
    }
    node {
      calculator: "GpuBufferToImageFrameCalculator"
      input_stream: "small"
      output_stream: "out"
    }
  )");
}

using DownsampleTest = GlGraphTest;

TEST_F(DownsampleTest, BilinearMatchesCpuReference) {
  // 1280x720 to 512x288 shrinks both axes by 2.5, and the output keeps input timestamp 5.
  auto out = RunGraph(
      DownsampleGraph("kernel_type: NONE output_width: 512 output_height: 288"),
      {{"in", {PictureFrame(1280, 720, 5)}}}, {"out"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["out"].size(), 1u);
  const Packet& packet = (*out)["out"][0];
  EXPECT_EQ(packet.Timestamp(), Timestamp(5));
  const ImageFrame& frame = packet.Get<ImageFrame>();
  ASSERT_EQ(frame.Width(), 512);
  ASSERT_EQ(frame.Height(), 288);
  EXPECT_LE(MaxDifference(frame, SmoothPicture, 1280, 720, /*lanczos=*/false),
            2);
}

TEST_F(DownsampleTest, LanczosMatchesCpuReferenceInEveryShaderVariant) {
  for (const char* variant :
       {"vertex_texcoord_interpolation: true unroll_loops: true",
        "vertex_texcoord_interpolation: true unroll_loops: false",
        "vertex_texcoord_interpolation: false unroll_loops: true",
        "vertex_texcoord_interpolation: false unroll_loops: false"}) {
    SCOPED_TRACE(variant);
    auto out = RunGraph(
        DownsampleGraph(absl::StrCat("uniform_downsample_factor: 2 ", variant)),
        {{"in", {PictureFrame(64, 48, 7, SharpPicture)}}}, {"out"});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["out"].size(), 1u);
    const ImageFrame& frame = (*out)["out"][0].Get<ImageFrame>();
    ASSERT_EQ(frame.Width(), 32);
    ASSERT_EQ(frame.Height(), 24);
    // A difference of at most 2 from the Lanczos reference together with one above 10 from the
    // bilinear reference shows that the Lanczos path drew the frame.
    EXPECT_LE(MaxDifference(frame, SharpPicture, 64, 48, /*lanczos=*/true), 2);
    // The picture tells the filters apart.
    EXPECT_GT(MaxDifference(frame, SharpPicture, 64, 48, /*lanczos=*/false),
              10);
  }
}

TEST_F(DownsampleTest, LaterFramesKeepTheFirstFramesOutputSize) {
  // A width without a height leaves the size to the factor (2).
  for (const char* options : {"", "kernel_type: NONE",
                              "output_width: 20 output_height: 10",
                              "output_width: 7"}) {
    SCOPED_TRACE(options);
    // The first frame, 40x20, fixes the 20x10 output; the 64x48 and 30x12 frames that follow still
    // come out at 20x10.
    auto out = RunGraph(DownsampleGraph(options),
                        {{"in",
                          {PictureFrame(40, 20, 1), PictureFrame(64, 48, 2),
                           PictureFrame(30, 12, 3)}}},
                        {"out"});
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["out"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const Packet& packet = (*out)["out"][i];
      EXPECT_EQ(packet.Timestamp(), Timestamp(i + 1));
      EXPECT_EQ(packet.Get<ImageFrame>().Width(), 20);
      EXPECT_EQ(packet.Get<ImageFrame>().Height(), 10);
    }
  }
}

TEST_F(DownsampleTest, SideOptionsAreMergedOverNodeOptions) {
  kavemi::GlAntialiasingDownsampleCalculatorOptions side;
  side.set_output_width(10);
  side.set_output_height(6);
  side.set_kernel_type(kavemi::GlAntialiasingDownsampleCalculatorOptions::NONE);
  const std::string extra =
      "input_side_packet: \"OPTIONS_PROTO_STRING:options\"";
  // The side options give 10x6 and kernel type NONE; the node itself gives only factor 4.
  auto out = RunGraph(DownsampleGraph("uniform_downsample_factor: 4", extra),
                      {{"in", {PictureFrame(40, 24, 1)}}}, {"out"},
                      {{"options", MakePacket<std::string>(
                                       side.SerializeAsString())}});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["out"].size(), 1u);
  EXPECT_EQ((*out)["out"][0].Get<ImageFrame>().Width(), 10);
  EXPECT_EQ((*out)["out"][0].Get<ImageFrame>().Height(), 6);

  // A side string that does not parse as the options fails the run with a message that names the
  // parse call.
  out = RunGraph(DownsampleGraph("", extra), {{"in", {PictureFrame(8, 8, 1)}}},
                 {"out"}, {{"options", MakePacket<std::string>("\xff\xff")}});
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(
      out.status().message(),
      HasSubstr("side_input_options "
                ".MutableExtension(GlAntialiasingDownsampleCalculatorOptions::"
                "ext) ->ParseFromString( "
                "gl_antialiasing_downsample_calculator_options_str)"));
}

TEST_F(DownsampleTest, RefusesWhatItCannotDraw) {
  struct Case {
    std::string options;
    int width, height;
    std::string error;
  };
  // Factor 25 needs ceil(75) + 1 = 76 weights. Factor 0.5 turns 8x8 into 16x16, which is larger
  // than the input. Factor 16 on 8x8 leaves 0.5 pixels, which is no pixel at all.
  const std::vector<Case> cases = {
      {"output_width: 64 output_height: 16", 32, 32,
       "Output width and height must be smaller than input dimensions."},
      {"output_width: 16 output_height: 64", 32, 32,
       "Output width and height must be smaller than input dimensions."},
      // 128 / 2 = 64 needs 193 weights.
      {"output_width: 2 output_height: 8", 128, 8,
       "Kernel too large.  Was 193 but should not exceed 61"},
      {"uniform_downsample_factor: 25", 100, 100,
       "Kernel too large.  Was 76 but should not exceed 61"},
      {"uniform_downsample_factor: 0", 8, 8, "must be positive"},
      {"uniform_downsample_factor: -2", 8, 8, "must be positive"},
      {"uniform_downsample_factor: 0.5", 8, 8,
       "Output width and height must be smaller than input dimensions."},
      {"uniform_downsample_factor: 16 kernel_type: NONE", 8, 8,
       "leaves no pixel"},
      {"output_width: 0 output_height: 8", 8, 8, "must be at least 1"},
      {"output_width: 4 output_height: -3", 8, 8, "must be at least 1"},
      {"output_width: 0.5 output_height: 4", 8, 8, "must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto out = RunGraph(DownsampleGraph(c.options),
                        {{"in", {PictureFrame(c.width, c.height, 1)}}},
                        {"out"});
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.status().message(), HasSubstr(c.error));
  }
}

TEST_F(DownsampleTest, SizeWinsOverFactorWithOneErrorLine) {
  std::string calculator_file = __FILE__;
  // The sink keeps only lines logged from the calculator's source file; its path is this file's
  // path with "_test.cc" replaced by ".cc".
  calculator_file.replace(calculator_file.rfind("_test.cc"), 8, ".cc");
  util::LogLineSink sink(calculator_file);
  absl::AddLogSink(&sink);
  // From 20x12, factor 2 alone would give 10x6, so an output width of 5 shows that the given size
  // won.
  auto out = RunGraph(
      DownsampleGraph(
          "uniform_downsample_factor: 2 output_width: 5 output_height: 3"),
      {{"in", {PictureFrame(20, 12, 1)}}}, {"out"});
  absl::RemoveLogSink(&sink);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)["out"][0].Get<ImageFrame>().Width(), 5);
  const std::vector<util::LogLine> lines = sink.Take();
  // Exactly one line: the conflict is reported once, not once per frame or per pass.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(lines[0].text,
            "output_size and uniform_downsample_factor should not be used "
            "simultaneously; dropping uniform_downsample_factor");
}

}  // namespace
}  // namespace orvanta
