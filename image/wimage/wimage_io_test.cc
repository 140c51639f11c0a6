/*
 * Tests the decoders end to end on images built in memory. EncodePng writes PNGs from a PngImage
 * description with libpng, and the WebP and JPEG tests encode with libwebp and a test JPEG
 * encoder. Expected pixels come from the source samples or from WImageUtil::RgbToGrayPixel. Exact
 * equality is required where the path is lossless; a tolerance is allowed where libpng's gray
 * weights or JPEG loss intervene. Further tests check format sniffing, refusal of bad input,
 * 16-bit widening, a single error log on truncation, and refusal of forged huge headers.
 */
#include "image/wimage/wimage_io.h"

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/globals.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image/wimage/image_wimage.h"
#include "image/wimage/wimage_util.h"
#include "util/jpeg/jpeg_encoder_for_test.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using wimage_io_impl::ImageFormatFromImageData;

struct PngImage {
  int width = 0;
  int height = 0;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  bool interlaced = false;
  std::vector<uint8_t> rows;  // Packed rows as libpng takes them.
  std::vector<png_color> palette;
  std::vector<uint8_t> trns;  // Alpha per palette entry.
  std::vector<std::pair<std::string, std::string>> text;
};

// libpng write callback: the io pointer registered in png_set_write_fn is the output string, so
// each chunk of bytes is appended to it.
void AppendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<char*>(data), length);
}

// No error handler is installed and results are not checked, so the inputs must be valid for
// libpng.
std::string EncodePng(const PngImage& image) {
  std::string out;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToString, nullptr);
  png_set_IHDR(png, info, image.width, image.height, image.bit_depth,
               image.color_type,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, image.palette.data(), image.palette.size());
  }
  if (!image.trns.empty()) {
    png_set_tRNS(png, info, image.trns.data(), image.trns.size(), nullptr);
  }
  std::vector<png_text> chunks;
  for (const auto& [key, text] : image.text) {
    png_text chunk = {};
    chunk.compression = PNG_TEXT_COMPRESSION_NONE;
    chunk.key = const_cast<char*>(key.c_str());
    chunk.text = const_cast<char*>(text.c_str());
    chunks.push_back(chunk);
  }
  if (!chunks.empty()) png_set_text(png, info, chunks.data(), chunks.size());
  png_write_info(png, info);
  // png_set_interlace_handling returns the number of passes: 7 for Adam7, 1 otherwise. Every full
  // row is written on each pass, and libpng picks that pass's pixels from it.
  const int passes = png_set_interlace_handling(png);
  // Row size is derived from the packed rows. For example, 1 row of 3 RGB pixels is 9 bytes.
  const size_t row_bytes = image.rows.size() / image.height;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < image.height; ++y) {
      png_write_row(png, image.rows.data() + y * row_bytes);
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// 4×2 palette image: entries red (opaque), green (half), blue (clear).
PngImage PalettePng() {
  PngImage image;
  image.width = 4;
  image.height = 2;
  image.color_type = PNG_COLOR_TYPE_PALETTE;
  image.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  image.trns = {255, 128, 0};
  // One palette index per pixel at 8-bit depth, 4 per row. Row 1 repeats row 0's indices at x=1
  // and reuses x=2's index at x=0, which the pixel checks below rely on.
  image.rows = {0, 1, 2, 0, 2, 1, 0, 1};
  image.text = {{"Title", "palette"}, {"Author", "test"}};
  return image;
}

// Assumes packed 8-bit samples and returns the `channels` bytes of pixel (x, y).
std::vector<uint8_t> Pixel(const ImageFrame& frame, int x, int y) {
  const int c = frame.NumberOfChannels();
  const uint8_t* p = frame.PixelData() + y * frame.WidthStep() + x * c;
  return std::vector<uint8_t>(p, p + c);
}

TEST(ImageFormatFromImageDataTest, SniffsLeadingBytes) {
  using wimage_io_impl::ImageFormat;
  struct Case {
    std::string data;
    ImageFormat format;
  };
  // A 7-byte JPEG prefix is unknown because of the 8-byte minimum. A PNG signature differing in
  // its last byte is unknown. A RIFF AVI header is classed as WebP since only "RIFF" is compared.
  for (const Case& c : std::vector<Case>{
           {std::string("\xFF\xD8\xFF\xE0\0\0\0", 7), wimage_io_impl::kUnknownFormat},
           {std::string("\xFF\xD8\0\0\0\0\0\0", 8), wimage_io_impl::kJpegFormat},
           {std::string("\x89PNG\r\n\x1a\n", 8), wimage_io_impl::kPngFormat},
           {std::string("\x89PNG\r\n\x1a\x0b", 8), wimage_io_impl::kUnknownFormat},
           {"RIFFxxxxAVI ", wimage_io_impl::kWebpFormat},
           {"GIF89a..", wimage_io_impl::kUnknownFormat},
       }) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(ImageFormatFromImageData(c.data), c.format);
  }
}

