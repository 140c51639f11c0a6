#ifndef THREAD_FIBER_FIBER_INTERNAL_H_
#define THREAD_FIBER_FIBER_INTERNAL_H_

// Per-domain fiber counters and the stack-size classes shared by domain
// threads and the fiber thread pool.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "absl/flags/declare.h"
#include "base/scheduling/schedulable.h"
#include "thread/options.h"

ABSL_DECLARE_FLAG(std::int32_t, fibers_default_thread_stack_size);

namespace thread {
namespace internal {

// Counters of one domain, each array indexed by fiber type.
struct PerDomainCounters {
  static constexpr int kFiberTypes = 8;
  std::atomic<std::int64_t> created[kFiberTypes] = {};
  std::atomic<std::int64_t> cancelled[kFiberTypes] = {};
  std::atomic<std::int64_t> deadline_expired[kFiberTypes] = {};
  std::atomic<std::int64_t> finished[kFiberTypes] = {};
  std::atomic<std::int64_t> alive[kFiberTypes] = {};
  std::atomic<std::int64_t> running[kFiberTypes] = {};
};

// The stack a thread gets when nothing asks for another size.
inline constexpr std::size_t kDefaultRequiredStackSize = 1998848;

// Class c stands for 1 << (c + 12) bytes: 4 KiB (class 0) to 1 GiB (18).
inline constexpr int kStackSizeClasses = 19;

// The smallest class that holds `size`, the size clamped to 4 KiB..1 GiB.
int StackSizeToStackSizeClass(std::size_t size);
std::size_t StackSizeClassToStackSize(int size_class);
// The class of the first non-zero size among the request, the default and
// kDefaultRequiredStackSize.
int InternalRequestedStackSizeToStackSizeClass(std::size_t requested_size,
                                               int default_size);
// Default thread options with the stack of the schedulable's class: the
// stack its fiber asks for when it carries one (Schedulable::kFiberFlag),
// else `default_size`, else kDefaultRequiredStackSize.
thread::Options ThreadOptionsForSchedulable(
    const base::scheduling::Schedulable* schedulable, int default_size);

// The calling thread's stack: its whole size, and the room left below the
// caller's frame (stacks grow down). Both 0 when the system does not say.
struct StackExtent {
  std::size_t size = 0;
  std::size_t room = 0;
};
StackExtent CurrentThreadStack();

// The stack size a fiber asks for (0: none), given the fiber a schedulable
// carries as its argument. Fibers are built on this library, so the fiber
// library registers it at load; until then no fiber asks.
using FiberStackSizeFunction = std::size_t (*)(const void* fiber);
void SetFiberStackSizeFunction(FiberStackSizeFunction function);

}  // namespace internal
}  // namespace thread

#endif  // THREAD_FIBER_FIBER_INTERNAL_H_
