/*
 * Tests the CPU OpenCV converter and the GL-buffer converter against each other and against
 * expected pixels. ConvertOnBothRoads runs one conversion on each inside a node, CPU first, and
 * returns both float tensors. Tests compare the CPU result with values computed from the synthetic
 * frame, and the GPU result with the CPU one within kGpuTolerance. Further tests cover identity
 * crops, letterbox bars per border mode and a quarter-turn region. They also cover error messages
 * for bad shapes, offsets, types and formats, and RGBA into uint8.
 */
#include "calculators/tensor/image_to_tensor_converter.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "calculators/tensor/image_to_tensor_converter_gl_buffer.h"
#include "calculators/tensor/image_to_tensor_converter_opencv.h"
#include "calculators/tensor/image_to_tensor_test_util.h"
#include "calculators/tensor/image_to_tensor_utils.h"
#include "gmock/gmock.h"
#include "gpu/gpu_buffer_format.h"
#include "gtest/gtest.h"
#include "opencv2/imgproc.hpp"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Both roads' results of one conversion into float tensors of `shape`.
struct Converted {
  // Flat NHWC values, three floats per pixel in RGB order.
  std::vector<float> cpu;
  std::vector<float> gpu;
};

// The defaults map bytes to -1..1 with replicated borders; roi has no default, so every test sets
// it.
struct Conversion {
  RotatedRect roi;
  float range_min = -1.0f;
  float range_max = 1.0f;
  BorderMode border_mode = BorderMode::kReplicate;
  bool force_custom_zero_border = false;
};

class ImageToTensorConverterTest : public TensorGlTest {
 protected:
  // A failure on either road returns that status and no values.
  absl::StatusOr<Converted> ConvertOnBothRoads(const ImageFrame &frame,
                                               const Tensor::Shape &shape,
                                               const Conversion &c) {
    Converted converted;
    absl::Status status = RunInNode([&](CalculatorContext *cc) -> absl::Status {
      ASSIGN_OR_RETURN(const Image cpu_image, CopyToCpuImage(frame));
      ASSIGN_OR_RETURN(std::unique_ptr<ImageToTensorConverter> cpu,
                       CreateOpenCvConverter(cc, c.border_mode,
                                             Tensor::ElementType::kFloat32,
                                             cv::INTER_LINEAR));
      Tensor cpu_tensor(Tensor::ElementType::kFloat32, shape);
      RETURN_IF_ERROR(cpu->Convert(cpu_image, c.roi, c.range_min, c.range_max,
                                   0, cpu_tensor));
      converted.cpu = TensorValues<float>(cpu_tensor);

      ASSIGN_OR_RETURN(Image gpu_image, UploadFrame(cc, frame));
      // Guards the assumption that the upload yields BGRA32, the format the GPU road is tested
      // with here.
      RET_CHECK(gpu_image.format() == GpuBufferFormat::kBGRA32);
      ASSIGN_OR_RETURN(
          std::unique_ptr<ImageToTensorConverter> gpu,
          image_to_tensor_internal::CreateImageToGlBufferTensorConverter(
              cc, /*input_starts_at_bottom=*/false, c.border_mode,
              c.force_custom_zero_border));
      Tensor gpu_tensor(Tensor::ElementType::kFloat32, shape);
      RETURN_IF_ERROR(gpu->Convert(gpu_image, c.roi, c.range_min, c.range_max,
                                   0, gpu_tensor));
      converted.gpu = TensorValues<float>(gpu_tensor);
      return absl::OkStatus();
    });
    if (!status.ok()) return status;
    return converted;
  }
};

// Distinct red, green and blue per pixel.
std::unique_ptr<ImageFrame> PatternFrame(int width, int height) {
  // Example: pixel (2, 1) is (23, 27, 228, 255). Test frames stay small enough that no channel
  // wraps past 255.
  return MakeRgbaFrame(width, height, [](int x, int y) {
    return Rgba{static_cast<uint8_t>(10 * x + 3),
                static_cast<uint8_t>(20 * y + 7),
                static_cast<uint8_t>(255 - 9 * (x + y)), 255};
  });
}

