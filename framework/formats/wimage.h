#ifndef FRAMEWORK_FORMATS_WIMAGE_H_
#define FRAMEWORK_FORMATS_WIMAGE_H_

// The least of the WImage image library that image-frame views need: the
// header, the typed image over it and the non-owning fixed-channel view.

#include <cstdint>
#include <cstring>

#include "compat/log/check.h"
#include "compat/log/log.h"

namespace orvanta {

struct WImageData {
  uint8_t* image_data = nullptr;
  int width = 0;
  int height = 0;
  int nChannels = 0;
  int width_step = 0;
  int depth = 0;  // Bits per channel: 8, 16 or 32.
};

class WImageDataUtil {
 public:
  // Fills `header` with a packed row stride and no pixels; false (and an
  // error log) for negative sizes or a row too large for 32 bits.
  static bool InitImageHeader(int width, int height, int channels, int depth,
                              WImageData* header);
};

template <typename T>
class WImage {
 public:
  virtual ~WImage() = default;
  static constexpr int Depth() { return 8 * sizeof(T); }

  int Width() const { return image_->width; }
  int Height() const { return image_->height; }
  int Channels() const { return image_->nChannels; }
  int WidthStep() const { return image_->width_step; }
  T* ImageData() const { return reinterpret_cast<T*>(image_->image_data); }
  T* Row(int r) const {
    return reinterpret_cast<T*>(image_->image_data +
                                static_cast<int64_t>(r) * image_->width_step);
  }

  // Copies every pixel of `src`, which must have this image's size and
  // channel count; rows are walked by each image's own step.
  void CopyFrom(const WImage<T>& src) {
    CHECK(image_ != nullptr && src.image_ != nullptr)
        << "image_ != nullptr && src.image_ != nullptr";
    CHECK_EQ(Width(), src.Width());
    CHECK_EQ(Height(), src.Height());
    CHECK_EQ(Channels(), src.Channels());
    const int64_t row_bytes =
        static_cast<int64_t>(Width()) * Channels() * sizeof(T);
    if (WidthStep() == row_bytes && src.WidthStep() == row_bytes) {
      std::memcpy(ImageData(), src.ImageData(), row_bytes * Height());
      return;
    }
    for (int r = 0; r < Height(); ++r) {
      std::memcpy(Row(r), src.Row(r), row_bytes);
    }
  }

 protected:
  void SetData(WImageData* image) {
    CHECK(Depth() == image->depth) << "Depth() == image->depth";
    image_ = image;
  }
  WImageData* image_ = nullptr;
};

template <typename T, int C>
class WImageC : public WImage<T> {
 public:
  static constexpr int kChannels = C;

 protected:
  void SetData(WImageData* image) {
    CHECK(image->nChannels == C) << "image->nChannels == C";
    WImage<T>::SetData(image);
  }
};

// A view over pixels owned elsewhere; valid while they are.
template <typename T, int C>
class WImageViewC : public WImageC<T, C> {
 public:
  WImageViewC(T* data, int width, int height, int width_step) {
    CHECK(width >= 0 && height >= 0)
        << "Negative size: width: " << width << ", height: " << height
        << ", channels: " << C;
    CHECK(WImageDataUtil::InitImageHeader(width, height, C,
                                          WImage<T>::Depth(), &header_))
        << "Dimension are too large and result in overflow. width: " << width
        << ", height: " << height << ", channels: " << C;
    header_.image_data = reinterpret_cast<uint8_t*>(data);
    if (width_step > 0) header_.width_step = width_step;
    WImageC<T, C>::SetData(&header_);
  }
  ~WImageViewC() override = default;
  // The base points at our own header: a copy must point at its own.
  WImageViewC(const WImageViewC& other) : header_(other.header_) {
    WImageC<T, C>::SetData(&header_);
  }
  WImageViewC& operator=(const WImageViewC& other) {
    header_ = other.header_;
    WImageC<T, C>::SetData(&header_);
    return *this;
  }

 private:
  WImageData header_;
};

inline bool WImageDataUtil::InitImageHeader(int width, int height,
                                            int channels, int depth,
                                            WImageData* header) {
  if (width < 0 || height < 0 || channels < 0) {
    LOG(ERROR) << "Negative size: width: " << width << ", height: " << height
               << ", channels: " << channels;
    return false;
  }
  const int64_t row = static_cast<int64_t>(width) * channels * depth / 8;
  if (row > INT32_MAX) {
    LOG(ERROR) << "Dimension are too large and result in overflow. width: "
               << width << ", height: " << height << ", channels: " << channels;
    return false;
  }
  header->image_data = nullptr;
  header->width = width;
  header->height = height;
  header->nChannels = channels;
  header->depth = depth;
  header->width_step = static_cast<int>(row);
  return true;
}

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_WIMAGE_H_
