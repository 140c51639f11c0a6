// Flags over the tunables of Abseil's and Protocol Buffers' internals. Each
// update action runs once at load with the default.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/container/internal/hashtablez_sampler.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/strings/internal/cord_internal.h"
#include "absl/strings/internal/cordz_functions.h"
#include "absl/synchronization/mutex.h"

namespace {

// Report, not abort: a detected cycle in the host's locking must not end
// the host. An explicit TAVORO_SYNCH_DEADLOCK_DETECTION still wins.
constexpr std::int32_t kDefaultDeadlockDetection = 1;

std::int32_t DeadlockDetectionDefault() {
  const char* env = std::getenv("TAVORO_SYNCH_DEADLOCK_DETECTION");
  std::int32_t value;
  std::string error;
  if (env != nullptr && absl::ParseFlag(env, &value, &error)) return value;
  return kDefaultDeadlockDetection;
}

}  // namespace

ABSL_FLAG(bool, synch_check_invariants, false,
          "Check mutex invariants on every lock and unlock")
    .OnUpdate([] {
      absl::EnableMutexInvariantDebugging(
          absl::GetFlag(FLAGS_synch_check_invariants));
    });
ABSL_FLAG(int32_t, synch_deadlock_detection, DeadlockDetectionDefault(),
          "Mutex deadlock detection: 0 or less ignores, 1 reports, 2 or more "
          "aborts")
    .OnUpdate([] {
      const std::int32_t mode = absl::GetFlag(FLAGS_synch_deadlock_detection);
      absl::SetMutexDeadlockDetectionMode(
          mode <= 0   ? absl::OnDeadlockCycle::kIgnore
          : mode == 1 ? absl::OnDeadlockCycle::kReport
                      : absl::OnDeadlockCycle::kAbort);
    });
ABSL_FLAG(int32_t, cordz_mean_interval, 50000,
          "Mean number of cords created between two sampled cords")
    .OnUpdate([] {
      absl::cord_internal::set_cordz_mean_interval(
          absl::GetFlag(FLAGS_cordz_mean_interval));
    });
// This Abseil has no copy-sharing threshold and no rvalue stealing switch:
// the two flags are accepted and have no effect.
ABSL_FLAG(int32_t, copy_sharing_threshold, 512,
          "Cords shorter than this are copied rather than shared");
ABSL_FLAG(bool, cord_steals_from_rvalue_strings, false,
          "Cords built from rvalue strings take over their buffers");
ABSL_FLAG(bool, cord_shallow_subcords, false,
          "Subcords share the nodes of their parent")
    .OnUpdate([] {
      absl::cord_internal::enable_shallow_subcords(
          absl::GetFlag(FLAGS_cord_shallow_subcords));
    });
ABSL_RETIRED_FLAG(bool, cord_enable_btree, false, "retired");
ABSL_RETIRED_FLAG(bool, cord_enable_ring_buffer, false, "retired");

ABSL_FLAG(bool, hashtablez_sample_enabled, true,
          "Sample hash tables for the hash-table profiler")
    .OnUpdate([] {
      absl::container_internal::SetHashtablezEnabled(
          absl::GetFlag(FLAGS_hashtablez_sample_enabled));
    });
ABSL_FLAG(int32_t, hashtablez_sample_parameter, 1024,
          "Mean number of hash tables created between two sampled ones")
    .OnUpdate([] {
      absl::container_internal::SetHashtablezSampleParameter(
          absl::GetFlag(FLAGS_hashtablez_sample_parameter));
    });
ABSL_FLAG(int32_t, hashtablez_max_samples, 1048576,
          "Soft limit of sampled hash tables")
    .OnUpdate([] {
      absl::container_internal::SetHashtablezMaxSamples(
          absl::GetFlag(FLAGS_hashtablez_max_samples));
    });

// This Protocol Buffers release has no arena sampler: the flags are accepted
// and have no effect.
ABSL_FLAG(bool, pbarenaz_sample_enabled, true, "Sample thread-safe arenas");
ABSL_FLAG(int32_t, pbarenaz_sample_parameter, 1024,
          "Mean number of arenas created between two sampled ones");
ABSL_FLAG(int32_t, pbarenaz_max_samples, 1048576,
          "Soft limit of sampled arenas");
