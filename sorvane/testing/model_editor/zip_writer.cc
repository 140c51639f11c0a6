/*
 * Writes a zip archive after whatever bytes `out` already holds. It writes one local header per
 * file, followed by the file's name and raw contents. Then it writes a central directory that
 * repeats each file's CRC and sizes and points back at its local header. Last comes the end
 * record, which gives the directory's entry count, size and start.
 */
#include "sorvane/testing/model_editor/zip_writer.h"

#include <zlib.h>

#include <cstdint>

namespace orvanta::model_tools {
namespace {

// Little-endian, low byte first, as zip requires: 0x1234 is written as 0x34, 0x12.
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

void AppendStoredZip(
    const std::vector<std::pair<std::string, std::string>>& files,
    std::string* out) {
  // Per-file values computed in the first pass and needed again when the central directory is
  // written.
  struct Entry {
    uint32_t crc;
    uint32_t size;
    uint32_t offset;
  };
  std::vector<Entry> entries;
  for (const auto& [name, contents] : files) {
    Entry e;
    // Seeding zlib's crc32 with 0 starts a fresh checksum; empty contents give a CRC of 0.
    e.crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(contents.data()),
              static_cast<uInt>(contents.size())));
    e.size = static_cast<uint32_t>(contents.size());
    // Taken before the header is written, so the directory entry points at the header's first
    // byte.
    e.offset = static_cast<uint32_t>(out->size());
    Put32(out, 0x04034b50);  // local file header
    Put16(out, 10);          // version needed
    Put16(out, 0);           // flags
    Put16(out, 0);           // stored
    Put16(out, 0);           // time
    Put16(out, 0x21);        // date (1980-01-01)
    Put32(out, e.crc);
    // Compressed and uncompressed sizes are equal because nothing is compressed.
    Put32(out, e.size);
    Put32(out, e.size);
    Put16(out, static_cast<uint16_t>(name.size()));
    Put16(out, 0);  // extra length
    out->append(name);
    out->append(contents);
    entries.push_back(e);
  }
  // Captured after every local entry, so the directory starts right behind the last file's
  // contents.
  const uint32_t directory_offset = static_cast<uint32_t>(out->size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].first;
    Put32(out, 0x02014b50);  // central directory header
    Put16(out, 20);          // version made by
    Put16(out, 10);          // version needed
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, entries[i].crc);
    Put32(out, entries[i].size);
    Put32(out, entries[i].size);
    Put16(out, static_cast<uint16_t>(name.size()));
    Put16(out, 0);  // extra
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, entries[i].offset);
    out->append(name);
  }
  // Measured after all directory headers are written; the end record needs both this size and the
  // start offset.
  const uint32_t directory_size =
      static_cast<uint32_t>(out->size()) - directory_offset;
  Put32(out, 0x06054b50);  // end of central directory
  Put16(out, 0);
  Put16(out, 0);
  // Entries on this disk and in total are the same number because the archive is a single disk.
  Put16(out, static_cast<uint16_t>(files.size()));
  Put16(out, static_cast<uint16_t>(files.size()));
  Put32(out, directory_size);
  Put32(out, directory_offset);
  // Zero-length archive comment closes the end record.
  Put16(out, 0);
}

}  // namespace orvanta::model_tools
