/*
 * Declares a pool that reuses GL textures of one width, height and format, and a multi-pool type
 * that keys such pools by that spec and hands out GpuBuffers. GpuBufferSpec supplies both equality
 * and Abseil hashing, so it can key hash containers.
 */
#ifndef GPU_GL_TEXTURE_BUFFER_POOL_H_
#define GPU_GL_TEXTURE_BUFFER_POOL_H_

#include <memory>

#include "absl/status/statusor.h"
#include "gpu/gl_texture_buffer.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_buffer_format.h"
#include "gpu/multi_pool.h"
#include "gpu/multi_pool_options.h"
#include "gpu/reusable_pool.h"

namespace orvanta {
namespace internal {

struct GpuBufferSpec {
  int width;
  int height;
  GpuBufferFormat format;

  // Compares the same three fields the hash combines, so equal specs always hash alike; adding a
  // field means updating both.
  friend bool operator==(const GpuBufferSpec& a, const GpuBufferSpec& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format;
  }
  template <typename H>
  friend H AbslHashValue(H h, const GpuBufferSpec& spec) {
    return H::combine(std::move(h), spec.width, spec.height, spec.format);
  }
};

}  // namespace internal

// Textures of one spec, made in the caller's current GL context.
class GlTextureBufferPool : public ReusablePool<GlTextureBuffer> {
 public:
  // The constructor is private, so a pool can only be made through this factory and is held by a
  // shared_ptr.
  static std::shared_ptr<GlTextureBufferPool> Create(
      const internal::GpuBufferSpec& spec, const MultiPoolOptions& options);
  // A texture of no pool; an error when it cannot be made.
  static absl::StatusOr<std::shared_ptr<GlTextureBuffer>>
  CreateBufferWithoutPool(const internal::GpuBufferSpec& spec);

  const internal::GpuBufferSpec& spec() const { return spec_; }

 private:
  GlTextureBufferPool(const internal::GpuBufferSpec& spec,
                      const MultiPoolOptions& options);
  // Fixed for the pool's life: every texture the pool hands out has this size and format.
  const internal::GpuBufferSpec spec_;
};

using GlTextureBufferMultiPool =
    MultiPool<GlTextureBufferPool, internal::GpuBufferSpec, GpuBuffer>;

}  // namespace orvanta

#endif  // GPU_GL_TEXTURE_BUFFER_POOL_H_
