/*
 * Tests JPEGMem on small images made by EncodeJpegForTest: channel conversion, stride and scaling,
 * argument checks, truncated input, the scan and pixel limits, and CMYK to RGB. Most images are
 * one flat colour from Solid, so ExpectAllPixelsNear can compare every byte with one pixel,
 * allowing 3 levels of lossy error. FlagSaver undoes each flag change when its scope ends, so
 * later tests run on default flags.
 */
#include "util/jpeg/jpeg_mem.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/jpeg/jpeg_encoder_for_test.h"

namespace orvanta {
namespace jpeg {
namespace {

using ::testing::HasSubstr;

// Restores a flag when the test ends.
template <typename T>
class FlagSaver {
 public:
  // The old value is read in the initialiser list, before the body sets the flag, so the
  // destructor restores what was there before this object.
  FlagSaver(absl::Flag<T>* flag, T value)
      : flag_(flag), old_(absl::GetFlag(*flag)) {
    absl::SetFlag(flag_, value);
  }
  ~FlagSaver() { absl::SetFlag(flag_, old_); }

 private:
  absl::Flag<T>* flag_;
  T old_;
};

// A solid colour survives lossy coding within a few levels.
std::vector<uint8_t> Solid(int width, int height, std::vector<uint8_t> px) {
  std::vector<uint8_t> pixels;
  // The result is width × height copies of px; for example 24 × 16 pixels of 3 bytes give 1152
  // bytes. That is the packed layout Uncompress writes with stride 0.
  for (int i = 0; i < width * height; ++i) {
    pixels.insert(pixels.end(), px.begin(), px.end());
  }
  return pixels;
}

void ExpectAllPixelsNear(const std::vector<uint8_t>& pixels, int channels,
                         const std::vector<uint8_t>& expected) {
  ASSERT_EQ(pixels.size() % channels, 0u);
  for (size_t i = 0; i < pixels.size(); ++i) {
    // Byte i belongs to channel i % channels. ASSERT stops at the first bad byte, so a failure
    // reports only that byte.
    ASSERT_NEAR(pixels[i], expected[i % channels], 3) << "byte " << i;
  }
}

TEST(JPEGMemTest, DecodesToRequestedComponents) {
  const std::string rgb = EncodeJpegForTest(Solid(24, 16, {200, 60, 30}), 24,
                                            16, {.components = 3});
  struct Case {
    int components;
    std::vector<uint8_t> expected;
  };
  // Luma weights, rounded by adding 0.5 and truncating: 59.8 + 35.22 + 3.42 + 0.5 = 98.94, stored
  // as 98. This is the grey expected when the RGB image is decoded to one component.
  const uint8_t gray = 200 * 0.299 + 60 * 0.587 + 30 * 0.114 + 0.5;
  for (const Case& c : std::vector<Case>{
           {1, {gray}},
           {3, {200, 60, 30}},
           {4, {200, 60, 30, 255}},
       }) {
    SCOPED_TRACE(c.components);
    std::vector<uint8_t> out(24 * 16 * c.components);
    int width, height;
    // It starts at -1 so the check below shows Uncompress wrote the count.
    int64_t warnings = -1;
    ASSERT_TRUE(JPEGMem::Uncompress(rgb.data(), rgb.size(), 1, c.components,
                                    out.data(), 0, &width, &height, &warnings)
                    .ok());
    EXPECT_EQ(width, 24);
    EXPECT_EQ(height, 16);
    EXPECT_EQ(warnings, 0);
    ExpectAllPixelsNear(out, c.components, c.expected);
  }
}

TEST(JPEGMemTest, HonoursStrideAndScale) {
  const std::string jpeg =
      EncodeJpegForTest(Solid(32, 16, {90}), 32, 16, {.components = 1});
  int width, height, components;
  ASSERT_TRUE(
      JPEGMem::GetImageSize(jpeg.data(), jpeg.size(), &width, &height,
                            &components)
          .ok());
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 16);
  EXPECT_EQ(components, 1);

  // Padding bytes beyond each row are left alone.
  constexpr int kStride = 40;
  // Each 40-byte row holds 32 grey bytes and then 8 padding bytes set to 7. Byte 31 is the last
  // pixel, and byte 32 must still be 7 after decoding.
  std::vector<uint8_t> out(kStride * 16, 7);
  ASSERT_TRUE(JPEGMem::Uncompress(jpeg.data(), jpeg.size(), 1, 1, out.data(),
                                  kStride, &width, &height)
                  .ok());
  for (int y = 0; y < 16; ++y) {
    EXPECT_NEAR(out[y * kStride + 31], 90, 3);
    EXPECT_EQ(out[y * kStride + 32], 7);
  }

