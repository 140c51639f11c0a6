/*
 * Keeps process-wide counters, one set per object name, of live memory objects and traces them as
 * Perfetto counter tracks. Each scoped instance registers an allocation when it is constructed and
 * a deallocation when it is destroyed. The map is guarded by a mutex and hands back a copy of the
 * updated counters, which are then emitted only while the framework's track-event category is
 * enabled. All instances with the same name share one set of counters.
 */
#include "framework/profiler/perfetto_scoped_memory_object_counters.h"

#include "absl/strings/str_cat.h"
#include "framework/calculator_context.h"
#include "framework/legacy_calculator_support.h"
#include "framework/profiler/track_event_categories.h"

namespace orvanta {
namespace {

using TrackEvent = perfetto::orvanta::TrackEvent;

std::string GetNodeName() {
  // The name comes from the calculator context registered as current for the calling thread.
  const CalculatorContext* context =
      LegacyCalculatorSupport::Scoped<CalculatorContext>::current();
  return context != nullptr ? context->NodeName() : "(unknown)";
}

}  // namespace

PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap::Counters
PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap::
    RegisterBufferAllocation(const std::string& name, uint64_t size) {
  absl::MutexLock lock(&mutex_);
  // operator[] creates a zeroed entry the first time a name is seen.
  Counters& counters = counters_[name];
  ++counters.allocations;
  ++counters.buffers;
  counters.bytes += static_cast<int64_t>(size);
  // The copy is taken under the lock, so the four values emitted later come from one consistent
  // moment.
  return counters;
}

PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap::Counters
PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap::
    RegisterBufferDeallocation(const std::string& name, uint64_t size) {
  absl::MutexLock lock(&mutex_);
  Counters& counters = counters_[name];
  ++counters.deallocations;
  // Two 100-byte allocations followed by one release leave allocations 2, deallocations 1, buffers
  // 1 and bytes 100.
  --counters.buffers;
  counters.bytes -= static_cast<int64_t>(size);
  return counters;
}

PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap::Counters
PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap::Get(
    const std::string& name) {
  absl::MutexLock lock(&mutex_);
  auto it = counters_.find(name);
  // Unlike registration, Get never inserts; an unseen name reads as all zeros.
  return it != counters_.end() ? it->second : Counters();
}

PerfettoScopedMemoryObjectCounters::ThreadSafeCounterMap&
PerfettoScopedMemoryObjectCounters::GetThreadSafeCounterMapSingleton() {
  // Never deleted, so instances destroyed late during process exit can still reach it.
  static ThreadSafeCounterMap* const map = new ThreadSafeCounterMap;
  return *map;
}

PerfettoScopedMemoryObjectCounters::PerfettoScopedMemoryObjectCounters(
    const std::string& name, uint64_t size_bytes, bool per_node)
    : object_name_(per_node ? absl::StrCat(name, ":", GetNodeName()) : name),
      allocations_track_(absl::StrCat(object_name_, " - Num Allocations")),
      deallocations_track_(absl::StrCat(object_name_, " - Num Deallocations")),
      buffers_track_(absl::StrCat(object_name_, " - Num Buffers")),
      bytes_track_(absl::StrCat(object_name_, " - Allocated Bytes")),
      size_bytes_(size_bytes) {
  UpdateCounters(GetThreadSafeCounterMapSingleton().RegisterBufferAllocation(
      object_name_, size_bytes_));
}

PerfettoScopedMemoryObjectCounters::~PerfettoScopedMemoryObjectCounters() {
  UpdateCounters(GetThreadSafeCounterMapSingleton().RegisterBufferDeallocation(
      object_name_, size_bytes_));
}

void PerfettoScopedMemoryObjectCounters::UpdateCounters(
    const ThreadSafeCounterMap::Counters& counters) const {
  // Counting in the map goes on even while tracing is off; only the emission is skipped.
  if (!TrackEvent::IsEnabled()) return;
  // One timestamp is shared by all four tracks so their samples line up.
  const uint64_t time_ns = perfetto::GetTraceTimeNs();
  Trace_Counter(allocations_track_, time_ns, counters.allocations);
  Trace_Counter(deallocations_track_, time_ns, counters.deallocations);
  Trace_Counter(buffers_track_, time_ns, counters.buffers);
  Trace_Counter(bytes_track_, time_ns, counters.bytes);
}

void PerfettoScopedMemoryObjectCounters::Trace_Counter(
    const std::string& track_name, uint64_t time_ns, int64_t value) {
  TrackEvent::categories().Counter(
      TrackEvent::kOrvanta, perfetto::CounterTrack(track_name), time_ns, value);
}

}  // namespace orvanta
