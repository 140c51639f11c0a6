/*
 * Tests an Image's conversion between its CPU and GPU sides. An image made from a frame must
 * upload only inside a GL context and come back to the CPU. After the round trip it must keep both
 * storages, with the original frame first. A texture image must read back its pixels, while a
 * wrapped host texture must fail to convert.
 */
#include "framework/formats/image.h"

#include <cstring>

#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using kavemi::ImageFormat;

class ImageTest : public GlContextTestBase {};

TEST_F(ImageTest, ConvertsInPlaceBetweenSides) {
  // 3 SRGBA pixels are 12 bytes, already a multiple of 4, so both rows are exactly the 24 bytes
  // the loop fills.
  auto frame = std::make_shared<ImageFrame>(ImageFormat::SRGBA, 3, 2, 4);
  for (int i = 0; i < 24; ++i) frame->MutablePixelData()[i] = i * 9;
  Image image(frame);
  EXPECT_FALSE(image.UsesGpu());
  // Already on the CPU: nothing to convert.
  EXPECT_TRUE(image.ConvertToCpu());
  EXPECT_NE(image.GetGpuBuffer().DebugString().find("ImageFrame"),
            std::string::npos);

  // Outside a context the upload cannot happen.
  EXPECT_FALSE(image.ConvertToGpu());
  context_->Run([&] { EXPECT_TRUE(image.ConvertToGpu()); });
  EXPECT_TRUE(image.UsesGpu());
  EXPECT_TRUE(image.ConvertToCpu());
  EXPECT_FALSE(image.UsesGpu());
  // Both storages, CPU first.
  EXPECT_EQ(image.GetGpuBuffer().internal_storage<GpuBufferStorageImageFrame>()
                ->image_frame(),
            frame.get());
  EXPECT_NE(image.GetGpuBuffer().internal_storage<GlTextureBuffer>(), nullptr);
}

TEST_F(ImageTest, TextureImageReadsBackOnTheCpu) {
  std::unique_ptr<GlTextureBuffer> texture;
  const uint8_t pixel[4] = {1, 2, 3, 4};
  context_->Run([&] {
    texture = GlTextureBuffer::Create(1, 1, GpuBufferFormat::kRGBA32, pixel);
  });
  Image image{GpuBuffer(std::move(texture))};
  EXPECT_TRUE(image.UsesGpu());
  ASSERT_TRUE(image.ConvertToCpu());
  auto frame = image.GetGpuBuffer().GetReadView<ImageFrame>();
  EXPECT_EQ(memcmp(frame->PixelData(), pixel, 4), 0);

  // A host texture wrapped without any context cannot be read back here.
  Image wrapped{GpuBuffer(GlTextureBuffer::Wrap(
      GL_TEXTURE_2D, 1, 2, 2, GpuBufferFormat::kBGRA32, nullptr))};
  EXPECT_FALSE(wrapped.ConvertToCpu());
  // A failed read-back leaves the image on its GPU side.
  EXPECT_TRUE(wrapped.UsesGpu());
}

}  // namespace
}  // namespace orvanta
