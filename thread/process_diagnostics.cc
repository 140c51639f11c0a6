/*
 * Implements the process glue with plain means: symbolized stack text, the /proc address map,
 * unbuffered writes to standard error, and a process-wide dying flag. The flag is written with
 * release ordering and read with acquire ordering. Alternate signal stacks are turned off here.
 */
#include "thread/process_diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "absl/debugging/symbolize.h"
#include "absl/strings/str_format.h"

namespace thread {
namespace internal {

std::string StackTraceText(void* const* pcs, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    char symbol[1024];
    // Return addresses point after the call; look up the call itself.
    const char* name =
        absl::Symbolize(static_cast<char*>(pcs[i]) - 1, symbol, sizeof(symbol))
            ? symbol
            : "(unknown)";
    absl::StrAppendFormat(&text, "    @ %p  %s\n", pcs[i], name);
  }
  return text;
}

std::string AddressMapText() {
  std::string text;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  // The result is empty when the map cannot be opened. Reading stops at end of file or at the
  // first error, and keeps what was read up to that point.
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

void WriteToStderr(absl::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    // A partial write resumes from where it stopped. An error or a zero-length write drops the
    // rest of the text.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {
std::atomic<bool> process_dying{false};
}  // namespace

bool ProcessIsDying() { return process_dying.load(std::memory_order_acquire); }

void SignalThatProcessIsDying() {
  // This release store pairs with the acquire load in ProcessIsDying.
  process_dying.store(true, std::memory_order_release);
}

int MainThreadPid() { return static_cast<int>(getpid()); }

bool UseAlternateSignalStack() { return false; }

size_t AlternateSignalStackSize() {
  return static_cast<size_t>(SIGSTKSZ) * 4;
}

}  // namespace internal
}  // namespace thread
