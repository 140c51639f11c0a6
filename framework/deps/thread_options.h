#ifndef FRAMEWORK_DEPS_THREAD_OPTIONS_H_
#define FRAMEWORK_DEPS_THREAD_OPTIONS_H_

#include <cstddef>
#include <set>
#include <string>
#include <utility>

namespace orvanta {

// Options of the worker threads of a framework thread pool.
class ThreadOptions {
 public:
  ThreadOptions() = default;

  // 0: the pool's default (ThreadPool::kDefaultStackSize).
  size_t stack_size() const { return stack_size_; }
  ThreadOptions& set_stack_size(size_t bytes) {
    stack_size_ = bytes;
    return *this;
  }
  // Applied by each worker when it starts.
  int nice_priority_level() const { return nice_priority_level_; }
  ThreadOptions& set_nice_priority_level(int level) {
    nice_priority_level_ = level;
    return *this;
  }
  // The cores the workers are meant for; recorded, not applied.
  const std::set<int>& cpu_set() const { return cpu_set_; }
  ThreadOptions& set_cpu_set(std::set<int> cpu_set) {
    cpu_set_ = std::move(cpu_set);
    return *this;
  }
  const std::string& name_prefix() const { return name_prefix_; }
  ThreadOptions& set_name_prefix(std::string name_prefix) {
    name_prefix_ = std::move(name_prefix);
    return *this;
  }

 private:
  size_t stack_size_ = 0;
  int nice_priority_level_ = 0;
  std::set<int> cpu_set_;
  std::string name_prefix_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_DEPS_THREAD_OPTIONS_H_
