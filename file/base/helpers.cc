// Settings of the byte-copying helpers, which this library does not contain:
// registered so that command lines naming them still parse. Nothing here
// reads them.

#include <cstdint>

#include "base/commandlineflags.h"

DEFINE_V1_FLAG(int32, int32_t, mbs_to_copy_at_a_time, 1,
               "MBs to copy at a time, for CopyBytes()")
DEFINE_V1_FLAG(int32, int32_t, mbs_to_flush_at_a_time, -1,
               "If >0, force a Sync() to the underlying storage system at "
               "least every mbs_to_flush_at_a_time megabytes")
