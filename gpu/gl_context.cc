/*
 * Implements GlContext's life and how work reaches it: Create makes a native context and joins it
 * to a share-group token, then FinishInitialization optionally starts a dedicated thread that
 * keeps the context current and reads the GL version and extensions. Run and RunWithoutWaiting
 * send work to that thread when there is one; otherwise the calling thread switches to the context
 * with SwitchContextAndRun and gets its previous binding back afterward. A thread-local record
 * tells which GlContext is current on each thread, and a context's use mutex is held while it is
 * current, so one context is not current on two threads at once. Fence sync points and a
 * per-context set of them follow.
 */
#include "gpu/gl_context.h"

#include <deque>
#include <iterator>
#include <map>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/profiler/gl_context_profiler.h"
#include "framework/profiler/graph_profiler.h"
#include "thread/thread.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

// The GlContext current on this thread. `raw` stays set while that context
// is being destroyed (when `weak` can no longer be locked), so its use mutex
// can still be released.
struct CurrentContext {
  std::weak_ptr<GlContext> weak;
  GlContext* raw = nullptr;
};
thread_local CurrentContext current_context;

// Same bytes and length, only the type absl calls take.
absl::string_view ToAbsl(std::string_view text) {
  return absl::string_view(text.data(), text.size());
}

}  // namespace

// One framebuffer name per context, shared by every user of that context, as the helper test
// relies on. A zero name from glGenFramebuffers gives a null attachment; the deleter frees the GL
// name and then its heap cell, and runs when attachments are cleared with the context current.
const GlContextAttachment<GLuint> kUtilityFramebuffer(
    [](GlContext&) -> internal::AttachmentPtr<GLuint> {
      GLuint framebuffer = 0;
      glGenFramebuffers(1, &framebuffer);
      if (framebuffer == 0) return nullptr;
      return internal::AttachmentPtr<GLuint>(
          new GLuint(framebuffer), [](void* p) {
            auto* name = static_cast<GLuint*>(p);
            glDeleteFramebuffers(1, name);
            delete name;
          });
    });

// Owns one thread on which jobs run in submission order. An empty job is the
// stop marker.
class GlContext::DedicatedThread {
 public:
  // The constructor only sets the thread up; it starts here, so a failure to start becomes a
  // status.
  static absl::StatusOr<std::unique_ptr<DedicatedThread>> Create() {
    std::unique_ptr<DedicatedThread> thread(new DedicatedThread());
    RETURN_IF_ERROR(thread->thread_.Start())
        << "cannot start the GL context's thread";
    return thread;
  }
  DedicatedThread(const DedicatedThread&) = delete;
  DedicatedThread& operator=(const DedicatedThread&) = delete;

  // Never on the thread itself: that one ends through SelfDestruct.
  ~DedicatedThread() {
    CHECK(!IsCurrentThread());
    // When the reaping thread deletes the object, joined_ is already true, so the destructor
    // neither queues a stop marker nor joins a second time.
    if (!joined_) {
      PutJob(nullptr);
      thread_.Join();
    }
  }

  absl::Status Run(absl::AnyInvocable<absl::Status()> gl_func) {
    // Already on the thread: running inline is required, since queueing a job and waiting for it
    // would block the very thread that must run it.
    if (IsCurrentThread()) return gl_func();
    // gl_func, done and status live on this stack frame and the job refers to them by reference;
    // this holds because the call does not return until the job has set done.
    bool done = false;
    absl::Status status;
    PutJob([this, &gl_func, &done, &status] {
      status = gl_func();
      // done is set under the mutex so the Await below sees it; status is written before, and the
      // mutex orders that write ahead of the waiter's read.
      absl::MutexLock lock(&mutex_);
      done = true;
    });
    absl::MutexLock lock(&mutex_);
    mutex_.Await(absl::Condition(&done));
    return status;
  }

  void RunWithoutWaiting(absl::AnyInvocable<void()> gl_func) {
    // An empty job would be read as the stop marker and end the thread.
    CHECK(gl_func) << "empty job";
    PutJob(std::move(gl_func));
  }

