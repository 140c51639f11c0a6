#ifndef THREAD_PROCESS_DIAGNOSTICS_H_
#define THREAD_PROCESS_DIAGNOSTICS_H_

// What the thread library needs of the process runtime glue: stack and
// address-map text, raw writes to standard error and the signal-stack policy.
// Kept behind these few functions so the glue can take them over in one place.

#include <cstddef>
#include <string>

#include "absl/strings/string_view.h"

namespace thread {
namespace internal {

// "    @ <pc>  <symbol>" lines for the given return addresses.
std::string StackTraceText(void* const* pcs, int depth);
// The process's memory map (/proc/self/maps).
std::string AddressMapText();
// Straight to descriptor 2, without allocating; usable when logging is not.
void WriteToStderr(absl::string_view text);

// Whether the process has begun to exit (exit handlers running or the fatal
// path taken), and the call that marks it.
bool ProcessIsDying();
void SignalThatProcessIsDying();
// The process id of the main thread, the target of process-wide signals.
int MainThreadPid();

// Whether threads give themselves an alternate signal stack. Only crash
// handlers need one and this library installs none, so it is false.
bool UseAlternateSignalStack();
size_t AlternateSignalStackSize();

}  // namespace internal
}  // namespace thread

#endif  // THREAD_PROCESS_DIAGNOSTICS_H_
