#ifndef GPU_GL_CONTEXT_H_
#define GPU_GL_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "framework/timestamp.h"
#include "gpu/gl_base.h"

namespace orvanta {

class GlContext;
class GlContextProfiler;
class GraphProfiler;

// What a GL producer hands to consumers in other contexts: they wait for it
// on the CPU (Wait) or, cheaper, on the GPU (WaitOnGpu).
class GlSyncPoint {
 public:
  explicit GlSyncPoint(std::shared_ptr<GlContext> gl_context = nullptr)
      : gl_context_(std::move(gl_context)) {}
  virtual ~GlSyncPoint() = default;
  virtual void Wait() = 0;
  virtual void WaitOnGpu() { Wait(); }
  virtual bool IsReady() = 0;

  // The producing context; may be empty.
  const std::shared_ptr<GlContext>& GetContext() const { return gl_context_; }

 protected:
  std::shared_ptr<GlContext> gl_context_;
};

// Owns one GL sync object.
class GlSyncWrapper {
 public:
  GlSyncWrapper() = default;
  GlSyncWrapper(GlSyncWrapper&& other) : sync_(std::exchange(other.sync_, nullptr)) {}
  GlSyncWrapper(const GlSyncWrapper&) = delete;
  GlSyncWrapper& operator=(const GlSyncWrapper&) = delete;
  // The sync object is deleted by its owner's context, not here.
  ~GlSyncWrapper() = default;

  // Call with a context current.
  void Create();
  void Clear();
  void WaitOnGpu();
  GLsync sync() const { return sync_; }
  explicit operator bool() const { return sync_ != nullptr; }

 private:
  GLsync sync_ = nullptr;
};

// A fence in the producing context's command stream.
class GlFenceSyncPoint : public GlSyncPoint {
 public:
  explicit GlFenceSyncPoint(const std::shared_ptr<GlContext>& gl_context);
  ~GlFenceSyncPoint() override;
  void Wait() override;
  void WaitOnGpu() override;
  bool IsReady() override;

 private:
  GlSyncWrapper sync_;
};

// Points from several producers, at most one per producing context. Not
// thread-safe: its owner guards it.
class GlMultiSyncPoint : public GlSyncPoint {
 public:
  GlMultiSyncPoint() = default;
  void Add(std::shared_ptr<GlSyncPoint> new_sync);
  void Wait() override;
  void WaitOnGpu() override;
  bool IsReady() override;
  size_t size() const { return syncs_.size(); }

 private:
  std::vector<std::shared_ptr<GlSyncPoint>> syncs_;
};

namespace internal {

template <typename T>
using AttachmentPtr = std::unique_ptr<T, std::function<void(void*)>>;

template <typename T, typename... Args>
AttachmentPtr<T> MakeAttachmentPtr(Args&&... args) {
  return AttachmentPtr<T>(new T(std::forward<Args>(args)...),
                          [](void* p) { delete static_cast<T*>(p); });
}

class AttachmentBase {};

// A GL object made lazily once per context and destroyed with it. Defined as
// a static object; its address is its identity.
template <class Context, class T>
class Attachment : public AttachmentBase {
 public:
  using FactoryT = std::function<AttachmentPtr<T>(Context&)>;
  explicit Attachment(FactoryT factory) : factory_(std::move(factory)) {}
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  const FactoryT& factory() const { return factory_; }

 private:
  FactoryT factory_;
};

}  // namespace internal

template <class T>
using GlContextAttachment = internal::Attachment<GlContext, T>;

// A scratch framebuffer per context.
extern const GlContextAttachment<GLuint> kUtilityFramebuffer;

// One OpenGL ES context that shares objects with the host's context or with
// another GlContext. All GL work runs through Run or RunWithoutWaiting, which
// restore the binding that was current before. With a dedicated thread the
// context is current there for its whole life; without one, jobs run on the
// caller's thread and `use_mutex_` keeps the context current on at most one
// thread at a time.
class GlContext : public std::enable_shared_from_this<GlContext> {
 public:
  using StatusOrGlContext = absl::StatusOr<std::shared_ptr<GlContext>>;

  // What is current on a thread. An empty owner means no GlContext owns it
  // (the host's binding, or nothing).
  struct ContextBinding {
    std::weak_ptr<GlContext> owner;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface draw_surface = EGL_NO_SURFACE;
    EGLSurface read_surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
  };

  // `share_context` may be EGL_NO_CONTEXT for an unshared context.
  static StatusOrGlContext Create(EGLContext share_context, bool create_thread);
  static StatusOrGlContext Create(const GlContext& share_context,
                                  bool create_thread);

  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;
  ~GlContext();

  // Blocks until `gl_func` ran with this context current; its status.
  absl::Status Run(absl::AnyInvocable<absl::Status()> gl_func,
                   int node_id = -1,
                   Timestamp input_timestamp = Timestamp::Unset());
  template <typename F>
  std::enable_if_t<std::is_void_v<std::invoke_result_t<F&>>> Run(F&& gl_func) {
    Run([&gl_func]() -> absl::Status {
      gl_func();
      return absl::OkStatus();
    }).IgnoreError();
  }
  // Does not wait when the context has a dedicated thread.
  void RunWithoutWaiting(absl::AnyInvocable<void()> gl_func);

