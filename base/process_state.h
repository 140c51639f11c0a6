#ifndef BASE_PROCESS_STATE_H_
#define BASE_PROCESS_STATE_H_

#include <cstdint>

// Process-wide failure state and the signal-handler policy the thread
// library consults before it installs handlers or alternate stacks. This
// library installs no failure signal handler itself.

// Opaque to this library: nothing here runs the failure callbacks.
struct FailureContext;
using FailureCallback = void (*)(const FailureContext* context, void* arg);

// The process id.
int GetMainThreadPid();

// Appends a callback for the failure path; returns its ticket (1, 2, ...).
std::int32_t RunOnFailure(FailureCallback callback, void* arg);

// Writes the memory map as one info line unless `skip_address_map`.
void DefaultStackDumper(void* arg);
// Replaceable by the thread library; initially DefaultStackDumper.
extern void (*thread_stack_dumper)(void*);

// Whether threads get an alternate signal stack, and its size in bytes.
bool UseAlternateSignalHandlerStack();
int GetRequiredAlternateSignalStackSize();

// Whether the handler called `name` may be installed for `signo`: the
// `install_signal_handlers` / `install_named_signal_handlers` policy, and
// never over a handler someone already installed.
bool ShouldInstallDefaultSignalHandler(const char* name, int signo);
bool UseAlternateStackForSignal(int signo);

// Whether the calling thread is handling a failure signal.
bool InFailureSignalHandler();

namespace base {

bool ProcessIsDying();
void SignalThatProcessIsDying();

namespace internal {

bool SignalHasExistingHandler(int signo);

// The policy of ShouldInstallDefaultSignalHandler() without the check for an
// existing handler.
bool DefaultSignalHandlerFlagEnabled(const char* name, int signo);

// Alternate stack size for a system minimum `min_stack_size` (<= 0 when
// unknown), page size `page_size` and allocator multiplier `multiplier`.
int AlternateSignalStackSize(long min_stack_size, long page_size,
                             int multiplier);

}  // namespace internal
}  // namespace base

#endif  // BASE_PROCESS_STATE_H_
