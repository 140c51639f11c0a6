#ifndef FRAMEWORK_FORMATS_VIDEO_STREAM_HEADER_H_
#define FRAMEWORK_FORMATS_VIDEO_STREAM_HEADER_H_

#include "framework/formats/image_format.pb.h"

namespace orvanta {

// What a video stream's header tells about every frame on it.
struct VideoHeader {
  kavemi::ImageFormat::Format format = kavemi::ImageFormat::UNKNOWN;
  int width = 0;
  int height = 0;
  float frame_rate = 0.0f;
  double duration = 0.0;  // seconds
};

}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_VIDEO_STREAM_HEADER_H_
