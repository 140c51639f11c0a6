/*
 * Checks the per-pixel blend bit for bit against an independent fused reference and at its limits.
 * Full graphs built with the graph builder then feed each smoothed output back as the next
 * previous mask, on the CPU road and on the GPU road. Further graphs check that a first frame is
 * forwarded as the same packet, that the CPU road rejects masks of the wrong type or size, and
 * that an RGBA GPU mask is read through its red channel.
 */
#include "calculators/image/segmentation_smoothing_calculator.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/api2/builder.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// 16x8 gives 128 pixels, so Mask steps its values by 1/128.
constexpr int kWidth = 16;
constexpr int kHeight = 8;

// The blend written out independently, one fused multiply-add per bracket.
float Reference(float p, float q, float ratio) {
  // Compared bit for bit with SmoothMaskValue, so any change in the order of the fused steps there
  // shows up.
  const float t = p - 0.5f;
  const float x = t * t;
  float b = std::fma(x, -624.717f, 291.309f);
  b = std::fma(x, b, -57.8051f);
  b = std::fma(x, b, -0.748699f);
  b = std::fma(x, b, 5.68842f);
  const float a = x * b;
  return std::fma(q - p, (1.0f - std::min(1.0f, a)) * ratio, p);
}

// Sweeps 1001 current values for each of four ratios, then checks three limits whose results are
// known exactly or within a bound.
TEST(SmoothMaskValueTest, MatchesTheFusedReferenceAndItsLimits) {
  for (float ratio : {0.0f, 0.3f, 0.9f, 1.0f}) {
    for (int i = 0; i <= 1000; ++i) {
      const float p = i / 1000.0f;
      // Previous values spread over [0, 1) that do not follow p.
      const float q = std::fmod(p * 7.3f + 0.11f, 1.0f);
      const float v = SmoothMaskValue(p, q, ratio);
      uint32_t got, want;
      const float expected = Reference(p, q, ratio);
      // Bit patterns are compared so that even a last-place difference fails.
      std::memcpy(&got, &v, 4);
      std::memcpy(&want, &expected, 4);
      ASSERT_EQ(got, want) << p << " " << q << " " << ratio;
    }
    // Ratio 0 must return the current value exactly.
    EXPECT_EQ(SmoothMaskValue(0.3f, 0.9f, 0.0f), 0.3f);
    // At 0.5, x is 0 and uncertainty is 1, so the value moves ratio of the way: 0.5 + (0.9 - 0.5)
    // * ratio.
    EXPECT_FLOAT_EQ(SmoothMaskValue(0.5f, 0.9f, ratio), 0.5f + 0.4f * ratio);
    for (float p : {0.0f, 1.0f}) {
      // At 0 and 1 the distance to a previous of 0.5 is 0.5, so this tolerance allows an
      // uncertainty of at most 0.00005.
      EXPECT_NEAR(SmoothMaskValue(p, 0.5f, ratio), p, 0.00005f * 0.5f * ratio);
    }
  }
}

// A VEC32F1 mask whose values change with `seed`.
std::unique_ptr<ImageFrame> Mask(float seed, int width = kWidth,
                                 int height = kHeight) {
  // The pixel at index i = x + y * width holds (seed + i / (width * height)) mod 1.
  auto frame = std::make_unique<ImageFrame>(kavemi::ImageFormat::VEC32F1,
                                            width, height);
  for (int y = 0; y < height; ++y) {
    float* row =
        reinterpret_cast<float*>(frame->MutablePixelData() + y * frame->WidthStep());
    for (int x = 0; x < width; ++x) {
      // Example: with seed 0.74, index 96 gives 0.74 + 0.75 = 1.49 -> 0.49, a pixel close to 0.5
      // and so strongly blended.
      row[x] = std::fmod(seed + (x + y * width) / float(width * height), 1.0f);
    }
  }
  return frame;
}

