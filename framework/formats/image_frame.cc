/*
 * Implements ImageFrame's storage and copying. Reset is the one allocation path. It clears the
 * frame first, checks sizes in 64-bit arithmetic, rounds each row up to the alignment boundary and
 * picks a matching deleter. The constructors, CopyFrom and CopyPixelData go through Reset, then
 * copy rows with InternalCopyFrom. The packed copy-outs use InternalCopyToBuffer. Two per-format
 * tables give channel counts and sizes and are fatal for any other format.
 */
#include "framework/formats/image_frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/type_map.h"

namespace orvanta {
namespace {

// x & (x - 1) clears the lowest set bit, so it is zero only for a single set bit: 16 & 15 = 0, but
// 12 & 11 = 8.
bool IsValidAlignmentNumber(uint32_t alignment_boundary) {
  return alignment_boundary != 0 &&
         (alignment_boundary & (alignment_boundary - 1)) == 0;
}

// Used for empty frames and for adopted pixels that come with no deleter.
void NoDelete(uint8_t*) {}

}  // namespace

// Matches the new[] that Reset uses when the alignment is 1.
const ImageFrame::Deleter ImageFrame::PixelDataDeleter::kArrayDelete =
    [](uint8_t* p) { delete[] p; };
const ImageFrame::Deleter ImageFrame::PixelDataDeleter::kFree =
    [](uint8_t* p) { free(p); };
// Matches both posix_memalign and malloc in Reset, since both are released with free.
const ImageFrame::Deleter ImageFrame::PixelDataDeleter::kAlignedFree =
    [](uint8_t* p) { free(p); };
const ImageFrame::Deleter ImageFrame::PixelDataDeleter::kNone = NoDelete;

ImageFrame::ImageFrame() : pixel_data_(nullptr, NoDelete) {}

ImageFrame::ImageFrame(kavemi::ImageFormat::Format format, int width,
                       int height, uint32_t alignment_boundary)
    : ImageFrame() {
  // A failure is only logged. Reset has already cleared the frame, so it is left without pixels.
  absl::Status status = Reset(format, width, height, alignment_boundary);
  if (!status.ok()) LOG(ERROR) << status;
}

ImageFrame::ImageFrame(kavemi::ImageFormat::Format format, int width,
                       int height, int width_step, uint8_t* pixel_data,
                       Deleter deleter)
    : ImageFrame() {
  AdoptPixelData(format, width, height, width_step, pixel_data,
                 std::move(deleter));
}

// Starts from the empty state, so the move assignment below has valid fields to overwrite.
ImageFrame::ImageFrame(ImageFrame&& other) : ImageFrame() {
  *this = std::move(other);
}

ImageFrame& ImageFrame::operator=(ImageFrame&& other) {
  // Without this guard, other.Clear() would wipe the pixels just taken.
  if (this == &other) return *this;
  format_ = other.format_;
  width_ = other.width_;
  height_ = other.height_;
  width_step_ = other.width_step_;
  // The deleter moves together with the pointer. other is then cleared so it reads as empty rather
  // than keeping stale sizes.
  pixel_data_ = std::move(other.pixel_data_);
  other.Clear();
  return *this;
}

ImageFrame::~ImageFrame() = default;

void ImageFrame::Clear() {
  format_ = kavemi::ImageFormat::UNKNOWN;
  width_ = height_ = width_step_ = 0;
  // Assigning a fresh pointer frees the old pixels through their own deleter.
  pixel_data_ = std::unique_ptr<uint8_t[], Deleter>(nullptr, NoDelete);
}

absl::Status ImageFrame::Reset(kavemi::ImageFormat::Format format, int width,
                               int height, uint32_t alignment_boundary) {
  // Unlike the size checks below, a bad format or alignment aborts instead of returning a status.
  CHECK(kavemi::ImageFormat::UNKNOWN != format)
      << "ImageFormat::UNKNOWN != format_";
  CHECK(IsValidAlignmentNumber(alignment_boundary))
      << "IsValidAlignmentNumber(alignment_boundary)";
  // Release the old pixels first: on failure the frame is left empty.
  Clear();
  if (width < 0 || height < 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Negative image frame size ", width, "x", height));
  }
  // Computed in 64 bits so that a large width times channels times channel size cannot overflow
  // int. For example, SRGBA at width 1000 gives 4000 bytes.
  const int64_t row = static_cast<int64_t>(width) *
                      NumberOfChannelsForFormat(format) *
                      ChannelSizeForFormat(format);
  int64_t step = row;
  if (alignment_boundary > 1 && row > 0) {
    // Rounds up to a multiple of a power-of-two boundary. With boundary 16 and row 30: 15 | 29 =
    // 31, plus 1 gives 32. A row of 32 stays 32.
    step = ((alignment_boundary - 1) | (row - 1)) + 1;
  }
  // The step must fit width_step_, an int, and step times height must fit int64_t. The height > 0
  // test keeps the division defined.
  if (step > std::numeric_limits<int>::max() ||
      (height > 0 && step > std::numeric_limits<int64_t>::max() / height)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Image frame of ", width, "x", height, " is too large"));
  }
  const int64_t size = step * height;
  // This matters where size_t is narrower than 64 bits.
  if (static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max()) {
    return absl::InvalidArgumentError("Image frame is too large");
  }
  uint8_t* pixels = nullptr;
  Deleter deleter;
  // A zero-sized frame allocates nothing. pixel_data_ stays null, so IsEmpty() is true even though
  // the format and sizes are set below.
  if (size > 0) {
    if (alignment_boundary == 1) {
      // nothrow new returns null instead of throwing, so the failure becomes a status below.
      pixels = new (std::nothrow) uint8_t[size];
      deleter = PixelDataDeleter::kArrayDelete;
    } else {
      void* p = nullptr;
      // posix_memalign needs a power-of-two multiple of sizeof(void*). Smaller boundaries of 2 or
      // 4 are already met by malloc, whose result suits any fundamental type.
      if (alignment_boundary >= 8) {
        // A nonzero result is an error code; p is reset so the null check below catches it.
        if (posix_memalign(&p, alignment_boundary, size) != 0) p = nullptr;
      } else {
        p = malloc(size);
      }
      pixels = static_cast<uint8_t*>(p);
      deleter = PixelDataDeleter::kAlignedFree;
    }
    if (pixels == nullptr) {
      return absl::ResourceExhaustedError(
          absl::StrCat("Failed to allocate ", size, " bytes for a ", width,
                       "x", height, " image frame"));
    }
  }
  // The fields are set only after every check and the allocation succeed, so any failure leaves
  // the cleared, empty frame.
  format_ = format;
  width_ = width;
  height_ = height;
  width_step_ = static_cast<int>(step);
  if (pixels != nullptr) {
    pixel_data_ = std::unique_ptr<uint8_t[], Deleter>(pixels, deleter);
  }
  return absl::OkStatus();
}

void ImageFrame::AdoptPixelData(kavemi::ImageFormat::Format format, int width,
                                int height, int width_step,
                                uint8_t* pixel_data, Deleter deleter) {
  CHECK(kavemi::ImageFormat::UNKNOWN != format)
      << "ImageFormat::UNKNOWN != format_";
  CHECK(width >= 0 && height >= 0) << "negative size";
  // The step must cover at least one packed row; SRGB at width 10 needs 30 bytes.
  CHECK(width_step >= static_cast<int64_t>(width) *
                          NumberOfChannelsForFormat(format) *
                          ChannelSizeForFormat(format))
      << "width_step_ >= width * NumberOfChannels() * ChannelSize()";
  format_ = format;
  width_ = width;
  height_ = height;
  width_step_ = width_step;
  // An empty deleter falls back to NoDelete, so such pixels are never freed by the frame.
  pixel_data_ = std::unique_ptr<uint8_t[], Deleter>(
      pixel_data, deleter ? std::move(deleter) : Deleter(NoDelete));
}

// These are the formats that both tables below handle without a fatal error.
bool ImageFrame::IsValidFormat(kavemi::ImageFormat::Format format) {
  switch (format) {
    case kavemi::ImageFormat::SRGB:
    case kavemi::ImageFormat::SRGBA:
    case kavemi::ImageFormat::GRAY8:
    case kavemi::ImageFormat::GRAY16:
    case kavemi::ImageFormat::SRGB48:
    case kavemi::ImageFormat::SRGBA64:
    case kavemi::ImageFormat::VEC32F1:
    case kavemi::ImageFormat::VEC32F2:
    case kavemi::ImageFormat::VEC32F4:
    case kavemi::ImageFormat::LAB8:
    case kavemi::ImageFormat::SBGRA:
      return true;
    default:
      return false;
  }
}

int ImageFrame::NumberOfChannelsForFormat(kavemi::ImageFormat::Format format) {
  switch (format) {
    case kavemi::ImageFormat::GRAY8:
    case kavemi::ImageFormat::GRAY16:
    case kavemi::ImageFormat::VEC32F1:
      return 1;
    case kavemi::ImageFormat::VEC32F2:
      return 2;
    case kavemi::ImageFormat::SRGB:
    case kavemi::ImageFormat::SRGB48:
    case kavemi::ImageFormat::LAB8:
      return 3;
    case kavemi::ImageFormat::SRGBA:
    case kavemi::ImageFormat::SRGBA64:
    case kavemi::ImageFormat::VEC32F4:
    case kavemi::ImageFormat::SBGRA:
      return 4;
    default:
      // LOG(FATAL) does not return, so the switch needs no return after it.
      LOG(FATAL) << InvalidFormatString(format);
  }
}

int ImageFrame::ChannelSizeForFormat(kavemi::ImageFormat::Format format) {
  switch (format) {
    case kavemi::ImageFormat::SRGB:
    case kavemi::ImageFormat::SRGBA:
    case kavemi::ImageFormat::GRAY8:
    case kavemi::ImageFormat::LAB8:
    case kavemi::ImageFormat::SBGRA:
      return 1;
    case kavemi::ImageFormat::GRAY16:
    case kavemi::ImageFormat::SRGB48:
    case kavemi::ImageFormat::SRGBA64:
      return 2;
    case kavemi::ImageFormat::VEC32F1:
    case kavemi::ImageFormat::VEC32F2:
    case kavemi::ImageFormat::VEC32F4:
      return 4;
    default:
      LOG(FATAL) << InvalidFormatString(format);
  }
}

std::string ImageFrame::InvalidFormatString(kavemi::ImageFormat::Format) {
  return "Invalid format.";
}

// Contiguous means rows carry no padding. A frame without pixels is never contiguous.
bool ImageFrame::IsContiguous() const {
  if (pixel_data_ == nullptr) return false;
  return width_step_ == width_ * NumberOfChannels() * ByteDepth();
}

absl::Status ImageFrame::CopyFrom(const ImageFrame& image_frame,
                                  uint32_t alignment_boundary) {
  // Copying onto itself would free the source first.
  if (&image_frame == this) return absl::OkStatus();
  // The copy takes the source's format and sizes but this call's alignment, so its row step may
  // differ from the source's.
  absl::Status status = Reset(image_frame.Format(), image_frame.Width(),
                              image_frame.Height(), alignment_boundary);
  if (!status.ok()) return status;
  CHECK(format_ == image_frame.Format()) << "format_ == image_frame.Format()";
  InternalCopyFrom(image_frame.Width(), image_frame.Height(),
                   image_frame.WidthStep(), image_frame.ChannelSize(),
                   image_frame.PixelData());
  return absl::OkStatus();
}

absl::Status ImageFrame::CopyPixelData(kavemi::ImageFormat::Format format,
                                       int width, int height,
                                       const uint8_t* pixel_data,
                                       uint32_t alignment_boundary) {
  return CopyPixelData(format, width, height, 0, pixel_data,
                       alignment_boundary);
}

absl::Status ImageFrame::CopyPixelData(kavemi::ImageFormat::Format format,
                                       int width, int height, int width_step,
                                       const uint8_t* pixel_data,
                                       uint32_t alignment_boundary) {
  absl::Status status = Reset(format, width, height, alignment_boundary);
  if (!status.ok()) return status;
  // InternalCopyFrom checks that the sizes match what Reset just set.
  InternalCopyFrom(width, height, width_step, ChannelSizeForFormat(format),
                   pixel_data);
  return absl::OkStatus();
}

void ImageFrame::InternalCopyFrom(int width, int height, int width_step,
                                  int channel_size, const uint8_t* pixel_data) {
  CHECK_EQ(width_, width) << "width_ == width";
  CHECK_EQ(height_, height) << "height_ == height";
  const size_t row_bytes =
      static_cast<size_t>(channel_size) * NumberOfChannels() * width;
  // A step of 0 means packed source rows; SRGB at width 10 gives 30.
  if (width_step == 0) width_step = static_cast<int>(row_bytes);
  // This returns before touching pixel_data_, which Reset leaves null for a zero size.
  if (row_bytes == 0 || height == 0) return;
  uint8_t* dst = pixel_data_.get();
  // A single memcpy is used when both sides are packed. Otherwise rows are copied one by one, with
  // each side advancing by its own step, and this frame's padding bytes are left as allocated.
  if (static_cast<size_t>(width_step) == row_bytes &&
      static_cast<size_t>(width_step_) == row_bytes) {
    memcpy(dst, pixel_data, row_bytes * height);
    return;
  }
  for (int row = 0; row < height; ++row) {
    memcpy(dst, pixel_data, row_bytes);
    pixel_data += width_step;
    dst += width_step_;
  }
}

// This mirrors InternalCopyFrom, from this frame into buffer, where a width_step of 0 means packed
// output rows.
void ImageFrame::InternalCopyToBuffer(int width_step, uint8_t* buffer) const {
  const size_t row_bytes =
      static_cast<size_t>(width_) * NumberOfChannels() * ChannelSize();
  if (width_step == 0) width_step = static_cast<int>(row_bytes);
  if (row_bytes == 0 || height_ == 0) return;
  const uint8_t* src = pixel_data_.get();
  if (static_cast<size_t>(width_step) == row_bytes &&
      static_cast<size_t>(width_step_) == row_bytes) {
    memcpy(buffer, src, row_bytes * height_);
    return;
  }
  for (int row = 0; row < height_; ++row) {
    memcpy(buffer, src, row_bytes);
    src += width_step_;
    buffer += width_step;
  }
}

void ImageFrame::CopyToBuffer(uint8_t* buffer, int buffer_size) const {
  CHECK(buffer) << "buffer";
  // A byte buffer takes only 1-byte channels, and the float overload below takes only 4-byte
  // channels.
  CHECK_EQ(1, ChannelSize()) << "1 == ChannelSize()";
  CopyPackedTo(buffer, buffer_size);
}

void ImageFrame::CopyToBuffer(float* buffer, int buffer_size) const {
  CHECK(buffer) << "buffer";
  CHECK_EQ(4, ChannelSize()) << "4 == ChannelSize()";
  CopyPackedTo(reinterpret_cast<uint8_t*>(buffer), buffer_size);
}

void ImageFrame::CopyPackedTo(uint8_t* buffer, int buffer_elements) const {
  // This counts channel values, not bytes. A 2x3 VEC32F2 frame is 12 values, which are copied as
  // 48 bytes.
  const int64_t data_size =
      static_cast<int64_t>(width_) * height_ * NumberOfChannels();
  CHECK_LE(data_size, buffer_elements) << "data_size <= buffer_size";
  // A frame with row padding is copied row by row into packed output, which drops the padding.
  if (IsContiguous()) {
    if (data_size > 0) {
      memcpy(buffer, pixel_data_.get(), data_size * ChannelSize());
    }
  } else {
    InternalCopyToBuffer(0, buffer);
  }
}

void ImageFrame::SetAlignmentPaddingAreas() {
  // A frame without pixels has no padding to fill.
  if (pixel_data_ == nullptr) return;
  // Width and height must be at least 1 because the last pixel of a row sits at row_bytes -
  // pixel_bytes.
  CHECK_GE(width_, 1) << "width_ >= 1";
  CHECK_GE(height_, 1) << "height_ >= 1";
  const int pixel_bytes = ByteDepth() * NumberOfChannels();
  const int row_bytes = width_ * pixel_bytes;
  // For GRAY8 at width 5 with step 16, the padding of 11 bytes gets 11 copies of the last pixel.
  // For SRGB at width 5 with step 16, the single padding byte is shorter than a 3-byte pixel and
  // is zeroed.
  const int padding = width_step_ - row_bytes;
  for (int row = 0; row < height_; ++row) {
    // The offset is computed in 64 bits so that large frames do not overflow int.
    uint8_t* row_start = pixel_data_.get() + static_cast<int64_t>(row) * width_step_;
    const uint8_t* last_pixel = row_start + row_bytes - pixel_bytes;
    uint8_t* pad = row_start + row_bytes;
    int left = padding;
    while (left >= pixel_bytes) {
      memcpy(pad, last_pixel, pixel_bytes);
      pad += pixel_bytes;
      left -= pixel_bytes;
    }
    if (left > 0) memset(pad, 0, left);
  }
}

}  // namespace orvanta

KAVEMI_REGISTER_TYPE(::orvanta::ImageFrame, "::kavemi::ImageFrame", nullptr,
                     nullptr);
