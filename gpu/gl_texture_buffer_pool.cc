/*
 * Pools GL textures of one spec: the pool's factory creates each new buffer with
 * GlTextureBuffer::Create at the spec's size and format, and ReusablePool, configured by the
 * options, hands them out. Create builds the pool behind a shared pointer; CreateBufferWithoutPool
 * makes a one-off buffer for any spec.
 */
#include "gpu/gl_texture_buffer_pool.h"

namespace orvanta {

GlTextureBufferPool::GlTextureBufferPool(const internal::GpuBufferSpec& spec,
                                         const MultiPoolOptions& options)
    : ReusablePool<GlTextureBuffer>(
          [spec]() -> absl::StatusOr<std::unique_ptr<GlTextureBuffer>> {
            return GlTextureBuffer::Create(spec.width, spec.height,
                                           spec.format);
          },
          options),
      spec_(spec) {}

std::shared_ptr<GlTextureBufferPool> GlTextureBufferPool::Create(
    const internal::GpuBufferSpec& spec, const MultiPoolOptions& options) {
  return std::shared_ptr<GlTextureBufferPool>(
      new GlTextureBufferPool(spec, options));
}

absl::StatusOr<std::shared_ptr<GlTextureBuffer>>
GlTextureBufferPool::CreateBufferWithoutPool(
    const internal::GpuBufferSpec& spec) {
  // Serves any spec, not only a pool's, and the buffer never joins a pool.
  std::shared_ptr<GlTextureBuffer> buffer =
      GlTextureBuffer::Create(spec.width, spec.height, spec.format);
  // Callers expect a usable buffer: the same error as the pooled path.
  if (buffer == nullptr) return absl::InternalError("Failed to create buffer");
  return buffer;
}

}  // namespace orvanta
