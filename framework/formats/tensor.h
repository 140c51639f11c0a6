#ifndef FRAMEWORK_FORMATS_TENSOR_H_
#define FRAMEWORK_FORMATS_TENSOR_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "framework/graph_service.h"
#include "gpu/gl_base.h"

namespace orvanta {

class GlContext;

// Pooled tensor memory on platforms that have it; nothing here. Calculators
// pass it (or null) when they make tensors, and tensors ignore it.
class MemoryManager {};

// Offered only when the graph's creator sets it; never made on demand.
inline constexpr GraphService<MemoryManager> kMemoryManagerService(
    "MemoryManagerService", GraphServiceBase::kDisallowDefaultInitialization);

// A typed n-dimensional array with up to three copies of its data: CPU
// memory, a GL shader-storage buffer (same bytes) and an RGBA32F texture (a
// layout of four channels per texel, see OpenGlTexture2dView). Users get at a
// copy only through a view, which holds the tensor's lock for its lifetime
// and brings the copy up to date when it is stale. Views are exclusive and
// not re-entrant: release a view before asking for another of the same
// tensor. GL views need a current GL context on the calling thread.
//
// Broken view preconditions (reading a tensor never written, converting
// between the two GL copies, no current GL context) are programming errors
// and fatal.
class Tensor {
 public:
  enum class ElementType : int32_t {
    kNone = 0,
    kFloat16 = 1,
    kFloat32 = 2,
    kUInt8 = 3,
    kInt8 = 4,
    kInt32 = 5,
    kChar = 6,
    kBool = 7,
  };

  // The widest element type's size, and so the most elements a shape may
  // count.
  static constexpr int kWidestElementBytes = 4;
  static constexpr int64_t kMaxElements =
      std::numeric_limits<int64_t>::max() / kWidestElementBytes;

  struct Shape {
    Shape() = default;
    Shape(std::initializer_list<int> dimensions) : dims(dimensions) {}
    explicit Shape(std::vector<int> dimensions, bool is_dynamic = false)
        : dims(std::move(dimensions)), is_dynamic(is_dynamic) {}
    // Product of the extents; 1 for no extents. -1 when an extent is
    // negative or the product's bytes at the widest element type would not
    // fit in 64 bits: such a shape holds no element, and its tensor no byte.
    // So a count of 0 or more is always the tensor's bytes() over its
    // element size.
    int64_t num_elements() const {
      int64_t size = 1;
      for (int d : dims) {
        if (d < 0 || __builtin_mul_overflow(size, int64_t{d}, &size) ||
            size > kMaxElements) {
          return -1;
        }
      }
      return size;
    }

    std::vector<int> dims;
    // Inference runners resize the model input to `dims` first.
    bool is_dynamic = false;
  };

  // Filled by inference runners for 8-bit outputs; never applied here.
  struct QuantizationParameters {
    QuantizationParameters() = default;
    QuantizationParameters(float scale, int32_t zero_point)
        : scale(scale), zero_point(zero_point) {}
    float scale = 1.0f;
    int32_t zero_point = 0;
  };

  // Bits of `valid`: the copies that hold the current data.
  enum : int {
    kValidNone = 0,
    kCpuValid = 1,
    kGlBufferValid = 4,
    kGlTextureValid = 8,
  };

  // Holds the tensor's lock until destroyed. Move-only.
  class View {
   public:
    View(View&& other) : lock_(std::exchange(other.lock_, nullptr)) {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    View& operator=(View&&) = delete;
    ~View() {
      if (lock_ != nullptr) lock_->Unlock();
    }

   protected:
    // Adopts `lock`, which the caller holds.
    explicit View(absl::Mutex* lock) : lock_(lock) {}

   private:
    absl::Mutex* lock_;
  };

  // The CPU copy; P is `const void` for reading, `void` for writing.
  template <typename P>
  class CpuView : public View {
   public:
    // No type check: the caller knows the element type.
    template <typename T>
    auto buffer() const {
      using Element =
          std::conditional_t<std::is_const_v<P>, std::add_const_t<T>, T>;
      return static_cast<Element*>(buffer_);
    }
    CpuView(CpuView&& other) = default;

