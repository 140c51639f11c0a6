/*
 * Exercises ImageToTensorCalculator through whole graphs built by Graph and run by the fixture's
 * Run. Run feeds one ImageFrame, and optionally one rect, at timestamp 0 and collects the tensors,
 * padding and matrix streams. The tests check letterbox bars per border mode, stretching, silence
 * on a 0x0 rect, element types and channel counts per output range, and agreement between the GPU
 * and CPU roads. They also check that the GPU road refuses quantized output and that the contract
 * demands exactly one image input.
 */
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/rect.pb.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;

// One node on "IMAGE" (CPU frames) or, through the upload node, on
// "IMAGE_GPU"; `options` is the options message's text.
std::string Graph(const std::string &options, bool gpu,
                  const std::string &extra_inputs = "") {
  // $0 is the upload node (or nothing), $1 the image input tag, $2 extra inputs such as NORM_RECT,
  // and $3 the options. On the GPU road ImageFrameToGpuBufferCalculator uploads "image" to
  // "gpu_image", so tests still feed CPU frames.
  return absl::Substitute(
      R"pb(
        input_stream: "image"
        input_stream: "norm_rect" $0
        node {
          calculator: "ImageToTensorCalculator"
          input_stream: "$1" $2
          output_stream: "TENSORS:tensors"
          output_stream: "LETTERBOX_PADDING:padding"
          output_stream: "MATRIX:matrix"
          options {
            [kavemi.ImageToTensorCalculatorOptions.ext] { $3 }
          }
        })pb",
      gpu ? R"pb(node {
                   calculator: "ImageFrameToGpuBufferCalculator"
                   input_stream: "image"
                   output_stream: "gpu_image"
                 })pb"
          : "",
      gpu ? "IMAGE_GPU:gpu_image" : "IMAGE:image", extra_inputs, options);
}

class ImageToTensorCalculatorTest : public TensorGlTest {
 protected:
  // Takes ownership of the frame; release() below hands it to the packet made by Adopt.
  absl::StatusOr<PacketsByStream> Run(const std::string &config,
                                      std::unique_ptr<ImageFrame> frame,
                                      const NormalizedRect *rect = nullptr) {
    PacketsByStream inputs;
    inputs["image"].push_back(Adopt(frame.release()).At(Timestamp(0)));
    if (rect != nullptr) {
      inputs["norm_rect"].push_back(
          MakePacket<NormalizedRect>(*rect).At(Timestamp(0)));
    }
    return RunGraph(config, inputs, {"tensors", "padding", "matrix"});
  }
};

// Gray rows run from 20 at the top to 220 at the bottom. Height must be at least 2, since height -
// 1 divides. For height 480, row 240 gives 20 + 48000 / 479 = 20 + 100 = 120 in integer
// arithmetic.
std::unique_ptr<ImageFrame> RowGradient(int width, int height) {
  return MakeRgbaFrame(width, height, [height](int, int y) {
    const auto v = static_cast<uint8_t>(20 + 200 * y / (height - 1));
    return Rgba{v, v, v, 255};
  });
}

