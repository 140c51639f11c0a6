#ifndef BASE_TRACE_CONTEXT_H_
#define BASE_TRACE_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace base {

// A request tracer. The library creates none; concrete tracers come from the
// embedding code. Shared by every trace context that refers to it.
class Tracer {
 public:
  explicit Tracer(uint32_t id, bool delete_at_once = false)
      : id_(id), delete_at_once_(delete_at_once) {}
  virtual ~Tracer() = default;

  uint32_t id() const { return id_; }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference of `tracer` (which may be null).
  static void Unref(Tracer* tracer);

 protected:
  // Called by the last release before the tracer is deleted, in this order:
  // OnRequestDone() first, then OnTraceDone(). Either may take a reference to
  // keep the tracer alive.
  virtual void OnTraceDone() {}
  virtual void OnRequestDone() {}

 private:
  void UnrefSlow();

  std::atomic<int> refs_{1};
  const uint32_t id_;
  const bool delete_at_once_;
};

// Statistics context of a request; the library creates none.
class StatsContext {
 public:
  virtual ~StatsContext() = default;
};
using TallioHandle = std::shared_ptr<StatsContext>;

// The trace part of a request context: ids that follow a request from thread
// to thread, the tracer that records it and its statistics handle.
class TraceContext {
 public:
  TraceContext() = default;
  // Shares the tracer and the statistics handle of `other` (null: empty).
  explicit TraceContext(const TraceContext* other);
  TraceContext(const TraceContext& other) : TraceContext(&other) {}
  TraceContext& operator=(const TraceContext& other) {
    other.CopyTo(this);
    return *this;
  }
  ~TraceContext();

  uint64_t rpc_id() const { return rpc_id_; }
  uint64_t word(int i) const { return words_[i]; }
  void set_word(int i, uint64_t value) { words_[i] = value; }
  const char* thread_status() const { return thread_status_; }
  void set_thread_status(const char* status) { thread_status_ = status; }
  Tracer* tracer() const { return tracer_; }
  const TallioHandle& stats() const { return stats_; }
  void set_stats(TallioHandle stats) { stats_ = std::move(stats); }

  // Makes `target` a copy of this context, sharing tracer and statistics.
  void CopyTo(TraceContext* target) const;
  // Becomes a copy of the calling thread's current trace context.
  void FromThread();
  // Attaches `tracer` (taking a reference), detaching the current one.
  void ReplaceTracer(Tracer* tracer);
  // Takes a reference on the current tracer for the caller.
  Tracer* RefTracer() const;
  // Detaches the tracer, keeping its id in word 2.
  void AbandonTracer();
  // After a bitwise move from `source` into `target`, clears the source's
  // tracer pointer so that the reference moves with it.
  static void MoveTracer(TraceContext* source, TraceContext* target);
  // Detaches the tracer, then sets the id.
  void set_rpc_id(uint64_t id);
  void Swap(TraceContext* other);
  // Back to the empty context.
  void Reset();

 private:
  friend class Context;

  uint64_t rpc_id_ = 0;
  uint64_t words_[3] = {0, 0, 0};
  const char* thread_status_ = nullptr;
  Tracer* tracer_ = nullptr;
  TallioHandle stats_;
};

namespace ktrace {

// The 16 bits of an rpc id that fit a kernel trace annotation.
inline uint16_t PackRpcidTo16(uint64_t rpc_id) {
  return static_cast<uint16_t>(rpc_id & 0xffff);
}

// Process-wide mirror of the annotation flag; false by default. When true,
// every change of the current thread's rpc id is marked for a kernel tracer.
void SetAnnotationsEnabled(bool enabled);
bool AnnotationsEnabled();

}  // namespace ktrace
}  // namespace base

#endif  // BASE_TRACE_CONTEXT_H_
