/*
 * Tests image_frame_util: sRGB table values and an exact 8-bit round trip, and rescaling of
 * uniform SRGB and SRGBA frames under four interpolations. It also checks that GRAY8 is rejected
 * and that every YUV path matches, byte for byte, direct libyuv calls on a 6x4 synthetic image.
 */
#include "util/image_frame_util.h"

#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "libyuv/convert_argb.h"
#include "opencv2/imgproc.hpp"

namespace orvanta {
namespace image_frame_util {
namespace {

using kavemi::ImageFormat;

TEST(SrgbTablesTest, MidGreyAndLinearSegment) {
  cv::Mat srgb(1, 256, CV_8UC1);
  for (int i = 0; i < 256; ++i) srgb.at<uint8_t>(0, i) = i;
  cv::Mat linear;
  SrgbToLinearRgb16(srgb, &linear);
  ASSERT_EQ(linear.type(), CV_16UC1);
  // 14146 is round(65535 * ((128/255 + 0.055) / 1.055)^2.4).
  EXPECT_EQ(linear.at<uint16_t>(0, 128), 14146);
  // 0..10 use x / 12.92.
  EXPECT_EQ(linear.at<uint16_t>(0, 10),
            static_cast<uint16_t>(65535 * (10 / 255.0) / 12.92 + 0.5));
  cv::Mat back;
  LinearRgb16ToSrgb(linear, &back);
  // The 16-bit linear steps are fine enough that each of the 256 codes encodes back to itself.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(back.at<uint8_t>(0, i), i);
}

TEST(RescaleImageFrameTest, UniformStaysUniformOnThreeAndFourChannels) {
  for (ImageFormat::Format format : {ImageFormat::SRGB, ImageFormat::SRGBA}) {
    for (int interpolation :
         {cv::INTER_LINEAR, cv::INTER_CUBIC, cv::INTER_AREA,
          cv::INTER_LANCZOS4}) {
      SCOPED_TRACE(interpolation);
      ImageFrame source(format, 5, 3);
      // Every byte, including alpha and row padding, is set to 77, so any value the resize
      // produces should be 77.
      std::memset(source.MutablePixelData(), 77, source.PixelDataSize());
      ImageFrame destination;
      // Upscales 5x3 to 17x11 with rows aligned to 16 bytes.
      ASSERT_TRUE(RescaleImageFrame(source, 17, 11, 16, interpolation,
                                    &destination)
                      .ok());
      EXPECT_EQ(destination.Format(), format);
      EXPECT_EQ(destination.Width(), 17);
      EXPECT_EQ(destination.Height(), 11);
      for (int y = 0; y < 11; ++y) {
        const uint8_t* row = destination.PixelData() + y * destination.WidthStep();
        // The width times channel count covers alpha too and stops before row padding.
        for (int i = 0; i < 17 * source.NumberOfChannels(); ++i) {
          // A tolerance of 1 absorbs rounding through the two tables and the interpolation
          // weights.
          ASSERT_NEAR(row[i], 77, 1);
        }
      }
    }
  }
  // GRAY8 is rejected by the format check before the destination is reset.
  ImageFrame gray(ImageFormat::GRAY8, 4, 4);
  ImageFrame destination;
  EXPECT_EQ(RescaleImageFrame(gray, 8, 8, 16, cv::INTER_LINEAR, &destination)
                .code(),
            absl::StatusCode::kInvalidArgument);
}

// A 6x4 4:2:0 image in planar (I420/YV12) or semi-planar (NV12/NV21) form.
struct YuvPlanes {
  // The Y plane is 6x4. Each chroma plane is 3x2, halved in both directions. The interleaved uv
  // and vu planes are 6 bytes wide per chroma row.
  std::vector<uint8_t> y = std::vector<uint8_t>(6 * 4);
  std::vector<uint8_t> u = std::vector<uint8_t>(3 * 2);
  std::vector<uint8_t> v = std::vector<uint8_t>(3 * 2);
  std::vector<uint8_t> uv = std::vector<uint8_t>(6 * 2);
  std::vector<uint8_t> vu = std::vector<uint8_t>(6 * 2);
  YuvPlanes() {
    // Values run 16..223 (16 + 9 * 23), so they fit in a byte and every pixel differs.
    for (size_t i = 0; i < y.size(); ++i) y[i] = 16 + 9 * i;
    for (size_t i = 0; i < u.size(); ++i) {
      // U runs 60..160 and V runs 200..75. uv holds (U,V) pairs and vu holds (V,U) pairs for the
      // same samples.
      u[i] = 60 + 20 * i;
      v[i] = 200 - 25 * i;
      uv[2 * i] = vu[2 * i + 1] = u[i];
      uv[2 * i + 1] = vu[2 * i] = v[i];
    }
  }
};

std::vector<uint8_t> Rgb(const ImageFrame& frame) {
  std::vector<uint8_t> rgb;
  for (int y = 0; y < frame.Height(); ++y) {
    const uint8_t* row = frame.PixelData() + y * frame.WidthStep();
    // Copies only 3 * width bytes per row, dropping the frame's padding so rows compare with tight
    // 18-byte buffers.
    rgb.insert(rgb.end(), row, row + 3 * frame.Width());
  }
  return rgb;
}

TEST(YuvConversionTest, MatchesDirectLibyuvCalls) {
  YuvPlanes p;
  // Each buffer holds 6 * 4 pixels * 3 bytes = 72, with a row stride of 18.
  std::vector<uint8_t> i420(6 * 4 * 3), bt709(6 * 4 * 3), nv12(6 * 4 * 3),
      nv21(6 * 4 * 3);
  libyuv::I420ToRAW(p.y.data(), 6, p.u.data(), 3, p.v.data(), 3, i420.data(),
                    18, 6, 4);
  libyuv::H420ToRAW(p.y.data(), 6, p.u.data(), 3, p.v.data(), 3, bt709.data(),
                    18, 6, 4);
  libyuv::NV12ToRAW(p.y.data(), 6, p.uv.data(), 6, nv12.data(), 18, 6, 4);
  libyuv::NV21ToRAW(p.y.data(), 6, p.vu.data(), 6, nv21.data(), 18, 6, 4);
  // If BT.709 and BT.601 gave the same bytes, the use_bt709 check below would prove nothing.
  ASSERT_NE(i420, bt709);

  struct Case {
    const char* name;
    libyuv::FourCC fourcc;
    uint8_t* plane1;
    int stride1;
    uint8_t* plane2;
    const std::vector<uint8_t>& expected;
  };
  for (const Case& c : std::vector<Case>{
           {"I420", libyuv::FOURCC_I420, p.u.data(), 3, p.v.data(), i420},
           {"YV12", libyuv::FOURCC_YV12, p.v.data(), 3, p.u.data(), i420},
           {"NV12", libyuv::FOURCC_NV12, p.uv.data(), 6, nullptr, nv12},
           {"NV21", libyuv::FOURCC_NV21, p.vu.data(), 6, nullptr, nv21},
       }) {
    SCOPED_TRACE(c.name);
    // Plane 2 is given stride 3 in every case, even when it is null for the semi-planar formats.
    YUVImage image(c.fourcc, nullptr, p.y.data(), 6, c.plane1, c.stride1,
                   c.plane2, 3, 6, 4);
    ImageFrame frame;
    ASSERT_TRUE(YUVImageToImageFrameFromFormat(image, &frame).ok());
    EXPECT_EQ(frame.Format(), ImageFormat::SRGB);
    EXPECT_EQ(Rgb(frame), c.expected);
  }

  // Without a FourCC the planes are read as I420.
  YUVImage unset(libyuv::FOURCC_ANY, nullptr, p.y.data(), 6, p.u.data(), 3,
                 p.v.data(), 3, 6, 4);
  ImageFrame frame;
  ASSERT_TRUE(YUVImageToImageFrame(unset, &frame).ok());
  EXPECT_EQ(Rgb(frame), i420);
  ASSERT_TRUE(YUVImageToImageFrame(unset, &frame, /*use_bt709=*/true).ok());
  EXPECT_EQ(Rgb(frame), bt709);

  // FromFormat accepts only the four listed FourCCs, so FOURCC_ANY is refused.
  EXPECT_EQ(YUVImageToImageFrameFromFormat(unset, &frame).message(),
            "Unsupported YUVImage format.");
  YUVImage empty;
  // A default YUVImage fails the size-and-plane check.
  EXPECT_EQ(YUVImageToImageFrame(empty, &frame).code(),
            absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace image_frame_util
}  // namespace orvanta
