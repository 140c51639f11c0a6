/*
 * Checks how images move between ImageFrame, GpuBuffer and Image packets through
 * ToImageCalculator, FromImageCalculator and a frame-to-buffer converter. Several assertions
 * compare pointers to show that pixels are wrapped rather than copied. FramePacket supplies one
 * small RGBA frame at timestamp 1, and RunGraph from the GL test fixture runs each graph.
 * ContractErrors checks that bad port wiring fails at graph setup.
 */
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "gmock/gmock.h"
#include "gpu/gl_graph_for_test.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Builds a 3 by 2 RGBA frame whose pixel (x, y) is (x, y, 7, 255), so every pixel differs and a
// copy with swapped or shifted rows would compare unequal. Adopt takes ownership of the released
// frame.
Packet FramePacket() {
  return Adopt(MakeRgbaFrame(3, 2,
                             [](int x, int y) {
                               return Rgba{static_cast<uint8_t>(x),
                                           static_cast<uint8_t>(y), 7, 255};
                             })
                   .release())
      .At(Timestamp(1));
}

using ImageWrappingTest = GlGraphTest;

TEST_F(ImageWrappingTest, ToImageWrapsWithoutCopying) {
  const Packet frame = FramePacket();
  auto result = RunGraph(R"pb(
    input_stream: "in"
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE_CPU:in"
      output_stream: "IMAGE:image"
    }
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE:image"
      output_stream: "IMAGE:forwarded"
    }
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE:in"
      output_stream: "IMAGE:from_one_of"
    }
  )pb",
                         {{"in", {frame}}},
                         {"image", "forwarded", "from_one_of"});
  ASSERT_TRUE(result.ok()) << result.status();
  // An ImageFrame on IMAGE_CPU and one on the plain IMAGE tag are wrapped the same way. Each
  // yields a CPU image whose storage points at the very input frame and keeps timestamp 1.
  for (const char* stream : {"image", "from_one_of"}) {
    SCOPED_TRACE(stream);
    ASSERT_EQ((*result)[stream].size(), 1u);
    const Image& image = (*result)[stream][0].Get<Image>();
    EXPECT_FALSE(image.UsesGpu());
    EXPECT_EQ((*result)[stream][0].Timestamp(), Timestamp(1));
    EXPECT_EQ(image.GetGpuBuffer()
                  .internal_storage<GpuBufferStorageImageFrame>()
                  ->image_frame(),
              &frame.Get<ImageFrame>());
  }
  // An Image on "IMAGE" is forwarded as that very payload.
  ASSERT_EQ((*result)["forwarded"].size(), 1u);
  EXPECT_EQ(&(*result)["forwarded"][0].Get<Image>(),
            &(*result)["image"][0].Get<Image>());
}

