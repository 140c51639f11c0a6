#ifndef FRAMEWORK_PROFILER_PERFETTO_SCOPED_MEMORY_OBJECT_COUNTERS_H_
#define FRAMEWORK_PROFILER_PERFETTO_SCOPED_MEMORY_OBJECT_COUNTERS_H_

#include <cstdint>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"

namespace orvanta {

// Counts one allocated object of a kind (say, a GL texture) for its
// lifetime, in process-wide counters per object name, and traces them as
// counter tracks "<name> - Num Allocations", "- Num Deallocations",
// "- Num Buffers" and "- Allocated Bytes" while the framework's track-event
// category is enabled. Any thread.
class PerfettoScopedMemoryObjectCounters {
 public:
  class ThreadSafeCounterMap {
   public:
    struct Counters {
      int64_t allocations = 0;
      int64_t deallocations = 0;
      int64_t buffers = 0;  // live
      int64_t bytes = 0;    // live
    };

    // The counters after the change.
    Counters RegisterBufferAllocation(const std::string& name, uint64_t size);
    Counters RegisterBufferDeallocation(const std::string& name, uint64_t size);
    Counters Get(const std::string& name);

   private:
    absl::Mutex mutex_;
    // Entries are never removed.
    absl::flat_hash_map<std::string, Counters> counters_
        ABSL_GUARDED_BY(mutex_);
  };

  // With `per_node` the name gets ":" and the name of the calculator node
  // running on the calling thread, or "(unknown)" outside one.
  PerfettoScopedMemoryObjectCounters(const std::string& name,
                                     uint64_t size_bytes, bool per_node);
  ~PerfettoScopedMemoryObjectCounters();
  PerfettoScopedMemoryObjectCounters(
      const PerfettoScopedMemoryObjectCounters&) = delete;
  PerfettoScopedMemoryObjectCounters& operator=(
      const PerfettoScopedMemoryObjectCounters&) = delete;

  // Created on first use, never destroyed.
  static ThreadSafeCounterMap& GetThreadSafeCounterMapSingleton();

 private:
  void UpdateCounters(const ThreadSafeCounterMap::Counters& counters) const;
  static void Trace_Counter(const std::string& track_name, uint64_t time_ns,
                            int64_t value);

  const std::string object_name_;
  const std::string allocations_track_;
  const std::string deallocations_track_;
  const std::string buffers_track_;
  const std::string bytes_track_;
  const uint64_t size_bytes_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_PROFILER_PERFETTO_SCOPED_MEMORY_OBJECT_COUNTERS_H_