// The shader's sampler is mediump: llvmpipe samples in half floats, 11
// significant bits, and the mapping doubles the error.
constexpr float kGpuTolerance = 2e-3f;

// Expected byte mapping into -1..1: 0 gives -1, 255 gives 1, and 23 gives about -0.8196.
float Mapped(uint8_t v) { return -1.0f + v * (2.0f / 255.0f); }

// Expects the whole-image roi to put tensor pixel (x, y) on image pixel (x, y), so CPU values
// match up to float rounding.
TEST_F(ImageToTensorConverterTest, RoadsAgreeAtIdentityInRgbOrder) {
  auto frame = PatternFrame(8, 6);
  absl::StatusOr<Converted> converted = ConvertOnBothRoads(
      *frame, {1, 6, 8, 3}, {.roi = GetRoi(8, 6, std::nullopt)});
  ASSERT_TRUE(converted.ok()) << converted.status();
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const Rgba p = PixelAt(*frame, x, y);
      // Offset of pixel (x, y)'s red float in an 8-wide, 3-channel layout.
      const int i = 3 * (y * 8 + x);
      SCOPED_TRACE(testing::Message() << "x=" << x << " y=" << y);
      EXPECT_NEAR(converted->cpu[i], Mapped(p.r), 1e-6);
      EXPECT_NEAR(converted->cpu[i + 1], Mapped(p.g), 1e-6);
      EXPECT_NEAR(converted->cpu[i + 2], Mapped(p.b), 1e-6);
      EXPECT_NEAR(converted->gpu[i], converted->cpu[i], kGpuTolerance);
      EXPECT_NEAR(converted->gpu[i + 1], converted->cpu[i + 1], kGpuTolerance);
      EXPECT_NEAR(converted->gpu[i + 2], converted->cpu[i + 2], kGpuTolerance);
    }
  }
}

// An 8x4 image letterboxed into an 8x8 tensor: rows 0-1 and 6-7 lie wholly
// outside the image on both roads.
TEST_F(ImageToTensorConverterTest, LetterboxBarsByBorderMode) {
  auto frame = PatternFrame(8, 4);
  RotatedRect roi = GetRoi(8, 4, std::nullopt);
  // Padding to an 8x8 target puts two rows of bars above and two below the 8x4 image.
  ASSERT_TRUE(PadRoi(8, 8, true, &roi).ok());
  struct Case {
    BorderMode border_mode;
    bool force_custom_zero_border;
    // Bar value on the GPU road; nullopt: the replicated edge row.
    std::optional<float> gpu_bar;
    std::optional<float> cpu_bar;
  };
  // Three cases: replicated edges on both roads; clamp-to-border zero on both; and the shader's
  // zero border, which differs from the CPU road's mapped zero.
  for (const Case &c : std::vector<Case>{
           {BorderMode::kReplicate, false, std::nullopt, std::nullopt},
           // llvmpipe has GLES 3.2: the border colour 0 maps to range_min.
           {BorderMode::kZero, false, -1.0f, -1.0f},
           // The shader's own border writes 0 after the mapping.
           {BorderMode::kZero, true, 0.0f, -1.0f},
       }) {
    SCOPED_TRACE(testing::Message()
                 << "custom " << c.force_custom_zero_border << " zero "
                 << (c.border_mode == BorderMode::kZero));
    absl::StatusOr<Converted> converted = ConvertOnBothRoads(
        *frame, {1, 8, 8, 3},
        {.roi = roi,
         .border_mode = c.border_mode,
         .force_custom_zero_border = c.force_custom_zero_border});
    ASSERT_TRUE(converted.ok()) << converted.status();
    for (int y : {0, 1, 6, 7}) {
      // Top bars repeat image row 0 and bottom bars repeat row 3.
      const int edge_row = y < 4 ? 0 : 3;
      for (int x = 0; x < 8; ++x) {
        const Rgba edge = PixelAt(*frame, x, edge_row);
        const int i = 3 * (y * 8 + x);
        SCOPED_TRACE(testing::Message() << "x=" << x << " y=" << y);
        EXPECT_NEAR(converted->cpu[i], c.cpu_bar.value_or(Mapped(edge.r)),
                    1e-5);
        EXPECT_NEAR(converted->gpu[i], c.gpu_bar.value_or(Mapped(edge.r)),
                    kGpuTolerance);
        EXPECT_NEAR(converted->gpu[i + 2], c.gpu_bar.value_or(Mapped(edge.b)),
                    kGpuTolerance);
      }
    }
    // The image itself lands in rows 2-5 on both roads.
    const int i = 3 * (3 * 8 + 5);
    // Tensor pixel (5, 3) shows image pixel (5, 1), two rows below the top bars.
    EXPECT_NEAR(converted->cpu[i], Mapped(PixelAt(*frame, 5, 1).r), 1e-5);
    EXPECT_NEAR(converted->gpu[i], converted->cpu[i], kGpuTolerance);
  }
}

