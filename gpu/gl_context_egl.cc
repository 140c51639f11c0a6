// The EGL half of GlContext: display choice, context and surface creation,
// bindings and the per-thread EGL release.
#include <pthread.h>

#include <cstdio>
#include <map>

#include "absl/base/call_once.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "gpu/gl_context.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// Formats an EGL error code as hex with a "0x" prefix, so 255 becomes "0xff".
std::string HexError(EGLint error) { return absl::StrCat("0x", absl::Hex(error)); }

// Thread-local key whose destructor, EglThreadExitCallback, runs when a thread that set a non-null
// value exits; created at most once under key_once_flag.
pthread_key_t egl_release_thread_key;
absl::once_flag key_once_flag;

// Runs at exit of each thread that bound a context through SetCurrentContextBinding. It first
// unbinds whatever is still current on the dying thread, then releases that thread's EGL state.
// The argument is the marker and is not read.
void EglThreadExitCallback(void*) {
  EGLDisplay display = eglGetCurrentDisplay();
  if (display != EGL_NO_DISPLAY) {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglReleaseThread();
}

// Creates the key on first call in the process, then marks the calling thread so its EGL state is
// released when it exits. Calling it again on the same thread only sets the same value again.
void EnsureEglThreadRelease() {
  absl::call_once(key_once_flag, [] {
    int error = pthread_key_create(&egl_release_thread_key,
                                   EglThreadExitCallback);
    if (error != 0) LOG(ERROR) << "cannot create pthread key: " << error;
  });
  // Any non-null value makes the destructor run at thread exit.
  static int marker;
  pthread_setspecific(egl_release_thread_key, &marker);
}

// Counts references to each display handed out by CreateInitializedEGLDisplayAtIndex, so that
// eglTerminate runs only when the last holder lets go.
struct DisplayRegistry {
  absl::Mutex mutex;
  std::map<EGLDisplay, int> references ABSL_GUARDED_BY(mutex);
};

DisplayRegistry& GetDisplayRegistry() {
  // Allocated once and never deleted, so the registry stays usable during static destruction.
  static DisplayRegistry* registry = new DisplayRegistry();
  return *registry;
}

// Drops one reference to `display` and terminates it when the count reaches zero. For example, a
// count of 2 becomes 1 and returns EGL_TRUE without terminating; a count of 1 erases the entry and
// returns eglTerminate's result. An unknown display, or one with no count left, logs and returns
// EGL_FALSE.
EGLBoolean TerminateDisplayLocked(DisplayRegistry& registry, EGLDisplay display)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(registry.mutex) {
  // EGL_NO_DISPLAY is never counted, so it is passed straight to eglTerminate to handle.
  if (display == EGL_NO_DISPLAY) return eglTerminate(display);
  auto it = registry.references.find(display);
  if (it != registry.references.end() && it->second > 0) {
    if (--it->second == 0) {
      registry.references.erase(it);
      return eglTerminate(display);
    }
    return EGL_TRUE;
  }
  fprintf(stderr,
          "Could not find EGLDisplay Reference count! Either we didn't create "
          "EGLDisplay with CreateInitializedEGLDisplay() or we have already "
          "terminated the display.\n");
  return EGL_FALSE;
}

// Mesa's headless platform: no window system and no device node needed. It is
// what a host without a display server uses, so contexts made here can share
// with the host's.
EGLDisplay GetInitializedSurfacelessDisplay() {
  // Client extensions are queried on EGL_NO_DISPLAY; a null result means the implementation
  // reports none. The check is a plain substring match.
  const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client_extensions == nullptr ||
      strstr(client_extensions, "EGL_MESA_platform_surfaceless") == nullptr) {
    return EGL_NO_DISPLAY;
  }
  // An extension entry point, so it is looked up at run time and may be missing.
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) return EGL_NO_DISPLAY;
  EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA,
                                            EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
  EGLint major = 0, minor = 0;
  // Unlike device displays, this one is not counted in the registry.
  if (!eglInitialize(display, &major, &minor)) return EGL_NO_DISPLAY;
  LOG(INFO) << "Using the surfaceless EGL platform. Major : " << major
            << " Minor: " << minor;
  return display;
}

}  // namespace

EGLDisplay CreateInitializedEGLDisplay() {
  return CreateInitializedEGLDisplayAtIndex(0);
}

