/*
 * Checks the image properties node in one graph that sends the same 1280x720 frame through every
 * kind of input, and checks that each wrong count of inputs is refused. The same frame reaches
 * IMAGE as an ImageFrame and as an Image, reaches IMAGE_CPU, and reaches IMAGE_GPU after an
 * upload. Each branch must report one size packet at the frame's timestamp.
 */
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;
using Size = std::pair<int, int>;

using ImagePropertiesTest = GlGraphTest;

TEST_F(ImagePropertiesTest, ReportsTheSizeOnEveryInput) {
  // This shared frame backs the Image packet, while `frame_packet` carries a separate ImageFrame
  // of the same size.
  auto frame = std::make_shared<ImageFrame>(kavemi::ImageFormat::SRGBA, 1280,
                                            720, 4);
  const Packet frame_packet =
      MakePacket<ImageFrame>(kavemi::ImageFormat::SRGBA, 1280, 720, 4)
          .At(Timestamp(1));
  auto result = RunGraph(R"pb(
    input_stream: "frame"
    input_stream: "image"
    node {
      calculator: "ImagePropertiesCalculator"
      input_stream: "IMAGE:frame"
      output_stream: "SIZE:from_frame_on_image"
    }
    node {
      calculator: "ImagePropertiesCalculator"
      input_stream: "IMAGE:image"
      output_stream: "SIZE:from_image"
    }
    node {
      calculator: "ImagePropertiesCalculator"
      input_stream: "IMAGE_CPU:frame"
      output_stream: "SIZE:from_cpu"
    }
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "frame"
      output_stream: "gpu"
    }
    node {
      calculator: "ImagePropertiesCalculator"
      input_stream: "IMAGE_GPU:gpu"
      output_stream: "SIZE:from_gpu"
    }
  )pb",
                         {{"frame", {frame_packet}},
                          {"image", {MakePacket<Image>(frame).At(Timestamp(1))}}},
                         {"from_frame_on_image", "from_image", "from_cpu",
                          "from_gpu"});
  ASSERT_TRUE(result.ok()) << result.status();
  // The loop covers every requested output stream, so a branch that emits no packet or two packets
  // fails the size check.
  for (const auto& [name, packets] : *result) {
    SCOPED_TRACE(name);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].Get<Size>(), Size(1280, 720));
    EXPECT_EQ(packets[0].Timestamp(), Timestamp(1));
  }
}

TEST_F(ImagePropertiesTest, ExactlyOneInput) {
  for (const char* inputs :
       {"", R"(input_stream: "IMAGE:a" input_stream: "IMAGE_CPU:b")"}) {
    SCOPED_TRACE(inputs);
    auto result = RunGraph(
        absl::StrCat(R"(input_stream: "a" input_stream: "b"
                        node { calculator: "ImagePropertiesCalculator" )",
                     inputs, R"( output_stream: "SIZE:s" })"),
        {}, {});
    EXPECT_THAT(result.status().message(),
                HasSubstr("One and only one of IMAGE, IMAGE_CPU and IMAGE_GPU "
                          "input is expected."));
  }
}

}  // namespace
}  // namespace orvanta