// 4x4 blocks of one colour each, so that both roads' sampling conventions
// land in the same block.
TEST_F(ImageToTensorConverterTest, QuarterTurnCornerOnBothRoads) {
  // Example: pixel (10, 4) lies in block (2, 1), with red 80 and green 40.
  auto frame = MakeRgbaFrame(16, 16, [](int x, int y) {
    return Rgba{static_cast<uint8_t>(40 * (x / 4)),
                static_cast<uint8_t>(40 * (y / 4)), 0, 255};
  });
  // The region is turned a quarter turn, pi/2 radians.
  const RotatedRect roi{8, 8, 8, 4, std::numbers::pi_v<float> / 2};
  absl::StatusOr<Converted> converted =
      ConvertOnBothRoads(*frame, {1, 4, 8, 3}, {.roi = roi});
  ASSERT_TRUE(converted.ok()) << converted.status();
  // Tensor (0, 0) at image (cx + b/2, cy - a/2) = (10, 4): block (2, 1);
  // along the tensor's rows the image's y grows: (7, 0) is in block (2, 2).
  for (const std::vector<float> *values : {&converted->cpu, &converted->gpu}) {
    // Red stays 80 at tensor (0, 0) and (7, 0), column block 2; green rises from 40 to 80 as the
    // row block goes from 1 to 2.
    EXPECT_NEAR((*values)[0], Mapped(80), kGpuTolerance);
    EXPECT_NEAR((*values)[1], Mapped(40), kGpuTolerance);
    EXPECT_NEAR((*values)[3 * 7], Mapped(80), kGpuTolerance);
    EXPECT_NEAR((*values)[3 * 7 + 1], Mapped(80), kGpuTolerance);
  }
}

