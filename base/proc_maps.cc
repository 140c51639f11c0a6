/*
 * Reads /proc files into fixed buffers, so it can run where allocation is unwelcome, optionally
 * redirecting them under a prefix taken from the procfs_prefix flag. Each update of the flag
 * copies its value into a lazily allocated 4096-byte array guarded by a spinlock.
 * ConstructFilename reads that array and puts it before any format that starts with "/proc", then
 * fills in the pid. ProcMapsIterator builds and opens the task maps path in Init, and each NextExt
 * call refills its buffer in place, cuts out one line and parses it with sscanf.
 * ReadProcFileToString uses the same path builder and reads up to a byte cap into a string.
 */
#include "base/proc_maps.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "absl/base/const_init.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "compat/log/log.h"

namespace {

// Constant-initialized, so the lock is usable before dynamic initializers run, including from the
// flag's update hook.
ABSL_CONST_INIT absl::base_internal::SpinLock prefix_lock(
    absl::kConstInit, absl::base_internal::SCHEDULE_KERNEL_ONLY);
// Created by the first non-empty flag value; never freed so that readers on
// the failure path never see it go away.
char* procfs_prefix_storage ABSL_GUARDED_BY(prefix_lock) = nullptr;
// Flag values longer than 4095 characters are cut short by the snprintf below.
constexpr std::size_t kPrefixCapacity = 4096;

void SetProcfsPrefix(const std::string& value) {
  absl::base_internal::SpinLockHolder lock(&prefix_lock);
  // An empty value clears the array in place rather than freeing it, so ConstructFilename then
  // copies zero prefix bytes.
  if (value.empty()) {
    if (procfs_prefix_storage != nullptr) procfs_prefix_storage[0] = '\0';
    return;
  }
  if (procfs_prefix_storage == nullptr) {
    procfs_prefix_storage = new char[kPrefixCapacity];
  }
  // snprintf writes at most kPrefixCapacity bytes including the terminator, so the array always
  // holds a terminated string.
  std::snprintf(procfs_prefix_storage, kPrefixCapacity, "%s", value.c_str());
}

int OpenProcFile(const char* format, int pid) {
  char path[4096];
  // A path that does not fit the 4096-byte stack buffer aborts inside ConstructFilename rather
  // than being opened truncated.
  proc_maps_internal::ConstructFilename(format, pid, path, sizeof(path));
  int fd;
  // open is retried while it is interrupted by a signal; any other failure returns the negative
  // descriptor.
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && VLOG_IS_ON(2)) {
    // errno is copied at once, before any further call can overwrite it.
    int error = errno;
    char description[256];
    // The returned pointer is printed rather than `description`, because this form of strerror_r
    // may return a static string and leave the buffer untouched.
    const char* text = strerror_r(error, description, sizeof(description));
    ABSL_RAW_LOG(INFO, "%s: Error opening file %s for reading: %s [%d]", format,
                 path, text, error);
  }
  return fd;
}

}  // namespace

// The hook runs on every SetFlag, so the cached prefix follows the flag; setting it back to ""
// clears the redirection.
ABSL_FLAG(std::string, procfs_prefix, "",
          "Directory prepended to every /proc path this process reads.")
    .OnUpdate([] { SetProcfsPrefix(absl::GetFlag(FLAGS_procfs_prefix)); });