// Loads the device-enumeration entry points, lists up to 32 devices, and counts only those whose
// display both opens and initializes. Example: with index 1 and devices A (fails to initialize), B
// and C (both initialize), A is skipped without counting, B is counted and then released, and C is
// returned. An index of 0 or below returns the first display that initializes.
EGLDisplay CreateInitializedEGLDisplayAtIndex(int index) {
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(
      eglGetProcAddress("eglQueryDevicesEXT"));
  if (query_devices == nullptr) {
    fprintf(stderr, "Failed to load EGL function eglQueryDevicesEXT\n");
    return EGL_NO_DISPLAY;
  }
  auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
      eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) {
    fprintf(stderr, "Failed to load EGL function eglGetPlatformDisplayEXT\n");
    return EGL_NO_DISPLAY;
  }
  constexpr int kMaxDevices = 32;
  EGLDeviceEXT devices[kMaxDevices];
  EGLint num_devices = 0;
  // The pending error is read before the query, so an error left over from an earlier EGL call
  // also makes this fail. The query's own failure shows in its return value.
  EGLint error = eglGetError();
  if (!query_devices(kMaxDevices, devices, &num_devices) ||
      error != EGL_SUCCESS) {
    fprintf(stderr, "eglQueryDevicesEXT Failed. EGL error %x\n", eglGetError());
    return EGL_NO_DISPLAY;
  }
  DisplayRegistry& registry = GetDisplayRegistry();
  for (EGLint i = 0; i < num_devices; ++i) {
    EGLDisplay display =
        get_platform_display(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
    // The error is checked as well as the handle, since a display handle alone does not rule out a
    // failed call.
    if (display == EGL_NO_DISPLAY || eglGetError() != EGL_SUCCESS) continue;
    // Held across initialization and counting, so another caller's terminate cannot run between
    // eglInitialize and the increment.
    absl::MutexLock lock(&registry.mutex);
    EGLint major = 0, minor = 0;
    EGLBoolean initialized = eglInitialize(display, &major, &minor);
    if (eglGetError() == EGL_SUCCESS && initialized) {
      // Counted before the index check, so the terminate on a skipped display balances this
      // increment. If another holder already had the display, skipping drops only this call's
      // reference.
      ++registry.references[display];
      if (index <= 0) return display;
      --index;
      TerminateDisplayLocked(registry, display);
    }
  }
  // Reached when fewer than index + 1 devices initialize, including when none are enumerated.
  fprintf(stderr,
          "Failed to create and initialize a valid EGL display! Devices "
          "tried: %d\n",
          num_devices);
  return EGL_NO_DISPLAY;
}

// Opens a display by trying, in order, the default display, the surfaceless Mesa platform, and
// device selection. It then makes an ES3 context, falling back to ES2, and finally a 1x1 pbuffer
// for the context to bind.
absl::Status GlContext::CreateContext(EGLContext share_context) {
  absl::Status status;
  EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (display == EGL_NO_DISPLAY) {
    status = util::InternalErrorBuilder(ABSL_LOC)
             << "eglGetDisplay() returned error " << HexError(eglGetError());
  } else {
    EGLint major = 0, minor = 0;
    if (eglInitialize(display, &major, &minor)) {
      LOG(INFO) << "Successfully initialized EGL. Major : " << major
                << " Minor: " << minor;
    } else {
      status = absl::InternalError("Unable to initialize EGL");
    }
  }
  if (!status.ok()) {
    display = GetInitializedSurfacelessDisplay();
    if (display == EGL_NO_DISPLAY) {
      LOG(WARNING) << "Failed to get default EGL display, trying multi-gpu "
                      "EGL display selection.";
      display = CreateInitializedEGLDisplay();
    }
    if (display == EGL_NO_DISPLAY) {
      return util::InternalErrorBuilder(ABSL_LOC)
             << "Failed to get and init EGL display.";
    }
  }
  // Must be set before CreateContextInternal, which chooses its config on display_.
  display_ = display;

  // An ES3 failure is only logged; only an ES2 failure is returned to the caller.
  status = CreateContextInternal(share_context, 3);
  if (!status.ok()) {
    LOG(WARNING) << "Creating a context with OpenGL ES 3 failed: " << status;
    LOG(WARNING) << "Fall back on OpenGL ES 2.";
    RETURN_IF_ERROR(CreateContextInternal(share_context, 2));
  }

  // The config was chosen with EGL_PBUFFER_BIT, so this surface matches config_.
  // ThisContextBindingPlatform uses it as both the draw and the read surface.
  const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  surface_ = eglCreatePbufferSurface(display_, config_, surface_attributes);
  RET_CHECK(surface_ != EGL_NO_SURFACE)
      << "eglCreatePbufferSurface() returned error "
      << HexError(eglGetError());
  return absl::OkStatus();
}