// 640x480 into 256x256 scales by 0.4, so the content spans 192 rows with 32-row bars above and
// below (32 / 256 = 0.125). Rows 0 and 31 lie in the top bar and rows 224 and 255 in the bottom
// one. BORDER_UNSPECIFIED repeats the edge rows (20 / 255 and 220 / 255 in range [0, 1]);
// BORDER_ZERO gives 0.
TEST_F(ImageToTensorCalculatorTest, LetterboxWithReplicatedOrZeroBars) {
  for (const std::string border : {"BORDER_UNSPECIFIED", "BORDER_ZERO"}) {
    SCOPED_TRACE(border);
    absl::StatusOr<PacketsByStream> out =
        Run(Graph(absl::StrCat(
                      "output_tensor_width: 256 output_tensor_height: 256 "
                      "keep_aspect_ratio: true border_mode: ",
                      border, " output_tensor_float_range { min: 0 max: 1 }"),
                  false),
            RowGradient(640, 480));
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ((*out)["padding"].size(), 1u);
    using Padding = std::array<float, 4>;
    EXPECT_THAT((*out)["padding"][0].Get<Padding>(),
                ElementsAre(0.0f, FloatEq(0.125f), 0.0f, FloatEq(0.125f)));
    ASSERT_EQ((*out)["matrix"].size(), 1u);
    const auto &tensors = (*out)["tensors"][0].Get<std::vector<Tensor>>();
    ASSERT_EQ(tensors.size(), 1u);
    // The RGBA input yields 3 channels: alpha is not carried into the tensor.
    EXPECT_EQ(tensors[0].shape().dims, (std::vector<int>{1, 256, 256, 3}));
    std::vector<float> values = TensorValues<float>(tensors[0]);
    const float top = border == "BORDER_ZERO" ? 0.0f : 20 / 255.0f;
    const float bottom = border == "BORDER_ZERO" ? 0.0f : 220 / 255.0f;
    for (int y : {0, 31}) {
      // Channel 0 of column 100 in row y, with 3 floats per pixel in row-major order.
      EXPECT_NEAR(values[3 * (y * 256 + 100)], top, 1e-6) << y;
    }
    for (int y : {224, 255}) {
      EXPECT_NEAR(values[3 * (y * 256 + 100)], bottom, 1e-6) << y;
    }
  }
}

// A 64x48 image into 64x64 without keep_aspect_ratio is stretched, so no padding is reported.
TEST_F(ImageToTensorCalculatorTest, StretchesWithoutKeepingAspect) {
  absl::StatusOr<PacketsByStream> out =
      Run(Graph("output_tensor_width: 64 output_tensor_height: 64 "
                "output_tensor_float_range { min: 0 max: 1 }",
                false),
          RowGradient(64, 48));
  ASSERT_TRUE(out.ok()) << out.status();
  using Padding = std::array<float, 4>;
  EXPECT_THAT((*out)["padding"][0].Get<Padding>(),
              ElementsAre(0.0f, 0.0f, 0.0f, 0.0f));
}

// The run still succeeds; the 0x0 rect only suppresses every output at that timestamp.
TEST_F(ImageToTensorCalculatorTest, EmptyRectGivesNoOutput) {
  NormalizedRect rect;
  rect.set_x_center(0.5f);
  rect.set_y_center(0.5f);
  rect.set_width(0);
  rect.set_height(0);
  absl::StatusOr<PacketsByStream> out =
      Run(Graph("output_tensor_float_range { min: 0 max: 1 }", false,
                "input_stream: \"NORM_RECT:norm_rect\""),
          RowGradient(8, 8), &rect);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_TRUE((*out)["tensors"].empty());
  EXPECT_TRUE((*out)["padding"].empty());
  EXPECT_TRUE((*out)["matrix"].empty());
}

// Ranges map the byte linearly. For 0..255, 200 stays 200. For int8 -128..127, 200 maps to -128 +
// 200 = 72. For 0..100 on uint8, 200 * 100 / 255 is about 78.4, giving 78.
TEST_F(ImageToTensorCalculatorTest, ChannelsAndElementTypes) {
  struct Case {
    kavemi::ImageFormat::Format format;
    std::string range;
    Tensor::ElementType type;
    int channels;
    // Tensor value of the pixel byte 200.
    int value_of_200;
  };
  for (const Case &c : std::vector<Case>{
           {kavemi::ImageFormat::SRGBA, "output_tensor_uint_range { max: 255 }",
            Tensor::ElementType::kUInt8, 3, 200},
           {kavemi::ImageFormat::GRAY8, "output_tensor_uint_range { max: 255 }",
            Tensor::ElementType::kUInt8, 1, 200},
           {kavemi::ImageFormat::SRGBA,
            "output_tensor_int_range { min: -128 max: 127 }",
            Tensor::ElementType::kInt8, 3, 72},
           {kavemi::ImageFormat::SRGB, "output_tensor_int_range { max: 100 }",
            Tensor::ElementType::kUInt8, 3, 78},
       }) {
    SCOPED_TRACE(c.range);
    auto frame = std::make_unique<ImageFrame>(c.format, 6, 4);
    // Zeroing leaves byte 0, the first channel of the top-left pixel, as the only nonzero input.
    std::memset(frame->MutablePixelData(), 0, frame->PixelDataSize());
    frame->MutablePixelData()[0] = 200;
    absl::StatusOr<PacketsByStream> out =
        Run(Graph(c.range, false), std::move(frame));
    ASSERT_TRUE(out.ok()) << out.status();
    const Tensor &tensor = (*out)["tensors"][0].Get<std::vector<Tensor>>()[0];
    EXPECT_EQ(tensor.element_type(), c.type);
    // No tensor size in the options: the image's.
    EXPECT_EQ(tensor.shape().dims, (std::vector<int>{1, 4, 6, c.channels}));
    // Values are read with the element type the case expects, int8 or uint8.
    if (c.type == Tensor::ElementType::kInt8) {
      EXPECT_EQ(TensorValues<int8_t>(tensor)[0], c.value_of_200);
    } else {
      EXPECT_EQ(TensorValues<uint8_t>(tensor)[0], c.value_of_200);
    }
  }
}