  bool HasContext() const { return context_ != EGL_NO_CONTEXT; }
  bool IsCurrent() const;
  static std::shared_ptr<GlContext> GetCurrent();
  static EGLContext GetCurrentNativeContext();
  static bool IsAnyContextCurrent();
  EGLContext native_context() const { return context_; }
  // The group of contexts sharing GL objects with this one, as a token to
  // compare (never to dereference): a context made to share with another
  // inherits its token, and contexts made from one host EGLContext get one.
  const void* share_group() const { return share_group_.get(); }
  EGLDisplay egl_display() const { return display_; }

  ContextBinding ThisContextBinding();
  absl::Status EnterContext(ContextBinding* saved_context);
  absl::Status ExitContext(const ContextBinding* saved_context);
  static absl::Status SwitchContext(ContextBinding* saved_context,
                                    const ContextBinding& new_context);
  absl::Status SwitchContextAndRun(absl::AnyInvocable<absl::Status()> gl_func);

  GlVersion GetGlVersion() const {
    return gl_major_version_ >= 3 ? GlVersion::kGLES3 : GlVersion::kGLES2;
  }
  int gl_major_version() const { return gl_major_version_; }
  int gl_minor_version() const { return gl_minor_version_; }
  bool HasGlExtension(std::string_view extension) const;
  bool ShouldUseLinearFloatFiltering() const { return linear_float_filtering_; }
  // Linear filtering (nearest for float formats without linear float
  // filtering) and clamp-to-edge on the bound texture of `target`.
  void SetStandardTextureParams(GLenum target, GLint internal_format);

  // Logs and clears pending GL errors; true when there were any. The
  // argument is unused.
  bool CheckForGlErrors(bool force = false);
  static void LogUncheckedGlErrors(bool had_gl_errors);

  // The attachment's object for this context, made on first use. Null when
  // its factory yields nothing (the next call tries again). Call with the
  // context current.
  template <class T>
  T* GetCachedAttachment(const GlContextAttachment<T>& attachment);

  std::shared_ptr<GlSyncPoint> CreateSyncToken();

  // Has the graph's profiler time the GL work of this context's node runs
  // from now on, when its configuration asks for GL timing. Only the first
  // profiler counts; a null one changes nothing.
  void SetProfilingContext(std::shared_ptr<GraphProfiler> profiling_context);

  // "OpenGL ES 3.2 Mesa ..." gives 3 and 2.
  static bool ParseGlVersion(std::string_view version_string, GLint* major,
                             GLint* minor);

 private:
  class DedicatedThread;

  GlContext();

  absl::Status CreateContext(EGLContext share_context);
  absl::Status CreateContextInternal(EGLContext share_context, int gl_version);
  void DestroyContext();
  absl::Status FinishInitialization(bool create_thread);
  absl::Status GetGlExtensions();
  absl::Status GetGlExtensionsCompat();
  ContextBinding ThisContextBindingPlatform();
  static void GetCurrentContextBinding(ContextBinding* binding);
  static absl::Status SetCurrentContextBinding(const ContextBinding& binding);
  void ClearAttachments();
  // Releases what needs the context current at destruction: attachments and
  // the profiler, which logs its pending timings first.
  void ReleaseCurrentResources();
  void ReleaseThreadEglState();

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLConfig config_ = nullptr;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLContext context_ = EGL_NO_CONTEXT;
  std::unique_ptr<DedicatedThread> thread_;
  GLint gl_major_version_ = 0;
  GLint gl_minor_version_ = 0;
  // Owned strings: the GL implementation's may move between queries.
  std::set<std::string, std::less<>> extensions_;
  bool linear_float_filtering_ = false;
  absl::flat_hash_map<const internal::AttachmentBase*,
                      internal::AttachmentPtr<void>>
      attachments_;
  // Held by the thread on which this context is current.
  absl::Mutex use_mutex_;
  // Set and used only where the context is current, like its GL objects.
  std::unique_ptr<GlContextProfiler> profiler_;
  bool destroying_ = false;
  std::shared_ptr<const int> share_group_;
};

template <class T>
T* GlContext::GetCachedAttachment(const GlContextAttachment<T>& attachment) {
  auto& entry = attachments_[&attachment];
  if (entry == nullptr) {
    internal::AttachmentPtr<T> made = attachment.factory()(*this);
    if (made == nullptr) return nullptr;
    std::function<void(void*)> deleter = made.get_deleter();
    entry = internal::AttachmentPtr<void>(made.release(), std::move(deleter));
  }
  return static_cast<T*>(entry.get());
}

// Picks and initializes the index-th EGL device display that initializes;
// null when none does. Displays handed out here stay initialized.
EGLDisplay CreateInitializedEGLDisplay();
EGLDisplay CreateInitializedEGLDisplayAtIndex(int index);

}  // namespace orvanta

#endif  // GPU_GL_CONTEXT_H_
