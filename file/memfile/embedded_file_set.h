#ifndef FILE_MEMFILE_EMBEDDED_FILE_SET_H_
#define FILE_MEMFILE_EMBEDDED_FILE_SET_H_

#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "util/embedded/embedded_files.h"

namespace file::memfile {

// Name lookup in one table of embedded files. A table sorted by name with at
// least kMinEntriesForBinarySearch entries is searched by bisection, any
// other one entry by entry. The entries are borrowed: the table must outlive
// the set (generated tables are static).
class EmbeddedFileSet {
 public:
  static constexpr size_t kMinEntriesForBinarySearch = 30;

  // Orders entries by name: bytes of the common prefix first, then the
  // shorter name.
  struct TocComp {
    bool operator()(const FileToc& entry, absl::string_view name) const;
    bool operator()(absl::string_view name, const FileToc& entry) const;
  };

  // `toc` excludes the table's terminating entry.
  explicit EmbeddedFileSet(absl::Span<const FileToc> toc);

  // The entry named exactly `name`, or null.
  const FileToc* Find(absl::string_view name) const {
    return (this->*lookup_)(name);
  }
  // For a table sorted by TocComp.
  const FileToc* BinarySearch(absl::string_view name) const;
  const FileToc* LinearSearch(absl::string_view name) const;

  absl::Span<const FileToc> toc() const { return toc_; }

 private:
  absl::Span<const FileToc> toc_;
  const FileToc* (EmbeddedFileSet::*lookup_)(absl::string_view) const;
};

}  // namespace file::memfile

#endif  // FILE_MEMFILE_EMBEDDED_FILE_SET_H_
