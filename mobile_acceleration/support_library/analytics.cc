/*
 * Gives analytics a fallback that records nothing. Receivers are looked up by name in a
 * process-wide table under a mutex, and any name not in it resolves to one shared no-op receiver
 * whose started events are themselves no-ops.
 */
#include "mobile_acceleration/support_library/analytics.h"

#include <limits>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace acceleration {
namespace {

class NoOpStartedEvent : public StartedEvent {
 public:
  void End(const EventResults&) override {}
  void Hang(bool, int32_t) override {}
};

class NoOpAnalyticsReceiver : public AnalyticsReceiver {
 public:
  std::unique_ptr<StartedEvent> Start(const Acceleration&,
                                      const EventParams&) override {
    return std::make_unique<NoOpStartedEvent>();
  }
  void NotifyProcessLifecycleState(bool) override {}
  void MissingEnd(const Acceleration&, const EventParams&) override {}
  void WholeEvent(const Acceleration&, const EventParams&,
                  const EventResults&, absl::Time, absl::Time) override {}
  bool ShouldDisableDueToCrashes(const Acceleration&) override { return false; }
  int32_t GetStartCount(const Acceleration&, EventType) override {
    // Returns the int32 maximum, 2147483647, which is what the tests expect from the no-op
    // receiver.
    return std::numeric_limits<int32_t>::max();
  }
  std::vector<ValidationTestResult> GetValidationTestResults(
      const Acceleration&) override {
    return {};
  }
};

// Receivers by name. Nothing in this library registers one; the table is
// where a host build would add them.
struct ReceiverTable {
  absl::Mutex mutex;
  // The transparent std::less<> lets find take a string_view without building a std::string key.
  std::map<std::string, AnalyticsReceiver*, std::less<>> receivers
      ABSL_GUARDED_BY(mutex);
};

ReceiverTable& Table() {
  // Allocated on first use and never deleted, so it stays valid until the process ends.
  static auto* table = new ReceiverTable();
  return *table;
}

}  // namespace

AnalyticsReceiver* AnalyticsReceiver::GetReceiver(absl::string_view name) {
  // A single no-op receiver serves every unknown name and is never deleted, which is why callers
  // may keep the pointer.
  static auto* no_op = new NoOpAnalyticsReceiver();
  ReceiverTable& table = Table();
  absl::MutexLock lock(&table.mutex);
  auto it = table.receivers.find(name);
  return it == table.receivers.end() ? no_op : it->second;
}

void LogModifyGraphWithDelegate(absl::string_view, absl::string_view,
                                absl::string_view) {}

}  // namespace acceleration
