/*
 * Decodes JPEG, PNG and WebP bytes held in memory into 8-bit ImageFrames of 1, 3 or 4 channels.
 * DecodeImage sniffs the format from the leading bytes and hands off to a per-format helper. Each
 * helper reads the size from the header, refuses images over kMaxDecodedPixels before allocating,
 * allocates a packed frame, and has the codec write rows straight into it. The result lands in a
 * local frame and is moved into the caller's frame only on success. libwebp calls go through the
 * FunctionLookupTable seam, which here is a process-wide table that forwards them directly.
 */
#include "image/wimage/wimage_io.h"

#include <webp/decode.h>

#include <cstdio>
#include <string>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "image/wimage/image_wimage.h"
#include "image/wimage/wimage_util.h"

namespace orvanta {

namespace wimage_io {
namespace internal {

// The libwebp calls a decode makes, behind one seam so that they can be
// routed elsewhere (for instance into a sandbox).
class FunctionLookupTable {
 public:
  virtual ~FunctionLookupTable() = default;
  virtual VP8StatusCode WebPGetFeatures(const uint8_t* data, size_t size,
                                        WebPBitstreamFeatures* features) = 0;
  virtual uint8_t* WebPDecodeRGBInto(const uint8_t* data, size_t size,
                                     uint8_t* output, size_t output_size,
                                     int stride) = 0;
  virtual uint8_t* WebPDecodeRGBAInto(const uint8_t* data, size_t size,
                                      uint8_t* output, size_t output_size,
                                      int stride) = 0;
};

}  // namespace internal
}  // namespace wimage_io

namespace wimage_io_impl {
namespace {

// Forwards each call unchanged to the global libwebp function of the same name. The leading :: is
// needed because the member names hide the free functions.
class UnsandboxedFunctionLookupTable
    : public wimage_io::internal::FunctionLookupTable {
 public:
  VP8StatusCode WebPGetFeatures(const uint8_t* data, size_t size,
                                WebPBitstreamFeatures* features) override {
    return ::WebPGetFeatures(data, size, features);
  }
  uint8_t* WebPDecodeRGBInto(const uint8_t* data, size_t size,
                             uint8_t* output, size_t output_size,
                             int stride) override {
    return ::WebPDecodeRGBInto(data, size, output, output_size, stride);
  }
  uint8_t* WebPDecodeRGBAInto(const uint8_t* data, size_t size,
                              uint8_t* output, size_t output_size,
                              int stride) override {
    return ::WebPDecodeRGBAInto(data, size, output, output_size, stride);
  }
};

// Built on first use and never deleted, so the reference stays valid even during static
// destruction. Initialising a function-local static is thread-safe.
wimage_io::internal::FunctionLookupTable& WebP() {
  static UnsandboxedFunctionLookupTable* table =
      new UnsandboxedFunctionLookupTable;
  return *table;
}

const uint8_t* Bytes(absl::string_view data) {
  return reinterpret_cast<const uint8_t*>(data.data());
}

// The product is formed in int64_t, so 60000×60000 (3.6e9) does not wrap as it would in int. A
// count exactly at the limit passes.
absl::Status CheckPixelCount(int64_t width, int64_t height) {
  if (width * height > WImageIO::kMaxDecodedPixels) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Image of ", width, "x", height, " pixels exceeds the limit of ",
        WImageIO::kMaxDecodedPixels, " pixels"));
  }
  return absl::OkStatus();
}

// Only 1, 3 and 4 map to real formats; 2 or any other count gives UNKNOWN. DecodeImage never
// passes those.
kavemi::ImageFormat::Format FrameFormat(int channels) {
  switch (channels) {
    case 1:
      return kavemi::ImageFormat::GRAY8;
    case 3:
      return kavemi::ImageFormat::SRGB;
    case 4:
      return kavemi::ImageFormat::SRGBA;
    default:
      return kavemi::ImageFormat::UNKNOWN;
  }
}