  // Ratio 4 shrinks 32 × 16 to 8 × 4, and 3 components from the grey image give 96 bytes. Index 95
  // is the last byte.
  absl::StatusOr<std::unique_ptr<uint8_t[]>> scaled =
      JPEGMem::Uncompress(jpeg.data(), jpeg.size(), 4, 3, &width, &height);
  ASSERT_TRUE(scaled.ok()) << scaled.status();
  EXPECT_EQ(width, 8);
  EXPECT_EQ(height, 4);
  EXPECT_NEAR((*scaled)[8 * 4 * 3 - 1], 90, 3);
}

TEST(JPEGMemTest, RejectsBadArguments) {
  const std::string jpeg =
      EncodeJpegForTest(Solid(16, 16, {1, 2, 3}), 16, 16, {});
  std::vector<uint8_t> out(16 * 16 * 4);
  int width, height;
  struct Case {
    const char* name;
    int ratio;
    int components;
    int stride;
    const char* message;
  };
  // Each case breaks one argument. 3 is not a ratio of 1, 2, 4 or 8, 2 is not a valid component
  // count, and 47 is shorter than a packed 16-pixel RGB row of 48 bytes.
  for (const Case& c : std::vector<Case>{
           {"ratio", 3, 3, 0, "scale denominator"},
           {"components", 1, 2, 0, "Invalid components value 2"},
           {"stride", 1, 3, 47, "Incompatible stride: 47 < 48"},
       }) {
    SCOPED_TRACE(c.name);
    absl::Status s = JPEGMem::Uncompress(jpeg.data(), jpeg.size(), c.ratio,
                                         c.components, out.data(), c.stride,
                                         &width, &height);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(s.message(), HasSubstr(c.message));
  }
  // A zero length must fail even though the pointer is to a valid JPEG.
  EXPECT_FALSE(JPEGMem::Uncompress(jpeg.data(), 0, 1, 3, out.data(), 0,
                                   &width, &height)
                   .ok());
  EXPECT_FALSE(
      JPEGMem::GetImageSize(jpeg.data(), jpeg.size(), &width, nullptr, &width)
          .ok());
  // Garbage after a JPEG start marker is an error, not a crash.
  const std::string junk = std::string("\xFF\xD8", 2) + std::string(30, 'x');
  EXPECT_FALSE(JPEGMem::GetImageSize(junk.data(), junk.size(), &width,
                                     &height, &width)
                   .ok());
  // Here width also receives the components output; the failed header read must leave it at 0.
  EXPECT_EQ(width, 0);
}

TEST(JPEGMemTest, TruncatedDataFailsUnlessRecoveryIsAsked) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 64 * 64 * 3; ++i) pixels.push_back(i * 37 % 251);
  const std::string full = EncodeJpegForTest(pixels, 64, 64, {});
  const std::string cut = full.substr(0, full.size() / 2);
  std::vector<uint8_t> out(64 * 64 * 3);
  int width, height;

  absl::Status s = JPEGMem::Uncompress(cut.data(), cut.size(), 1, 3,
                                       out.data(), 0, &width, &height);
  EXPECT_FALSE(s.ok());
  // A failed decode reports width 0.
  EXPECT_EQ(width, 0);

  // Recovery is on only until the test ends. With it, the missing rows are filled and the height
  // is still the full 64.
  FlagSaver<bool> recover(&FLAGS_try_recover_truncated_jpeg, true);
  int64_t warnings = 0;
  ASSERT_TRUE(JPEGMem::Uncompress(cut.data(), cut.size(), 1, 3, out.data(), 0,
                                  &width, &height, &warnings)
                  .ok());
  EXPECT_EQ(height, 64);
  // The recovered decode returns OK, so the warning count is the only sign of missing data.
  EXPECT_GT(warnings, 0);
}

