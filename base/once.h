#ifndef BASE_ONCE_H_
#define BASE_ONCE_H_

// One-time initialisation on a 32-bit state word, for function-local
// singletons. Callers test the word for kTavoroOnceDone inline and call the
// entry point only otherwise; concurrent callers wait for the first.

#include <atomic>
#include <cstdint>

constexpr std::uint32_t kTavoroOnceDone = 221;

// Runs `fn` when given, else `fn_arg(arg)`, once per `state`.
// `scheduling_mode` 0: waiters block in the kernel only; 1: waiting may also
// cooperate with a user-level scheduler.
void TavoroOnceInternalInit(std::atomic<std::uint32_t>* state, void (*fn)(),
                            void (*fn_arg)(void*), void* arg,
                            int scheduling_mode);
void TavoroOnceInternalInitSchedCoopAndKernel(std::atomic<std::uint32_t>* state,
                                              void (*fn)());

#endif  // BASE_ONCE_H_
