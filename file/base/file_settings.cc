// Settings of the file library that no code here reads: flags kept so that
// command lines and configurations naming them still parse, names it has
// retired, and the per-thread state of asynchronous pipes.

#include <cstdint>
#include <stack>
#include <string>
#include <variant>
#include <vector>

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"

DEFINE_V1_FLAG(int32, int32_t, aiopipe_log, 0, "Logging level for AIOPipe")
DEFINE_V1_FLAG(
    int64, int64_t, checkpointing_hack_initial_suffix_bytes, 2048576,
    "The initial scan size used when looking for a limited number of recent "
    "valid records in a checkpoint file (usually just a single record). We "
    "start by scanning this much of the checkpoint file ending, and double "
    "this suffix size until we find the number of valid records requested.")
// Read by the "file" initialiser, through the flag registry.
DEFINE_V1_FLAG(string, std::string, datadir, ".", "Data path for big files")

ABSL_RETIRED_FLAG(bool, keep_checksum_for_checkpoints, false, "retired");
ABSL_RETIRED_FLAG(bool, sync_all_for_checkpoints, false, "retired");
ABSL_RETIRED_FLAG(bool, file_open_rejects_ambiguous_paths, false, "retired");

class AIOPipe;

namespace file {

class AsyncIO;

namespace aiopipe_internal {

// Per-thread state of asynchronous pipes, which this library does not
// contain.
thread_local bool is_executing = false;
thread_local std::stack<std::variant<AIOPipe*, AsyncIO*>,
                        std::vector<std::variant<AIOPipe*, AsyncIO*>>>
    aio_finish_stack;

}  // namespace aiopipe_internal
}  // namespace file
