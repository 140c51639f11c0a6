/*
 * Looks up embedded files by exact name. A bisection or linear search is chosen once, at
 * construction. Entries with a null name are treated as having the empty name when ordering. Both
 * TocComp overloads let std::lower_bound compare entries with a bare name in either argument
 * order.
 */
#include "file/memfile/embedded_file_set.h"

#include <algorithm>
#include <cstring>

namespace file::memfile {
namespace {

absl::string_view NameOf(const FileToc& entry) {
  return entry.name == nullptr ? absl::string_view() : entry.name;
}

// Adjacent pairs only need to be non-decreasing, so duplicate names still count as sorted.
bool IsSortedByName(absl::Span<const FileToc> toc) {
  for (size_t i = 1; i < toc.size(); ++i) {
    if (NameOf(toc[i]) < NameOf(toc[i - 1])) return false;
  }
  return true;
}

}  // namespace

bool EmbeddedFileSet::TocComp::operator()(const FileToc& entry,
                                          absl::string_view name) const {
  return NameOf(entry) < name;
}

bool EmbeddedFileSet::TocComp::operator()(absl::string_view name,
                                          const FileToc& entry) const {
  return name < NameOf(entry);
}

// The sort check costs one pass over the table, paid once, and only for tables of at least 30
// entries.
EmbeddedFileSet::EmbeddedFileSet(absl::Span<const FileToc> toc)
    : toc_(toc),
      lookup_(toc.size() >= kMinEntriesForBinarySearch && IsSortedByName(toc)
                  ? &EmbeddedFileSet::BinarySearch
                  : &EmbeddedFileSet::LinearSearch) {}

const FileToc* EmbeddedFileSet::BinarySearch(absl::string_view name) const {
  const FileToc* it =
      std::lower_bound(toc_.begin(), toc_.end(), name, TocComp());
  // lower_bound gives the first entry not less than `name`, which may be a longer name that shares
  // the prefix. Equality must therefore be checked.
  if (it == toc_.end() || NameOf(*it) != name) return nullptr;
  return it;
}

const FileToc* EmbeddedFileSet::LinearSearch(absl::string_view name) const {
  for (const FileToc& entry : toc_) {
    // Entries with a null name are skipped, so they are never returned.
    if (entry.name != nullptr && NameOf(entry) == name) return &entry;
  }
  return nullptr;
}

}  // namespace file::memfile
