#ifndef BASE_STACKTRACE_H_
#define BASE_STACKTRACE_H_

#include <string>

// Diagnostic text about the running process: the current stack, stack dumps
// of given program counters and the memory map, written through a writer the
// caller chooses, so the same dump can go to stderr (async-signal-safe), a
// stream or a string.

namespace base {

// "Stack trace:\n" followed by one line per frame of the caller's stack
// ("    @ <pc>  <symbol>\n"), leaving out this function itself.
std::string CurrentStackTrace();

// Receives NUL-terminated pieces of a dump.
using DebugWriter = void(const char* text, void* arg);

// Writes to stderr with write(2); `arg` is ignored. Async-signal-safe.
void DebugWriteToStderr(const char* text, void* arg);
// `arg` is a std::ostream*.
void DebugWriteToStream(const char* text, void* arg);
// `arg` is a std::string* to append to.
void DebugWriteToString(const char* text, void* arg);

// Writes one line per frame of the caller's stack, skipping `skip_count`
// frames above the caller, at most `dump_stack_frames_limit` frames.
void DumpStackTrace(int skip_count, DebugWriter* writer, void* arg);

// Writes `pc` (when not null) and then `depth` frames of `stack`.
void DumpPCAndStackTrace(void* pc, void* const stack[], int depth,
                         DebugWriter* writer, void* arg);

// Writes the executable mappings of this process ("--- Memory map: ---"
// and one line per mapping); nothing when the map cannot be read.
void DumpAddressMap(DebugWriter* writer, void* arg);


}  // namespace base

#endif  // BASE_STACKTRACE_H_
