#ifndef SORVANE_GL_GL_TENSOR_H_
#define SORVANE_GL_GL_TENSOR_H_

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/gl/gl_buffer.h"
#include "sorvane/gl/gl_texture.h"

namespace sorvane {
namespace gl {

// A texture as a kernel binds it: sampled through its target, or written
// as an image of its internal format.
struct GlTextureBinding {
  GLenum target = GL_NONE;
  GLuint id = 0;
  GLenum format = GL_NONE;
};

// What one GL object binds for one kernel argument: its scalars and its GL
// objects by field name. Buffers are non-owning views.
struct GlResourcesWithValue {
  GenericGPUResourcesWithValue generic;
  std::vector<std::pair<std::string, GlBuffer>> buffers;
  // 2D textures and texel-buffer textures.
  std::vector<std::pair<std::string, GlTextureBinding>> textures;
};

// A GL object bound to kernels.
class GlArgumentObject {
 public:
  virtual ~GlArgumentObject() = default;
  virtual absl::Status GetGPUResources(
      const GPUObjectDescriptor *descriptor,
      GlResourcesWithValue *resources) const = 0;
};

// A buffer argument: a uniform buffer for constant memory, a shader-storage
// buffer otherwise. Std140 blocks are whole 16-byte vectors: the store is
// rounded up to them.
class GlBufferObject : public GlArgumentObject {
 public:
  absl::Status CreateFromBufferDescriptor(const BufferDescriptor &descriptor);
  absl::Status GetGPUResources(const GPUObjectDescriptor *descriptor,
                               GlResourcesWithValue *resources) const override;
  const GlBuffer &buffer() const { return buffer_; }

 private:
  GlBuffer buffer_;
};

// A tensor in GL storage: BUFFER (a shader-storage buffer, read and
// written), TEXTURE_2D (an RGBA texture of its data, or without data one
// kernels write as an image and others sample) or IMAGE_BUFFER (a storage
// buffer with a texel-buffer texture over it, read as texels). Other
// storages are refused. Needs a current context.
class GlSpatialTensor : public GpuSpatialTensor, public GlArgumentObject {
 public:
  // Makes the storage and uploads the descriptor's data when it has any.
  absl::Status CreateFromDescriptor(const TensorDescriptor &descriptor);
  // A BUFFER tensor stored in `buffer`, a view of someone else's buffer of
  // at least the descriptor's bytes, which must outlive this tensor.
  absl::Status CreateOnBuffer(const TensorDescriptor &descriptor,
                              const GlBuffer &buffer);
  // The descriptor with the storage's contents (BUFFER and IMAGE_BUFFER).
  absl::Status ToDescriptor(TensorDescriptor *out) const;

  int Width() const override { return descriptor_.GetBHWDCShape().w; }
  int Height() const override { return descriptor_.GetBHWDCShape().h; }
  int Depth() const override { return descriptor_.GetBHWDCShape().d; }
  int Channels() const override { return descriptor_.GetBHWDCShape().c; }
  int Slices() const override { return (Channels() + 3) / 4; }
  int Batch() const override { return descriptor_.GetBHWDCShape().b; }
  const TensorDescriptor &GetDescriptor() const override { return descriptor_; }

  absl::Status GetGPUResources(const GPUObjectDescriptor *descriptor,
                               GlResourcesWithValue *resources) const override;

  const GlBuffer &buffer() const { return buffer_; }
  const GlTexture &texture() const { return texture_; }

 private:
  TensorDescriptor descriptor_;
  GlBuffer buffer_;
  GlTexture texture_;
};

}  // namespace gl
}  // namespace sorvane

#endif  // SORVANE_GL_GL_TENSOR_H_
