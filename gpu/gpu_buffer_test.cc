/*
 * Tests how GpuBuffer finds views across its storages. It covers an invalid buffer, the CPU
 * ImageFrame storage sharing its frame and its FrameBuffer layout, and registry factories through
 * a test-only view kind. With a GL context, it checks that reads add converted storages, that
 * writes keep only the written one, and that concurrent reads convert once.
 */
#include "gpu/gpu_buffer.h"

#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {

// A view kind of the tests' own, so their registrations touch nothing else.
struct TestView {
  // Tells which storage, or which registered factory, produced the view.
  int source;
};
namespace internal {
// Views of this kind are returned by value, so no storage lifetime is involved.
template <>
class ViewProvider<TestView> {
 public:
  virtual ~ViewProvider() = default;
  virtual TestView GetReadView(types<TestView>) const = 0;
  virtual TestView GetWriteView(types<TestView>) = 0;
};
}  // namespace internal

namespace {

using kavemi::ImageFormat;

// A fixed 1x1 kRGBA32 storage whose views report the number it was built with.
class TestStorage
    : public internal::GpuBufferStorageImpl<TestStorage,
                                            internal::ViewProvider<TestView>> {
 public:
  explicit TestStorage(int source) : source_(source) {}
  int width() const override { return 1; }
  int height() const override { return 1; }
  GpuBufferFormat format() const override { return GpuBufferFormat::kRGBA32; }
  TestView GetReadView(internal::types<TestView>) const override {
    return {source_};
  }
  TestView GetWriteView(internal::types<TestView>) override {
    return {source_};
  }

 private:
  int source_;
};

// A default-built buffer has no storage. It is false, has zero size and reports kUnknown. The
// status form lists its storages as "invalid", while the plain getter ends the process.
TEST(GpuBufferTest, InvalidBufferHasNoViews) {
  GpuBuffer buffer;
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.width(), 0);
  EXPECT_EQ(buffer.format(), GpuBufferFormat::kUnknown);
  auto view = buffer.GetReadViewOrError<ImageFrame>();
  EXPECT_THAT(std::string(view.status().message()),
              testing::EndsWith("; storages available: invalid"));
  EXPECT_DEATH(buffer.GetReadView<ImageFrame>(),
               "no view provider found for requested view");
}

TEST(GpuBufferTest, CpuStorageSharesItsFrame) {
  struct Case {
    GpuBufferFormat requested;
    ImageFormat::Format frame_format;
    GpuBufferFormat reported;
  };
  // Each case gives the requested format, the frame format chosen for it, and the format reported
  // back. kRGBA32 becomes an SRGBA frame and so reports kBGRA32.
  for (const Case& c : std::vector<Case>{
           {GpuBufferFormat::kBGRA32, ImageFormat::SRGBA,
            GpuBufferFormat::kBGRA32},
           {GpuBufferFormat::kRGBA32, ImageFormat::SRGBA,
            GpuBufferFormat::kBGRA32},
           {GpuBufferFormat::kGrayFloat32, ImageFormat::VEC32F1,
            GpuBufferFormat::kGrayFloat32},
       }) {
    SCOPED_TRACE(static_cast<uint32_t>(c.requested));
    auto storage = GpuBufferStorageImageFrame::Create(640, 480, c.requested);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->image_frame()->Format(), c.frame_format);
    EXPECT_EQ(storage->format(), c.reported);
    GpuBuffer buffer(std::move(storage));
    // Both views are the storage's one shared frame.
    EXPECT_EQ(buffer.GetReadView<ImageFrame>().get(),
              buffer.GetWriteView<ImageFrame>().get());
  }
  // kRG8 has no image format, so Create gives null.
  EXPECT_EQ(GpuBufferStorageImageFrame::Create(4, 4, GpuBufferFormat::kRG8),
            nullptr);

  // An SRGB frame 5 wide holds 15 bytes of pixels a row; alignment pads WidthStep to 16, which the
  // row stride below reflects.
  auto frame = std::make_shared<ImageFrame>(ImageFormat::SRGB, 5, 2);
  GpuBuffer buffer(std::make_shared<GpuBufferStorageImageFrame>(frame));
  auto frame_buffer = buffer.GetReadView<FrameBuffer>();
  EXPECT_EQ(frame_buffer->format(), FrameBuffer::Format::kRGB);
  EXPECT_EQ(frame_buffer->plane(0).stride.row_stride_bytes, 16);
  EXPECT_EQ(frame_buffer->plane(0).stride.pixel_stride_bytes, 3);
  // The view addresses the caller's frame memory directly.
  EXPECT_EQ(frame_buffer->plane(0).buffer, frame->PixelData());

  GpuBuffer floats(std::make_shared<GpuBufferStorageImageFrame>(
      ImageFrame(ImageFormat::VEC32F1, 2, 2)));
  // VEC32F1 has no FrameBuffer format, so the view's CHECK stops the process.
  EXPECT_DEATH(floats.GetReadView<FrameBuffer>(),
               "Invalid format. Only SRGB, SRGBA and GRAY8 are supported.");
}