TEST(WImageIOTest, RejectsWhatItCannotDecode) {
  ImageFrame frame;
  int width, height, channels;
  // Unknown format, a JPEG start marker with no header, and a RIFF file that is not WebP. Each
  // must fail both calls and leave the frame empty.
  for (const std::string& data :
       {std::string("GIF89a.."), std::string("\xFF\xD8\0\0\0\0\0\0", 8),
        std::string("RIFF\x04\0\0\0AVI LIST", 16)}) {
    SCOPED_TRACE(data);
    EXPECT_FALSE(WImageIO::DecodeHeader(data, &width, &height, &channels).ok());
    EXPECT_FALSE(WImageIO::DecodeImage(data, 3, &frame).ok());
    EXPECT_TRUE(frame.IsEmpty());
  }
  const std::string png = EncodePng(PalettePng());
  // 2 channels is refused as an argument error even though the PNG itself is valid.
  EXPECT_EQ(WImageIO::DecodeImage(png, 2, &frame).code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(WImageIOTest, PalettePngWithTransparency) {
  const std::string png = EncodePng(PalettePng());
  int width, height, channels;
  ASSERT_TRUE(WImageIO::DecodeHeader(png, &width, &height, &channels).ok());
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 2);
  // A palette with tRNS reports 4 channels, matching the header's rule for palettes.
  EXPECT_EQ(channels, 4);

  std::vector<std::pair<std::string, std::string>> text;
  int bit_depth;
  ASSERT_TRUE(image_wimage::DecodePNGHeader(png, &width, &height, &channels,
                                            &bit_depth, &text)
                  .ok());
  EXPECT_EQ(bit_depth, 8);
  EXPECT_EQ(text, PalettePng().text);

  const uint8_t red_gray = WImageUtil::RgbToGrayPixel(255, 0, 0);
  const uint8_t green_gray = WImageUtil::RgbToGrayPixel(0, 255, 0);
  struct Case {
    int channels;
    std::vector<uint8_t> px_0_0, px_1_0, px_2_0;
  };
  // The expected values come from the palette: red is opaque, green has alpha 128, and blue has
  // alpha 0. Dropping alpha keeps the colour, and gray is compared within one level.
  for (const Case& c : std::vector<Case>{
           {4, {255, 0, 0, 255}, {0, 255, 0, 128}, {0, 0, 255, 0}},
           {3, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}},
           // libpng's own conversion: within a level of ours.
           {1, {red_gray}, {green_gray}, {WImageUtil::RgbToGrayPixel(0, 0, 255)}},
       }) {
    SCOPED_TRACE(c.channels);
    ImageFrame frame;
    ASSERT_TRUE(WImageIO::DecodeImage(png, c.channels, &frame).ok());
    ASSERT_EQ(frame.NumberOfChannels(), c.channels);
    ASSERT_EQ(frame.Width(), 4);
    ASSERT_EQ(frame.Height(), 2);
    for (int i = 0; i < c.channels; ++i) {
      EXPECT_NEAR(Pixel(frame, 0, 0)[i], c.px_0_0[i], 1);
      EXPECT_NEAR(Pixel(frame, 1, 0)[i], c.px_1_0[i], 1);
      EXPECT_NEAR(Pixel(frame, 2, 0)[i], c.px_2_0[i], 1);
    }
    // Row 1 uses the same palette indices, so these pixels must match row 0 exactly.
    EXPECT_EQ(Pixel(frame, 1, 1), Pixel(frame, 1, 0));
    EXPECT_EQ(Pixel(frame, 0, 1), Pixel(frame, 2, 0));
  }
}

