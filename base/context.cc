/*
 * Keeps one Context per thread, created lazily by CurrentContext and deleted at thread exit
 * through the thread-local list, and moves contexts in and out of that slot. Next to its trace
 * state, a Context holds a counted reference to a RefcountedSecurity and a deadline. Every copy
 * takes a reference, and every destructor drops one; the last drop deletes the security.
 * ContextBuilder assembles a context from a base plus overrides. WithContext swaps a context into
 * the thread for its lifetime and puts the previous one back through RestoreFrom.
 */
#include "base/context.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "base/per_thread.h"

namespace base {
namespace {

// The calling thread's context, and its entry in the thread's list of
// thread-locals that are destroyed at thread exit.
thread_local Context* tls_context = nullptr;
// CurrentContext fills this node's object field and registers the node with DeleteThreadContext.
thread_local internal::StaticThreadLocalList tls_context_node;

// Clears the slot before deleting, so a CurrentContext call made while the context is being
// destroyed creates a fresh context instead of returning a freed one.
void DeleteThreadContext(void* context) {
  tls_context = nullptr;
  delete static_cast<Context*>(context);
}

}  // namespace

// Accepts null. The acq_rel decrement makes every holder's earlier writes visible to the thread
// that performs the delete.
void RefcountedSecurity::Unref(RefcountedSecurity* security) {
  if (security != nullptr &&
      security->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete security;
  }
}

// Creates the thread's context on the first call and registers it once for deletion at thread
// exit; later calls return the same pointer.
Context* CurrentContext() {
  if (tls_context != nullptr) return tls_context;
  auto* context = new Context();
  tls_context = context;
  tls_context_node.object = context;
  internal::StaticThreadLocalRegister(&tls_context_node, &DeleteThreadContext);
  return context;
}

// Never allocates: returns null if the thread has not yet called CurrentContext.
Context* CurrentTraceContextNoAlloc() { return tls_context; }

const char* CurrentThreadStatus() {
  Context* context = tls_context;
  return context == nullptr ? nullptr : context->thread_status();
}

Context::Context(const TraceContext* trace, RefcountedSecurity* security,
                 absl::Time deadline)
    : TraceContext(trace), security_(security), deadline_(deadline) {
  if (security_ != nullptr) security_->Ref();
}

// kDefault builds an empty context. Any other kind takes an added reference to the thread's
// security and copies its deadline, and kFromThread also copies the trace state through CopyTo.
// Any kind other than kDefault creates the thread's context if none exists yet.
Context::Context(int init_kind) {
  if (init_kind == kDefault) return;
  const Context* current = CurrentContext();
  if (init_kind == kFromThread) current->CopyTo(this);
  security_ = current->security_;
  if (security_ != nullptr) security_->Ref();
  deadline_ = current->deadline_;
}

Context::Context(ThreadInitType) : Context(*CurrentContext()) {}

Context::Context(const Context& other)
    : TraceContext(&other), security_(other.security_),
      deadline_(other.deadline_) {
  if (security_ != nullptr) security_->Ref();
}

// Takes over other's security reference without changing the count and leaves other with null.
// Trace state is exchanged through Swap.
Context::Context(Context&& other) noexcept
    : security_(std::exchange(other.security_, nullptr)),
      deadline_(other.deadline_) {
  Swap(&other);
}

Context::~Context() { RefcountedSecurity::Unref(security_); }

// Copies saved's trace fields, status, stats and deadline back into this context and exchanges the
// tracer and the security. Saved's destructor then releases the tracer and security that were
// current during the scope.
void Context::RestoreFrom(Context* saved) {
  // Runs only for the calling thread's own context, only when the rpc id changes and only while
  // ktrace annotations are enabled.
  if (saved->rpc_id_ != rpc_id_ && ktrace::AnnotationsEnabled() &&
      this == tls_context) {
    syscall(SYS_getppid, 5557L);
    syscall(SYS_getpid, static_cast<long>(ktrace::PackRpcidTo16(saved->rpc_id_)));
  }
  // The saved context gets this one's tracer, so the guard's destruction
  // releases what the work installed.
  std::swap(tracer_, saved->tracer_);
  rpc_id_ = saved->rpc_id_;
  for (int i = 0; i < 3; ++i) words_[i] = saved->words_[i];
  thread_status_ = saved->thread_status_;
  stats_ = saved->stats_;
  std::swap(security_, saved->security_);
  deadline_ = saved->deadline_;
}

// Exchanges trace state, security and deadline between the thread's context and *context. No
// reference count changes, because each reference only changes owner.
void SwapCurrentContext(Context* context) {
  Context* current = CurrentContext();
  current->Swap(context);
  std::swap(current->security_, context->security_);
  std::swap(current->deadline_, context->deadline_);
}

// The same exchange as SwapCurrentContext, so doing it a second time with the same context undoes
// the first.
void RestoreCurrentContext(Context* context) { SwapCurrentContext(context); }

// Returns a reference that the caller owns. The pending security is turned into a new object only
// once, because the flag is cleared. Otherwise the base's security gets an added reference, or
// null is returned if the base has none.
RefcountedSecurity* ContextBuilder::TakeSecurity() {
  if (replace_security_) {
    replace_security_ = false;
    return new RefcountedSecurity(std::move(pending_security_));
  }
  RefcountedSecurity* shared = base_->security();
  if (shared != nullptr) shared->Ref();
  return shared;
}

std::unique_ptr<Context> ContextBuilder::Build() {
  return std::make_unique<Context>(BuildValue());
}

// Falls back to base_ for the trace state and the deadline when the builder did not set them.
Context ContextBuilder::BuildValue() {
  RefcountedSecurity* security = TakeSecurity();
  Context context(trace_ != nullptr ? trace_ : base_, security,
                  has_deadline_ ? deadline_ : base_->deadline());
  RefcountedSecurity::Unref(security);  // the context took its own reference
  return context;
}

// saved_ starts as a copy of context and, after the swap, holds the thread's previous context.
WithContext::WithContext(const Context& context) : saved_(context) {
  SwapCurrentContext(&saved_);
}

WithContext::WithContext(Context&& context) : saved_(std::move(context)) {
  SwapCurrentContext(&saved_);
}

// Restores through RestoreFrom rather than a second swap, so the tracer and security installed
// during the scope move to saved_ and are released with it.
WithContext::~WithContext() { CurrentContext()->RestoreFrom(&saved_); }

}  // namespace base
