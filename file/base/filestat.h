#ifndef FILE_BASE_FILESTAT_H_
#define FILE_BASE_FILESTAT_H_

// The plain status record of a file, its attribute bits, and their
// conversions from the stat message that file systems answer with.

#include <cstdint>
#include <ctime>
#include <string>

#include "absl/numeric/int128.h"
#include "file/base/fileproperties.pb.h"
#include "tech/file/proto/types.pb.h"

// A set of file attribute bits, or ATTR_DEFAULT.
typedef std::int32_t Attr_t;

inline constexpr Attr_t ATTR_PROTECTED = 2;
inline constexpr Attr_t ATTR_IMMUTABLE = 8;
inline constexpr Attr_t ATTR_STICKY = 32;
// The file system's default attributes: nothing is set or changed. Not a
// combination of bits.
inline constexpr Attr_t ATTR_DEFAULT = 2147483647;

struct FileStat {
  FileStat() = default;
  FileStat(const FileStat&) = default;
  FileStat& operator=(const FileStat&) = default;
  // The properties are swapped when both live on the same arena, copied
  // otherwise.
  FileStat(FileStat&&) = default;
  FileStat& operator=(FileStat&&) = default;

  // Every field back to its default.
  void Clear();
  // Whether the file-type bits of `mode` say directory.
  bool IsDirectory() const { return (mode & 0xF000) == 0x4000; }

  // Bytes; -1 when unknown.
  std::int64_t length = -1;
  // Seconds since the Unix epoch.
  std::time_t mtime = 0;
  Attr_t attributes = 0;
  // File-type bits (mask 0xF000: 0x8000 file, 0x4000 directory, 0x1000
  // pipe) and permission bits.
  std::uint32_t mode = 0;
  std::string owner;
  std::string group;
  // Kept, copied and reset with the record; no conversion here fills it.
  std::int64_t reserved = -1;
  std::string encoding;
  std::int32_t write_quantum = 1;
  absl::int128 version = 0;
  file::FileProperties properties;
};

namespace file {

// Fills `*record` (nothing when null) from `stat`. An absent length gives -1
// and an absent write quantum the record's 1; the file type replaces the
// type bits of the status' mode.
void ConvertStatProtoToFileStat(const tech::file::StatProto& stat,
                                FileStat* record);
// Sets the properties fields that `stat` carries; `mtime_nsecs` always
// becomes present. Other fields keep their values.
void ConvertStatProtoToFileProperties(const tech::file::StatProto& stat,
                                      FileProperties* properties);

// ATTR_DEFAULT when none of immutable, protected and sticky is present,
// otherwise the bits of those that are true.
Attr_t AttributesFromStatProto(const tech::file::StatProto& stat);
// ATTR_DEFAULT clears the three fields; any other value sets all three from
// its bits. Other bits are ignored.
void SetStatProtoAttributes(Attr_t attributes, tech::file::StatProto* stat);
// ATTR_DEFAULT unchanged, otherwise only the supported bits.
Attr_t NormalizeAttributes(Attr_t attributes);

}  // namespace file

#endif  // FILE_BASE_FILESTAT_H_