// Reads through WidthStep, so padded rows are handled.
float At(const ImageFrame& frame, int x, int y) {
  return reinterpret_cast<const float*>(frame.PixelData() +
                                        y * frame.WidthStep())[x];
}

// mask (CPU frames) and previous (frames or GPU buffers, the previous
// output) -> ToImage -> smoothing -> FromImage, built with the graph
// builder. On the GPU road the mask is uploaded first.
kavemi::CalculatorGraphConfig LoopGraph(bool gpu, float ratio) {
  using api2::builder::Graph;
  using api2::builder::Source;
  // Graph inputs and outputs are named so the host can feed "mask" and "previous" and collect
  // "out", "out_cpu" and "smoothed".
  Graph graph;
  Source<> mask_in = graph.In("MASK").SetName("mask");
  Source<> previous_in = graph.In("PREVIOUS").SetName("previous");

  auto& to_image = graph.AddNode("ToImageCalculator");
  mask_in.ConnectTo(to_image.In("IMAGE_CPU"));
  Source<Image> mask = to_image.Out("IMAGE").Cast<Image>();
  // On the GPU road the CPU mask is uploaded and wrapped again as an Image, so the calculator sees
  // GPU storage.
  if (gpu) {
    auto& upload = graph.AddNode("FromImageCalculator");
    mask.ConnectTo(upload.In("IMAGE"));
    auto& wrap = graph.AddNode("ToImageCalculator");
    upload.Out("IMAGE_GPU").ConnectTo(wrap.In("IMAGE_GPU"));
    mask = wrap.Out("IMAGE").Cast<Image>();
  }
  auto& to_previous = graph.AddNode("ToImageCalculator");
  // The fed-back previous output arrives as a GPU buffer on the GPU road and as a CPU frame
  // otherwise.
  previous_in.ConnectTo(to_previous.In(gpu ? "IMAGE_GPU" : "IMAGE_CPU"));
  Source<Image> previous = to_previous.Out("IMAGE").Cast<Image>();

  Source<Image> smoothed =
      api2::builder::SmoothSegmentationMask(mask, previous, ratio, graph);
  smoothed.SetName("smoothed");
  auto& from_image = graph.AddNode("FromImageCalculator");
  smoothed.ConnectTo(from_image.In("IMAGE"));
  // OUT carries the form that the host feeds back as the next previous mask.
  from_image.Out(gpu ? "IMAGE_GPU" : "IMAGE_CPU").SetName("out").ConnectTo(
      graph.Out("OUT"));
  if (gpu) {
    // A second conversion on the GPU road gives the CPU pixels that the checks read.
    auto& download = graph.AddNode("FromImageCalculator");
    smoothed.ConnectTo(download.In("IMAGE"));
    download.Out("IMAGE_CPU").SetName("out_cpu").ConnectTo(
        graph.Out("OUT_CPU"));
  }
  return graph.GetConfig();
}

// RunGraph takes the config as text, so the built config is printed in protobuf text format.
std::string Text(const kavemi::CalculatorGraphConfig& config) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(config, &text);
  return text;
}

using SegmentationSmoothingTest = GlGraphTest;