  // Ends the thread after the running job; the object is freed once the
  // thread has been joined.
  void SelfDestruct() {
    // Set before the stop marker is queued, so ThreadBody sees it once its loop ends.
    self_destruct_ = true;
    PutJob(nullptr);
  }

  bool IsCurrentThread() const { return current_thread == this; }

 private:
  // Linux keeps 15 characters of a thread name.
  static constexpr char kThreadName[] = "kavemi_gl";

  DedicatedThread()
      : thread_(thread::Options().set_joinable(true), kThreadName,
                [this] { ThreadBody(); }) {}

  // Appended at the back and taken from the front, so jobs run in submission order.
  void PutJob(absl::AnyInvocable<void()> job) {
    absl::MutexLock lock(&mutex_);
    jobs_.push_back(std::move(job));
  }

  absl::AnyInvocable<void()> GetJob() {
    absl::MutexLock lock(&mutex_);
    // Blocks until a job is queued; absl re-evaluates the condition under the mutex whenever it is
    // released.
    mutex_.Await(absl::Condition(
        +[](std::deque<absl::AnyInvocable<void()>>* jobs) {
          return !jobs->empty();
        },
        &jobs_));
    absl::AnyInvocable<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // Marks this thread for IsCurrentThread, runs jobs until the stop marker, then clears the mark
  // before deciding whether to reap itself.
  void ThreadBody() {
    current_thread = this;
    while (true) {
      absl::AnyInvocable<void()> job = GetJob();
      // The stop marker ends the loop; jobs queued after it never run.
      if (!job) break;
      job();
    }
    current_thread = nullptr;
    // Read without the lock: only this thread's own jobs set it.
    if (self_destruct_) {
      // A thread cannot join itself: a short-lived thread joins this one
      // and frees the object.
      absl::Status status = StartDetachedThread("kavemi_gl_reap", [this] {
        thread_.Join();
        joined_ = true;
        // The destructor then runs on the reaping thread, where IsCurrentThread is false and
        // joined_ is true, so its CHECK passes and it does not join again.
        delete this;
      });
      if (!status.ok()) {
        LOG(ERROR) << "GL context thread left unjoined: " << status;
      }
    }
  }

  // Set only on the owning thread, so each thread sees either its own DedicatedThread or null.
  static thread_local const DedicatedThread* current_thread;

  absl::Mutex mutex_;
  std::deque<absl::AnyInvocable<void()>> jobs_ ABSL_GUARDED_BY(mutex_);
  // Set only from a job on this thread (the context's destructor).
  bool self_destruct_ = false;
  // Set only by the thread that joined it.
  bool joined_ = false;
  // Declared last, so mutex_, jobs_ and the flags are built before it; the thread itself starts
  // only in Create.
  ClosureThread thread_;
};

thread_local const GlContext::DedicatedThread*
    GlContext::DedicatedThread::current_thread = nullptr;

GlContext::GlContext() = default;

namespace {

// Share-group tokens by native context: our contexts' and the host's that
// ours were made from. Tokens die with the last context holding them.
absl::Mutex share_groups_mutex(absl::kConstInit);

// Allocated once and never freed, so the map stays usable during static destruction.
std::map<EGLContext, std::weak_ptr<const int>>& ShareGroups()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(share_groups_mutex) {
  static auto* groups = new std::map<EGLContext, std::weak_ptr<const int>>();
  return *groups;
}

}  // namespace

// A new context takes share_context's token when that one is still live; otherwise a new token is
// made and also recorded under share_context. Either way the new context is recorded under its own
// native handle. Example: B and then C created from host H all get one token; once B and C are
// destroyed the token dies, H's entry expires and the next Create sweeps it.
absl::StatusOr<std::shared_ptr<GlContext>> GlContext::Create(
    EGLContext share_context, bool create_thread) {
  std::shared_ptr<GlContext> context(new GlContext());
  RETURN_IF_ERROR(context->CreateContext(share_context));
  {
    absl::MutexLock lock(&share_groups_mutex);
    auto& groups = ShareGroups();
    std::shared_ptr<const int> token;
    // operator[] may insert an empty entry; lock() on it gives null, and the branch below fills
    // it.
    if (share_context != EGL_NO_CONTEXT) token = groups[share_context].lock();
    if (token == nullptr) {
      token = std::make_shared<const int>(0);
      if (share_context != EGL_NO_CONTEXT) groups[share_context] = token;
    }
    groups[context->context_] = token;
    context->share_group_ = std::move(token);
    // Forget contexts whose group is gone, so a reused handle starts anew.
    for (auto it = groups.begin(); it != groups.end();) {
      it = it->second.expired() ? groups.erase(it) : std::next(it);
    }
  }
  // Runs after registration, so a context that fails here is still removed from the map by its
  // destructor, which sees share_group_ set.
  RETURN_IF_ERROR(context->FinishInitialization(create_thread));
  return context;
}

absl::StatusOr<std::shared_ptr<GlContext>> GlContext::Create(
    const GlContext& share_context, bool create_thread) {
  return Create(share_context.context_, create_thread);
}

absl::Status GlContext::FinishInitialization(bool create_thread) {
  if (create_thread) {
    // Any earlier thread is dropped before a new one is started.
    thread_.reset();
    ASSIGN_OR_RETURN(thread_, DedicatedThread::Create());
    // The new thread makes the context current once and keeps it, so later Runs go to that thread
    // with no switch.
    RETURN_IF_ERROR(thread_->Run([this] { return EnterContext(nullptr); }));
  }
  return Run([this]() -> absl::Status {
    // Drains errors left from context creation so the error check after the GL_MAJOR_VERSION query
    // reads only that query's own.
    LogUncheckedGlErrors(CheckForGlErrors());
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    if (version == nullptr) {
      LOG(WARNING) << "failed to get GL_VERSION string";
      version = "";
    }
    // Kept because the query below overwrites gl_major_version_.
    const GLint requested_major = gl_major_version_;
    glGetIntegerv(GL_MAJOR_VERSION, &gl_major_version_);
    // GL_MAJOR_VERSION is unknown to GL ES 2 contexts and raises an error there, so the version
    // string is parsed instead.
    if (glGetError() != GL_NO_ERROR) {
      if (!ParseGlVersion(version, &gl_major_version_, &gl_minor_version_)) {
        LOG(WARNING) << "invalid GL_VERSION format: '" << version
                     << "'; assuming 2.0";
        gl_major_version_ = 2;
        gl_minor_version_ = 0;
      }
    } else {
      glGetIntegerv(GL_MINOR_VERSION, &gl_minor_version_);
    }
    // A requested major of 1 or more overrides the reported one with minor 0: requested 3 with a
    // reported 4.6 ends as 3.0.
    if (requested_major >= 1 && requested_major != gl_major_version_) {
      LOG(WARNING) << "Requested a context with major GL version "
                   << requested_major
                   << " but context reports major version "
                   << gl_major_version_ << ". Setting to " << requested_major
                   << ".0";
      gl_major_version_ = requested_major;
      gl_minor_version_ = 0;
    }
    const char* renderer =
        reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    LOG(INFO) << "GL version: " << gl_major_version_ << "."
              << gl_minor_version_ << " (" << version
              << "), renderer: " << (renderer ? renderer : "(null)");
    // GetGlExtensions needs GL 3 or later and indexed queries; on any failure, including its
    // version check, the single space-separated string is read instead.
    if (!GetGlExtensions().ok()) {
      RETURN_IF_ERROR(GetGlExtensionsCompat());
    }
    // Both spellings are checked, with and without the GL_ prefix; the flag decides float
    // filtering in SetStandardTextureParams.
    linear_float_filtering_ = HasGlExtension("OES_texture_float_linear") ||
                              HasGlExtension("GL_OES_texture_float_linear");
    return absl::OkStatus();
  });
}

GlContext::~GlContext() {
  // Set first: bindings made from here on carry no owner, since weak_from_this can no longer be
  // locked.
  destroying_ = true;
  if (share_group_ != nullptr) {
    absl::MutexLock lock(&share_groups_mutex);
    auto it = ShareGroups().find(context_);
    // The entry is erased only when it still points to this context's token.
    if (it != ShareGroups().end() && it->second.lock() == share_group_) {
      ShareGroups().erase(it);
    }
  }
  // With a dedicated thread, resources are freed and the context released on that thread. If this
  // destructor is itself running there, because a job dropped the last reference, the thread
  // cannot join itself, so it is handed to SelfDestruct rather than reset.
  if (thread_ != nullptr) {
    absl::Status status = thread_->Run([this] {
      ReleaseCurrentResources();
      return ExitContext(nullptr);
    });
    if (!status.ok()) {
      LOG(ERROR) << "Failed to deactivate context on thread: " << status;
    }
    if (thread_->IsCurrentThread()) thread_.release()->SelfDestruct();
  } else if (IsCurrent()) {
    ReleaseCurrentResources();
  } else if (HasContext()) {
    absl::Status status = SwitchContextAndRun([this] {
      ReleaseCurrentResources();
      return absl::OkStatus();
    });
    if (!status.ok()) LOG(ERROR) << status;
  }
  DestroyContext();
  // A thread-less context destroyed while current here: its use mutex is
  // still held by this thread.
  if (current_context.raw == this) {
    current_context = {};
    use_mutex_.Unlock();
  }
  thread_.reset();
}

// Drops the EGL per-thread state held by the dedicated thread; errors are ignored, and a
// thread-less context does nothing.
void GlContext::ReleaseThreadEglState() {
  if (thread_ == nullptr) return;
  thread_->Run([] {
    eglReleaseThread();
    return absl::OkStatus();
  }).IgnoreError();
}

void GlContext::ClearAttachments() {
  // Deleters run here, with the context current.
  attachments_.clear();
}

// Attachments first, then the profiler; both need the context current, which each caller in this
// file provides.
void GlContext::ReleaseCurrentResources() {
  ClearAttachments();
  if (profiler_ != nullptr) {
    profiler_->LogAllTimestamps();
    // Its pending queries are deleted while they still can be.
    profiler_ = nullptr;
  }
}

void GlContext::SetProfilingContext(
    std::shared_ptr<GraphProfiler> profiling_context) {
  if (profiling_context == nullptr) return;
  // The profiling helper is created on the context's own thread or binding, where Run later uses
  // it to time node work.
  Run([this, &profiling_context] {
    if (profiler_ == nullptr) {
      profiler_ = profiling_context->CreateGlProfilingHelper();
    }
  });
}

absl::Status GlContext::Run(absl::AnyInvocable<absl::Status()> gl_func,
                            int node_id, Timestamp input_timestamp) {
  if (node_id >= 0) {
    // Work of a node is timed where it runs, by the profiler that lives
    // there; the profiler ignores nodes without an id.
    gl_func = [this, inner = std::move(gl_func), node_id,
               input_timestamp]() mutable {
      // The profiler is checked when the job runs, not when it is queued.
      if (profiler_ == nullptr) return inner();
      profiler_->MarkTimestamp(node_id, input_timestamp, /*is_finish=*/false);
      absl::Status status = inner();
      profiler_->MarkTimestamp(node_id, input_timestamp, /*is_finish=*/true);
      return status;
    };
  }
  if (thread_ != nullptr) {
    // GL errors are drained on the thread while the context is current and are only logged here,
    // after the wait.
    bool had_gl_errors = false;
    absl::Status status = thread_->Run([this, &gl_func, &had_gl_errors] {
      absl::Status status = gl_func();
      had_gl_errors = CheckForGlErrors();
      return status;
    });
    LogUncheckedGlErrors(had_gl_errors);
    return status;
  }
  return SwitchContextAndRun(std::move(gl_func));
}

void GlContext::RunWithoutWaiting(absl::AnyInvocable<void()> gl_func) {
  if (thread_ != nullptr) {
    thread_->RunWithoutWaiting(
        [self = shared_from_this(), gl_func = std::move(gl_func)]() mutable {
          gl_func();
          LogUncheckedGlErrors(self->CheckForGlErrors());
          // The job may hold the last reference: drop it here, on the
          // thread, so that destruction runs with the context current.
          self.reset();
        });
  } else {
    // Without a thread the work runs before this returns; a failure can only be logged, since
    // nothing is returned to the caller.
    absl::Status status = SwitchContextAndRun([&gl_func] {
      gl_func();
      return absl::OkStatus();
    });
    if (!status.ok()) LOG(ERROR) << "Error in RunWithoutWaiting: " << status;
  }
}

// Saves the calling thread's binding, enters this context, runs, drains GL errors, then restores
// the saved binding. A failure on exit replaces gl_func's status; otherwise gl_func's status is
// returned.
absl::Status GlContext::SwitchContextAndRun(
    absl::AnyInvocable<absl::Status()> gl_func) {
  ContextBinding saved;
  absl::Status status = EnterContext(&saved);
  if (!status.ok()) {
    return util::StatusBuilder(status).UseAppendStyle()
           << " (entering GL context)";
  }
  status = gl_func();
  LogUncheckedGlErrors(CheckForGlErrors());
  absl::Status exit_status = ExitContext(&saved);
  if (!exit_status.ok()) {
    return util::StatusBuilder(exit_status).UseAppendStyle()
           << " (exiting GL context)";
  }
  return status;
}

GlContext::ContextBinding GlContext::ThisContextBinding() {
  ContextBinding binding = ThisContextBindingPlatform();
  if (!destroying_) binding.owner = weak_from_this();
  return binding;
}

absl::Status GlContext::EnterContext(ContextBinding* saved_context) {
  return SwitchContext(saved_context, ThisContextBinding());
}

// A null saved binding restores an empty one, leaving no context current.
absl::Status GlContext::ExitContext(const ContextBinding* saved_context) {
  return SwitchContext(nullptr,
                       saved_context ? *saved_context : ContextBinding());
}

// Records the old binding into saved_context, returns early if the new owner is already current,
// releases the old binding and its use mutex, then locks the new owner's mutex and binds. Holding
// the mutex makes a second thread entering the same context block until the first leaves;
// old_owned keeps the old context alive during the switch.
absl::Status GlContext::SwitchContext(ContextBinding* saved_context,
                                      const ContextBinding& new_context) {
  std::shared_ptr<GlContext> old_owned = current_context.weak.lock();
  GlContext* old = current_context.raw;
  std::shared_ptr<GlContext> new_owner = new_context.owner.lock();
  if (saved_context != nullptr) {
    saved_context->owner = old_owned;
    GetCurrentContextBinding(saved_context);
  }
  // Re-entering the context already current here: no rebinding and no second Lock, which would
  // block on the mutex this thread already holds.
  if (new_owner != nullptr && new_owner.get() == old) return absl::OkStatus();
  if (old != nullptr) {
    RETURN_IF_ERROR(SetCurrentContextBinding(ContextBinding()));
    old->use_mutex_.Unlock();
    current_context = {};
  }
  if (new_owner != nullptr) {
    new_owner->use_mutex_.Lock();
    absl::Status status = SetCurrentContextBinding(new_context);
    // A failed bind unlocks the mutex again, so the context is not left locked by a thread on
    // which it is not current.
    if (!status.ok()) {
      new_owner->use_mutex_.Unlock();
      return status;
    }
    current_context.weak = new_owner;
    current_context.raw = new_owner.get();
    return absl::OkStatus();
  }
  // An ownerless binding, empty or one saved from a context with no live owner, is set without any
  // mutex.
  return SetCurrentContextBinding(new_context);
}

std::shared_ptr<GlContext> GlContext::GetCurrent() {
  return current_context.weak.lock();
}

bool GlContext::HasGlExtension(std::string_view extension) const {
  return extensions_.find(extension) != extensions_.end();
}

// Takes the digits just before the first dot as major and the text after it up to a space or dot
// as minor. Example: "OpenGL ES 3.2 build" gives major "3" and, from "2 build" cut at the space,
// minor "2". No dot, a leading dot, or no digits before the dot fails.
bool GlContext::ParseGlVersion(std::string_view version_string, GLint* major,
                               GLint* minor) {
  size_t dot = version_string.find('.');
  if (version_string.empty() || dot == std::string_view::npos || dot == 0) {
    return false;
  }
  size_t start = dot;
  while (start > 0 && absl::ascii_isdigit(version_string[start - 1])) --start;
  int value = 0;
  if (!absl::SimpleAtoi(ToAbsl(version_string.substr(start, dot - start)), &value)) {
    return false;
  }
  *major = value;
  std::string_view rest = version_string.substr(dot + 1);
  size_t end = rest.find_first_of(" .");
  if (!absl::SimpleAtoi(ToAbsl(rest.substr(0, end)), &value)) return false;
  *minor = value;
  return true;
}

// Uses the indexed glGetStringi query, which needs GL 3 or later. A failure part-way returns with
// some names already inserted; the compat fallback clears the set again.
absl::Status GlContext::GetGlExtensions() {
  RET_CHECK(gl_major_version_ >= 3);
  extensions_.clear();
  GLint num_extensions = 0;
  glGetIntegerv(GL_NUM_EXTENSIONS, &num_extensions);
  if (glGetError() != GL_NO_ERROR) {
    return absl::InternalError("Error querying for number of extensions");
  }
  for (GLint i = 0; i < num_extensions; ++i) {
    const GLubyte* extension = glGetStringi(GL_EXTENSIONS, i);
    if (glGetError() != GL_NO_ERROR || extension == nullptr) {
      return absl::InternalError("Error querying for an extension by index");
    }
    extensions_.insert(reinterpret_cast<const char*>(extension));
  }
  return absl::OkStatus();
}

// Splits the one extension string on single spaces.
absl::Status GlContext::GetGlExtensionsCompat() {
  extensions_.clear();
  const GLubyte* extensions = glGetString(GL_EXTENSIONS);
  if (glGetError() != GL_NO_ERROR || extensions == nullptr) {
    LOG(ERROR) << "Error querying for GL extensions";
    return absl::InternalError("Error querying for GL extensions");
  }
  for (absl::string_view extension :
       absl::StrSplit(reinterpret_cast<const char*>(extensions), ' ')) {
    extensions_.insert(std::string(extension));
  }
  return absl::OkStatus();
}

// Linear filtering, except 32-bit float formats fall back to nearest without the float-linear
// extension; coordinates clamp to the edge in both directions.
void GlContext::SetStandardTextureParams(GLenum target, GLint internal_format) {
  GLint filter = GL_LINEAR;
  if (internal_format == GL_R32F || internal_format == GL_RG32F ||
      internal_format == GL_RGBA32F) {
    filter = linear_float_filtering_ ? GL_LINEAR : GL_NEAREST;
  }
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// glGetError returns one error per call, so the loop drains all of them; without a native context
// nothing is queried and false is returned.
bool GlContext::CheckForGlErrors(bool) {
  if (!HasContext()) return false;
  bool had_error = false;
  for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
    had_error = true;
    const char* name = "UNKNOWN ERROR";
    switch (error) {
      case GL_INVALID_ENUM: name = "GL_INVALID_ENUM"; break;
      case GL_INVALID_VALUE: name = "GL_INVALID_VALUE"; break;
      case GL_INVALID_OPERATION: name = "GL_INVALID_OPERATION"; break;
      case GL_INVALID_FRAMEBUFFER_OPERATION:
        name = "GL_INVALID_FRAMEBUFFER_OPERATION";
        break;
      case GL_OUT_OF_MEMORY: name = "GL_OUT_OF_MEMORY"; break;
      default: break;
    }
    LOG(INFO) << "Found unchecked GL error: " << name;
  }
  return had_error;
}

void GlContext::LogUncheckedGlErrors(bool had_gl_errors) {
  if (had_gl_errors) LOG(WARNING) << "Ignoring unchecked GL error.";
}

// The sync point's constructor makes the fence through this context's Run.
std::shared_ptr<GlSyncPoint> GlContext::CreateSyncToken() {
  return std::make_shared<GlFenceSyncPoint>(shared_from_this());
}

// Sync points.

void GlSyncWrapper::Create() {
  // Any earlier fence is deleted first; the flush submits the fence so that waits from other
  // contexts can see it signal.
  Clear();
  sync_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();
}

void GlSyncWrapper::Clear() {
  if (sync_ != nullptr) {
    glDeleteSync(sync_);
    sync_ = nullptr;
  }
}

// A GPU-side wait: the current context's command stream waits on the fence without blocking the
// CPU. It needs some context current and logs once when none is.
void GlSyncWrapper::WaitOnGpu() {
  if (sync_ == nullptr) return;
  if (!GlContext::IsAnyContextCurrent()) {
    LOG_FIRST_N(ERROR, 1)
        << "An attempt to wait for a sync without any context current.";
    return;
  }
  glWaitSync(sync_, 0, GL_TIMEOUT_IGNORED);
}

GlFenceSyncPoint::GlFenceSyncPoint(const std::shared_ptr<GlContext>& gl_context)
    : GlSyncPoint(gl_context) {
  // Run blocks until the fence exists, so the sync point can be used as soon as the constructor
  // returns.
  gl_context_->Run([this] { sync_.Create(); });
}

GlFenceSyncPoint::~GlFenceSyncPoint() {
  if (!sync_) return;
  // The fence is moved out of sync_ into the queued job, which deletes it with the context
  // current; destruction does not wait for it.
  gl_context_->RunWithoutWaiting(
      [sync = std::make_shared<GlSyncWrapper>(std::move(sync_))] {
        sync->Clear();
      });
}

void GlFenceSyncPoint::Wait() {
  if (!sync_) return;
  // With any context current the CPU waits right here without switching; otherwise the wait runs
  // through the fence's own context.
  if (GlContext::IsAnyContextCurrent()) {
    glClientWaitSync(sync_.sync(), 0, GL_TIMEOUT_IGNORED);
  } else {
    gl_context_->Run(
        [this] { glClientWaitSync(sync_.sync(), 0, GL_TIMEOUT_IGNORED); });
  }
}

void GlFenceSyncPoint::WaitOnGpu() {
  if (!sync_) return;
  sync_.WaitOnGpu();
}

// A zero timeout only polls; a sync point without a fence counts as ready.
bool GlFenceSyncPoint::IsReady() {
  if (!sync_) return true;
  bool ready = false;
  gl_context_->Run([this, &ready] {
    GLenum result = glClientWaitSync(sync_.sync(), 0, 0);
    ready = result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED;
  });
  return ready;
}

// Keeps at most one sync per context: a newer sync for a context replaces the older one in place.
// Syncs without a context are always appended.
void GlMultiSyncPoint::Add(std::shared_ptr<GlSyncPoint> new_sync) {
  if (new_sync->GetContext() != nullptr) {
    for (auto& sync : syncs_) {
      if (sync->GetContext() == new_sync->GetContext()) {
        sync = std::move(new_sync);
        return;
      }
    }
  }
  syncs_.push_back(std::move(new_sync));
}

// Wait empties the set afterward; WaitOnGpu leaves it as it is.
void GlMultiSyncPoint::Wait() {
  for (auto& sync : syncs_) sync->Wait();
  syncs_.clear();
}

void GlMultiSyncPoint::WaitOnGpu() {
  for (auto& sync : syncs_) sync->WaitOnGpu();
}

// Drops each sync that is ready and reports ready only when none remain, so an empty set is ready.
bool GlMultiSyncPoint::IsReady() {
  std::erase_if(syncs_, [](const std::shared_ptr<GlSyncPoint>& sync) {
    return sync->IsReady();
  });
  return syncs_.empty();
}

}  // namespace orvanta
