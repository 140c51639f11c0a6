#ifndef FRAMEWORK_FORMATS_IMAGE_FRAME_H_
#define FRAMEWORK_FORMATS_IMAGE_FRAME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "framework/formats/image_format.pb.h"

namespace orvanta {

// One interleaved CPU image over a single pixel block that the frame owns
// through a deleter. Rows start on an alignment boundary (16 bytes by default,
// 4 for frames exchanged with GL). Movable, not copyable; no lock: whoever
// mutates a frame owns it alone.
class ImageFrame {
 public:
  using Deleter = std::function<void(uint8_t*)>;

  // Ready-made deleters.
  class PixelDataDeleter {
   public:
    static const Deleter kArrayDelete;
    static const Deleter kFree;
    static const Deleter kAlignedFree;
    static const Deleter kNone;
  };

  static constexpr uint32_t kDefaultAlignmentBoundary = 16;
  // Row alignment of frames uploaded to or read back from GL.
  static constexpr uint32_t kGlDefaultAlignmentBoundary = 4;

  ImageFrame();
  // Allocates uninitialised pixels. A size that cannot be allocated leaves
  // the frame without pixels (and logs); use Reset() to get the status.
  ImageFrame(kavemi::ImageFormat::Format format, int width, int height,
             uint32_t alignment_boundary = kDefaultAlignmentBoundary);
  // Adopts `pixel_data` without copying.
  ImageFrame(kavemi::ImageFormat::Format format, int width, int height,
             int width_step, uint8_t* pixel_data,
             Deleter deleter = PixelDataDeleter::kArrayDelete);
  ImageFrame(ImageFrame&& other);
  ImageFrame& operator=(ImageFrame&& other);
  ImageFrame(const ImageFrame&) = delete;
  ImageFrame& operator=(const ImageFrame&) = delete;
  ~ImageFrame();

  // Replaces the pixels with a new uninitialised block. Sizes come from
  // frame data, so a negative size, a size that overflows or a failed
  // allocation is an error; the frame then has no pixels.
  absl::Status Reset(kavemi::ImageFormat::Format format, int width, int height,
                     uint32_t alignment_boundary);

  void AdoptPixelData(kavemi::ImageFormat::Format format, int width, int height,
                      int width_step, uint8_t* pixel_data,
                      Deleter deleter = PixelDataDeleter::kArrayDelete);

  kavemi::ImageFormat::Format Format() const { return format_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int WidthStep() const { return width_step_; }
  const uint8_t* PixelData() const { return pixel_data_.get(); }
  uint8_t* MutablePixelData() { return pixel_data_.get(); }
  bool IsEmpty() const { return pixel_data_ == nullptr; }

  int NumberOfChannels() const { return NumberOfChannelsForFormat(format_); }
  int ChannelSize() const { return ChannelSizeForFormat(format_); }
  int ByteDepth() const { return ByteDepthForFormat(format_); }
  bool IsContiguous() const;
  // Height × width step.
  int64_t PixelDataSize() const {
    return static_cast<int64_t>(height_) * width_step_;
  }

  // Fatal for formats without an interleaved layout (UNKNOWN, planar YCbCr):
  // those are programming errors.
  static int NumberOfChannelsForFormat(kavemi::ImageFormat::Format format);
  static int ChannelSizeForFormat(kavemi::ImageFormat::Format format);
  static int ByteDepthForFormat(kavemi::ImageFormat::Format format) {
    return ChannelSizeForFormat(format);
  }
  // True for the formats above that an ImageFrame can hold.
  static bool IsValidFormat(kavemi::ImageFormat::Format format);
  static std::string InvalidFormatString(kavemi::ImageFormat::Format format);

  absl::Status CopyFrom(const ImageFrame& image_frame,
                        uint32_t alignment_boundary);
  // `width_step` 0 means packed source rows.
  absl::Status CopyPixelData(kavemi::ImageFormat::Format format, int width,
                             int height, const uint8_t* pixel_data,
                             uint32_t alignment_boundary);
  absl::Status CopyPixelData(kavemi::ImageFormat::Format format, int width,
                             int height, int width_step,
                             const uint8_t* pixel_data,
                             uint32_t alignment_boundary);

  // Packed copies out; the buffer sizes count elements.
  void CopyToBuffer(uint8_t* buffer, int buffer_size) const;
  void CopyToBuffer(float* buffer, int buffer_size) const;

  // Fills each row's padding with copies of the row's last pixel and zeroes
  // what is left, so filters reading past a row end see plausible values.
  void SetAlignmentPaddingAreas();

 private:
  void InternalCopyFrom(int width, int height, int width_step, int channel_size,
                        const uint8_t* pixel_data);
  void InternalCopyToBuffer(int width_step, uint8_t* buffer) const;
  // `buffer_elements` counts channel values.
  void CopyPackedTo(uint8_t* buffer, int buffer_elements) const;
  void Clear();

  kavemi::ImageFormat::Format format_ = kavemi::ImageFormat::UNKNOWN;
  int width_ = 0;
  int height_ = 0;
  int width_step_ = 0;
  std::unique_ptr<uint8_t[], Deleter> pixel_data_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_IMAGE_FRAME_H_
