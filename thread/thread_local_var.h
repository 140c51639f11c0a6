#ifndef THREAD_THREAD_LOCAL_VAR_H_
#define THREAD_THREAD_LOCAL_VAR_H_

#include <atomic>
#include <cstdint>

namespace thread {
namespace local {
namespace internal {

class ListHead;
struct SlotArray;

// An object stored in a per-object thread-local variable: the prototype, or
// one thread's copy of it.
class Instance {
 public:
  Instance() = default;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // A new instance for another thread.
  virtual Instance* Clone() const = 0;

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Deletes the instance when the last reference goes.
  void Unref();

 protected:
  virtual ~Instance() = default;

 private:
  friend class ListHead;
  friend class Var;
  friend struct SlotArray;

  // Links in the variable's list of per-thread copies.
  Instance* prev_ = nullptr;
  Instance* next_ = nullptr;
  SlotArray* slots_ = nullptr;  // the owning thread's
  std::atomic<int> refs_{1};
};

// The runtime part of a per-object thread-local variable: a slot id, and one
// copy of the prototype for each thread that uses the variable. Destroying
// the variable clears its slot in every thread and releases the copies; a
// thread's exit releases its own copies.
class Var {
 public:
  // Takes the prototype's reference.
  explicit Var(Instance* prototype);
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  // While the process is dying, frees nothing and keeps the id taken.
  ~Var();

  int64_t id() const { return id_; }
  // The calling thread's copy, cloned from the prototype on first use.
  Instance* Get();

 private:
  const int64_t id_;
  Instance* const prototype_;
  // Sentinel of the copies' list; null until a thread takes a copy.
  Instance* instances_ = nullptr;
};

}  // namespace internal
}  // namespace local
}  // namespace thread

#endif  // THREAD_THREAD_LOCAL_VAR_H_