// Rows are packed, as every decoder here can write them.
absl::Status Allocate(int channels, int width, int height, ImageFrame* frame) {
  // An alignment of 1 makes WidthStep equal width × channels; for example, a 4-wide SRGBA frame
  // has a 16-byte step. The decoders below rely on this.
  return frame->Reset(FrameFormat(channels), width, height,
                      /*alignment_boundary=*/1);
}

// Reports 4 channels when the bitstream has alpha, otherwise 3. On failure only the status is set
// and the outputs are left untouched.
absl::Status DecodeWebPHeader(absl::string_view data, int* width, int* height,
                              int* channels) {
  WebPBitstreamFeatures features;
  const VP8StatusCode code =
      WebP().WebPGetFeatures(Bytes(data), data.size(), &features);
  if (code != VP8_STATUS_OK) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot read the WebP header (libwebp status ",
                     static_cast<int>(code), ")"));
  }
  *width = features.width;
  *height = features.height;
  *channels = features.has_alpha ? 4 : 3;
  return absl::OkStatus();
}

// Ratio 1 asks for full size, and Uncompress converts to `channels` itself. It overwrites width
// and height with what it decoded.
absl::Status DecodeJPEG(absl::string_view data, int channels,
                        ImageFrame* image) {
  int width, height, components;
  if (absl::Status s = jpeg::JPEGMem::GetImageSize(data.data(), data.size(),
                                                   &width, &height,
                                                   &components);
      !s.ok()) {
    return s;
  }
  if (absl::Status s = CheckPixelCount(width, height); !s.ok()) return s;
  if (absl::Status s = Allocate(channels, width, height, image); !s.ok()) {
    return s;
  }
  return jpeg::JPEGMem::Uncompress(data.data(), data.size(), /*ratio=*/1,
                                   channels, image->MutablePixelData(),
                                   image->WidthStep(), &width, &height);
}

// Always asks libpng for 8-bit samples. Once CommonInitDecodePNG succeeds, every path must release
// the libpng state: the failure branch calls CommonFreeDecodePNG, and CommonFinishDecodePNG frees
// it whatever its outcome.
absl::Status DecodePNG(absl::string_view data, int channels,
                       ImageFrame* image) {
  image_wimage::DecodeContext context;
  if (absl::Status s =
          image_wimage::CommonInitDecodePNG(data, channels, 8, &context);
      !s.ok()) {
    return s;
  }
  absl::Status s = CheckPixelCount(context.width, context.height);
  if (s.ok()) s = Allocate(channels, context.width, context.height, image);
  if (!s.ok()) {
    image_wimage::CommonFreeDecodePNG(&context);
    return s;
  }
  return image_wimage::CommonFinishDecodePNG(image->MutablePixelData(),
                                             image->WidthStep(), &context);
}

absl::Status DecodeWebP(absl::string_view data, int channels,
                        ImageFrame* image) {
  int width, height, natural_channels;
  if (absl::Status s =
          DecodeWebPHeader(data, &width, &height, &natural_channels);
      !s.ok()) {
    return s;
  }
  if (absl::Status s = CheckPixelCount(width, height); !s.ok()) return s;
  // libwebp is called here only for RGB or RGBA output. Gray is therefore made by recursing with 3
  // into a temporary frame and converting with RgbToGray, which parses the header a second time.
  if (channels == 1) {
    ImageFrame rgb;
    if (absl::Status s = DecodeWebP(data, 3, &rgb); !s.ok()) return s;
    if (absl::Status s = Allocate(1, width, height, image); !s.ok()) return s;
    return WImageUtil::RgbToGray(rgb, image);
  }
  if (absl::Status s = Allocate(channels, width, height, image); !s.ok()) {
    return s;
  }
  // The buffer size handed to libwebp is stride × height, which with packed rows is exactly the
  // frame's pixel storage.
  const size_t size = static_cast<size_t>(image->WidthStep()) * height;
  uint8_t* out =
      channels == 3
          ? WebP().WebPDecodeRGBInto(Bytes(data), data.size(),
                                     image->MutablePixelData(), size,
                                     image->WidthStep())
          : WebP().WebPDecodeRGBAInto(Bytes(data), data.size(),
                                      image->MutablePixelData(), size,
                                      image->WidthStep());
  // libwebp signals failure with null. The frame may hold partial rows, but DecodeImage discards
  // it.
  if (out == nullptr) {
    return absl::InvalidArgumentError("Cannot decode the WebP data");
  }
  return absl::OkStatus();
}

}  // namespace

