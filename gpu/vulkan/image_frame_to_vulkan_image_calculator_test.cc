/*
 * Tests the upload calculator through a graph that sends frames up as Vulkan images and reads them
 * back with VulkanImageToImageFrameCalculator. PatternFrame fills every byte, padding included, so
 * padding that got copied would show up after the round trip. The fixture's RoundTrip builds and
 * runs a fresh graph per call, collects both output streams and returns the graph's final status.
 * The tests check the formats, extents, timestamps, pixels and added alpha, and the errors for
 * unsupported formats and empty frames.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_graph.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_image_test_util.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gtest/gtest.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Frames go up to Vulkan images and come back as frames.
kavemi::CalculatorGraphConfig RoundTripGraph() {
  kavemi::CalculatorGraphConfig config;
  // EXPECT rather than ASSERT, because a function returning a value cannot use ASSERT; a parse
  // failure is still reported.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        input_stream: "frame"
        output_stream: "image"
        output_stream: "read_back"
        node {
          calculator: "ImageFrameToVulkanImageCalculator"
          input_stream: "frame"
          output_stream: "image"
        }
        node {
          calculator: "VulkanImageToImageFrameCalculator"
          input_stream: "image"
          output_stream: "read_back"
        }
      )pb",
      &config));
  return config;
}

// A frame whose every byte, row padding included, is set: pixels from a
// pattern and padding to 0xab, so that uploaded padding would show.
ImageFrame PatternFrame(kavemi::ImageFormat::Format format, int width,
                        int height) {
  ImageFrame frame(format, width, height);
  // Pixel bytes only, without padding; WidthStep may be larger.
  const int row_bytes = width * frame.NumberOfChannels() * frame.ChannelSize();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame.MutablePixelData() + y * frame.WidthStep();
    // The whole row, padding included, is first set to 0xab; the pixels then overwrite the start.
    std::memset(row, 0xab, frame.WidthStep());
    // Channel size 4 means the float formats, which get real float values. E.g. y=1, i=2 gives
    // (1002)*0.125 - 7 = 118.25.
    if (frame.ChannelSize() == 4) {
      for (int i = 0; i < row_bytes / 4; ++i) {
        const float value = (y * 1000 + i) * 0.125f - 7.0f;
        std::memcpy(row + 4 * i, &value, 4);
      }
    } else {
      // E.g. y=1, i=2 gives (31 + 14) % 251 = 45.
      for (int i = 0; i < row_bytes; ++i) row[i] = (y * 31 + i * 7) % 251;
    }
  }
  return frame;
}

class ImageFrameToVulkanImageTest : public VulkanServiceTest {
 protected:
  // Runs the round trip on `frames` at timestamps 1, 2, ...; the graph's
  // status, with the read-back frames and images in `packets`.
  absl::Status RoundTrip(std::vector<ImageFrame> frames,
                         std::vector<Packet>* read_back,
                         std::vector<Packet>* images = nullptr) {
    // A fresh graph per call, so cases don't share state.
    CalculatorGraph graph;
    RETURN_IF_ERROR(graph.Initialize(RoundTripGraph()));
    RETURN_IF_ERROR(
        graph.ObserveOutputStream("read_back", [&](const Packet& p) {
          read_back->push_back(p);
          return absl::OkStatus();
        }));
    if (images != nullptr) {
      RETURN_IF_ERROR(graph.ObserveOutputStream("image", [&](const Packet& p) {
        images->push_back(p);
        return absl::OkStatus();
      }));
    }
    // The graph uses the fixture's service rather than creating its own.
    RETURN_IF_ERROR(graph.SetServicePacket(
        kVulkanService, MakePacket<std::shared_ptr<VulkanService>>(service_)));
    RETURN_IF_ERROR(graph.StartRun({}));
    for (size_t i = 0; i < frames.size(); ++i) {
      // Timestamps start at 1: frame i goes in at i+1.
      RETURN_IF_ERROR(graph.AddPacketToInputStream(
          "frame",
          Adopt(new ImageFrame(std::move(frames[i]))).At(Timestamp(i + 1))));
    }
    // Closing the sources lets the graph finish, so WaitUntilDone returns the run's status,
    // including any error from Process.
    RETURN_IF_ERROR(graph.CloseAllPacketSources());
    return graph.WaitUntilDone();
  }
};

TEST_F(ImageFrameToVulkanImageTest, FiveFormatsRoundTripWithoutRowPadding) {
  struct Case {
    kavemi::ImageFormat::Format format;
    int width;
    int height;
    vk::Format vulkan_format;
    // The format read back: RGB comes back with alpha.
    kavemi::ImageFormat::Format read_back_format;
  };
  // Width 13 gives row sizes that are no multiple of 4 for the 8-bit formats, e.g. 39 bytes for
  // SRGB. 512x288 runs the RGB conversion on a larger frame.
  const std::vector<Case> cases = {
      {kavemi::ImageFormat::SRGB, 13, 7, vk::Format::eR8G8B8A8Unorm,
       kavemi::ImageFormat::SRGBA},
      {kavemi::ImageFormat::SRGB, 512, 288, vk::Format::eR8G8B8A8Unorm,
       kavemi::ImageFormat::SRGBA},
      {kavemi::ImageFormat::SRGBA, 13, 7, vk::Format::eR8G8B8A8Unorm,
       kavemi::ImageFormat::SRGBA},
      {kavemi::ImageFormat::GRAY8, 13, 7, vk::Format::eR8Unorm,
       kavemi::ImageFormat::GRAY8},
      {kavemi::ImageFormat::VEC32F1, 13, 7, vk::Format::eR32Sfloat,
       kavemi::ImageFormat::VEC32F1},
      {kavemi::ImageFormat::VEC32F2, 3, 5, vk::Format::eR32G32Sfloat,
       kavemi::ImageFormat::VEC32F2},
  };
  std::vector<ImageFrame> frames;
  for (const Case& c : cases) {
    frames.push_back(PatternFrame(c.format, c.width, c.height));
  }
  std::vector<Packet> read_back;
  std::vector<Packet> images;
  // Both streams are collected: images for format and extent, and read-back frames for the pixels.
  ASSERT_OK(RoundTrip(std::move(frames), &read_back, &images));
  ASSERT_EQ(read_back.size(), cases.size());
  ASSERT_EQ(images.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(kavemi::ImageFormat::Format_Name(c.format) + " " +
                 std::to_string(c.width));
    EXPECT_EQ(images[i].Timestamp(), Timestamp(i + 1));
    const VulkanImage& image = *images[i].Get<std::shared_ptr<VulkanImage>>();
    EXPECT_EQ(image.format(), c.vulkan_format);
    // The images are made for storage use as well, which the format allows.
    EXPECT_TRUE(
        context_->GetPhysicalDevice()
            .getFormatProperties(c.vulkan_format, context_->GetDispatch())
            .optimalTilingFeatures &
        vk::FormatFeatureFlagBits::eStorageImage);
    EXPECT_EQ(image.extent(), vk::Extent3D(c.width, c.height, 1));
    // Rebuilt, since the originals were moved into the graph; PatternFrame gives the same bytes
    // for the same arguments.
    const ImageFrame expected = PatternFrame(c.format, c.width, c.height);
    const ImageFrame& frame = read_back[i].Get<ImageFrame>();
    ASSERT_EQ(frame.Format(), c.read_back_format);
    ASSERT_EQ(frame.Width(), c.width);
    ASSERT_EQ(frame.Height(), c.height);
    // For SRGB, in_pixel is 3 and out_pixel is 4, so the memcmp covers the colour bytes only and
    // alpha is checked on its own.
    const int in_pixel = expected.NumberOfChannels() * expected.ChannelSize();
    const int out_pixel = frame.NumberOfChannels() * frame.ChannelSize();
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const uint8_t* in =
            expected.PixelData() + y * expected.WidthStep() + x * in_pixel;
        const uint8_t* out =
            frame.PixelData() + y * frame.WidthStep() + x * out_pixel;
        ASSERT_EQ(std::memcmp(in, out, in_pixel), 0) << x << "," << y;
        if (c.format == kavemi::ImageFormat::SRGB) {
          // The alpha that SrgbConverter adds must be opaque.
          ASSERT_EQ(out[3], 255) << x << "," << y;
        }
      }
    }
  }
}

TEST_F(ImageFrameToVulkanImageTest, RefusesOtherFormatsAndEmptyFrames) {
  struct Case {
    kavemi::ImageFormat::Format format;
    absl::StatusCode code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {kavemi::ImageFormat::GRAY16, absl::StatusCode::kUnimplemented,
            "Unsupported image format GRAY16"},
           {kavemi::ImageFormat::SBGRA, absl::StatusCode::kUnimplemented,
            "Unsupported image format SBGRA"},
           {kavemi::ImageFormat::VEC32F4, absl::StatusCode::kUnimplemented,
            "Unsupported image format VEC32F4"},
           {kavemi::ImageFormat::UNKNOWN, absl::StatusCode::kInvalidArgument,
            "Cannot upload an empty 0x0 image frame"},
       }) {
    SCOPED_TRACE(kavemi::ImageFormat::Format_Name(c.format));
    std::vector<ImageFrame> frames;
    // UNKNOWN stands for a default-constructed, 0x0 frame, which the empty-frame check refuses
    // before any format lookup.
    if (c.format == kavemi::ImageFormat::UNKNOWN) {
      frames.emplace_back();
    } else {
      // A 4x2 frame with real data, so the failure can come only from its format.
      frames.emplace_back(c.format, 4, 2);
    }
    std::vector<Packet> read_back;
    const absl::Status status = RoundTrip(std::move(frames), &read_back);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    // The upload failed, so nothing reached the read-back node.
    EXPECT_TRUE(read_back.empty());
  }
}

}  // namespace
}  // namespace orvanta
