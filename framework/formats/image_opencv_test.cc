/*
 * Tests both MatView overloads. The frame overload must keep padded row steps and write through to
 * the frame. The matrix type must follow the pixel format. The image overload must share the
 * image's pixels and step, return null for a null image, and bring a GPU-backed image to the CPU
 * before returning the matrix.
 */
#include "framework/formats/image_opencv.h"

#include <memory>

#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using kavemi::ImageFormat;

TEST(MatViewTest, FrameViewKeepsPaddedStepAndWritesThrough) {
  // 3x2 SRGB with 12-byte rows: the step must not be 9.
  ImageFrame frame(ImageFormat::SRGB, 3, 2, 4);
  // 3 SRGB pixels are 9 bytes, and alignment 4 rounds the row to 12.
  ASSERT_EQ(frame.WidthStep(), 12);
  cv::Mat mat = formats::MatView(&frame);
  EXPECT_EQ(mat.rows, 2);
  EXPECT_EQ(mat.cols, 3);
  EXPECT_EQ(mat.type(), CV_8UC3);
  EXPECT_EQ(mat.step[0], 12u);
  mat.at<cv::Vec3b>(1, 2) = cv::Vec3b(7, 8, 9);
  // Element (1, 2) starts at row offset 12 plus column 2 * 3 = 6, so its channels land at bytes
  // 18, 19 and 20.
  EXPECT_EQ(frame.PixelData()[12 + 6], 7);
  EXPECT_EQ(frame.PixelData()[12 + 8], 9);
}

TEST(MatViewTest, TypeFollowsTheFormat) {
  struct Case {
    ImageFormat::Format format;
    int type;
  };
  for (const Case& c : {Case{ImageFormat::SRGBA, CV_8UC4},
                        Case{ImageFormat::GRAY8, CV_8UC1},
                        Case{ImageFormat::GRAY16, CV_16UC1},
                        Case{ImageFormat::VEC32F1, CV_32FC1},
                        Case{ImageFormat::VEC32F2, CV_32FC2}}) {
    SCOPED_TRACE(c.format);
    ImageFrame frame(c.format, 5, 3);
    EXPECT_EQ(formats::MatView(&frame).type(), c.type);
  }
}

TEST(MatViewTest, ImageViewSharesPixelsAndStep) {
  auto packed = std::make_shared<ImageFrame>(ImageFormat::VEC32F1, 256, 144);
  Image image(packed);
  std::shared_ptr<cv::Mat> mat = formats::MatView(&image);
  ASSERT_NE(mat, nullptr);
  EXPECT_EQ(mat->rows, 144);
  EXPECT_EQ(mat->cols, 256);
  EXPECT_EQ(mat->type(), CV_32FC1);
  // 256 floats fill a 1024-byte row with no padding, so the packed branch of MatView is taken.
  EXPECT_TRUE(mat->isContinuous());
  mat->at<float>(3, 4) = 0.25f;
  EXPECT_EQ(reinterpret_cast<const float*>(packed->PixelData() +
                                           3 * packed->WidthStep())[4],
            0.25f);

  auto padded = std::make_shared<ImageFrame>(ImageFormat::SRGB, 3, 2, 16);
  Image padded_image(padded);
  mat = formats::MatView(&padded_image);
  ASSERT_NE(mat, nullptr);
  // 9 bytes of pixels per row, padded to 16, take the explicit-step branch.
  EXPECT_EQ(mat->step[0], 16u);
}

TEST(MatViewTest, NullImageGivesNoView) {
  EXPECT_EQ(formats::MatView(static_cast<const Image*>(nullptr)), nullptr);
  PixelWriteLock lock(nullptr);
  EXPECT_EQ(lock.Pixels(), nullptr);
}

class MatViewGpuTest : public GlContextTestBase {};

TEST_F(MatViewGpuTest, GpuImageIsBroughtToTheCpu) {
  std::unique_ptr<GlTextureBuffer> texture;
  const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  context_->Run([&] {
    texture = GlTextureBuffer::Create(2, 1, GpuBufferFormat::kRGBA32, pixels);
  });
  Image image{GpuBuffer(std::move(texture))};
  ASSERT_TRUE(image.UsesGpu());
  std::shared_ptr<cv::Mat> mat = formats::MatView(&image);
  ASSERT_NE(mat, nullptr);
  // Taking the view converts the image, so it stops reporting the GPU side.
  EXPECT_FALSE(image.UsesGpu());
  EXPECT_EQ(mat->type(), CV_8UC4);
  // Pixel 1 of the 2x1 texture holds the second four uploaded bytes.
  EXPECT_EQ(mat->at<cv::Vec4b>(0, 1), cv::Vec4b(5, 6, 7, 8));
}

}  // namespace
}  // namespace orvanta
