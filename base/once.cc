/*
 * Runs a one-time initialiser through Abseil's call-once on the caller's state word, with the wait
 * style chosen by scheduling_mode.
 */
#include "base/once.h"

#include "absl/base/call_once.h"

static_assert(kTavoroOnceDone == 221, "must match Abseil's done value");

void TavoroOnceInternalInit(std::atomic<std::uint32_t>* state, void (*fn)(),
                            void (*fn_arg)(void*), void* arg,
                            int scheduling_mode) {
  // Any nonzero mode, not only 1, selects cooperative waiting.
  const auto mode = scheduling_mode == 0
                        ? absl::base_internal::SCHEDULE_KERNEL_ONLY
                        : absl::base_internal::SCHEDULE_COOPERATIVE_AND_KERNEL;
  absl::base_internal::CallOnceImpl(state, mode, [&] {
    // `fn` takes precedence; `fn_arg` is called only when `fn` is null.
    if (fn != nullptr) {
      fn();
    } else {
      fn_arg(arg);
    }
  });
}

void TavoroOnceInternalInitSchedCoopAndKernel(std::atomic<std::uint32_t>* state,
                                              void (*fn)()) {
  TavoroOnceInternalInit(state, fn, nullptr, nullptr, 1);
}