namespace proc_maps_internal {

void ConstructFilename(const char* format, int pid, char* buf,
                       std::size_t buf_size) {
  // A pid of 0 means the calling process.
  if (pid == 0) pid = static_cast<int>(::getpid());
  std::size_t used = 0;
  // Only formats whose first five characters are "/proc" get the prefix. With prefix "/tmp/x",
  // "/proc/%d/stat" and pid 42 give "/tmp/x/proc/42/stat", while "/tmp/%d" stays "/tmp/42".
  if (std::strncmp(format, "/proc", 5) == 0) {
    absl::base_internal::SpinLockHolder lock(&prefix_lock);
    if (procfs_prefix_storage != nullptr) {
      // The prefix is copied without its terminator; snprintf below writes the rest of the path
      // and the terminator right after it.
      used = std::min(std::strlen(procfs_prefix_storage), buf_size);
      std::memcpy(buf, procfs_prefix_storage, used);
    }
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The pid is passed twice so that two-%d formats such as the task maps path fill both; a format
  // with one %d ignores the extra argument.
  int n = std::snprintf(buf + used, buf_size - used, format, pid, pid);
#pragma GCC diagnostic pop
  // A result equal to the remaining space means snprintf dropped the last character to fit the
  // terminator, so it counts as truncation.
  ABSL_RAW_CHECK(n >= 0 && static_cast<std::size_t>(n) < buf_size - used,
                 "Output truncated.");
}

}  // namespace proc_maps_internal

ProcMapsIterator::ProcMapsIterator(int pid, Buffer* buffer) {
  Init(pid, buffer);
}

// With a null buffer the iterator allocates its own and owns it. The path is built in the data
// buffer itself, because open no longer needs it once it returns.
void ProcMapsIterator::Init(int pid, Buffer* buffer) {
  if (buffer == nullptr) {
    buffer = new Buffer;
    owns_buffer_ = true;
  }
  ibuf_ = buffer->buf_;
  // All cursors start at the buffer start, so the first NextExt finds no newline and reads from
  // the file.
  stext_ = etext_ = nextline_ = ebuf_ = ibuf_;
  at_eof_ = false;
  proc_maps_internal::ConstructFilename("/proc/%d/task/%d/maps", pid, ibuf_,
                                        Buffer::kBufSize);
  // If open fails, fd_ stays negative: Valid() is false and NextExt returns false at once.
  do {
    fd_ = ::open(ibuf_, O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
}

ProcMapsIterator::~ProcMapsIterator() {
  if (fd_ >= 0) ::close(fd_);
  // ibuf_ points at buf_, the only member of Buffer, so it has the same address as the Buffer that
  // was allocated.
  if (owns_buffer_) delete reinterpret_cast<Buffer*>(ibuf_);
}

bool ProcMapsIterator::Next(std::uint64_t* start, std::uint64_t* end,
                            char** flags, std::uint64_t* offset,
                            std::int64_t* inode, char** filename) {
  return NextExt(start, end, flags, offset, inode, filename, nullptr);
}

bool ProcMapsIterator::NextExt(std::uint64_t* start, std::uint64_t* end,
                               char** flags, std::uint64_t* offset,
                               std::int64_t* inode, char** filename,
                               std::uint64_t* dev) {
  if (fd_ < 0) return false;
  // One byte stays free for the sentinel newline.
  char* const limit = ibuf_ + Buffer::kBufSize - 1;
  while (true) {
    char* nl = static_cast<char*>(std::memchr(nextline_, '\n', ebuf_ - nextline_));
    if (nl == nullptr) {
      // Keep the unfinished line and fill the rest of the buffer after it.
      std::size_t count = ebuf_ - nextline_;
      // The unfinished tail moves to the front. For example, 100 leftover bytes end up at
      // ibuf_[0..99], and reads then fill from ibuf_ + 100 up to `limit`.
      std::memmove(ibuf_, nextline_, count);
      nextline_ = ibuf_;
      ebuf_ = ibuf_ + count;
      // Reads continue until the buffer, less the sentinel byte, is full or the file ends. A read
      // error other than EINTR is treated as end of file.
      while (!at_eof_ && ebuf_ < limit) {
        ssize_t n = ::read(fd_, ebuf_, limit - ebuf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          at_eof_ = true;
          break;
        }
        ebuf_ += n;
      }
      nl = static_cast<char*>(std::memchr(nextline_, '\n', ebuf_ - nextline_));
      if (nl == nullptr) {
        if (ebuf_ == nextline_) return false;  // Everything consumed.
        // The last line has no newline, or fills the whole buffer.
        *ebuf_ = '\n';
        nl = ebuf_;
      }
    }
    *nl = '\0';
    stext_ = nextline_;
    // When the newline was the sentinel written at ebuf_, the next line starts at ebuf_. The
    // following call then sees no data and, with at_eof_ set, returns false.
    nextline_ = nl == ebuf_ ? ebuf_ : nl + 1;
    etext_ = nextline_;

    unsigned long long tmp_start, tmp_end, tmp_offset;
    long long tmp_inode;
    unsigned major, minor;
    int filename_offset = 0;
    // %4s limits the permissions to flags_ (4 characters plus terminator), and %n does not count
    // toward the 7 matches. The trailing space skips blanks, so filename_offset lands on the first
    // character of the name. Lines with fewer fields are skipped.
    if (std::sscanf(stext_, "%llx-%llx %4s %llx %x:%x %lld %n", &tmp_start,
                    &tmp_end, flags_, &tmp_offset, &major, &minor, &tmp_inode,
                    &filename_offset) != 7) {
      continue;  // Malformed line.
    }
    std::size_t line_length = std::strlen(stext_);
    if (start) *start = tmp_start;
    if (end) *end = tmp_end;
    if (flags) *flags = flags_;
    if (offset) *offset = tmp_offset;
    if (inode) *inode = tmp_inode;
    // An offset of 0 (%n never reached) or one past the line both yield an empty name at the
    // line's terminator. For example, "7f00-7f10 rw-p 00000000 00:00 0 " gives "".
    if (filename) {
      *filename = (filename_offset == 0 ||
                   static_cast<std::size_t>(filename_offset) > line_length)
                      ? stext_ + line_length
                      : stext_ + filename_offset;
    }
    // For example, device "08:02" becomes makedev(8, 2).
    if (dev) *dev = makedev(major, minor);
    return true;
  }
}

std::int32_t ReadProcFileToString(const char* format, int pid,
                                  std::size_t max_size, std::string* output) {
  ABSL_INTERNAL_CHECK(output != nullptr, "output cannot be null");
  int fd = OpenProcFile(format, pid);
  // The string is cleared before the open check, so a failed open returns -1 with an empty output.
  output->clear();
  if (fd < 0) return -1;
  // The string grows to the cap, then shrinks to the bytes actually read. Reading stops at the
  // cap, at end of file or on an error.
  output->resize(max_size);
  std::size_t total = 0;
  while (total < max_size) {
    ssize_t n = ::read(fd, output->data() + total, max_size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  output->resize(total);
  output->shrink_to_fit();
  return static_cast<std::int32_t>(total);
}