TEST(WImageIOTest, PngChannelConversions) {
  PngImage gray;
  gray.width = 3;
  gray.height = 1;
  gray.color_type = PNG_COLOR_TYPE_GRAY;
  gray.rows = {0, 77, 255};

  PngImage rgb8;
  rgb8.width = 2;
  rgb8.height = 1;
  rgb8.rows = {10, 200, 90, 255, 255, 0};

  PngImage rgb16 = rgb8;
  rgb16.bit_depth = 16;
  rgb16.rows = {10, 0, 200, 0, 90, 0, 255, 255, 255, 255, 0, 0};

  PngImage gray1;
  gray1.width = 8;
  gray1.height = 1;
  gray1.color_type = PNG_COLOR_TYPE_GRAY;
  gray1.bit_depth = 1;
  gray1.rows = {0b10100000};

  // Adam7 spreads this 5×5 gradient over all seven passes.
  PngImage interlaced;
  interlaced.width = 5;
  interlaced.height = 5;
  interlaced.color_type = PNG_COLOR_TYPE_GRAY;
  interlaced.interlaced = true;
  for (int i = 0; i < 25; ++i) interlaced.rows.push_back(i * 10);

  struct Case {
    const char* name;
    PngImage image;
    int channels;
    std::vector<uint8_t> pixels;  // Packed from the first row on.
  };
  for (const Case& c : std::vector<Case>{
           {"gray to RGBA", gray, 4, {0, 0, 0, 255, 77, 77, 77, 255, 255, 255, 255, 255}},
           {"gray to RGB", gray, 3, {0, 0, 0, 77, 77, 77, 255, 255, 255}},
           {"8-bit RGB to gray",
            rgb8,
            1,
            {WImageUtil::RgbToGrayPixel(10, 200, 90),
             WImageUtil::RgbToGrayPixel(255, 255, 0)}},
           {"8-bit RGB to RGBA", rgb8, 4, {10, 200, 90, 255, 255, 255, 0, 255}},
           {"16-bit RGB to RGB", rgb16, 3, {10, 200, 90, 255, 255, 0}},
           {"1-bit gray to gray", gray1, 1, {255, 0, 255, 0, 0, 0, 0, 0}},
           {"interlaced gray", interlaced, 1, interlaced.rows},
       }) {
    SCOPED_TRACE(c.name);
    ImageFrame frame;
    ASSERT_TRUE(WImageIO::DecodeImage(EncodePng(c.image), c.channels, &frame)
                    .ok());
    const uint8_t* row = frame.PixelData();
    EXPECT_EQ(std::vector<uint8_t>(row, row + c.pixels.size()), c.pixels);
  }

  // 16-bit RGB goes through libpng's weights instead: within a level.
  ImageFrame frame;
  ASSERT_TRUE(WImageIO::DecodeImage(EncodePng(rgb16), 1, &frame).ok());
  EXPECT_NEAR(frame.PixelData()[0], WImageUtil::RgbToGrayPixel(10, 200, 90),
              1);
}

TEST(WImageIOTest, PngWidensToSixteenBits) {
  PngImage gray;
  gray.width = 3;
  gray.height = 2;
  gray.color_type = PNG_COLOR_TYPE_GRAY;
  gray.rows = {0, 1, 255, 128, 2, 3};
  const std::string png = EncodePng(gray);
  image_wimage::DecodeContext context;
  // 8-bit gray asked for as 16 bits. Each sample v becomes v·257: 1→257, 255→65535, 128→32896,
  // 2→514, 3→771. The output is read as native uint16 values.
  ASSERT_TRUE(image_wimage::CommonInitDecodePNG(png, 1, 16, &context).ok());
  std::vector<uint16_t> out(6);
  // A row_bytes of 6 is 3 pixels × 2 bytes.
  ASSERT_TRUE(image_wimage::CommonFinishDecodePNG(
                  reinterpret_cast<uint8_t*>(out.data()), 6, &context)
                  .ok());
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 257, 65535, 128 * 257, 514, 771}));
}

// Counts log lines that contain `text`.
class CountingSink : public absl::LogSink {
 public:
  explicit CountingSink(std::string text) : text_(std::move(text)) {}
  // Send may be called from logging threads, so the count is guarded. Lines are filtered before
  // taking the lock.
  void Send(const absl::LogEntry& entry) override {
    if (!absl::StrContains(entry.text_message(), text_)) return;
    absl::MutexLock lock(&mu_);
    ++count_;
  }
  int count() {
    absl::MutexLock lock(&mu_);
    return count_;
  }

