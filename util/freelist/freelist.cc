// Settings of the free-list allocator, which this library does not contain:
// registered so that command lines naming them still parse. Nothing here
// reads them.

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"

DEFINE_V1_FLAG(bool, bool, use_freelists, true,
               "If this is unset, all freelist functionality will be disabled. "
               "This is very useful for debugging memory leaks, as freelists "
               "will no longer show up as large allocations.")
ABSL_RETIRED_FLAG(bool, expensive_freelist_debug_check, false, "retired");
