#ifndef BASE_ZONEINFO_H_
#define BASE_ZONEINFO_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace base {

using ZoneInfoSourcePtr =
    std::unique_ptr<absl::time_internal::cctz::ZoneInfoSource>;
using ZoneInfoFallback = std::function<ZoneInfoSourcePtr(const std::string&)>;

// The time-zone source behind Abseil's time library: the system's zone
// files through `fallback`, then the one zone built into the library
// ("America/Los_Angeles"). "Etc/Unknown" is served as "Etc/GMT". Null when
// no source has the zone.
ZoneInfoSourcePtr ZoneInfoSourceFactory(const std::string& name,
                                        const ZoneInfoFallback& fallback);

}  // namespace base

#endif  // BASE_ZONEINFO_H_
