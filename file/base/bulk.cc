#include "file/base/bulk.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "file/base/user_name.h"
#include "thread/fiber/channel.h"
#include "thread/fiber/fiber.h"

namespace file {
namespace bulk {
namespace {

// Up to this many calls, one fiber per index is cheaper than a worker pool.
constexpr int kMaxDirectFibers = 100;
constexpr int kWorkers = 100;
constexpr size_t kChannelCapacity = 200;

std::atomic<util::Clock*> test_clock{nullptr};

// The status of the indices never handed out.
absl::Status StoppedStatus(util::Clock* clock) {
  const absl::Time now = clock != nullptr ? clock->TimeNow() : absl::Now();
  if (base::CurrentContext()->deadline() < now) {
    return absl::DeadlineExceededError("BulkRunN");
  }
  return absl::CancelledError("BulkRunN");
}

}  // namespace

absl::Status BulkRunN(std::vector<absl::Status>* results,
                      const std::function<absl::Status(int)>& fn) {
  const int n = static_cast<int>(results->size());
  if (n == 0) return absl::OkStatus();
  std::vector<absl::Status>& out = *results;
  if (n == 1) {
    out[0] = fn(0);
    return out[0];
  }
  const std::string user_name = GetCurrentThreadUserName();
  if (n <= kMaxDirectFibers) {
    thread::Bundle bundle;
    for (int i = 1; i < n; ++i) {
      bundle.Add([i, &user_name, &fn, &out] {
        ScopedFileCurrentThreadUserNameOverride as_caller(user_name);
        out[i] = fn(i);
      });
    }
    out[0] = fn(0);
    bundle.JoinAll();
  } else {
    // Declared before the bundle: the workers read it until they are joined.
    thread::Channel<int> channel(kChannelCapacity);
    thread::Bundle bundle;
    for (int w = 0; w < kWorkers; ++w) {
      bundle.Add([&user_name, &fn, &out, &channel] {
        ScopedFileCurrentThreadUserNameOverride as_caller(user_name);
        int i;
        while (channel.reader()->Read(&i)) out[i] = fn(i);
      });
    }
    util::Clock* const clock = test_clock.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      if (channel.writer()->WriteUnlessCancelledOrExpired(int{i}, clock)) {
        continue;
      }
      // Index i and above were never handed out: no worker touches them.
      const absl::Status stopped = StoppedStatus(clock);
      for (int j = i; j < n; ++j) out[j] = stopped;
      break;
    }
    channel.writer()->Close();
    bundle.JoinAll();
  }
  for (const absl::Status& status : out) {
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

namespace internal {

util::Clock* SetClockForTesting(util::Clock* clock) {
  return test_clock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace internal
}  // namespace bulk
}  // namespace file