   private:
    friend class Tensor;
    CpuView(P* buffer, absl::Mutex* lock) : View(lock), buffer_(buffer) {}
    P* buffer_;
  };
  using CpuReadView = CpuView<const void>;
  using CpuWriteView = CpuView<void>;

  // The GL shader-storage buffer, `bytes()` bytes as on the CPU.
  class OpenGlBufferView : public View {
   public:
    GLuint name() const { return name_; }
    OpenGlBufferView(OpenGlBufferView&& other) = default;

   private:
    friend class Tensor;
    OpenGlBufferView(GLuint name, absl::Mutex* lock)
        : View(lock), name_(name) {}
    GLuint name_;
  };

  // The RGBA32F texture. The depth D (last extent) is split into
  // S = ceil(D / 4) slices; each (b, h, w) position takes S consecutive
  // texels, channels 4s..4s+3 in texel s, channels past D zero. Positions
  // follow in row-major order, linear texel i at (i mod width, i div width).
  // With five or more extents, dims[1..n-4] fold into h.
  class OpenGlTexture2dView : public View {
   public:
    GLuint name() const { return name_; }
    OpenGlTexture2dView(OpenGlTexture2dView&& other) = default;

    // Texture extent for `shape`: one tensor row per texture row when that
    // fits the GL limits, else a power-of-two width. Queries the limits
    // once per process, so the first call needs a current GL context.
    // A shape that fits no texture is fatal.
    static void GetLayoutDimensions(const Shape& shape, int* width,
                                    int* height);

   private:
    friend class Tensor;
    OpenGlTexture2dView(GLuint name, absl::Mutex* lock)
        : View(lock), name_(name) {}
    GLuint name_;
  };

  // `memory_manager` may be null; it is not used on this platform.
  Tensor(ElementType element_type, const Shape& shape,
         MemoryManager* memory_manager = nullptr);
  Tensor(ElementType element_type, const Shape& shape,
         const QuantizationParameters& quantization_parameters,
         MemoryManager* memory_manager = nullptr);
  // Takes all copies; `other` keeps its shape and owns nothing. A tensor
  // with a live view must not be moved.
  Tensor(Tensor&& other);
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor& operator=(Tensor&&) = delete;
  ~Tensor();

  ElementType element_type() const { return element_type_; }
  const Shape& shape() const { return shape_; }
  const QuantizationParameters& quantization_parameters() const {
    return quantization_parameters_;
  }
  // At most kWidestElementBytes.
  int element_size() const;
  // num_elements() times element_size(); 0 for a shape that holds nothing
  // (see Shape::num_elements).
  size_t bytes() const {
    const int64_t elements = shape_.num_elements();
    if (elements < 0) return 0;
    return static_cast<size_t>(elements) * static_cast<size_t>(element_size());
  }

  // Reading needs a written tensor; a read-back from a GL copy that fails
  // is fatal (ReadBackGpuToCpu has the reason). A tensor a calculator takes
  // as input is read through the checked forms below instead.
  CpuReadView GetCpuReadView() const;
  // The copy as it is; the writer writes all `bytes()` bytes.
  CpuWriteView GetCpuWriteView() const;
  OpenGlBufferView GetOpenGlBufferReadView() const;
  OpenGlBufferView GetOpenGlBufferWriteView() const;
  // Only for kFloat32 tensors; filled from the CPU copy.
  OpenGlTexture2dView GetOpenGlTexture2dReadView() const;

  // Names a calculator's input in the status of a refused read view: `what`,
  // followed by `index` when that is not negative ("Input tensor 1"). The
  // text is made only when a view is refused.
  struct InputName {
    absl::string_view what;
    int index = -1;
  };
  // The read views of a tensor that a graph hands in. What its upstream
  // node decides (a tensor never written, no copy the view can be filled
  // from, a read-back or upload that fails, a texture of another element
  // type or of a shape no texture holds) is refused with a status naming
  // `input`, where the forms above end the process. No current GL context
  // for a GL view stays fatal: that is the caller's own fault.
  absl::StatusOr<CpuReadView> GetCpuReadView(const InputName& input) const;
  absl::StatusOr<OpenGlBufferView> GetOpenGlBufferReadView(
      const InputName& input) const;
  absl::StatusOr<OpenGlTexture2dView> GetOpenGlTexture2dReadView(
      const InputName& input) const;