// At least 8 bytes are required before any byte is indexed. JPEG is matched by FF D8, PNG by the
// full 8-byte signature, and WebP by "RIFF" alone. Other RIFF containers, such as AVI, are
// therefore classed as WebP and fail later in WebPGetFeatures. The hex dump is built only when
// verbose level 3 is on.
ImageFormat ImageFormatFromImageData(absl::string_view data) {
  if (data.size() < 8) {
    VLOG(3) << "Unknown encoded image format with length " << data.size();
    return kUnknownFormat;
  }
  const auto* b = Bytes(data);
  if (b[0] == 0xFF && b[1] == 0xD8) return kJpegFormat;
  if (data.substr(0, 8) == absl::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return kPngFormat;
  }
  if (data.substr(0, 4) == "RIFF") return kWebpFormat;
  if (VLOG_IS_ON(3)) {
    std::string leading;
    for (int i = 0; i < 8; ++i) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "%2x ", b[i]);
      leading += hex;
    }
    VLOG(3) << "Unknown encoded image format. Leading 8 bytes: " << leading;
  }
  return kUnknownFormat;
}

}  // namespace wimage_io_impl

// `channels` may be null; the answer then goes to a local. The count reported is whatever the
// format's header gives, not a requested count.
absl::Status WImageIO::DecodeHeader(absl::string_view data, int* width,
                                    int* height, int* channels) {
  int scratch_channels;
  if (channels == nullptr) channels = &scratch_channels;
  switch (wimage_io_impl::ImageFormatFromImageData(data)) {
    case wimage_io_impl::kJpegFormat:
      return jpeg::JPEGMem::GetImageSize(data.data(), data.size(), width,
                                         height, channels);
    case wimage_io_impl::kPngFormat:
      return image_wimage::DecodePNGHeader(data, width, height, channels,
                                           /*channel_bit_depth=*/nullptr);
    case wimage_io_impl::kWebpFormat:
      return wimage_io_impl::DecodeWebPHeader(data, width, height, channels);
    case wimage_io_impl::kUnknownFormat:
      break;
  }
  return absl::InvalidArgumentError("Unknown encoded image format");
}

absl::Status WImageIO::DecodeImage(absl::string_view data, int channels,
                                   ImageFrame* image) {
  CHECK(image != nullptr) << "image != nullptr";
  // Checked before sniffing, so 2 channels is refused even for valid data. A null `image` aborts
  // through CHECK.
  if (channels != 1 && channels != 3 && channels != 4) {
    return absl::InvalidArgumentError(
        absl::StrCat("Images decode to 1, 3 or 4 channels, not ", channels));
  }
  ImageFrame decoded;
  absl::Status status;
  switch (wimage_io_impl::ImageFormatFromImageData(data)) {
    case wimage_io_impl::kJpegFormat:
      status = wimage_io_impl::DecodeJPEG(data, channels, &decoded);
      break;
    case wimage_io_impl::kPngFormat:
      status = wimage_io_impl::DecodePNG(data, channels, &decoded);
      break;
    case wimage_io_impl::kWebpFormat:
      status = wimage_io_impl::DecodeWebP(data, channels, &decoded);
      break;
    case wimage_io_impl::kUnknownFormat:
      status = absl::InvalidArgumentError("Unknown encoded image format");
      break;
  }
  // The caller's frame, including its pixel buffer, is kept untouched unless the whole decode
  // succeeded.
  if (status.ok()) *image = std::move(decoded);
  return status;
}

}  // namespace orvanta
