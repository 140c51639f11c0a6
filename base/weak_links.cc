/*
 * Forwards to optional host functions declared weak, returning false when the host defines none,
 * and provides empty mutex-profile sinks.
 */
#include "base/weak_links.h"

// Defined by the host process when it has them.
extern "C" bool stats_tallio_experimental_export_root_scoped_data_signal_safe(
    stats_tallio::RootInfo* info) __attribute__((weak));
namespace base {
bool HasDuplicateGlobalSymbolsInternal() __attribute__((weak));
}  // namespace base

namespace stats_tallio {
namespace weak {

bool GetRootInfoSignalSafe(RootInfo* info) {
  // An undefined weak function has a null address, so it must be tested before it is called.
  if (stats_tallio_experimental_export_root_scoped_data_signal_safe == nullptr) {
    return false;
  }
  return stats_tallio_experimental_export_root_scoped_data_signal_safe(info);
}

}  // namespace weak
}  // namespace stats_tallio

namespace base {

bool HasDuplicateGlobalSymbols() {
  // The same null test, for the duplicate-symbol check.
  if (HasDuplicateGlobalSymbolsInternal == nullptr) return false;
  return HasDuplicateGlobalSymbolsInternal();
}

void SubmitMutexProfileData(std::int64_t) {}
void SubmitMutexLockProfileData(const void*, std::int64_t) {}
void SubmitMutexUnlockProfileData(const void*, std::int64_t, std::int64_t,
                                  std::int64_t) {}

}  // namespace base
