/*
 * Loads image files into ImageFrames. LoadImage reads the file's bytes, and DecodeImageFile reads
 * the header for the channel count, then decodes with that many channels into a frame with the
 * requested row alignment. Alpha is optionally premultiplied, for four-channel images only, and
 * rows are optionally flipped. FlipVertical and PremultiplyAlpha work in place on an existing
 * frame.
 */
#include "effect/calculators/image_file_util.h"

#include <algorithm>
#include <cstdint>

#include "framework/formats/image_frame_view.h"
#include "framework/formats/wimage.h"
#include "framework/resource_util.h"
#include "image/wimage/wimage_io.h"
#include "util/task/status_macros.h"

namespace kavemi {
namespace {

using ::orvanta::ImageFrame;
using ::orvanta::WImageIO;

// One channel maps to GRAY8, three to SRGB and anything else to SRGBA; the only callers pass 1, 3
// or 4.
constexpr ImageFormat::Format FormatForChannels(int channels) {
  return channels == 1   ? ImageFormat::GRAY8
         : channels == 3 ? ImageFormat::SRGB
                         : ImageFormat::SRGBA;
}

}  // namespace

template <int N>
absl::Status Read(absl::string_view image_file_contents,
                  ImageFrame* image_frame, int alignment_boundary) {
  // The decoder refuses oversized images before allocating their pixels. A
  // file that does not decode is data, not a fault of ours: no stack trace.
  ImageFrame color_image;
  RETURN_IF_ERROR(WImageIO::DecodeImage(image_file_contents, N, &color_image));
  // The destination is sized with alignment_boundary, and pixels are copied through views that
  // follow each frame's own row stride, so differing row padding is handled.
  RETURN_IF_ERROR(image_frame->Reset(FormatForChannels(N), color_image.Width(),
                                     color_image.Height(), alignment_boundary));
  using View = orvanta::WImageViewC<uint8_t, N>;
  View destination = formats::MutableWImageView<View>(image_frame);
  destination.CopyFrom(formats::MutableWImageView<View>(&color_image));
  return absl::OkStatus();
}

// Explicit instantiations for the three channel counts that DecodeImageFile dispatches on.
template absl::Status Read<1>(absl::string_view, ImageFrame*, int);
template absl::Status Read<3>(absl::string_view, ImageFrame*, int);
template absl::Status Read<4>(absl::string_view, ImageFrame*, int);

absl::Status LoadImage(const std::string& path, bool premultiply_alpha,
                       bool flip_vertically, ImageFrame* image_frame,
                       int alignment_boundary) {
  RET_CHECK(image_frame);
  std::string image_file_contents;
  RETURN_IF_ERROR(orvanta::GetResourceContents(path, &image_file_contents,
                                               /*read_as_binary=*/true));
  return DecodeImageFile(image_file_contents, premultiply_alpha,
                         flip_vertically, image_frame, alignment_boundary);
}

absl::Status DecodeImageFile(absl::string_view image_file_contents,
                             bool premultiply_alpha, bool flip_vertically,
                             ImageFrame* image_frame, int alignment_boundary) {
  RET_CHECK(image_frame);
  int width = 0, height = 0, channel = 0;
  RETURN_IF_ERROR(
      WImageIO::DecodeHeader(image_file_contents, &width, &height, &channel));
  // Counts other than 1, 3 and 4 are rejected rather than decoded.
  switch (channel) {
    case 4:
      RETURN_IF_ERROR(
          Read<4>(image_file_contents, image_frame, alignment_boundary));
      // Premultiplication applies only in the four-channel branch, since PremultiplyAlpha requires
      // SRGBA.
      if (premultiply_alpha) {
        RETURN_IF_ERROR(PremultiplyAlpha(image_frame));
      }
      break;
    case 3:
      RETURN_IF_ERROR(
          Read<3>(image_file_contents, image_frame, alignment_boundary));
      break;
    case 1:
      RETURN_IF_ERROR(
          Read<1>(image_file_contents, image_frame, alignment_boundary));
      break;
    default:
      return absl::InvalidArgumentError(
          "Invalid channel number while loading image.");
  }
  if (flip_vertically) {
    RETURN_IF_ERROR(FlipVertical(image_frame));
  }
  return absl::OkStatus();
}

absl::Status FlipVertical(ImageFrame* image_frame) {
  // Only the pixel bytes of each row are swapped; padding up to WidthStep stays in place.
  const int64_t row_bytes = static_cast<int64_t>(image_frame->Width()) *
                            image_frame->NumberOfChannels() *
                            image_frame->ByteDepth();
  uint8_t* data = image_frame->MutablePixelData();
  const int step = image_frame->WidthStep();
  // For height 5 the pairs are rows 0 and 4, then 1 and 3; the middle row 2 stays.
  for (int i = 0; i < image_frame->Height() / 2; ++i) {
    uint8_t* top = data + static_cast<int64_t>(i) * step;
    uint8_t* bottom =
        data + static_cast<int64_t>(image_frame->Height() - 1 - i) * step;
    std::swap_ranges(top, top + row_bytes, bottom);
  }
  return absl::OkStatus();
}

absl::Status PremultiplyAlpha(ImageFrame* image_frame) {
  RET_CHECK(image_frame->Format() == ImageFormat::SRGBA)
      << "Invalid to apply alpha premultiplication to a non-sRGBA image: "
      << static_cast<int>(image_frame->Format());
  for (int y = 0; y < image_frame->Height(); ++y) {
    uint8_t* pixel = image_frame->MutablePixelData() +
                     static_cast<int64_t>(y) * image_frame->WidthStep();
    for (int x = 0; x < image_frame->Width(); ++x, pixel += 4) {
      // Integer division truncates: 200 at alpha 128 becomes 25600/255 = 100. Alpha 0 zeroes the
      // colors, and alpha 255 keeps them.
      const int alpha = pixel[3];
      for (int c = 0; c < 3; ++c) pixel[c] = pixel[c] * alpha / 255;
    }
  }
  return absl::OkStatus();
}

}  // namespace kavemi
