/*
 * Implements tracer reference counting and the trace context. Each context owns one reference on
 * its tracer: copying takes another, and abandoning or destroying the context drops it, keeping
 * the tracer's id in word 2. Rpc id changes on the thread's current context are annotated when the
 * flag enables it.
 */
#include "base/trace_context.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "absl/flags/flag.h"
#include "base/context.h"

namespace base {
namespace {

std::atomic<bool> annotations_enabled{false};

// Marks an rpc id change of the current thread for a kernel tracer: the
// tracer watches getppid for the marker and getpid for the id.
void Annotate(long marker, uint64_t rpc_id) {
  syscall(SYS_getppid, marker);
  // Only the low 16 bits go out, so 0x12345 is sent as 0x2345.
  syscall(SYS_getpid, static_cast<long>(ktrace::PackRpcidTo16(rpc_id)));
}

bool IsCurrent(const TraceContext* trace) {
  // The flag is tested first, so the current context is looked up only when annotations are on.
  return ktrace::AnnotationsEnabled() &&
         trace == static_cast<TraceContext*>(CurrentTraceContextNoAlloc());
}

}  // namespace

namespace ktrace {
void SetAnnotationsEnabled(bool enabled) {
  annotations_enabled.store(enabled, std::memory_order_relaxed);
}
bool AnnotationsEnabled() {
  return annotations_enabled.load(std::memory_order_relaxed);
}
}  // namespace ktrace
}  // namespace base

ABSL_FLAG(bool, rpc_add_ktrace_annotations, false,
          "Mark rpc id changes of each thread for a kernel tracer")
    .OnUpdate([] {
      base::ktrace::SetAnnotationsEnabled(
          absl::GetFlag(FLAGS_rpc_add_ktrace_annotations));
    });
// Registered for configurations that name them; nothing reads them.
ABSL_FLAG(bool, rpc_add_ktrace_clear_once, true,
          "Clear the kernel trace annotation only once per rpc");
ABSL_FLAG(bool, rpc_add_ktrace_set_once, false,
          "Set the kernel trace annotation only once per rpc");

namespace base {

void Tracer::Unref(Tracer* tracer) {
  if (tracer != nullptr &&
      tracer->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    tracer->UnrefSlow();
  }
}

void Tracer::UnrefSlow() {
  // Tracers built with delete_at_once skip both completion calls.
  if (delete_at_once_) {
    delete this;
    return;
  }
  // Keep the tracer alive while it completes; a completion step may hand out
  // new references, in which case the last of those deletes it.
  refs_.store(1, std::memory_order_relaxed);
  OnRequestDone();
  OnTraceDone();
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

TraceContext::TraceContext(const TraceContext* other) {
  if (other == nullptr) return;
  rpc_id_ = other->rpc_id_;
  for (int i = 0; i < 3; ++i) words_[i] = other->words_[i];
  thread_status_ = other->thread_status_;
  tracer_ = other->tracer_;
  if (tracer_ != nullptr) tracer_->Ref();
  stats_ = other->stats_;
}

TraceContext::~TraceContext() { AbandonTracer(); }

void TraceContext::CopyTo(TraceContext* target) const {
  if (target == this) return;
  if (rpc_id_ != target->rpc_id_ && IsCurrent(target)) Annotate(5553, rpc_id_);
  // ReplaceTracer runs before the words are copied, so the old id it stores in word 2 is then
  // overwritten with the source's.
  target->ReplaceTracer(tracer_);
  target->rpc_id_ = rpc_id_;
  for (int i = 0; i < 3; ++i) target->words_[i] = words_[i];
  target->thread_status_ = thread_status_;
  target->stats_ = stats_;
}

void TraceContext::FromThread() { CurrentContext()->CopyTo(this); }

void TraceContext::ReplaceTracer(Tracer* tracer) {
  if (tracer == tracer_) return;
  // The new reference is taken before the old one is dropped.
  if (tracer != nullptr) tracer->Ref();
  AbandonTracer();
  tracer_ = tracer;
}

Tracer* TraceContext::RefTracer() const {
  if (tracer_ != nullptr) tracer_->Ref();
  return tracer_;
}

void TraceContext::AbandonTracer() {
  if (tracer_ == nullptr) return;
  words_[2] = tracer_->id();
  Tracer* old = tracer_;
  // The pointer is cleared before the release, so the context never holds a tracer that Unref may
  // delete.
  tracer_ = nullptr;
  Tracer::Unref(old);
}

void TraceContext::MoveTracer(TraceContext* source, TraceContext* target) {
  // No counts change: the one reference passes from source to target.
  target->tracer_ = source->tracer_;
  source->tracer_ = nullptr;
}

void TraceContext::set_rpc_id(uint64_t id) {
  // The annotation carries the id being replaced. The tracer is dropped on every call, even when
  // the id stays the same.
  if (id != rpc_id_ && IsCurrent(this)) Annotate(5554, rpc_id_);
  AbandonTracer();
  rpc_id_ = id;
}

void TraceContext::Swap(TraceContext* other) {
  if (rpc_id_ != other->rpc_id_) {
    // Only a current context is annotated, with the id it is about to receive.
    if (IsCurrent(this)) Annotate(5554, other->rpc_id_);
    else if (IsCurrent(other)) Annotate(5554, rpc_id_);
  }
  std::swap(rpc_id_, other->rpc_id_);
  std::swap(words_, other->words_);
  std::swap(thread_status_, other->thread_status_);
  // Exchanging the pointers moves each reference with its context.
  std::swap(tracer_, other->tracer_);
  std::swap(stats_, other->stats_);
}

void TraceContext::Reset() {
  // Drops the tracer first; the loop then also clears the id it stored in word 2.
  set_rpc_id(0);
  for (int i = 0; i < 3; ++i) words_[i] = 0;
  thread_status_ = nullptr;
  stats_.reset();
}

}  // namespace base
