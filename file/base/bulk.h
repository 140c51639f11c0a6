#ifndef FILE_BASE_BULK_H_
#define FILE_BASE_BULK_H_

// Runs one call per index of a result list concurrently on fibers, for the
// bulk operations of file factories.

#include <functional>
#include <vector>

#include "absl/status/status.h"
#include "util/time/clock.h"

namespace file {
namespace bulk {

// Calls `fn(i)` once for every index i of `*results` (sized by the caller)
// and stores its status in (*results)[i]; returns the first non-OK entry in
// index order, else OK.
//
// One call runs on the calling thread. Up to 100 calls run index 0 on the
// calling thread and every other index on a fiber of its own. Above that,
// 100 worker fibers take indices from a channel of 200 slots, so at most 100
// calls run and 200 wait whatever the size. When the caller is cancelled,
// or its context's deadline passes while it waits for a free slot, no
// further index is handed out: those entries get CANCELLED or
// DEADLINE_EXCEEDED "BulkRunN" and their calls never run.
//
// Every fiber acts for the caller's per-thread user name while it works.
// `fn` must be safe to call from several threads at once; each call writes
// only its own entry.
absl::Status BulkRunN(std::vector<absl::Status>* results,
                      const std::function<absl::Status(int)>& fn);

namespace internal {

// Test seam: the clock the hand-out of indices waits on. Null, the default,
// is real time. Returns the clock installed before.
util::Clock* SetClockForTesting(util::Clock* clock);

}  // namespace internal
}  // namespace bulk
}  // namespace file

#endif  // FILE_BASE_BULK_H_
