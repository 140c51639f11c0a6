/*
 * Fills a model's inputs from an image file: it starts from seed-0 random inputs, requires the
 * first to be NHWC with 3 channels, converts the image from BGR to RGB, resizes it to the tensor's
 * height and width, and writes it into every batch entry; other inputs keep their random values.
 */
#include "sorvane/testing/oracle/images.h"

#include <cstring>
#include <vector>

#include "absl/strings/str_cat.h"
#include "opencv2/imgcodecs.hpp"
#include "opencv2/imgproc.hpp"
#include "sorvane/testing/oracle/oracle.h"

namespace orvanta::engine_oracle {

absl::StatusOr<Tensors> ImageInputs(absl::string_view model,
                                    const std::string& path, float mean,
                                    float scale) {
  absl::StatusOr<Tensors> inputs = RandomInputs(model, 0);
  if (!inputs.ok()) return inputs.status();
  TensorData& t = inputs->at(0);
  if (t.shape.size() != 4 || t.shape[3] != 3) {
    return absl::InvalidArgumentError("The model's input is not an RGB image");
  }
  cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) return absl::NotFoundError(absl::StrCat("Cannot read ", path));
  cv::Mat rgb, resized;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, resized, cv::Size(t.shape[2], t.shape[1]), 0, 0,
             cv::INTER_LINEAR);
  // One batch entry's byte count, e.g. 224x224 gives 150528.
  const size_t n = static_cast<size_t>(t.shape[1]) * t.shape[2] * 3;
  std::vector<uint8_t> pixels(resized.data, resized.data + n);
  for (int b = 0; b < t.shape[0]; ++b) {
    if (t.type == kTfLiteUInt8) {
      // uint8 takes the raw pixels; mean and scale are ignored.
      std::memcpy(t.bytes.data() + b * n, pixels.data(), n);
    } else if (t.type == kTfLiteFloat32) {
      for (size_t i = 0; i < n; ++i) {
        // E.g. mean 127.5 and scale 127.5 map 0 to -1 and 255 to 1.
        const float v = (pixels[i] - mean) / scale;
        std::memcpy(t.bytes.data() + 4 * (b * n + i), &v, 4);
      }
    } else {
      // Reached on the first batch entry, so nothing is written for other types.
      return absl::InvalidArgumentError("The model's input is not uint8 or float");
    }
  }
  return inputs;
}

}  // namespace orvanta::engine_oracle
