/*
 * Tests GlTextureBuffer from the outside. They cover wrapping a host texture, uploading CPU frames
 * and reading them back byte for byte, picking row alignment, reporting failures, syncing readers
 * and writers across contexts, deleting on the owning context, and counting allocations on trace
 * tracks. GL work runs either inside context_->Run or after making host_ current, and that context
 * is released afterwards. Pixel checks compare only the bytes that belong to pixels, never row
 * padding.
 */
#include "gpu/gl_texture_buffer.h"

#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/race_detection.h"
#include "compat/tracing/json_trace_for_test.h"
#include "compat/tracing/track_event.h"
#include "framework/profiler/track_event_categories.h"
#include "gmock/gmock.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_storage_image_frame.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using kavemi::ImageFormat;
using ::testing::ElementsAre;

class GlTextureBufferTest : public GlContextTestBase {
 protected:
  // A frame with distinct, exactly representable values in every channel.
  static ImageFrame PatternFrame(ImageFormat::Format format, int width,
                                 int height, uint32_t alignment = 4) {
    // The float values step by 0.25 from -3, so each one is exact in a float: y=0, i=5 gives
    // -1.75. Byte values wrap modulo 256 through the cast: y=1, i=2 gives 46.
    ImageFrame frame(format, width, height, alignment);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = frame.MutablePixelData() + y * frame.WidthStep();
      const int values = width * frame.NumberOfChannels();
      for (int i = 0; i < values; ++i) {
        if (frame.ChannelSize() == 4) {
          reinterpret_cast<float*>(row)[i] = (y * values + i) * 0.25f - 3.f;
        } else {
          row[i] = static_cast<uint8_t>(y * 31 + i * 7 + 1);
        }
      }
    }
    return frame;
  }

  static void ExpectSamePixels(const ImageFrame& a, const ImageFrame& b) {
    ASSERT_EQ(a.Format(), b.Format());
    ASSERT_EQ(a.Width(), b.Width());
    ASSERT_EQ(a.Height(), b.Height());
    // Counts only the pixel bytes of a row. For SRGB width 3 with a 16-byte step, 9 bytes are
    // compared and the 7 padding bytes are ignored, since the two frames may pad differently.
    const int row_bytes = a.Width() * a.NumberOfChannels() * a.ByteDepth();
    for (int y = 0; y < a.Height(); ++y) {
      EXPECT_EQ(memcmp(a.PixelData() + y * a.WidthStep(),
                       b.PixelData() + y * b.WidthStep(), row_bytes),
                0)
          << "row " << y;
    }
  }

};

TEST_F(GlTextureBufferTest, HostTextureIsWrappedAndReadBackPixelExact) {
  // The host's camera frame: a texture in the host's own context.
  const int width = 5, height = 3;
  std::vector<uint8_t> pixels(width * height * 4);
  // The i*13 pattern makes neighbouring bytes differ, so a swapped channel or a shifted row shows
  // up as a mismatch.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i * 13 % 256;
  ASSERT_TRUE(host_.MakeCurrent());
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, pixels.data());
  // glFinish blocks until the upload has completed, so the library's context reads finished pixels
  // from the shared texture.
  glFinish();
  host_.Release();

  bool callback_called = false;
  {
    // The callback receives the release sync point once the last holder of the wrapper is gone;
    // here that is the end of this block.
    GpuBuffer buffer(GlTextureBuffer::Wrap(
        GL_TEXTURE_2D, texture, width, height, GpuBufferFormat::kBGRA32,
        context_, [&](std::shared_ptr<GlSyncPoint>) { callback_called = true; }));
    // A texture alone offers no ImageFrame view, so this read makes the buffer convert through a
    // registered converter and keep the frame as a second storage.
    std::shared_ptr<const ImageFrame> frame = buffer.GetReadView<ImageFrame>();
    // kBGRA32 maps to SRGBA in ImageFormatForGpuBufferFormat, so the bytes come back in their
    // stored order.
    ASSERT_EQ(frame->Format(), ImageFormat::SRGBA);
    for (int y = 0; y < height; ++y) {
      EXPECT_EQ(memcmp(frame->PixelData() + y * frame->WidthStep(),
                       pixels.data() + y * width * 4, width * 4),
                0);
    }
    // A read adds a storage and never drops one, so the wrapped texture is still found afterwards.
    EXPECT_EQ(buffer.internal_storage<GlTextureBuffer>()->name(), texture);
  }
  EXPECT_TRUE(callback_called);
  // Never deleted by the library.
  ASSERT_TRUE(host_.MakeCurrent());
  // Wrapped textures stay owned by the host, so the texture must still exist here and the test
  // deletes it itself.
  EXPECT_TRUE(glIsTexture(texture));
  glDeleteTextures(1, &texture);
  host_.Release();
}

