/*
 * Holds the enabled state of the framework's single tracing category and its category set, and
 * starts system-backend tracing before registering that set.
 */
#include "framework/profiler/track_event_categories.h"

#include "absl/base/attributes.h"

namespace perfetto::orvanta::internal {

// Constant-initialized, so usable from any static initializer.
ABSL_CONST_INIT std::atomic<uint8_t> g_category_state[1] = {};
// The count 1 matches the one listed category and the one state slot.
ABSL_CONST_INIT TrackEventCategorySet kCategoryRegistry(kCategories, 1,
                                                        g_category_state);

}  // namespace perfetto::orvanta::internal

namespace orvanta {

void InitializePerfetto() {
  perfetto::TracingInitArgs args;
  args.backends = perfetto::kSystemBackend;
  perfetto::Tracing::Initialize(args);
  perfetto::orvanta::TrackEvent::Register();
}

}  // namespace orvanta
