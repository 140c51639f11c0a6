#ifndef BASE_WEAK_LINKS_H_
#define BASE_WEAK_LINKS_H_

// Links to facilities the host process may provide; each answers false when
// the process lacks them.

#include <cstdint>

namespace stats_tallio {
// Opaque to this library; filled by the host's statistics exporter.
struct RootInfo;
namespace weak {
bool GetRootInfoSignalSafe(RootInfo* info);
}  // namespace weak
}  // namespace stats_tallio

namespace base {

bool HasDuplicateGlobalSymbols();

// Mutex contention samples: accepted and dropped, no profiler here.
void SubmitMutexProfileData(std::int64_t wait_cycles);
void SubmitMutexLockProfileData(const void* mu, std::int64_t wait_cycles);
void SubmitMutexUnlockProfileData(const void* mu, std::int64_t wait_cycles,
                                  std::int64_t hold_cycles,
                                  std::int64_t unlock_cycles);

}  // namespace base

#endif  // BASE_WEAK_LINKS_H_