 private:
  const std::string text_;
  absl::Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
};

// A short read ends the decode at once (one error line, not one per row)
// and leaves the caller's frame as it was.
TEST(WImageIOTest, TruncatedPngFailsAtTheFirstShortRead) {
  PngImage image;
  image.width = 64;
  image.height = 64;
  for (int i = 0; i < 64 * 64 * 3; ++i) image.rows.push_back(i * 31 % 256);
  const std::string png = EncodePng(image);

  ImageFrame frame;
  ASSERT_TRUE(WImageIO::DecodeImage(png, 3, &frame).ok());
  const uint8_t* pixels = frame.PixelData();
  // Verbose level 1 for image_wimage makes the decode error line visible to the sink. The old
  // level is restored at the end.
  const int old_level = absl::SetVLogLevel("image_wimage", 1);
  // The cuts fall at 20 bytes, inside IHDR (8-byte signature plus a 25-byte chunk); at mid-stream;
  // and at size−13, which removes the 12-byte IEND chunk and one byte of the chunk before it.
  for (size_t cut : {size_t{20}, png.size() / 2, png.size() - 13}) {
    SCOPED_TRACE(cut);
    CountingSink sink("PNG read decoding error");
    absl::AddLogSink(&sink);
    const absl::Status s = WImageIO::DecodeImage(png.substr(0, cut), 4, &frame);
    absl::RemoveLogSink(&sink);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(sink.count(), 1);
    // Same buffer and still 3 channels: the failed 4-channel decode left the earlier frame in
    // place.
    EXPECT_EQ(frame.PixelData(), pixels);
    EXPECT_EQ(frame.NumberOfChannels(), 3);
  }
  absl::SetVLogLevel("image_wimage", old_level);
}

TEST(WImageIOTest, DecodesWebP) {
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 100,
                                     0, 0, 255, 255, 20, 40, 60, 255};
  const std::vector<uint8_t> rgb = {255, 0, 0, 0, 255, 0,
                                    0, 0, 255, 20, 40, 60};
  uint8_t* out = nullptr;
  // Strides are in bytes: 2 RGBA pixels is 8, and 2 RGB pixels is 6. Lossless encoding lets the
  // decoded pixels be compared exactly.
  size_t size = WebPEncodeLosslessRGBA(rgba.data(), 2, 2, 8, &out);
  const std::string with_alpha(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  size = WebPEncodeLosslessRGB(rgb.data(), 2, 2, 6, &out);
  const std::string opaque(reinterpret_cast<char*>(out), size);
  WebPFree(out);

  int width, height, channels;
  ASSERT_TRUE(
      WImageIO::DecodeHeader(with_alpha, &width, &height, &channels).ok());
  EXPECT_EQ(channels, 4);
  ASSERT_TRUE(WImageIO::DecodeHeader(opaque, &width, &height, &channels).ok());
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(channels, 3);

  std::vector<uint8_t> gray;
  // Gray for the alpha image is expected from its RGB values alone, since the 1-channel path
  // decodes to RGB and then converts.
  for (int i = 0; i < 4; ++i) {
    gray.push_back(
        WImageUtil::RgbToGrayPixel(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
  }
  std::vector<uint8_t> opaque_rgba;
  for (int i = 0; i < 4; ++i) {
    opaque_rgba.insert(opaque_rgba.end(), rgb.begin() + 3 * i,
                       rgb.begin() + 3 * i + 3);
    opaque_rgba.push_back(255);
  }
  struct Case {
    const std::string* data;
    int channels;
    std::vector<uint8_t> pixels;
  };
  for (const Case& c : std::vector<Case>{
           {&with_alpha, 4, rgba},
           {&with_alpha, 3, rgb},
           {&with_alpha, 1, gray},
           {&opaque, 4, opaque_rgba},
       }) {
    SCOPED_TRACE(c.channels);
    ImageFrame frame;
    ASSERT_TRUE(WImageIO::DecodeImage(*c.data, c.channels, &frame).ok());
    ASSERT_EQ(frame.NumberOfChannels(), c.channels);
    const uint8_t* p = frame.PixelData();
    EXPECT_EQ(std::vector<uint8_t>(p, p + c.pixels.size()), c.pixels);
  }
}

TEST(WImageIOTest, DecodesJpeg) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 16 * 8; ++i) pixels.insert(pixels.end(), {30, 160, 220});
  const std::string jpeg = jpeg::EncodeJpegForTest(pixels, 16, 8, {});
  int width, height, channels;
  ASSERT_TRUE(WImageIO::DecodeHeader(jpeg, &width, &height, &channels).ok());
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 8);
  EXPECT_EQ(channels, 3);
  struct Case {
    int channels;
    std::vector<uint8_t> pixel;
  };
  for (const Case& c : std::vector<Case>{
           {1, {WImageUtil::RgbToGrayPixel(30, 160, 220)}},
           {3, {30, 160, 220}},
           {4, {30, 160, 220, 255}},
       }) {
    SCOPED_TRACE(c.channels);
    ImageFrame frame;
    ASSERT_TRUE(WImageIO::DecodeImage(jpeg, c.channels, &frame).ok());
    for (int i = 0; i < c.channels; ++i) {
      // JPEG is lossy, so a tolerance of 3 levels is allowed. (15, 7) is the last pixel, which
      // checks the whole frame was written.
      EXPECT_NEAR(Pixel(frame, 15, 7)[i], c.pixel[i], 3);
    }
  }
  // Dropping the last 40 bytes must fail and leave the fresh frame empty.
  const std::string cut = jpeg.substr(0, jpeg.size() - 40);
  ImageFrame frame;
  EXPECT_FALSE(WImageIO::DecodeImage(cut, 3, &frame).ok());
  EXPECT_TRUE(frame.IsEmpty());
}

