#ifndef GPU_GL_TEXTURE_BUFFER_H_
#define GPU_GL_TEXTURE_BUFFER_H_

#include <functional>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "framework/formats/image_frame.h"
#include "framework/profiler/perfetto_scoped_memory_object_counters.h"
#include "gpu/gl_base.h"
#include "gpu/gl_context.h"
#include "gpu/gl_texture_view.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/gpu_buffer_storage.h"

namespace orvanta {

class GpuBufferStorageImageFrame;

// A GpuBuffer's image as one GL ES 2D texture, with the sync points that let
// one context write it and others read it without stalls: a writer leaves a
// producer point, readers wait for it on the GPU and leave consumer points,
// and the next writer waits on the GPU for those. The texture is either owned
// (Create; deleted on the creating context) or the host's (Wrap; never
// deleted here). Must be owned by a shared pointer before views are taken.
class GlTextureBuffer
    : public internal::GpuBufferStorageImpl<
          GlTextureBuffer, internal::ViewProvider<GlTextureView>>,
      public std::enable_shared_from_this<GlTextureBuffer> {
 public:
  using DeletionCallback = std::function<void(std::shared_ptr<GlSyncPoint>)>;

  // No GL call; `deletion_callback` (may be empty) learns, with the readers'
  // sync point, when the buffer dies.
  static std::unique_ptr<GlTextureBuffer> Wrap(
      GLenum target, GLuint name, int width, int height,
      GpuBufferFormat format, DeletionCallback deletion_callback);
  static std::unique_ptr<GlTextureBuffer> Wrap(
      GLenum target, GLuint name, int width, int height,
      GpuBufferFormat format, std::shared_ptr<GlContext> context,
      DeletionCallback deletion_callback);

  // A new texture in the current context, filled from `data` when given
  // (rows aligned to `alignment` bytes). Null (logged) without a current
  // context, for a format GL cannot hold here, or when GL refuses the
  // allocation.
  static std::unique_ptr<GlTextureBuffer> Create(int width, int height,
                                                 GpuBufferFormat format,
                                                 const void* data = nullptr,
                                                 int alignment = 4);
  static std::unique_ptr<GlTextureBuffer> Create(const ImageFrame& image_frame);

  ~GlTextureBuffer() override;

  int width() const override { return width_; }
  int height() const override { return height_; }
  GpuBufferFormat format() const override { return format_; }
  GLuint name() const { return name_; }
  GLenum target() const { return target_; }
  const std::shared_ptr<GlContext>& GetProducerContext() const {
    return producer_context_;
  }

  // Fatal without a current context or for a plane other than 0.
  GlTextureView GetReadView(internal::types<GlTextureView>,
                            int plane) const override;
  GlTextureView GetWriteView(internal::types<GlTextureView>,
                             int plane) override;

  // Records the end of a write; the buffer must have been Reuse()d since the
  // previous one.
  void Updated(std::shared_ptr<GlSyncPoint> prod_token);
  // Records the end of a read.
  void DidRead(std::shared_ptr<GlSyncPoint> cons_token) const;
  // Prepares for a new write: the calling context waits on the GPU for the
  // readers of the old contents.
  void Reuse();
  // CPU wait for the last write.
  void WaitUntilComplete() const;
  void ViewDoneWriting(const GlTextureView& view);

 private:
  GlTextureBuffer(GLenum target, GLuint name, int width, int height,
                  GpuBufferFormat format, DeletionCallback deletion_callback,
                  std::shared_ptr<GlContext> producer_context = nullptr);
  bool CreateInternal(const void* data, int alignment);

  GLuint name_ = 0;
  const int width_;
  const int height_;
  const GpuBufferFormat format_;
  const GLenum target_;
  std::shared_ptr<GlSyncPoint> producer_sync_;
  mutable absl::Mutex consumer_sync_mutex_;
  mutable std::unique_ptr<GlMultiSyncPoint> consumer_multi_sync_
      ABSL_GUARDED_BY(consumer_sync_mutex_);
  DeletionCallback deletion_callback_;
  std::shared_ptr<GlContext> producer_context_;
  // Textures made by Create only; last, so destroyed first.
  std::unique_ptr<PerfettoScopedMemoryObjectCounters> memory_counters_;
};

// Reads the texture back into a new CPU storage. Null (logged) when the
// format has no image frame format, no context can run the read-back (a
// wrapped texture asked for outside any context), or GL fails.
std::shared_ptr<GpuBufferStorageImageFrame> ConvertToImageFrame(
    std::shared_ptr<GlTextureBuffer> buffer);
// Uploads the CPU image into a new texture in the current context; null when
// that fails.
std::shared_ptr<GlTextureBuffer> ConvertFromImageFrame(
    std::shared_ptr<GpuBufferStorageImageFrame> storage);

}  // namespace orvanta

#endif  // GPU_GL_TEXTURE_BUFFER_H_
