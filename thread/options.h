#ifndef THREAD_OPTIONS_H_
#define THREAD_OPTIONS_H_

#include <cstddef>

namespace thread {

// Options of a Thread, copied into it at construction; they take effect at
// Start().
class Options {
 public:
  static constexpr int kNormalPolicy = 1;
  static constexpr int kFifoPolicy = 3;

  // Stack and guard sizes come from the flags default_thread_stack_size and
  // default_thread_stack_guard.
  Options();

  // 0: the default stack of 1,998,848 bytes.
  size_t stack_size() const { return stack_size_; }
  Options& set_stack_size(size_t bytes) {
    stack_size_ = bytes;
    return *this;
  }
  // Rounded up to whole pages; 0: 1 MiB.
  size_t guard_size() const { return guard_size_; }
  Options& set_guard_size(size_t bytes) {
    guard_size_ = bytes;
    return *this;
  }
  // kFifoPolicy selects real-time FIFO scheduling; other values the default.
  int scheduling_policy() const { return policy_; }
  Options& set_scheduling_policy(int policy) {
    policy_ = policy;
    return *this;
  }
  // Real-time priority for kFifoPolicy; negative: the FIFO maximum minus 1.
  int priority() const { return priority_; }
  Options& set_priority(int priority) {
    priority_ = priority;
    return *this;
  }
  // Non-zero: the new thread adjusts its nice value by this much.
  int nice_priority_level() const { return nice_level_; }
  Options& set_nice_priority_level(int level) {
    nice_level_ = level;
    return *this;
  }
  // Applied when both are 0 or more.
  int io_priority_level() const { return io_level_; }
  int io_priority_class() const { return io_class_; }
  Options& set_io_priority(int io_class, int level) {
    io_class_ = io_class;
    io_level_ = level;
    return *this;
  }
  // A detached thread (the default) must not be joined.
  bool joinable() const { return joinable_; }
  Options& set_joinable(bool joinable) {
    joinable_ = joinable;
    return *this;
  }

 private:
  size_t stack_size_;
  size_t guard_size_;
  int policy_ = kNormalPolicy;
  int priority_ = -1;
  int nice_level_ = 0;
  int io_level_ = -1;
  int io_class_ = -1;
  bool joinable_ = false;
};

}  // namespace thread

#endif  // THREAD_OPTIONS_H_
