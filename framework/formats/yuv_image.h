#ifndef FRAMEWORK_FORMATS_YUV_IMAGE_H_
#define FRAMEWORK_FORMATS_YUV_IMAGE_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "libyuv/video_common.h"

namespace orvanta {

// A planar or semi-planar YCbCr image over up to three planes. The image may
// own the buffer the planes point into or borrow it (null `buffer`). The FourCC says how the planes are laid out; FOURCC_ANY means "not
// set".
class YUVImage {
 public:
  YUVImage() = default;
  YUVImage(libyuv::FourCC fourcc, std::unique_ptr<uint8_t[]> buffer,
           uint8_t* data0, int stride0, uint8_t* data1, int stride1,
           uint8_t* data2, int stride2, int width, int height,
           int bit_depth = 8)
      : fourcc_(fourcc),
        buffer_(std::move(buffer)),
        data_{data0, data1, data2},
        stride_{stride0, stride1, stride2},
        width_(width),
        height_(height),
        bit_depth_(bit_depth) {}
  YUVImage(const YUVImage&) = delete;
  YUVImage& operator=(const YUVImage&) = delete;

  libyuv::FourCC fourcc() const { return fourcc_; }
  const uint8_t* data(int plane) const { return data_[plane]; }
  uint8_t* mutable_data(int plane) { return data_[plane]; }
  int stride(int plane) const { return stride_[plane]; }
  int width() const { return width_; }
  int height() const { return height_; }
  int bit_depth() const { return bit_depth_; }

 private:
  libyuv::FourCC fourcc_ = libyuv::FOURCC_ANY;
  std::unique_ptr<uint8_t[]> buffer_;
  uint8_t* data_[3] = {nullptr, nullptr, nullptr};
  int stride_[3] = {0, 0, 0};
  int width_ = 0;
  int height_ = 0;
  int bit_depth_ = 0;
};

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_YUV_IMAGE_H_