// Picks the first config with RGBA8, 16-bit depth and pbuffer support for the requested ES
// version, then creates the context sharing with `share_context`. It sets config_, context_ and
// gl_major_version_, but not the minor version.
absl::Status GlContext::CreateContextInternal(EGLContext share_context,
                                              int gl_version) {
  CHECK(gl_version == 2 || gl_version == 3)
      << "gl_version == 2 || gl_version == 3";
  const EGLint config_attributes[] = {
      EGL_RENDERABLE_TYPE,
      gl_version == 3 ? EGL_OPENGL_ES3_BIT_KHR : EGL_OPENGL_ES2_BIT,
      EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
      EGL_RED_SIZE, 8,
      EGL_GREEN_SIZE, 8,
      EGL_BLUE_SIZE, 8,
      EGL_ALPHA_SIZE, 8,
      EGL_DEPTH_SIZE, 16,
      EGL_NONE,
  };
  EGLint num_configs = 0;
  // At most one config is requested. A call that succeeds but yields 0 configs means nothing
  // matched.
  if (!eglChooseConfig(display_, config_attributes, &config_, 1,
                       &num_configs)) {
    return absl::UnknownError(absl::StrCat(
        "eglChooseConfig() returned error ", HexError(eglGetError())));
  }
  if (num_configs == 0) {
    return absl::UnknownError(absl::StrCat(
        "eglChooseConfig() returned no matching EGL configuration for ",
        "RGBA8888 D16 ES", gl_version, " request. "));
  }
  // Contexts are OpenGL ES whatever API the calling thread bound before.
  eglBindAPI(EGL_OPENGL_ES_API);
  // EGL_CONTEXT_CLIENT_VERSION carries only the major version.
  const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, gl_version,
                                       EGL_NONE};
  context_ =
      eglCreateContext(display_, config_, share_context, context_attributes);
  // Read immediately after eglCreateContext, so the code belongs to that call.
  EGLint error = eglGetError();
  RET_CHECK(context_ != EGL_NO_CONTEXT)
      << "Could not create GLES " << gl_version << " context; "
      << "eglCreateContext() returned error " << HexError(error)
      << (error == EGL_BAD_CONTEXT
              ? ": external context uses a different version of OpenGL"
              : "");
  // Set only on success, so after the ES2 fallback it is 2.
  gl_major_version_ = gl_version;
  return absl::OkStatus();
}

// Releases the calling thread's EGL state, unbinds the context if it is current on this thread,
// then destroys the surface and the context. Failures are logged and do not stop the remaining
// steps. Handles are reset, so a second call skips both destroys. The display is not terminated
// here.
void GlContext::DestroyContext() {
  ReleaseThreadEglState();
  // Only the calling thread can be unbound here; IsCurrent compares against this thread's current
  // context.
  if (context_ != EGL_NO_CONTEXT && IsCurrent()) {
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE,
                        EGL_NO_CONTEXT)) {
      LOG(ERROR) << "eglMakeCurrent() returned error "
                 << HexError(eglGetError());
    }
  }
  if (surface_ != EGL_NO_SURFACE) {
    if (!eglDestroySurface(display_, surface_)) {
      LOG(ERROR) << "eglDestroySurface() returned error "
                 << HexError(eglGetError());
    }
    surface_ = EGL_NO_SURFACE;
  }
  if (context_ != EGL_NO_CONTEXT) {
    if (!eglDestroyContext(display_, context_)) {
      LOG(ERROR) << "eglDestroyContext() returned error "
                 << HexError(eglGetError());
    }
    context_ = EGL_NO_CONTEXT;
  }
}

bool GlContext::IsCurrent() const {
  return HasContext() && eglGetCurrentContext() == context_;
}

EGLContext GlContext::GetCurrentNativeContext() {
  return eglGetCurrentContext();
}

bool GlContext::IsAnyContextCurrent() {
  return GetCurrentNativeContext() != EGL_NO_CONTEXT;
}

// The owner field is left empty; callers fill it in.
GlContext::ContextBinding GlContext::ThisContextBindingPlatform() {
  ContextBinding binding;
  binding.display = display_;
  binding.draw_surface = surface_;
  binding.read_surface = surface_;
  binding.context = context_;
  return binding;
}

// Reads only the raw EGL state and leaves `owner` untouched.
void GlContext::GetCurrentContextBinding(ContextBinding* binding) {
  binding->display = eglGetCurrentDisplay();
  binding->draw_surface = eglGetCurrentSurface(EGL_DRAW);
  binding->read_surface = eglGetCurrentSurface(EGL_READ);
  binding->context = eglGetCurrentContext();
}

// Makes `binding` current on this thread and registers the thread for release at exit.
// eglMakeCurrent needs a display even to unbind, so the display falls back to the thread's current
// one, then the default. Example: restoring a binding saved when nothing was current (no display,
// no context) unbinds on the display the thread is using now.
absl::Status GlContext::SetCurrentContextBinding(
    const ContextBinding& binding) {
  EnsureEglThreadRelease();
  EGLDisplay display = binding.display;
  if (display == EGL_NO_DISPLAY) display = eglGetCurrentDisplay();
  if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  const bool success = eglMakeCurrent(display, binding.draw_surface,
                                      binding.read_surface, binding.context);
  RET_CHECK(success) << "eglMakeCurrent() returned error "
                     << HexError(eglGetError());
  return absl::OkStatus();
}

}  // namespace orvanta