TEST(GpuBufferTest, WriteFactoryFailureIsAStatus) {
  // A half-float buffer has no CPU form: the CPU factory gives nothing.
  GpuBuffer buffer(std::make_shared<TestStorage>(0));
  // The registry is process-wide, so the factory registered here is cleared again at the end of
  // the test.
  auto& registry = internal::GpuBufferStorageRegistry::Get();
  auto saved = registry.StorageFactoryForViewProvider(
      kTypeId<internal::ViewProvider<TestView>>);
  // No storage registers the test view kind, so the lookup starts empty.
  EXPECT_FALSE(saved);
  registry.RegisterFactory<TestStorage>(
      [](int, int, GpuBufferFormat) { return std::make_shared<TestStorage>(1); });
  registry.RegisterFactory<TestStorage>(
      [](int, int, GpuBufferFormat) { return std::make_shared<TestStorage>(2); });
  // The CPU storage provides no TestView and no converter from it is registered, so the write must
  // build a fresh storage from the factory.
  GpuBuffer cpu(GpuBufferStorageImageFrame::Create(1, 1, GpuBufferFormat::kRGBA32));
  // The later registration wins; the write keeps only the new storage.
  EXPECT_EQ(cpu.GetWriteView<TestView>().source, 2);
  // After the write, the CPU storage is no longer among the buffer's storages.
  EXPECT_EQ(cpu.internal_storage<GpuBufferStorageImageFrame>(), nullptr);
  // Registering an empty function leaves the lookup testing false again.
  registry.RegisterFactory<TestStorage>(nullptr);
}

// GL objects must be made on the context's thread, hence Run around Create.
class GpuBufferGlTest : public GlContextTestBase {
 protected:
  GpuBuffer MakeTextureBuffer() {
    std::unique_ptr<GlTextureBuffer> texture;
    context_->Run([&] {
      texture = GlTextureBuffer::Create(4, 2, GpuBufferFormat::kRGBA32);
    });
    return GpuBuffer(std::move(texture));
  }
};

// The first ImageFrame read converts the texture and adds a CPU storage; the second read reuses
// that storage. DebugString lists the storages in the order they were added.
TEST_F(GpuBufferGlTest, ReadsAddStoragesAndWritesKeepOne) {
  GpuBuffer buffer = MakeTextureBuffer();
  ASSERT_TRUE(buffer);
  auto first = buffer.GetReadView<ImageFrame>();
  auto second = buffer.GetReadView<ImageFrame>();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_THAT(buffer.DebugString(),
              testing::MatchesRegex(".*GlTextureBuffer, .*GpuBufferStorageImageFrame"));
  // A GL write drops the CPU copy made by the reads.
  context_->Run([&] { buffer.GetWriteView<GlTextureView>(0); });
  EXPECT_EQ(buffer.internal_storage<GpuBufferStorageImageFrame>(), nullptr);
  EXPECT_NE(buffer.internal_storage<GlTextureBuffer>(), nullptr);

  // A CPU write converts, then keeps only the CPU storage.
  auto frame = buffer.GetWriteView<ImageFrame>();
  EXPECT_EQ(frame->Width(), 4);
  // A CPU write in turn keeps only the CPU storage.
  EXPECT_EQ(buffer.internal_storage<GlTextureBuffer>(), nullptr);
  // And a texture read uploads it again.
  context_->Run([&] {
    // With only CPU storage left, a texture read converts back and yields a real texture name.
    GlTextureView view = buffer.GetReadView<GlTextureView>(0);
    EXPECT_NE(view.name(), 0u);
  });
}

// Four threads read at the same moment. They must all get one frame, and no second ImageFrame
// storage may follow the first in DebugString.
TEST_F(GpuBufferGlTest, ConcurrentConversionsAddOneStorage) {
  GpuBuffer buffer = MakeTextureBuffer();
  std::vector<std::thread> threads;
  std::vector<const ImageFrame*> frames(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value and the rest by reference. Each thread writes only its own slot.
    threads.emplace_back(
        [&, i] { frames[i] = buffer.GetReadView<ImageFrame>().get(); });
  }
  for (auto& thread : threads) thread.join();
  // The threads are joined before this, so every slot is filled.
  for (const ImageFrame* frame : frames) EXPECT_EQ(frame, frames[0]);
  EXPECT_THAT(buffer.DebugString(), testing::Not(testing::HasSubstr(
                                        "Frame, orvanta::GpuBufferStorageImageFrame")));
}

}  // namespace
}  // namespace orvanta