// Writes `value` most significant byte first at offset `at`. The string must already hold at least
// at+4 bytes.
void PutBigEndian32(std::string* data, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*data)[at + i] = value >> (24 - 8 * i);
}

TEST(WImageIOTest, RefusesForgedHugeImagesOfEveryFormat) {
  // PNG: rewrite the IHDR size and its checksum.
  PngImage small_png;
  small_png.width = 1;
  small_png.height = 1;
  small_png.rows = {1, 2, 3};
  std::string png = EncodePng(small_png);
  // Width and height sit at offsets 16 and 20, after the 8-byte signature and the IHDR length and
  // type. The CRC at 29 covers the type and the 13 data bytes, 17 bytes from offset 12.
  // 20000×20000 is 4e8 pixels.
  PutBigEndian32(&png, 16, 20000);
  PutBigEndian32(&png, 20, 20000);
  PutBigEndian32(&png, 29,
                 crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));

  // WebP lossless: 14-bit width-1 and height-1 after the signature byte.
  const uint8_t rgb[3] = {1, 2, 3};
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGB(rgb, 1, 1, 3, &out);
  std::string webp(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  ASSERT_EQ(webp.substr(12, 4), "VP8L");
  uint32_t bits;
  std::memcpy(&bits, webp.data() + 21, 4);
  // The low 28 bits hold two 14-bit fields. Setting both to 16383 gives 16384×16384 pixels, and
  // the top 4 bits are kept.
  bits = (bits & ~0x0FFFFFFFu) | 16383u | (16383u << 14);
  std::memcpy(webp.data() + 21, &bits, 4);

  std::string jpeg = jpeg::EncodeJpegForTest({1, 2, 3}, 1, 1, {});
  const size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // SOF0 is followed by a 2-byte length and a 1-byte precision, so height and width start at
  // offset 5.
  jpeg.replace(sof + 5, 4, "\xEA\x60\xEA\x60");  // 60000 × 60000.

  for (const std::string* data : {&png, &webp, &jpeg}) {
    int width, height, channels;
    ASSERT_TRUE(WImageIO::DecodeHeader(*data, &width, &height, &channels).ok());
    // The product is widened because 60000×60000 overflows int.
    EXPECT_GT(int64_t{width} * height, WImageIO::kMaxDecodedPixels);
    ImageFrame frame;
    const absl::Status s = WImageIO::DecodeImage(*data, 3, &frame);
    EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted) << s;
    EXPECT_THAT(s.message(), HasSubstr("exceeds the limit"));
  }
}

}  // namespace
}  // namespace orvanta