  // Releases every copy (GL objects on their context, without waiting).
  // `valid` is kept.
  void Invalidate();

  // The copies that hold the current data (bits above); calculators choose
  // their road by it.
  int valid() const {
    absl::MutexLock lock(&view_mutex_);
    return valid_;
  }
  // For tests and diagnostics.
  int valid_for_test() const {
    absl::MutexLock lock(&view_mutex_);
    return valid_;
  }

 private:
  absl::Status ReadBackGpuToCpu() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  void AllocateCpuBuffer() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  void AllocateOpenGlBuffer() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  absl::Status AllocateOpenGlTexture2d() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  void WarnIfForeignContext(const char* view_name) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Brings the copy a read view shows up to date: the CPU copy for
  // `gpu_bit` 0, else the GL copy of that bit. Why it cannot, else OK.
  absl::Status PrepareRead(int gpu_bit) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  absl::Status UpdateCpuCopy() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  absl::Status UpdateOpenGlBuffer() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  absl::Status UpdateOpenGlTexture2d() const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(view_mutex_);
  // Takes the lock and prepares the read of `gpu_bit`; a failure is fatal.
  void LockForRead(int gpu_bit) const ABSL_EXCLUSIVE_LOCK_FUNCTION(view_mutex_);
  // The same, but a failure releases the lock and is returned, naming
  // `input`; the lock is held only on OK.
  absl::Status LockForRead(int gpu_bit, const InputName& input) const
      ABSL_NO_THREAD_SAFETY_ANALYSIS;

  ElementType element_type_;
  Shape shape_;
  QuantizationParameters quantization_parameters_;

  mutable absl::Mutex view_mutex_;
  mutable int valid_ ABSL_GUARDED_BY(view_mutex_) = kValidNone;
  mutable void* cpu_buffer_ ABSL_GUARDED_BY(view_mutex_) = nullptr;
  // The context current when a GL object was last allocated; read-back and
  // deletion run there.
  mutable std::shared_ptr<GlContext> gl_context_ ABSL_GUARDED_BY(view_mutex_);
  mutable GLuint opengl_texture2d_ ABSL_GUARDED_BY(view_mutex_) =
      GL_INVALID_INDEX;
  mutable GLuint frame_buffer_ ABSL_GUARDED_BY(view_mutex_) = GL_INVALID_INDEX;
  mutable int texture_width_ ABSL_GUARDED_BY(view_mutex_) = 0;
  mutable int texture_height_ ABSL_GUARDED_BY(view_mutex_) = 0;
  mutable GLuint opengl_buffer_ ABSL_GUARDED_BY(view_mutex_) =
      GL_INVALID_INDEX;
};

// Tensor pointers in order, for runners. Does not own the tensors.
class TensorSpan {
 public:
  TensorSpan() = default;
  explicit TensorSpan(std::vector<const Tensor*> tensors)
      : tensors_(std::move(tensors)) {}
  size_t size() const { return tensors_.size(); }
  const Tensor* operator[](int index) const { return tensors_[index]; }

 private:
  std::vector<const Tensor*> tensors_;
};

inline TensorSpan MakeTensorSpan(const std::vector<Tensor>& tensors) {
  std::vector<const Tensor*> pointers;
  pointers.reserve(tensors.size());
  for (const Tensor& tensor : tensors) pointers.push_back(&tensor);
  return TensorSpan(std::move(pointers));
}

// No WebGPU on this platform.
inline bool IsWebGpuAvailable() { return false; }

namespace tensor_internal {

// Texture extent for `shape` under the maximum extent `max_size`; false
// when it fits no texture.
bool LayoutDimensions(const Tensor::Shape& shape, int max_size, int* width,
                      int* height);

// How the texture's storage is defined for a context of GL major version
// `gl_major_version`.
enum class TextureStorage {
  kGles2TexImageFloat,  // glTexImage2D(GL_RGBA, GL_FLOAT), OES_texture_float
  kImmutableRgba32f,    // glTexStorage2D(GL_RGBA32F)
};
TextureStorage TextureStorageForGlVersion(int gl_major_version);

}  // namespace tensor_internal
}  // namespace orvanta

#endif  // FRAMEWORK_FORMATS_TENSOR_H_