// Each check sends one bad input to one or both converters and matches the message of the first
// check that rejects it.
TEST_F(ImageToTensorConverterTest, ShapeAndBufferErrors) {
  auto frame = PatternFrame(4, 4);
  absl::Status status = RunInNode([&](CalculatorContext *cc) -> absl::Status {
    ASSIGN_OR_RETURN(const Image cpu_image, CopyToCpuImage(*frame));
    ASSIGN_OR_RETURN(Image gpu_image, UploadFrame(cc, *frame));
    ASSIGN_OR_RETURN(
        auto cpu,
        CreateOpenCvConverter(cc, BorderMode::kReplicate,
                              Tensor::ElementType::kFloat32, cv::INTER_LINEAR));
    ASSIGN_OR_RETURN(auto gpu, CreateImageToGlBufferTensorConverter(
                                   cc, false, BorderMode::kReplicate));
    const RotatedRect roi = GetRoi(4, 4, std::nullopt);

    Tensor one_channel(Tensor::ElementType::kFloat32, {1, 4, 4, 1});
    // The GL road rejects one channel at its shape check. The CPU road accepts the shape and fails
    // only after the warp, when 3 image channels meet 1 tensor channel.
    EXPECT_THAT(gpu->Convert(gpu_image, roi, 0, 1, 0, one_channel).message(),
                HasSubstr("Wrong output channel: 1"));
    EXPECT_THAT(cpu->Convert(cpu_image, roi, 0, 1, 0, one_channel).message(),
                HasSubstr("The image's channels do not fit the tensor's."));
    const Image gray_image(
        std::make_shared<ImageFrame>(kavemi::ImageFormat::GRAY8, 4, 4));
    // A GRAY8 image gives one channel, so the same tensor converts.
    EXPECT_TRUE(cpu->Convert(gray_image, roi, 0, 1, 0, one_channel).ok());

    Tensor three_dims(Tensor::ElementType::kFloat32, {4, 4, 3});
    EXPECT_THAT(gpu->Convert(gpu_image, roi, 0, 1, 0, three_dims).message(),
                HasSubstr("Wrong output dims size: 3"));
    EXPECT_THAT(cpu->Convert(cpu_image, roi, 0, 1, 0, three_dims).message(),
                HasSubstr("Wrong output dims size: 3"));

    Tensor exact(Tensor::ElementType::kFloat32, {1, 4, 4, 3});
    // A 4-byte offset is 1 float, and 1 + 48 exceeds the 48 elements of the exactly sized tensor.
    EXPECT_THAT(cpu->Convert(cpu_image, roi, 0, 1, 4, exact).message(),
                HasSubstr("The buffer offset + the input image size is "
                          "larger than the allocated tensor buffer."));
    EXPECT_TRUE(cpu->Convert(cpu_image, roi, 0, 1, 0, exact).ok());

    // A float converter given a byte tensor of the same shape would write
    // four times its buffer.
    Tensor bytes(Tensor::ElementType::kUInt8, {1, 4, 4, 3});
    // Both converters reach the element-type check before writing the buffer; the message gives
    // the tensor's type first and the converter's second.
    for (ImageToTensorConverter *converter : {cpu.get(), gpu.get()}) {
      const Image &image = converter == cpu.get() ? cpu_image : gpu_image;
      absl::Status wrong_type = converter->Convert(image, roi, 0, 1, 0, bytes);
      EXPECT_EQ(wrong_type.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_THAT(wrong_type.message(),
                  HasSubstr("element type 3 is not the converter's 2"));
    }

    const Image float_image(
        std::make_shared<ImageFrame>(kavemi::ImageFormat::VEC32F1, 4, 4));
    // VEC32F1 is not SRGB, SRGBA or GRAY8, so the format check fails first.
    absl::Status unsupported = cpu->Convert(float_image, roi, 0, 1, 0, exact);
    EXPECT_EQ(unsupported.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(unsupported.message(), HasSubstr("Unsupported format: "));

    // The factory has no OpenCV types for int32, so creation itself fails.
    EXPECT_THAT(
        CreateOpenCvConverter(cc, BorderMode::kZero,
                              Tensor::ElementType::kInt32, cv::INTER_LINEAR)
            .status()
            .message(),
        HasSubstr("Tensor type is currently not supported by "
                  "OpenCvProcessor, type: 5"));
    return absl::OkStatus();
  });
  EXPECT_TRUE(status.ok()) << status;
}

// A 0..255 range into uint8 is the identity, so after alpha is dropped the bytes equal the source
// RGB exactly.
TEST_F(ImageToTensorConverterTest, RgbaIntoBytesKeepsRgb) {
  auto frame = PatternFrame(4, 2);
  absl::Status status = RunInNode([&](CalculatorContext *cc) -> absl::Status {
    ASSIGN_OR_RETURN(const Image cpu_image, CopyToCpuImage(*frame));
    ASSIGN_OR_RETURN(
        auto cpu,
        CreateOpenCvConverter(cc, BorderMode::kReplicate,
                              Tensor::ElementType::kUInt8, cv::INTER_LINEAR));
    Tensor tensor(Tensor::ElementType::kUInt8, {1, 2, 4, 3});
    RETURN_IF_ERROR(
        cpu->Convert(cpu_image, GetRoi(4, 2, std::nullopt), 0, 255, 0, tensor));
    std::vector<uint8_t> bytes = TensorValues<uint8_t>(tensor);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) {
        const Rgba p = PixelAt(*frame, x, y);
        const int i = 3 * (y * 4 + x);
        EXPECT_EQ(bytes[i], p.r);
        EXPECT_EQ(bytes[i + 1], p.g);
        EXPECT_EQ(bytes[i + 2], p.b);
      }
    }
    return absl::OkStatus();
  });
  EXPECT_TRUE(status.ok()) << status;
}

}  // namespace
}  // namespace orvanta
