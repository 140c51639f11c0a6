// Settings of the file library's path handling, and names it has retired.

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"

// Read by file-name canonicalisation: when true, remote paths that name the
// local machine are kept remote.
DEFINE_V1_FLAG(bool, bool, localmachine_use_rovanet, false,
               "Use the rovanet for localfiles as well")
// Registered so that command lines naming it still parse; nothing reads it.
DEFINE_V1_FLAG(bool, bool, use_replicated_files, false,
               "DEPRECATED flag, will be removed soon. This flag has no effect "
               "since replicated files are no longer in the Tavoro codebase.")

ABSL_RETIRED_FLAG(int32_t, file_attribute_cache_ttl, 0, "retired");
ABSL_RETIRED_FLAG(int32_t, file_attribute_gc_threshold, 0, "retired");
ABSL_RETIRED_FLAG(bool, file_attribute_dunmere_shadow_hack, false, "retired");
ABSL_RETIRED_FLAG(bool, vantokfile_collect_stats, false, "retired");
