#ifndef BASE_PROC_MAPS_H_
#define BASE_PROC_MAPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Readers of /proc files. Paths beginning with "/proc" are redirected below
// the `procfs_prefix` flag when it is set.

namespace proc_maps_internal {

// Formats `format` with `pid` passed twice (0 means the calling process)
// after the process-file prefix. Allocates nothing. A path that does not fit
// `buf_size` is fatal: callers pass fixed formats and buffers.
void ConstructFilename(const char* format, int pid, char* buf,
                       std::size_t buf_size);

}  // namespace proc_maps_internal

// Iterates over the lines of /proc/<pid>/task/<pid>/maps without allocating
// per line, so that it can run on the failure path with a caller's buffer.
// One iterator belongs to one thread.
class ProcMapsIterator {
 public:
  struct Buffer {
    static constexpr std::size_t kBufSize = 5120;
    char buf_[kBufSize];
  };

  // `buffer` may be null, in which case the iterator allocates its own.
  explicit ProcMapsIterator(int pid, Buffer* buffer = nullptr);
  ProcMapsIterator(const ProcMapsIterator&) = delete;
  ProcMapsIterator& operator=(const ProcMapsIterator&) = delete;
  ~ProcMapsIterator();

  // Whether the maps file could be opened.
  bool Valid() const { return fd_ >= 0; }

  // Advances to the next well-formed line. Out parameters may be null; the
  // permission text and file name stay valid until the next call.
  bool Next(std::uint64_t* start, std::uint64_t* end, char** flags,
            std::uint64_t* offset, std::int64_t* inode, char** filename);
  bool NextExt(std::uint64_t* start, std::uint64_t* end, char** flags,
               std::uint64_t* offset, std::int64_t* inode, char** filename,
               std::uint64_t* dev);

 private:
  void Init(int pid, Buffer* buffer);

  int fd_ = -1;
  char* ibuf_ = nullptr;  // Buffer in use.
  bool owns_buffer_ = false;
  char* stext_ = nullptr;  // Start of the current line.
  char* etext_ = nullptr;  // Start of the next line.
  char* nextline_ = nullptr;
  char* ebuf_ = nullptr;  // End of valid data.
  bool at_eof_ = false;
  char flags_[5] = {};
};

// Reads at most `max_size` bytes of the process file named by `format`
// (formatted like ConstructFilename) into `output`. Returns the byte count,
// or -1 (with `output` empty) when the file cannot be opened.
std::int32_t ReadProcFileToString(const char* format, int pid,
                                  std::size_t max_size, std::string* output);

#endif  // BASE_PROC_MAPS_H_
