/*
 * Splits "/remote/host[:port]/path" names into host and remainder. When asked, it appends a
 * default port to the host or rewrites port 4901 to 4903, as a command-line flag allows. Each
 * rewrite may log an error, rate-limited across threads by a compare-and-swap on one shared
 * timestamp. The rate limit's clock can be replaced for tests.
 */
#include "file/base/remote_file_name.h"

#include <atomic>
#include <cstdint>

#include "absl/base/attributes.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/commandlineflags.h"
#include "compat/log/log.h"

// Defaults to true, so the rewrite happens unless the flag is turned off.
DEFINE_V1_FLAG(bool, bool, rovanet_replace_hivellet_port, true,
               "Whether to replace deprecated Hivellet RovanetServer port "
               "(4901) with logmanager port (4903) when opening /remote file "
               "paths")

namespace {

constexpr absl::string_view kRemotePrefix = "/remote/";
constexpr absl::string_view kRetiredPortSuffix = ":4901";
constexpr absl::string_view kReplacementPortSuffix = ":4903";
constexpr absl::Duration kPortLogInterval = absl::Seconds(60);

// Null means the real clock. The release store in SetClockForTesting pairs with the acquire load
// in ShouldLogPortReplacement.
ABSL_CONST_INIT std::atomic<util::Clock*> port_log_clock{nullptr};
// Nanoseconds since the epoch of the last line; INT64_MIN before the first.
ABSL_CONST_INIT std::atomic<int64_t> last_port_log_nanos{INT64_MIN};

// True at most once per interval, whichever thread asks.
bool ShouldLogPortReplacement() {
  util::Clock* clock = port_log_clock.load(std::memory_order_acquire);
  if (clock == nullptr) clock = util::Clock::RealClock();
  const int64_t now = absl::ToUnixNanos(clock->TimeNow());
  int64_t last = last_port_log_nanos.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads `last`. If another thread has just stored a newer
  // time, the gap falls below 60s and the loop returns false; a spurious failure simply retries.
  // For example, a last log at T gives false at T+59s and true at T+60s.
  while (last == INT64_MIN ||
         absl::Nanoseconds(now) - absl::Nanoseconds(last) >= kPortLogInterval) {
    if (last_port_log_nanos.compare_exchange_weak(last, now,
                                                  std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// The flag is looked up once and cached. If TryGet fails, the rewrite stays on.
bool ReadReplacePortFlag() {
  static const absl::CommandLineFlag* const flag =
      base::FindV1FlagByStorage(&FLAGS_rovanet_replace_hivellet_port);
  return flag->TryGet<bool>().value_or(true);
}

}  // namespace

absl::string_view ParseRivnetRemoteName(absl::string_view path,
                                        int default_port, std::string* host,
                                        std::string* file_name) {
  // Paths such as "/remote" or "/remotex/h" fail this prefix check.
  if (!absl::StartsWith(path, kRemotePrefix)) return absl::string_view();
  const absl::string_view rest = path.substr(kRemotePrefix.size());
  // When the rest has no '/', find returns npos and the whole rest becomes the host.
  const absl::string_view host_part = rest.substr(0, rest.find('/'));
  if (host != nullptr) {
    host->assign(host_part.data(), host_part.size());
    // A host that already has a port skips this branch and reaches the rewrite check. So
    // "/remote/h:4901/x" with default port 80 still becomes "h:4903".
    if (default_port > 0 && !absl::StrContains(host_part, ':')) {
      absl::StrAppend(host, ":", default_port);
    } else if (host->size() > 4 && absl::EndsWith(*host, kRetiredPortSuffix) &&
               ReadReplacePortFlag()) {
      if (ShouldLogPortReplacement()) {
        LOG(ERROR) << "Replacing deprecated Hivellet RovanetServer port "
                      "(4901) with logmanager port (4903)";
      }
      // Both suffixes are 5 characters long, so overwriting the last five characters swaps the
      // port in place.
      host->replace(host->size() - kReplacementPortSuffix.size(),
                    kReplacementPortSuffix.size(),
                    kReplacementPortSuffix.data(),
                    kReplacementPortSuffix.size());
    }
  }
  // The remainder starts at the first '/' after the host, or is empty.
  const absl::string_view remainder = rest.substr(host_part.size());
  if (file_name != nullptr) file_name->assign(remainder.data(), remainder.size());
  return remainder;
}

namespace file {
namespace remote_file_name_internal {

void SetClockForTesting(util::Clock* clock) {
  port_log_clock.store(clock, std::memory_order_release);
  // Resetting to the sentinel makes the next rewrite log at once, whatever earlier calls logged.
  last_port_log_nanos.store(INT64_MIN, std::memory_order_relaxed);
}

}  // namespace remote_file_name_internal
}  // namespace file
