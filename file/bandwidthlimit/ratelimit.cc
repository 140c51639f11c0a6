// The copy bandwidth limit, for copy tools outside this library: registered
// so that command lines naming it still parse. Nothing here reads it.

#include <cstdint>

#include "base/commandlineflags.h"

DEFINE_V1_FLAG(int64, int64_t, copy_bwlimit, 0,
               "Limit copy transfer rate.  In KB/s, so '500' means 500 KB/s. "
               "A value of <=0 is ignored.")
