#ifndef FRAMEWORK_PROFILER_TRACK_EVENT_CATEGORIES_H_
#define FRAMEWORK_PROFILER_TRACK_EVENT_CATEGORIES_H_

#include <atomic>
#include <cstdint>

#include "compat/tracing/track_event.h"

namespace perfetto::orvanta {
namespace internal {

inline constexpr Category kCategories[] = {
    {"Orvanta", "Orvanta related functions"}};
extern std::atomic<uint8_t> g_category_state[1];
extern TrackEventCategorySet kCategoryRegistry;

}  // namespace internal

// The framework's track events: one category, "Orvanta".
class TrackEvent {
 public:
  static constexpr size_t kOrvanta = 0;
  static const TrackEventCategorySet& categories() {
    return internal::kCategoryRegistry;
  }
  // One relaxed atomic load.
  static bool IsEnabled() {
    return internal::kCategoryRegistry.IsEnabled(kOrvanta);
  }
  // True on the first registration only.
  static bool Register() { return internal::kCategoryRegistry.Register(); }
};

}  // namespace perfetto::orvanta

namespace orvanta {

// Sets up the system tracing back end and registers the framework's
// category set (once, however often this is called). Called at the end of
// every graph initialisation; any thread.
void InitializePerfetto();

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_TRACK_EVENT_CATEGORIES_H_