TEST_F(GlTextureBufferTest, UploadThenReadBackIsEqualForEveryReadableFormat) {
  for (ImageFormat::Format format :
       {ImageFormat::SRGBA, ImageFormat::SRGB, ImageFormat::GRAY8,
        ImageFormat::VEC32F1, ImageFormat::VEC32F2, ImageFormat::VEC32F4}) {
    // With 16-byte alignment, widths 1, 3 and 6 give different amounts of padding per row; SRGB
    // width 1, for example, uses 3 of 16 bytes.
    for (int width : {1, 3, 6}) {
      SCOPED_TRACE(testing::Message() << "format " << format << " width "
                                      << width);
      auto source = std::make_shared<ImageFrame>(
          PatternFrame(format, width, 4, /*alignment=*/16));
      std::shared_ptr<GlTextureBuffer> texture;
      // The upload needs a current GL context; the readback below is called outside Run.
      context_->Run([&] {
        texture = ConvertFromImageFrame(
            std::make_shared<GpuBufferStorageImageFrame>(source));
      });
      ASSERT_NE(texture, nullptr);
      auto back = ConvertToImageFrame(texture);
      ASSERT_NE(back, nullptr);
      ExpectSamePixels(*back->image_frame(), *source);
    }
  }
}

// The driver copies an upload's pixels with code ThreadSanitizer does not
// see; the upload declares that copy, so a frame another thread is still
// writing is reported, not uploaded half-written in silence.
TEST_F(GlTextureBufferTest, UploadOfAFrameStillBeingWrittenIsAReportedRace) {
#ifndef ORV_THREAD_SANITIZER
  // The test only shows a report when built with ThreadSanitizer, so other builds skip it.
  GTEST_SKIP() << "shows what ThreadSanitizer reports";
#else
  // The threadsafe style re-runs the test binary in the child process, which a death test needs
  // when threads will be started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only if the child exits non-zero with a data race report. A clean exit(0) means no race
  // was reported and fails the predicate.
  EXPECT_EXIT(
      {
        // Rows GL unpacks in place: the driver reads the frame itself.
        ImageFrame frame(ImageFormat::SRGB, 7, 5,
                         ImageFrame::kGlDefaultAlignmentBoundary);
        // A relaxed flag orders nothing for the race detector: the writer's
        // pixels and the upload stay unordered, as with a producer that
        // hands a frame over without a lock or a release.
        std::atomic<bool> written{false};
        std::thread writer([&] {
          // Writes every row, padding included, with no lock between this write and the upload.
          std::memset(frame.MutablePixelData(), 0x5a,
                      frame.WidthStep() * frame.Height());
          written.store(true, std::memory_order_relaxed);
        });
        while (!written.load(std::memory_order_relaxed)) {
        }
        context_->Run([&] { GlTextureBuffer::Create(frame); });
        writer.join();
        std::exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "ThreadSanitizer: data race");
#endif
}

TEST_F(GlTextureBufferTest, FormatsWithoutAFrameFormatAreCreatedAndRefuseCpu) {
  const std::vector<GpuBufferFormat> formats = {
      GpuBufferFormat::kRGBAHalf64, GpuBufferFormat::kRGBA32Immutable,
      GpuBufferFormat::kRGBAFloat128Immutable, GpuBufferFormat::kRed8,
      GpuBufferFormat::kRG8, GpuBufferFormat::kAlpha8,
      GpuBufferFormat::kGrayHalf16, GpuBufferFormat::kRGHalf16};
  for (GpuBufferFormat format : formats) {
    SCOPED_TRACE(static_cast<uint32_t>(format));
    // 4 by 4 pixels at up to 16 bytes each (four floats) gives 256 bytes, enough for the widest
    // format in the list.
    std::vector<uint8_t> zeros(4 * 4 * 16, 0);
    std::unique_ptr<GlTextureBuffer> texture;
    context_->Run([&] {
      texture = GlTextureBuffer::Create(4, 4, format, zeros.data());
    });
    ASSERT_NE(texture, nullptr);
    GpuBuffer buffer(std::move(texture));
    // Uses the OrError form so that a format with no frame mapping yields a status instead of
    // stopping the process.
    auto frame = buffer.GetReadViewOrError<ImageFrame>();
    // For example, kRGBA32Immutable maps to SRGBA and must read back, while kRGBAHalf64 maps to
    // UNKNOWN and must fail.
    const bool has_frame_format =
        ImageFormatForGpuBufferFormat(format) != ImageFormat::UNKNOWN;
    EXPECT_EQ(frame.ok(), has_frame_format) << frame.status();
  }
}

// Three 3-byte pixels make 9 bytes of data per row. Alignment 1 gives 9-byte rows, 2 gives 10, 4
// gives 12 and 8 gives 16. No alignment gives 11, yet the test still expects exact pixels for that
// step.
TEST_F(GlTextureBufferTest, UnpackAlignmentFollowsTheFrameRows) {
  // 3 SRGB pixels: a packed row is 9 bytes.
  for (int width_step : {9, 10, 11, 12, 16}) {
    SCOPED_TRACE(width_step);
    std::vector<uint8_t> pixels(width_step * 2);
    // Distinct non-zero bytes make a misread padding byte show up as a wrong pixel.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i + 1;
    // kNone leaves ownership of the bytes with the vector, which outlives the frame.
    ImageFrame frame(ImageFormat::SRGB, 3, 2, width_step, pixels.data(),
                     ImageFrame::PixelDataDeleter::kNone);
    std::shared_ptr<GlTextureBuffer> texture;
    context_->Run([&] { texture = GlTextureBuffer::Create(frame); });
    ASSERT_NE(texture, nullptr);
    auto back = ConvertToImageFrame(texture);
    ASSERT_NE(back, nullptr);
    ExpectSamePixels(*back->image_frame(), frame);
  }
}

// Each failure must return null or a status instead of aborting.
TEST_F(GlTextureBufferTest, FailuresAreReportedNotFatal) {
  // No current context.
  EXPECT_EQ(GlTextureBuffer::Create(4, 4, GpuBufferFormat::kRGBA32), nullptr);
  context_->Run([] {
    // Formats GL cannot hold here, and sizes GL refuses.
    EXPECT_EQ(GlTextureBuffer::Create(4, 4, GpuBufferFormat::kI420), nullptr);
    EXPECT_EQ(GlTextureBuffer::Create(-1, 4, GpuBufferFormat::kRGBA32),
              nullptr);
    // 2^20 by 2^20 is far beyond any texture size GL will accept.
    EXPECT_EQ(GlTextureBuffer::Create(1 << 20, 1 << 20,
                                      GpuBufferFormat::kRGBA32),
              nullptr);
    // GpuBufferFormatForImageFormat has no case for SBGRA, so the frame maps to kUnknown.
    EXPECT_EQ(GlTextureBuffer::Create(ImageFrame(ImageFormat::SBGRA, 2, 2)),
              nullptr);
  });
  // A host texture wrapped without a context, read on the CPU side outside
  // any context.
  GpuBuffer wrapped(GlTextureBuffer::Wrap(GL_TEXTURE_2D, 1, 4, 4,
                                          GpuBufferFormat::kBGRA32, nullptr));
  // With no context, no storage can give, convert to or allocate a frame, so NoViewError's
  // FailedPrecondition is returned.
  auto frame = wrapped.GetReadViewOrError<ImageFrame>();
  EXPECT_EQ(frame.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(frame.status().message()),
              testing::HasSubstr("no view provider found for requested view"));
}

TEST_F(GlTextureBufferTest, WritersWaitForReadersInOtherContexts) {
  // A second context made from context_, used as the reader.
  auto reader = GlContext::Create(*context_, true);
  ASSERT_TRUE(reader.ok());
  std::shared_ptr<GlTextureBuffer> texture;
  context_->Run([&] {
    texture = GlTextureBuffer::Create(2, 2, GpuBufferFormat::kRGBA32);
  });
  ASSERT_NE(texture, nullptr);
  int updates = 0;
  for (auto& context : {context_, *reader}) {
    context->Run([&] {
      // Takes one read view in each context, so both contexts appear as readers before the write.
      GlTextureView view = texture->GetReadView({}, 0);
      EXPECT_EQ(view.name(), texture->name());
      view.Release();
      // Release clears the detach callback before calling it, so the second call records nothing.
      view.Release();  // The read is recorded once.
    });
  }
  context_->Run([&] {
    GlTextureView view = texture->GetWriteView({}, 0);
    GlTextureView moved = std::move(view);
    // The move took both callbacks out of view, so this Release has nothing to run.
    view.Release();  // Moved-from: nothing to record.
    moved.DoneWriting();
    // DoneWriting clears its callback before running it, so the second call does nothing.
    moved.DoneWriting();
    ++updates;
  });
  EXPECT_EQ(updates, 1);
  // Waits outside any context for the write recorded above.
  texture->WaitUntilComplete();
  // A second write after the first ended.
  (*reader)->Run([&] { texture->GetWriteView({}, 0); });
  EXPECT_EQ(texture->GetProducerContext(), *reader);
}

TEST_F(GlTextureBufferTest, CreatedTextureIsDeletedOnItsContext) {
  GLuint name = 0;
  {
    std::shared_ptr<GlTextureBuffer> texture;
    context_->Run([&] {
      texture = GlTextureBuffer::Create(2, 2, GpuBufferFormat::kRGBA32);
      // Read inside Run, because the texture exists only once Create has returned there.
      name = texture->name();
    });
    ASSERT_NE(name, 0u);
  }
  // Starts at GL_TRUE so that a job that never ran cannot pass the check.
  GLboolean alive = GL_TRUE;
  // The buffer was destroyed outside any context; this job sees it deleted, so the deletion must
  // have been queued on context_ ahead of it.
  context_->Run([&] { alive = glIsTexture(name); });
  EXPECT_FALSE(alive);
}

TEST_F(GlTextureBufferTest, CreatedTexturesAreTracedOnCounterTracks) {
  perfetto::orvanta::TrackEvent::Register();
  PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap& counters =
      PerfettoScopedMemoryObjectCounters::GetThreadSafeCounterMapSingleton();
  // Baselines, since the counter map is a process-wide singleton that other tests also change.
  const int64_t bytes_before = counters.Get("GlTextureBuffer").bytes;
  const int64_t buffers_before = counters.Get("GlTextureBuffer").buffers;
  const int64_t freed_before = counters.Get("GlTextureBuffer").deallocations;
  std::unique_ptr<perfetto::TracingSession> recording =
      perfetto::Tracing::NewTrace();
  recording->Setup(perfetto::TraceConfig());
  recording->Start();
  std::unique_ptr<GlTextureBuffer> first;
  std::unique_ptr<GlTextureBuffer> second;
  std::unique_ptr<GlTextureBuffer> wrapped;
  context_->Run([&] {
    // 16 by 8 pixels at 4 bytes each is 512 bytes per buffer.
    first = GlTextureBuffer::Create(16, 8, GpuBufferFormat::kBGRA32);
    second = GlTextureBuffer::Create(16, 8, GpuBufferFormat::kBGRA32);
    // Wraps second's texture name; wrapped textures are not counted and their texture is not
    // deleted.
    wrapped = GlTextureBuffer::Wrap(GL_TEXTURE_2D, second->name(), 16, 8,
                                    GpuBufferFormat::kBGRA32, nullptr);
  });
  wrapped.reset();  // not counted
  first.reset();
  ASSERT_TRUE(recording->Stop().ok());

  const tracing_test::JsonTrace trace =
      tracing_test::ParseJsonTrace(recording->ReadTrace());
  std::map<std::string, std::vector<int64_t>> tracks;
  for (const tracing_test::JsonTraceEvent& event : trace.traceevents()) {
    // "C" events are counter samples; each track collects its values in order.
    if (event.ph() == "C") tracks[event.name()].push_back(event.args().value());
  }
  // Expected order: first created (+1), second created (+2), first freed (+1). Wrapping and
  // resetting wrapped add no sample.
  EXPECT_THAT(
      tracks["GlTextureBuffer - Num Buffers"],
      ElementsAre(buffers_before + 1, buffers_before + 2, buffers_before + 1));
  EXPECT_THAT(
      tracks["GlTextureBuffer - Allocated Bytes"],
      ElementsAre(bytes_before + 512, bytes_before + 1024, bytes_before + 512));
  EXPECT_EQ(tracks["GlTextureBuffer - Num Allocations"].size(), 3u);
  EXPECT_EQ(tracks["GlTextureBuffer - Num Deallocations"].back(),
            freed_before + 1);
  // Freed after the trace stopped, so only the counter map shows that the bytes return to the
  // baseline.
  second.reset();
  EXPECT_EQ(counters.Get("GlTextureBuffer").bytes, bytes_before);
}

}  // namespace
}  // namespace orvanta
