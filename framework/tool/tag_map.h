#ifndef FRAMEWORK_TOOL_TAG_MAP_H_
#define FRAMEWORK_TOOL_TAG_MAP_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/collection_item_id.h"

namespace orvanta {
namespace tool {

// Dense numbering of a node's ports from "TAG:index:name" entries: ids
// 0..N-1 grouped by tag, tags in byte order (the empty tag of bare names
// first), indices ascending within a tag. Immutable and shared once created,
// so it may be read from any thread.
class TagMap {
 public:
  struct TagData {
    CollectionItemId id;  // first id of the tag
    int count = 0;        // number of indices of the tag
  };

  // Fails on an entry that does not parse, an index named twice, or a tag
  // whose indices are not 0, 1, 2, ... without gaps.
  template <typename Entries>
  static absl::StatusOr<std::shared_ptr<TagMap>> Create(
      const Entries& tag_index_names) {
    std::vector<std::string> entries(tag_index_names.begin(),
                                     tag_index_names.end());
    return Create(entries);
  }
  static absl::StatusOr<std::shared_ptr<TagMap>> Create(
      const std::vector<std::string>& tag_index_names);

  const std::map<std::string, TagData>& Mapping() const { return mapping_; }
  // One name per id, in id order.
  const std::vector<std::string>& Names() const { return names_; }

  bool HasTag(absl::string_view tag) const;
  int NumEntries() const { return num_entries_; }
  int NumEntries(absl::string_view tag) const;
  // Invalid (-1) when the tag is absent or the index out of its range.
  CollectionItemId GetId(absl::string_view tag, int index) const;
  CollectionItemId BeginId() const { return CollectionItemId(0); }
  CollectionItemId EndId() const { return CollectionItemId(num_entries_); }
  CollectionItemId BeginId(absl::string_view tag) const;
  CollectionItemId EndId(absl::string_view tag) const;
  // ("", -1) when no tag covers the id.
  std::pair<std::string, int> TagAndIndexFromId(CollectionItemId id) const;
  std::set<std::string> GetTags() const;

  // One entry per id, in id order, in the shortest form that names it.
  std::vector<std::string> CanonicalEntries() const;
  // "empty", or the canonical entries one per line.
  std::string DebugString() const;
  // "empty", or {"TAG", count} per tag.
  std::string ShortDebugString() const;
  // Same tags with the same counts, whatever the names.
  bool SameAs(const TagMap& other) const;

 private:
  TagMap() = default;

  int num_entries_ = 0;
  std::map<std::string, TagData> mapping_;
  std::vector<std::string> names_;
};

// A map of `num_entries` untagged entries named name0, name1, ...
absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMap(int num_entries);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_TAG_MAP_H_
