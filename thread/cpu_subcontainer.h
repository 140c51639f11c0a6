#ifndef THREAD_CPU_SUBCONTAINER_H_
#define THREAD_CPU_SUBCONTAINER_H_

#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "thread/options.h"

namespace thread {

// A CPU share group for the threads of one pool. This platform has none, so
// Create() yields null and pools run in the process's own share.
class CpuSubContainer {
 public:
  static std::unique_ptr<CpuSubContainer> Create(const Options& options,
                                                 absl::string_view name);
  const std::string& name() const { return name_; }
  // Moves the calling thread into the group.
  bool RegisterThread() { return true; }

 private:
  explicit CpuSubContainer(absl::string_view name) : name_(name) {}
  std::string name_;
};

}  // namespace thread

#endif  // THREAD_CPU_SUBCONTAINER_H_