// TOP_LEFT gives the GPU converter an unflipped origin, matching the CPU road's orientation. A
// tolerance of 2e-3 on range [-1, 1] absorbs resampling differences between the roads.
TEST_F(ImageToTensorCalculatorTest, GpuRoadAgreesWithCpuRoad) {
  auto frame = MakeRgbaFrame(16, 8, [](int x, int y) {
    return Rgba{static_cast<uint8_t>(15 * x), static_cast<uint8_t>(30 * y), 77,
                255};
  });
  // A copy is needed because each Run takes ownership of its frame.
  auto copy = std::make_unique<ImageFrame>();
  ASSERT_TRUE(copy->CopyFrom(*frame, 16).ok());
  const std::string options =
      "gpu_origin: TOP_LEFT output_tensor_float_range { min: -1 max: 1 }";
  absl::StatusOr<PacketsByStream> cpu =
      Run(Graph(options, false), std::move(frame));
  absl::StatusOr<PacketsByStream> gpu =
      Run(Graph(options, true), std::move(copy));
  ASSERT_TRUE(cpu.ok()) << cpu.status();
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  const Tensor &gpu_tensor = (*gpu)["tensors"][0].Get<std::vector<Tensor>>()[0];
  EXPECT_EQ(gpu_tensor.shape().dims, (std::vector<int>{1, 8, 16, 3}));
  std::vector<float> cpu_values =
      TensorValues<float>((*cpu)["tensors"][0].Get<std::vector<Tensor>>()[0]);
  std::vector<float> gpu_values = TensorValues<float>(gpu_tensor);
  for (size_t i = 0; i < cpu_values.size(); ++i) {
    ASSERT_NEAR(gpu_values[i], cpu_values[i], 2e-3) << i;
  }
}

// An integer range makes the output non-float, which InitConverterIfNecessary refuses before
// building a GPU converter.
TEST_F(ImageToTensorCalculatorTest, GpuRoadRefusesQuantization) {
  absl::StatusOr<PacketsByStream> out = Run(
      Graph("output_tensor_uint_range { max: 255 }", true), RowGradient(8, 8));
  EXPECT_THAT(out.status().message(),
              HasSubstr("ImageToTensorConverter for the input GPU image "
                        "currently doesn't support quantization."));
}

// The empty input list and the one with both inputs each break the XOR in UpdateContract, so the
// graph fails before any packet is fed.
TEST_F(ImageToTensorCalculatorTest, NeedsExactlyOneImageInput) {
  for (const std::string inputs :
       {"", "input_stream: \"IMAGE:image\" input_stream: \"IMAGE_GPU:gpu\""}) {
    absl::StatusOr<PacketsByStream> out =
        RunGraph(absl::StrCat("input_stream: \"image\" input_stream: \"gpu\" "
                              "node { calculator: \"ImageToTensorCalculator\" ",
                              inputs,
                              " output_stream: \"TENSORS:tensors\" options { "
                              "[kavemi.ImageToTensorCalculatorOptions.ext] { "
                              "output_tensor_float_range { max: 1 } } } }"),
                 {}, {});
    EXPECT_THAT(out.status().message(),
                HasSubstr("One and only one of IMAGE and IMAGE_GPU input is "
                          "expected."));
  }
}

}  // namespace
}  // namespace orvanta
