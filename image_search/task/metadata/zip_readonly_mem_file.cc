/*
 * Implements minizip's 64-bit file-function table over a borrowed byte range. The constructor puts
 * each static callback into the table with this object as the opaque pointer, and each callback
 * casts that pointer back to reach the shared data_, size_ and offset_. Reads copy forward from
 * offset_ and advance it, seeks move offset_ within checked bounds, and write, close and error do
 * nothing.
 */
#include "image_search/task/metadata/zip_readonly_mem_file.h"

#include <algorithm>
#include <cstring>

namespace tflite {
namespace metadata {

ZipReadOnlyMemFile::ZipReadOnlyMemFile(const char* buffer, size_t size)
    : data_(buffer), size_(size) {
  zlib_filefunc64_def_.zopen64_file = OpenFile;
  zlib_filefunc64_def_.zread_file = ReadFile;
  zlib_filefunc64_def_.zwrite_file = WriteFile;
  zlib_filefunc64_def_.ztell64_file = TellFile;
  zlib_filefunc64_def_.zseek64_file = SeekFile;
  zlib_filefunc64_def_.zclose_file = CloseFile;
  zlib_filefunc64_def_.zerror_file = ErrorFile;
  zlib_filefunc64_def_.opaque = this;
}

// The filename and mode are ignored; the stream handle handed to minizip is the object itself.
voidpf ZipReadOnlyMemFile::OpenFile(voidpf opaque, const void*, int) {
  return opaque;
}

uLong ZipReadOnlyMemFile::ReadFile(voidpf opaque, voidpf, void* buf,
                                   uLong size) {
  auto* file = static_cast<ZipReadOnlyMemFile*>(opaque);
  // After an absolute seek past the end, reads return zero bytes instead of copying out of range.
  if (file->offset_ >= file->size_) return 0;
  // Clamps to the bytes left: with size 10, offset 6 and a request of 10, count is 4 and offset_
  // ends at 10.
  const uint64_t count = std::min<uint64_t>(size, file->size_ - file->offset_);
  std::memcpy(buf, file->data_ + file->offset_, count);
  file->offset_ += count;
  return static_cast<uLong>(count);
}

// Reports zero bytes written, so the buffer is never changed.
uLong ZipReadOnlyMemFile::WriteFile(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T ZipReadOnlyMemFile::TellFile(voidpf opaque, voidpf) {
  return static_cast<ZipReadOnlyMemFile*>(opaque)->offset_;
}

long ZipReadOnlyMemFile::SeekFile(voidpf opaque, voidpf, ZPOS64_T offset,
                                  int origin) {
  auto* file = static_cast<ZipReadOnlyMemFile*>(opaque);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      // Any absolute position is accepted, even past size_; ReadFile and the relative-seek check
      // both allow for that.
      file->offset_ = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      // Written to stay free of overflow when the position is past the end.
      if (file->offset_ > file->size_ || offset > file->size_ - file->offset_) {
        return -1;
      }
      file->offset_ += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      if (offset > file->size_) return -1;
      file->offset_ = file->size_ + offset;
      return 0;
    default:
      return -1;
  }
}

int ZipReadOnlyMemFile::CloseFile(voidpf, voidpf) { return 0; }

int ZipReadOnlyMemFile::ErrorFile(voidpf, voidpf) { return 0; }

}  // namespace metadata
}  // namespace tflite
