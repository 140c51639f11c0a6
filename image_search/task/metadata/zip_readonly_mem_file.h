#ifndef IMAGE_SEARCH_TASK_METADATA_ZIP_READONLY_MEM_FILE_H_
#define IMAGE_SEARCH_TASK_METADATA_ZIP_READONLY_MEM_FILE_H_

#include <cstddef>
#include <cstdint>

#include "minizip/ioapi.h"

namespace tflite {
namespace metadata {

// Lets minizip read an archive from memory: the file functions see the
// bytes as one read-only file. Serves one reader at a time; the bytes must
// outlive the object.
class ZipReadOnlyMemFile {
 public:
  ZipReadOnlyMemFile(const char* buffer, size_t size);
  ZipReadOnlyMemFile(const ZipReadOnlyMemFile&) = delete;
  ZipReadOnlyMemFile& operator=(const ZipReadOnlyMemFile&) = delete;

  // For unzOpen2_64; its opaque pointer is this object.
  zlib_filefunc64_def* GetFileFunc64Def() { return &zlib_filefunc64_def_; }

 private:
  static voidpf OpenFile(voidpf opaque, const void* filename, int mode);
  static uLong ReadFile(voidpf opaque, voidpf stream, void* buf, uLong size);
  static uLong WriteFile(voidpf opaque, voidpf stream, const void* buf,
                         uLong size);
  static ZPOS64_T TellFile(voidpf opaque, voidpf stream);
  static long SeekFile(voidpf opaque, voidpf stream, ZPOS64_T offset,
                       int origin);
  static int CloseFile(voidpf opaque, voidpf stream);
  static int ErrorFile(voidpf opaque, voidpf stream);

  const char* data_;
  uint64_t size_;
  uint64_t offset_ = 0;  // may lie beyond size_ after an absolute seek
  zlib_filefunc64_def zlib_filefunc64_def_;
};

}  // namespace metadata
}  // namespace tflite

#endif  // IMAGE_SEARCH_TASK_METADATA_ZIP_READONLY_MEM_FILE_H_
