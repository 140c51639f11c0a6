#ifndef BASE_CONTEXT_H_
#define BASE_CONTEXT_H_

#include <atomic>
#include <memory>

#include "absl/time/time.h"
#include "base/trace_context.h"

namespace base {

// Caller credentials of a request; the library creates none.
class SecurityMessage {
 public:
  virtual ~SecurityMessage() = default;
};

// Shares one security message between the contexts of a request.
class RefcountedSecurity {
 public:
  explicit RefcountedSecurity(std::unique_ptr<SecurityMessage> message)
      : message_(std::move(message)) {}
  const SecurityMessage* message() const { return message_.get(); }
  int refcount() const { return refs_.load(std::memory_order_acquire); }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference of `security` (which may be null).
  static void Unref(RefcountedSecurity* security);

 private:
  ~RefcountedSecurity() = default;

  std::unique_ptr<SecurityMessage> message_;
  std::atomic<int> refs_{1};
};

struct ThreadInitType {};
struct DefaultInitType {};
inline constexpr ThreadInitType kThreadInit{};
inline constexpr DefaultInitType kDefaultInit{};

// The request context of a thread: trace, credentials and deadline. Code that
// hands work to another thread copies the current context and installs the
// copy around the work with WithContext.
class Context : public TraceContext {
 public:
  enum InitKind {
    kDefault = 0,
    kFromThread = 1,
    // Any other value: security and deadline of the thread, empty trace.
    kFromThreadWithoutTrace = 2,
  };

  Context() = default;
  // Shares `trace` (may be null) and `security` (may be null).
  Context(const TraceContext* trace, RefcountedSecurity* security,
          absl::Time deadline);
  explicit Context(int init_kind);
  explicit Context(ThreadInitType);
  explicit Context(DefaultInitType) {}
  Context(const Context& other);
  Context(Context&& other) noexcept;
  Context& operator=(const Context&) = delete;
  ~Context();

  absl::Time deadline() const { return deadline_; }
  RefcountedSecurity* security() const { return security_; }

  // Becomes `saved` again; used when a WithContext guard ends.
  void RestoreFrom(Context* saved);

 private:
  friend void SwapCurrentContext(Context* context);

  RefcountedSecurity* security_ = nullptr;
  absl::Time deadline_ = absl::InfiniteFuture();
};

// The calling thread's context, created on first use.
Context* CurrentContext();
// The calling thread's context or null when it has none yet. Never allocates,
// so signal handlers may call it.
Context* CurrentTraceContextNoAlloc();
// The thread-status text of the current context or null. Signal-safe.
const char* CurrentThreadStatus();

// Exchanges trace, security and deadline of `context` and the current context.
void SwapCurrentContext(Context* context);
// Puts back a context taken out with SwapCurrentContext.
void RestoreCurrentContext(Context* context);

namespace internal {
struct MutableCurrentContext {
  static TraceContext* MutableCurrentTrace() { return CurrentContext(); }
};
}  // namespace internal

// Derives a context from `base` (not owned) with other parts replaced.
class ContextBuilder {
 public:
  explicit ContextBuilder(const Context* base) : base_(base) {}
  ContextBuilder(const ContextBuilder&) = delete;
  ContextBuilder& operator=(const ContextBuilder&) = delete;

  ContextBuilder& set_deadline(absl::Time deadline) {
    has_deadline_ = true;
    deadline_ = deadline;
    return *this;
  }
  // Replaces the credentials; the message is consumed by the first build.
  ContextBuilder& set_security(std::unique_ptr<SecurityMessage> security) {
    pending_security_ = std::move(security);
    replace_security_ = true;
    return *this;
  }
  // Replaces the trace (not owned; must outlive the build).
  ContextBuilder& set_trace(const TraceContext* trace) {
    trace_ = trace;
    return *this;
  }

  std::unique_ptr<Context> Build();
  Context BuildValue();

 private:
  RefcountedSecurity* TakeSecurity();

  const Context* base_;
  std::unique_ptr<SecurityMessage> pending_security_;
  bool replace_security_ = false;
  bool has_deadline_ = false;
  absl::Time deadline_;
  const TraceContext* trace_ = nullptr;
};

// Makes a context current for the guard's lifetime. Guards nest strictly.
class WithContext {
 public:
  explicit WithContext(const Context& context);
  explicit WithContext(Context&& context);
  WithContext(const WithContext&) = delete;
  WithContext& operator=(const WithContext&) = delete;
  ~WithContext();

 private:
  Context saved_;
};

}  // namespace base

#endif  // BASE_CONTEXT_H_