TEST(JPEGMemTest, StopsAtTheScanLimit) {
  const std::string jpeg = EncodeJpegForTest(
      Solid(8, 8, {10}), 8, 8, {.components = 1, .many_scans = true});
  std::vector<uint8_t> out(8 * 8);
  int width, height;
  absl::Status s = JPEGMem::Uncompress(jpeg.data(), jpeg.size(), 1, 1,
                                       out.data(), 0, &width, &height);
  // The many_scans image needs more than kMaxScans scans, so decoding stops with this status. The
  // default encoding of the same pixels decodes below, which ties the failure to the scan count.
  EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(s.message(), HasSubstr("Scan number limit 500 reached."));

  // The same image with fewer scans decodes.
  const std::string plain =
      EncodeJpegForTest(Solid(8, 8, {10}), 8, 8, {.components = 1});
  EXPECT_TRUE(JPEGMem::Uncompress(plain.data(), plain.size(), 1, 1,
                                  out.data(), 0, &width, &height)
                  .ok());
}

// Rewrites the frame size in the SOF0 marker.
std::string WithFrameSize(std::string jpeg, int width, int height) {
  // After the two marker bytes, SOF0 holds a 2-byte length, a 1-byte precision, then big-endian
  // height and width; hence offsets 5 to 8. For example 60000 is written as 0xEA then 0x60.
  const size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = height >> 8;
  jpeg[sof + 6] = height & 0xFF;
  jpeg[sof + 7] = width >> 8;
  jpeg[sof + 8] = width & 0xFF;
  return jpeg;
}

TEST(JPEGMemTest, RefusesImagesOverThePixelLimit) {
  const std::string small =
      EncodeJpegForTest(Solid(16, 16, {5, 5, 5}), 16, 16, {});
  std::vector<uint8_t> out(16 * 16 * 3);
  int width, height;
  {
    // 16 × 16 = 256 pixels, so a cap of 255 is exceeded by one while 256 passes: the limit is
    // inclusive.
    FlagSaver<int32_t> cap(&FLAGS_jpeg_max_size, 255);
    absl::Status s = JPEGMem::Uncompress(small.data(), small.size(), 1, 3,
                                         out.data(), 0, &width, &height);
    EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted);
    EXPECT_THAT(s.message(), HasSubstr("16x16 pixels exceeds the limit of 255"));
  }
  {
    FlagSaver<int32_t> cap(&FLAGS_jpeg_max_size, 256);
    EXPECT_TRUE(JPEGMem::Uncompress(small.data(), small.size(), 1, 3,
                                    out.data(), 0, &width, &height)
                    .ok());
  }
  // A forged header is refused before the decoder allocates anything, even
  // with the flag at its default.
  const std::string huge = WithFrameSize(small, 60000, 60000);
  // 60000 × 60000 = 3.6 billion pixels, far over kMaxDecodedPixels (2^26, about 67 million), with
  // jpeg_max_size at its default. The ResourceExhausted code shows the size check came before any
  // decoding of data that no longer matches the header.
  absl::StatusOr<std::unique_ptr<uint8_t[]>> pixels =
      JPEGMem::Uncompress(huge.data(), huge.size(), 1, 3, &width, &height);
  EXPECT_EQ(pixels.status().code(), absl::StatusCode::kResourceExhausted);
}

TEST(JPEGMemTest, ConvertsCmykToRgb) {
  // C, M, Y, K = 40, 120, 200, 220.
  const std::vector<uint8_t> cmyk = Solid(16, 16, {40, 120, 200, 220});
  struct Case {
    bool adobe;
    std::vector<uint8_t> rgb;
  };
  // With the Adobe marker each expected channel is value × K / 255, for example 40 × 220 / 255 =
  // 34. Without the marker both are inverted first: (255 − 40) × (255 − 220) / 255 = 29.
  for (const Case& c : std::vector<Case>{
           {true, {40 * 220 / 255, 120 * 220 / 255, 200 * 220 / 255}},
           {false,
            {215 * 35 / 255, 135 * 35 / 255, 55 * 35 / 255}},
       }) {
    SCOPED_TRACE(c.adobe);
    const std::string jpeg = EncodeJpegForTest(
        cmyk, 16, 16, {.components = 4, .adobe_marker = c.adobe});
    std::vector<uint8_t> out(16 * 16 * 3);
    int width, height;
    ASSERT_TRUE(JPEGMem::Uncompress(jpeg.data(), jpeg.size(), 1, 3,
                                    out.data(), 0, &width, &height)
                    .ok());
    ExpectAllPixelsNear(out, 3, c.rgb);
  }
}

}  // namespace
}  // namespace jpeg
}  // namespace orvanta