TEST_F(ImageWrappingTest, GpuRoundTripsThroughImage) {
  // Frame -> GPU buffer -> Image (GPU) -> CPU frame, and CPU image -> GPU.
  const Packet frame = FramePacket();
  auto result = RunGraph(R"pb(
    input_stream: "in"
    node {
      calculator: "ImageFrameToGpuBufferCalculator"
      input_stream: "in"
      output_stream: "gpu"
    }
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE_GPU:gpu"
      output_stream: "IMAGE:gpu_image"
    }
    node {
      calculator: "FromImageCalculator"
      input_stream: "IMAGE:gpu_image"
      output_stream: "IMAGE_CPU:downloaded"
      output_stream: "SOURCE_ON_GPU:gpu_source"
    }
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE_CPU:in"
      output_stream: "IMAGE:cpu_image"
    }
    node {
      calculator: "FromImageCalculator"
      input_stream: "IMAGE:cpu_image"
      output_stream: "IMAGE_GPU:uploaded"
      output_stream: "SOURCE_ON_GPU:cpu_source"
    }
  )pb",
                         {{"in", {frame}}},
                         {"downloaded", "gpu_source", "uploaded", "cpu_source",
                          "gpu_image"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["downloaded"].size(), 1u);
  const ImageFrame& downloaded = (*result)["downloaded"][0].Get<ImageFrame>();
  // Pixels round-trip through the GPU unchanged, and SOURCE_ON_GPU reports true because the image
  // arrived as a GPU buffer.
  EXPECT_EQ(Pixels(downloaded), Pixels(frame.Get<ImageFrame>()));
  EXPECT_TRUE((*result)["gpu_source"][0].Get<bool>());
  // The frame aliases the image's CPU storage.
  const Image& gpu_image = (*result)["gpu_image"][0].Get<Image>();
  EXPECT_EQ(downloaded.PixelData(),
            gpu_image.GetGpuBuffer()
                .GetReadView<ImageFrame>()
                ->PixelData());

  ASSERT_EQ((*result)["uploaded"].size(), 1u);
  const GpuBuffer& uploaded = (*result)["uploaded"][0].Get<GpuBuffer>();
  // The upload keeps the 3 by 2 size, and SOURCE_ON_GPU is false because this image began on the
  // CPU.
  EXPECT_EQ(uploaded.width(), 3);
  EXPECT_EQ(uploaded.height(), 2);
  EXPECT_FALSE((*result)["cpu_source"][0].Get<bool>());
}

TEST_F(ImageWrappingTest, FromImageCpuOutputAliasesCpuImage) {
  const Packet frame = FramePacket();
  auto result = RunGraph(R"pb(
    input_stream: "in"
    node {
      calculator: "ToImageCalculator"
      input_stream: "IMAGE_CPU:in"
      output_stream: "IMAGE:image"
    }
    node {
      calculator: "FromImageCalculator"
      input_stream: "IMAGE:image"
      output_stream: "IMAGE_CPU:out"
    }
  )pb",
                         {{"in", {frame}}}, {"out"});
  ASSERT_TRUE(result.ok()) << result.status();
  ASSERT_EQ((*result)["out"].size(), 1u);
  const ImageFrame& out = (*result)["out"][0].Get<ImageFrame>();
  // FromImageCalculator builds its frame on the image's write view. For a CPU-backed image the
  // frame therefore shares the input's pixel pointer and row stride, and its format comes from the
  // buffer's format.
  EXPECT_EQ(out.PixelData(), frame.Get<ImageFrame>().PixelData());
  EXPECT_EQ(out.WidthStep(), frame.Get<ImageFrame>().WidthStep());
  EXPECT_EQ(out.Format(), kavemi::ImageFormat::SRGBA);
}

TEST_F(ImageWrappingTest, ContractErrors) {
  struct Case {
    const char* node;
    const char* message;
  };
  // The first two cases both expect the inputs message, one with no image input and one with two.
  // The last two match FromImageCalculator's checks for two image outputs and for none.
  for (const Case& c : std::vector<Case>{
           {R"(calculator: "ToImageCalculator" output_stream: "IMAGE:o")",
            "Cannot have multiple inputs."},
           {R"(calculator: "ToImageCalculator" input_stream: "IMAGE:in"
               input_stream: "IMAGE_CPU:in" output_stream: "IMAGE:o")",
            "Cannot have multiple inputs."},
           {R"(calculator: "FromImageCalculator" input_stream: "IMAGE:in"
               output_stream: "IMAGE_CPU:a" output_stream: "IMAGE_GPU:b")",
            "Cannot have multiple outputs."},
           {R"(calculator: "FromImageCalculator" input_stream: "IMAGE:in"
               output_stream: "SOURCE_ON_GPU:a")",
            "needs an IMAGE_CPU or an IMAGE_GPU output"},
       }) {
    SCOPED_TRACE(c.node);
    // No packets are sent, because each error comes from the contract check when the graph is
    // built.
    auto result = RunGraph(
        absl::StrCat("input_stream: \"in\" node { ", c.node, " }"), {}, {});
    EXPECT_THAT(result.status().message(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace orvanta
