/*
 * Builds and queries an immutable numbering of a node's ports. Create parses each TAG:index:name
 * entry, collects the names per tag and index, and rejects duplicates and gaps. It then walks the
 * tags in map order and gives each one a contiguous run of ids, so ids 0..N-1 cover every entry.
 * The lookups do arithmetic on a tag's first id and count, and the text forms and SameAs are
 * derived from the same mapping_ and names_.
 */
#include "framework/tool/tag_map.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "framework/tool/validate_name.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {

absl::StatusOr<std::shared_ptr<TagMap>> TagMap::Create(
    const std::vector<std::string>& tag_index_names) {
  // Built with new because the constructor is private, which std::make_shared could not reach.
  std::shared_ptr<TagMap> tag_map(new TagMap());
  // Names per tag, indexed by port index; an empty string marks an index not yet named.
  std::map<std::string, std::vector<std::string>> tag_names;
  for (const std::string& entry : tag_index_names) {
    std::string tag, name;
    int index;
    RETURN_IF_ERROR(ParseTagIndexName(entry, &tag, &index, &name));
    TagData& data = tag_map->mapping_[tag];
    // Bare names are numbered in written order.
    if (index == -1) index = data.count;
    // count is the number of entries seen for the tag, not its highest index; the size check below
    // relies on the difference.
    ++data.count;
    std::vector<std::string>& names = tag_names[tag];
    // Grows with empty slots, so an index written before lower ones leaves a hole to fill, as in
    // VIDEO:1:b followed by VIDEO:c.
    if (names.size() <= static_cast<size_t>(index)) names.resize(index + 1);
    if (!names[index].empty()) {
      return util::FailedPreconditionErrorBuilder(ABSL_LOC)
             << "tag \"" << tag << "\" index " << index
             << " already had a name \"" << names[index]
             << "\" but is being reassigned a name \"" << name << "\"";
    }
    names[index] = name;
  }
  int next_id = 0;
  for (auto& [tag, data] : tag_map->mapping_) {
    const std::vector<std::string>& names = tag_names[tag];
    // Each entry fills a distinct slot, so size exceeds count only when some index below the
    // highest is unnamed; VIDEO:1:b alone gives count 1 but size 2.
    if (names.size() != static_cast<size_t>(data.count)) {
      std::string message =
          absl::StrCat("Not all indexes were assigned names.  Tag \"", tag,
                       "\" has the following:\n");
      for (size_t i = 0; i < names.size(); ++i) {
        absl::StrAppend(&message, "index ", i);
        if (names[i].empty()) {
          absl::StrAppend(&message, " name <missing>\n");
        } else {
          absl::StrAppend(&message, " name \"", names[i], "\"\n");
        }
      }
      return util::FailedPreconditionErrorBuilder(ABSL_LOC) << message;
    }
    // Tags take ids in map order: for b, a, VIDEO:x, AUDIO:y the empty tag gets ids 0 and 1, AUDIO
    // gets 2 and VIDEO gets 3.
    data.id = CollectionItemId(next_id);
    next_id += data.count;
    tag_map->names_.insert(tag_map->names_.end(), names.begin(), names.end());
  }
  tag_map->num_entries_ = next_id;
  return tag_map;
}

bool TagMap::HasTag(absl::string_view tag) const {
  // mapping_ is keyed by std::string with the default comparator, so the view is copied for the
  // lookup.
  return mapping_.find(std::string(tag)) != mapping_.end();
}

int TagMap::NumEntries(absl::string_view tag) const {
  auto it = mapping_.find(std::string(tag));
  return it == mapping_.end() ? 0 : it->second.count;
}

CollectionItemId TagMap::GetId(absl::string_view tag, int index) const {
  auto it = mapping_.find(std::string(tag));
  // A tag's ids are contiguous, so a valid index maps to its first id plus the index.
  if (it == mapping_.end() || index < 0 || index >= it->second.count) {
    return CollectionItemId::GetInvalid();
  }
  return it->second.id + index;
}

CollectionItemId TagMap::BeginId(absl::string_view tag) const {
  return GetId(tag, 0);
}

CollectionItemId TagMap::EndId(absl::string_view tag) const {
  auto it = mapping_.find(std::string(tag));
  if (it == mapping_.end()) return CollectionItemId::GetInvalid();
  // One past the tag's last id, so BeginId(tag) up to EndId(tag) spans exactly its ports.
  return it->second.id + it->second.count;
}

std::pair<std::string, int> TagMap::TagAndIndexFromId(
    CollectionItemId id) const {
  for (const auto& [tag, data] : mapping_) {
    if (id >= data.id && id < data.id + data.count) {
      return {tag, id - data.id};
    }
  }
  return {"", -1};
}

std::set<std::string> TagMap::GetTags() const {
  std::set<std::string> tags;
  for (const auto& [tag, data] : mapping_) tags.insert(tag);
  return tags;
}

std::vector<std::string> TagMap::CanonicalEntries() const {
  std::vector<std::string> entries;
  entries.reserve(num_entries_);
  for (const auto& [tag, data] : mapping_) {
    for (int index = 0; index < data.count; ++index) {
      const std::string& name = names_[(data.id + index).value()];
      // An untagged entry prints as its bare name, a tag with one index drops the index, and other
      // tags spell out TAG:index:name.
      if (tag.empty()) {
        entries.push_back(name);
      } else if (data.count == 1) {
        entries.push_back(absl::StrCat(tag, ":", name));
      } else {
        entries.push_back(absl::StrCat(tag, ":", index, ":", name));
      }
    }
  }
  return entries;
}

std::string TagMap::DebugString() const {
  if (num_entries_ == 0) return "empty";
  return absl::StrJoin(CanonicalEntries(), "\n");
}

std::string TagMap::ShortDebugString() const {
  if (num_entries_ == 0) return "empty";
  std::vector<std::string> items;
  for (const auto& [tag, data] : mapping_) {
    if (data.count == 0) {
      items.push_back(absl::StrCat("\"", tag, "\""));
    } else {
      items.push_back(absl::StrCat("{\"", tag, "\", ", data.count, "}"));
    }
  }
  return absl::StrJoin(items, ", ");
}

bool TagMap::SameAs(const TagMap& other) const {
  // Only tags and counts are compared, through their short text form, so maps whose port names
  // differ can still match.
  return this == &other || ShortDebugString() == other.ShortDebugString();
}

absl::StatusOr<std::shared_ptr<TagMap>> CreateTagMap(int num_entries) {
  // A negative count fails here with an internal error and never reaches Create.
  RET_CHECK_LE(0, num_entries);
  std::vector<std::string> entries;
  entries.reserve(num_entries);
  for (int i = 0; i < num_entries; ++i) {
    // Bare names, so every entry falls under the empty tag and is numbered in written order.
    entries.push_back(absl::StrCat("name", i));
  }
  return TagMap::Create(entries);
}

}  // namespace tool
}  // namespace orvanta
