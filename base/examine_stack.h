#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

// Stack and memory-map dumps written through a caller-chosen writer, so the
// same dump can go to stderr (async-signal-safe), a stream or a string.

namespace base {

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

#endif  // BASE_EXAMINE_STACK_H_