// Runs three frames on each road, feeding each output back as the next previous mask and checking
// every pixel against Reference.
TEST_F(SegmentationSmoothingTest, LoopBackSmoothsOnBothRoads) {
  constexpr float kRatio = 0.8f;
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    const std::string graph = Text(LoopGraph(gpu, kRatio));
    Packet previous;           // the previous output, fed back by the host
    Packet previous_cpu;       // its CPU form, for the expected values
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const Timestamp ts(k);
      Packet mask = Adopt(Mask(0.37f * k).release()).At(ts);
      PacketsByStream inputs = {{"mask", {mask}}};
      // The fed-back packet carries the earlier timestamp, so it is restamped to ts; on frame 0
      // "previous" gets no packet and the mask is forwarded.
      if (!previous.IsEmpty()) inputs["previous"] = {previous.At(ts)};
      auto result = RunGraph(graph, inputs,
                             gpu ? std::vector<std::string>{"out", "out_cpu",
                                                            "smoothed"}
                                 : std::vector<std::string>{"out", "smoothed"});
      ASSERT_TRUE(result.ok()) << result.status();
      ASSERT_EQ((*result)["out"].size(), 1u);
      // On the GPU road "out" holds a GPU buffer, so the pixels come from the downloaded
      // "out_cpu".
      const Packet out_cpu = gpu ? (*result)["out_cpu"][0] : (*result)["out"][0];
      const ImageFrame& got = out_cpu.Get<ImageFrame>();
      ASSERT_EQ(got.Width(), kWidth);
      ASSERT_EQ(got.Height(), kHeight);
      const ImageFrame& current = mask.Get<ImageFrame>();
      // Only the CPU road keeps the very input buffer on frame 0; on the GPU road the mask has
      // been uploaded and downloaded.
      if (k == 0 && !gpu) {
        // Nothing to blend with: the mask's own pixels go on.
        EXPECT_EQ(got.PixelData(), current.PixelData());
      }
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const float p = At(current, x, y);
          const float expected =
              k == 0 ? p
                     : Reference(p, At(previous_cpu.Get<ImageFrame>(), x, y),
                                 kRatio);
          // The shader computes at mediump precision, so GPU pixels only need to fall within one
          // 8-bit step, while CPU pixels must equal Reference exactly.
          if (gpu) {
            ASSERT_NEAR(At(got, x, y), expected, 1.0f / 255) << x << "," << y;
          } else {
            ASSERT_EQ(At(got, x, y), expected) << x << "," << y;
          }
        }
      }
      // The output is kept in the form fed back next time, and its CPU form is kept for the
      // expected values.
      previous = (*result)["out"][0];
      previous_cpu = out_cpu;
    }
  }
}

// With no previous packet at all, the output must be the input Image object itself at its own
// timestamp 5, not a copy.
TEST_F(SegmentationSmoothingTest, FirstFrameIsTheSamePacket) {
  const Packet mask =
      MakePacket<Image>(std::shared_ptr<ImageFrame>(Mask(0.1f)))
          .At(Timestamp(5));
  auto result = RunGraph(R"pb(
    input_stream: "mask"
    input_stream: "previous"
    node {
      calculator: "SegmentationSmoothingCalculator"
      input_stream: "MASK:mask"
      input_stream: "MASK_PREVIOUS:previous"
      output_stream: "MASK_SMOOTHED:out"
      options {
        [kavemi.SegmentationSmoothingCalculatorOptions.ext] {
          combine_with_previous_ratio: 0.5
        }
      }
    }
  )pb",
                         {{"mask", {mask}}}, {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["out"].size(), 1u);
  EXPECT_EQ((*result)["out"][0].Timestamp(), Timestamp(5));
  EXPECT_EQ(&(*result)["out"][0].Get<Image>(), &mask.Get<Image>());
}

