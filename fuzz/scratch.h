#ifndef FUZZ_SCRATCH_H_
#define FUZZ_SCRATCH_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanta::fuzz {

// A new directory of the run's own (mode 0700) named after `name`, removed
// with its contents at exit. In memory when `in_memory` and the system has a
// memory file system. Aborts when it cannot be made: nothing is fuzzed
// without it.
std::string MakeScratchDir(const std::string& name, bool in_memory = false);

// Fuzzed bytes as a path. Relative paths with a directory part are taken
// under `scratch`, so that the fuzzer can reach the files set up there; bare
// names stay bare, as they may name embedded entries.
std::string FuzzedPath(const std::string& scratch, const uint8_t* data,
                       size_t size);

}  // namespace orvanta::fuzz

#endif  // FUZZ_SCRATCH_H_
