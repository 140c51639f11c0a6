/*
 * Maps stack sizes onto power-of-two classes from 4 KiB to 1 GiB and back, and builds thread
 * options whose stack size is the size of the chosen class. The size comes from the fiber a
 * schedulable carries, read through a function the fiber library registers, else from a caller's
 * default, else kDefaultRequiredStackSize. It also reports how large the calling thread's stack is
 * and how much room lies below the current frame.
 */
#include "thread/fiber/fiber-internal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "absl/flags/flag.h"
#include "absl/numeric/bits.h"

// Passed by fiber code as the default size when a fiber asks for none; values of 0 or less fall
// through to kDefaultRequiredStackSize.
ABSL_FLAG(std::int32_t, fibers_default_thread_stack_size, 65536,
          "Set the size of the default stack for a Fiber");

namespace thread {
namespace internal {
namespace {

// The bounds of class 0 and class 18.
constexpr std::size_t kSmallestStack = std::size_t{1} << 12;
constexpr std::size_t kLargestStack = std::size_t{1} << 30;

// Null until registered; stored with release and loaded with acquire, so a thread that sees the
// pointer also sees what the registering code wrote before storing it.
std::atomic<FiberStackSizeFunction> fiber_stack_size{nullptr};

}  // namespace

void SetFiberStackSizeFunction(FiberStackSizeFunction function) {
  fiber_stack_size.store(function, std::memory_order_release);
}

int StackSizeToStackSizeClass(std::size_t size) {
  // Clamped first: a size of 0 or past 1 GiB would name a class the pool
  // does not have.
  size = std::clamp(size, kSmallestStack, kLargestStack);
  // Rounds up to a power of two: the bit length of size - 1, minus 12. For 4097, size - 1 is 4096,
  // which has 51 leading zeros in 64 bits, so the class is 52 - 51 = 1; for 4096, 4095 has 52
  // leading zeros, giving class 0.
  return 52 - absl::countl_zero(static_cast<std::uint64_t>(size - 1));
}

std::size_t StackSizeClassToStackSize(int size_class) {
  // Inverse of the rounding: class 1 gives 1 << 13 = 8192 bytes.
  return std::size_t{1} << (size_class + 12);
}

int InternalRequestedStackSizeToStackSizeClass(std::size_t requested_size,
                                               int default_size) {
  std::size_t size = requested_size;
  // Only a positive default is used, so -1 or 0 fall through to the built-in size.
  if (size == 0 && default_size > 0) size = static_cast<std::size_t>(default_size);
  if (size == 0) size = kDefaultRequiredStackSize;
  return StackSizeToStackSizeClass(size);
}

thread::Options ThreadOptionsForSchedulable(
    const base::scheduling::Schedulable* schedulable, int default_size) {
  std::size_t requested = 0;
  // Only schedulables flagged as fibers carry a Fiber as their argument, so the registered
  // function is called for those alone.
  if (schedulable->has_managed_flag(
          base::scheduling::Schedulable::kFiberFlag)) {
    if (const FiberStackSizeFunction function =
            fiber_stack_size.load(std::memory_order_acquire)) {
      // A result of 0 means the fiber asks for nothing, and the default is used instead.
      requested = function(schedulable->argument);
    }
  }
  thread::Options options;
  options.set_stack_size(StackSizeClassToStackSize(
      InternalRequestedStackSizeToStackSizeClass(requested, default_size)));
  return options;
}

StackExtent CurrentThreadStack() {
  StackExtent extent;
  pthread_attr_t attributes;
  // On failure the extent is returned with both fields 0, as the header promises.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return extent;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
    // The frame itself: a sanitizer may keep locals on a heap of its own.
    const auto top =
        reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto bottom = reinterpret_cast<std::uintptr_t>(low);
    extent.size = size;
    extent.room = top > bottom ? top - bottom : 0;
  }
  // Only reached after pthread_getattr_np succeeded, which is when the attributes need destroying.
  pthread_attr_destroy(&attributes);
  return extent;
}

}  // namespace internal
}  // namespace thread