// Each case sends both masks at timestamp 1 and expects the run to fail with the text of the
// failed check in RenderCpu.
TEST_F(SegmentationSmoothingTest, CpuRoadRejectsUnsupportedMasks) {
  const std::string graph = R"pb(
    input_stream: "mask"
    input_stream: "previous"
    node {
      calculator: "SegmentationSmoothingCalculator"
      input_stream: "MASK:mask"
      input_stream: "MASK_PREVIOUS:previous"
      output_stream: "MASK_SMOOTHED:out"
    }
  )pb";
  auto image = [](std::unique_ptr<ImageFrame> frame) {
    return MakePacket<Image>(std::shared_ptr<ImageFrame>(std::move(frame)))
        .At(Timestamp(1));
  };
  struct Case {
    Packet mask, previous;
    const char* message;
  };
  // Cases: a GRAY8 current fails the float check; a GRAY8 previous fails the type match; Mask(0,
  // 4, 5) is 5 rows high and Mask(0, 5, 4) is 5 columns wide.
  for (const Case& c : std::vector<Case>{
           {image(std::make_unique<ImageFrame>(kavemi::ImageFormat::GRAY8, 4,
                                               4)),
            image(Mask(0, 4, 4)),
            "Only 1-channel float input image is supported."},
           {image(Mask(0, 4, 4)),
            image(std::make_unique<ImageFrame>(kavemi::ImageFormat::GRAY8, 4,
                                               4)),
            "Warning: mixing input format types: 0 != 5"},
           {image(Mask(0, 4, 4)), image(Mask(0, 4, 5)),
            "current_mat->rows == previous_mat->rows"},
           {image(Mask(0, 4, 4)), image(Mask(0, 5, 4)),
            "current_mat->cols == previous_mat->cols"},
       }) {
    SCOPED_TRACE(c.message);
    // No output streams are collected; only the failure status is inspected.
    auto result =
        RunGraph(graph, {{"mask", {c.mask}}, {"previous", {c.previous}}}, {});
    EXPECT_THAT(result.status().message(), HasSubstr(c.message));
  }
}

// Both masks go to the GPU as RGBA buffers, so the calculator takes the GPU road and the shader
// samples the red channel.
TEST_F(SegmentationSmoothingTest, RgbaGpuMaskIsReadThroughItsRedChannel) {
  // Red 0.5 everywhere (fully uncertain) against a previous red of 1.0.
  auto rgba = [](uint8_t red, int64_t ts) {
    // Only red differs between the two frames; the fixed green, blue and alpha inputs show that
    // the output's 0 green and blue and alpha equal to red come from the shader.
    return Adopt(MakeRgbaFrame(4, 4,
                               [red](int, int) {
                                 return Rgba{red, 90, 30, 40};
                               })
                     .release())
        .At(Timestamp(ts));
  };
  auto result = RunGraph(R"pb(
    input_stream: "mask"
    input_stream: "previous"
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "mask"
      output_stream: "mask_gpu"
    }
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "previous"
      output_stream: "previous_gpu"
    }
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE_GPU:mask_gpu"
      output_stream: "IMAGE:mask_image"
    }
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE_GPU:previous_gpu"
      output_stream: "IMAGE:previous_image"
    }
    node {
      calculator: "SegmentationSmoothingCalculator"
      input_stream: "MASK:mask_image"
      input_stream: "MASK_PREVIOUS:previous_image"
      output_stream: "MASK_SMOOTHED:smoothed"
      options {
        [kavemi.SegmentationSmoothingCalculatorOptions.ext] {
          combine_with_previous_ratio: 0.5
        }
      }
    }
    node {
      calculator: "FromImageCalculator"
      input_stream: "IMAGE:smoothed"
      output_stream: "IMAGE_CPU:out"
    }
  )pb",
                         {{"mask", {rgba(128, 1)}}, {"previous", {rgba(255, 1)}}},
                         {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["out"].size(), 1u);
  const ImageFrame& out = (*result)["out"][0].Get<ImageFrame>();
  ASSERT_EQ(out.Format(), kavemi::ImageFormat::SRGBA);
  const float p = 128 / 255.0f;
  // p is about 0.502, so x is tiny and uncertainty is close to 1: 0.502 + 0.498 * 0.5 is about
  // 0.751, roughly 191 of 255, and the check allows for 8-bit rounding.
  const int expected = std::lround(255 * Reference(p, 1.0f, 0.5f));
  const Rgba pixel = PixelAt(out, 1, 1);
  EXPECT_NEAR(pixel.r, expected, 1);
  // The shader writes vec4(v, 0, 0, v), so green and blue come out 0 and alpha equals red.
  EXPECT_EQ(pixel.g, 0);
  EXPECT_EQ(pixel.b, 0);
  EXPECT_EQ(pixel.a, pixel.r);
}

}  // namespace
}  // namespace orvanta
