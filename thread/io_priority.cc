/*
 * Checks level, class and hint against their kernel ranges, packs them into one ioprio value and
 * sets it for a single process or thread through the raw ioprio_set system call. Failures log a
 * warning; successes are logged only up to a shared cap.
 */
#include "thread/io_priority.h"

#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log.h"

namespace util {
namespace {

constexpr int kWhoProcess = 1;  // a single process or thread
constexpr int kMaxLevel = 7;
constexpr int kMaxClass = 3;
constexpr int kMaxHint = 1023;
constexpr int kSuccessLogs = 32;

absl::Mutex success_log_mu(absl::kConstInit);
int success_logs ABSL_GUARDED_BY(success_log_mu) = 0;

}  // namespace

bool SetIOPriority(int id, int io_class, int level, int hint) {
  if (level < 0 || level > kMaxLevel) {
    LOG(ERROR) << "Requested I/O priority " << level << " is out of range [0-"
               << kMaxLevel << "]";
    return false;
  }
  if (io_class < 0 || io_class > kMaxClass) {
    LOG(ERROR) << "Requested I/O priority class " << io_class
               << " cannot be used for setting io-priority";
    return false;
  }
  if (hint < 0 || hint > kMaxHint) {
    LOG(ERROR) << "Requested I/O priority hint " << hint
               << " is out of range [0-" << kMaxHint << "]";
    return false;
  }
  // Level fills bits 0-2, hint bits 3-12 and class bits 13-15; class 2, level 4, hint 0 gives 4 |
  // 2 << 13 = 16388.
  const int value = level | (hint << 3) | (io_class << 13);
  if (syscall(SYS_ioprio_set, kWhoProcess, id, value) != 0) {
    const int err = errno;
    LOG(WARNING) << "Failed to set process I/O priority to class " << io_class
                 << " priority " << level << " hint " << hint << ": "
                 << strerror(err);
    if (hint != 0 && io_class == kIOPriorityClassBestEffort) {
      LOG(WARNING) << "Kernel might not have a support for I/O priority hints.";
    }
    return false;
  }
  absl::MutexLock lock(&success_log_mu);
  // The count is shared by all callers under success_log_mu, so after 32 successes the process
  // logs none.
  if (success_logs < kSuccessLogs) {
    ++success_logs;
    LOG(INFO) << "Process " << id << " I/O priority set: class " << io_class
              << " level " << level << " hint " << hint;
  }
  return true;
}

}  // namespace util
