#ifndef SEGMENTATION_VULKAN_VULKAN_EFFECT_TEST_UTIL_H_
#define SEGMENTATION_VULKAN_VULKAN_EFFECT_TEST_UTIL_H_

// Tests of the Vulkan mask effects on lavapipe: float images go up as
// R8_UNORM, R32_SFLOAT or R8G8B8A8_UNORM images and come back as floats.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gpu/vulkan/vulkan_hpp.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "opencv2/core.hpp"
#include "research/kavemi/app/nubrix/utils/vulkan_graph_for_test.h"
#include "util/task/status_macros.h"

namespace hobrim_vandrix {

using ImagePtr = std::shared_ptr<orvanta::VulkanImage>;

class VulkanEffectTest : public kavemi::nubrix::VulkanGraphTest {
 protected:
  // `mat` is CV_32FC1 for R8_UNORM and R32_SFLOAT, CV_32FC4 for
  // R8G8B8A8_UNORM.
  absl::StatusOr<ImagePtr> Upload(const cv::Mat& mat, vk::Format format) {
    cv::Mat packed;
    if (format == vk::Format::eR32Sfloat) {
      packed = mat.clone();
    } else {
      mat.convertTo(packed, CV_8U, 255);
    }
    std::vector<uint8_t> bytes(packed.total() * packed.elemSize());
    std::memcpy(bytes.data(), packed.data, bytes.size());
    return orvanta::UploadImageForTest(*service_, format, mat.cols, mat.rows,
                                       bytes);
  }

  // The image's values as CV_32FC1 or CV_32FC4, once its writers are done.
  absl::StatusOr<cv::Mat> Read(const ImagePtr& image) {
    ASSIGN_OR_RETURN(std::vector<uint8_t> bytes,
                     orvanta::ReadImageForTest(*service_, image));
    const int width = static_cast<int>(image->extent().width);
    const int height = static_cast<int>(image->extent().height);
    cv::Mat result;
    switch (image->format()) {
      case vk::Format::eR32Sfloat:
        return cv::Mat(height, width, CV_32F, bytes.data()).clone();
      case vk::Format::eR8Unorm:
        cv::Mat(height, width, CV_8U, bytes.data())
            .convertTo(result, CV_32F, 1.0 / 255);
        return result;
      case vk::Format::eR8G8B8A8Unorm:
        cv::Mat(height, width, CV_8UC4, bytes.data())
            .convertTo(result, CV_32F, 1.0 / 255);
        return result;
      default:
        return absl::UnimplementedError("No read-back for this format");
    }
  }

  // Runs one graph of `node` (a node block) over `inputs` (by stream name)
  // and returns the packets of its output stream "out".
  absl::StatusOr<std::vector<orvanta::Packet>> RunNode(
      const std::string& node, const PacketsByStream& inputs) {
    std::string config;
    for (const auto& [name, packets] : inputs) {
      config += "input_stream: \"" + name + "\"\n";
    }
    config += node;
    ASSIGN_OR_RETURN(PacketsByStream out, RunGraph(config, inputs, {"out"}));
    return out["out"];
  }

  static orvanta::Packet ImagePacket(ImagePtr image, int64_t timestamp) {
    return orvanta::MakePacket<ImagePtr>(std::move(image))
        .At(orvanta::Timestamp(timestamp));
  }
};

// The largest difference of any channel of any pixel.
inline double MaxDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  double max = 0;
  cv::minMaxLoc(difference.reshape(1), nullptr, &max);
  return max;
}

// A smooth mask in [0, 1] with exact 0 and 1 regions, a border band and
// `noise`, so that every effect has edges and uncertainty to work on.
inline cv::Mat TestMask(cv::Size size, int seed, double noise = 0.2) {
  cv::Mat mask(size, CV_32F);
  cv::RNG rng(seed);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const float u = (x + 0.5f) / size.width;
      const float v = (y + 0.5f) / size.height;
      float value =
          std::clamp(2.5f - 5.0f * std::hypot(u - 0.5f, v - 0.55f) +
                         static_cast<float>(rng.uniform(-noise, noise)),
                     0.0f, 1.0f);
      if (x == 0 || y == 0) value = 0.8f;  // confident values at the border
      mask.at<float>(y, x) = value;
    }
  }
  return mask;
}

// An RGBA frame with colour edges: two halves of different colours and a
// gradient, alpha 1.
inline cv::Mat TestFrame(cv::Size size, int seed) {
  cv::Mat frame(size, CV_32FC4);
  cv::RNG rng(seed);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      const float u = (x + 0.5f) / size.width;
      const float v = (y + 0.5f) / size.height;
      const bool left = u < 0.4f + 0.2f * v;
      frame.at<cv::Vec4f>(y, x) =
          cv::Vec4f(left ? 0.8f : 0.2f, 0.3f + 0.5f * v,
                    std::clamp(u + static_cast<float>(rng.uniform(-0.05, 0.05)),
                               0.0f, 1.0f),
                    1.0f);
    }
  }
  return frame;
}

}  // namespace hobrim_vandrix

#endif  // SEGMENTATION_VULKAN_VULKAN_EFFECT_TEST_UTIL_H_
