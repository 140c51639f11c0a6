/*
 * Builds label maps from text files, with one label per line, optionally paired line by line with
 * display names. It also keeps the inverse of the child lists of a hierarchical label map, mapping
 * each label to its direct parents. Ancestor queries walk that parent map iteratively with a
 * worklist. InitializeFromLabelMap must run before any lookup, and the lookups only read
 * parents_map_.
 */
#include "image_search/task/vision/core/label_map_item.h"

#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "image_search/task/common/tflite_support_status.h"

namespace tflite::task::vision {
namespace {

using ::tflite::support::CreateStatusWithPayload;
using ::tflite::support::TfLiteSupportStatus;

// Lines of a text file; a final line feed does not start another line.
std::vector<absl::string_view> SplitLines(absl::string_view content) {
  // StrSplit yields a trailing empty piece after a final feed: "a\nb\n" gives "a", "b", "" and the
  // pop leaves two lines, while "\n" gives two empty pieces and leaves one empty line. Only one
  // trailing piece is dropped, so "a\n\n" keeps an empty second label.
  std::vector<absl::string_view> lines = absl::StrSplit(content, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace

absl::StatusOr<std::vector<LabelMapItem>> BuildLabelMapFromFiles(
    absl::string_view labels_file, absl::string_view display_names_file) {
  // An empty labels file is refused instead of producing an empty map.
  if (labels_file.empty()) {
    return CreateStatusWithPayload(absl::StatusCode::kInvalidArgument,
                                   "Expected non-empty labels file.",
                                   TfLiteSupportStatus::kInvalidArgumentError);
  }
  std::vector<LabelMapItem> items;
  for (absl::string_view line : SplitLines(labels_file)) {
    // Item i takes line i, with no display name and no children, since these text files carry no
    // hierarchy.
    items.push_back(LabelMapItem{std::string(line), "", {}});
  }
  // An empty display-names file means there are none, leaving every display_name empty.
  if (!display_names_file.empty()) {
    const std::vector<absl::string_view> names =
        SplitLines(display_names_file);
    // Pairing is purely by position, so the counts must match exactly; 2 labels with 3 names fail.
    if (names.size() != items.size()) {
      return CreateStatusWithPayload(
          absl::StatusCode::kInvalidArgument,
          absl::StrFormat("Mismatch between number of labels (%d) and display "
                          "names (%d).",
                          items.size(), names.size()),
          TfLiteSupportStatus::kMetadataNumLabelsMismatchError);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      items[i].display_name = std::string(names[i]);
    }
  }
  return items;
}

absl::Status LabelHierarchy::InitializeFromLabelMap(
    std::vector<LabelMapItem> label_map_items) {
  // Cleared first so that a second call replaces rather than merges the relations; on failure the
  // map is therefore left empty.
  parents_map_.clear();
  for (const LabelMapItem& item : label_map_items) {
    for (const std::string& child : item.child_name) {
      // Inverts the child lists: a child named under two items gets both as parents, and repeated
      // pairs collapse in the set.
      parents_map_[child].insert(item.name);
    }
  }
  if (parents_map_.empty()) {
    return CreateStatusWithPayload(
        absl::StatusCode::kInvalidArgument,
        "Input labelmap is not hierarchical: there is no parent-child "
        "relationship.",
        TfLiteSupportStatus::kInvalidArgumentError);
  }
  return absl::OkStatus();
}

absl::flat_hash_set<std::string> LabelHierarchy::GetParents(
    absl::string_view label) const {
  auto it = parents_map_.find(label);
  // Unknown labels and roots both give an empty set; a copy of the parent set is returned.
  if (it == parents_map_.end()) return {};
  return it->second;
}

void LabelHierarchy::GetAncestors(
    absl::string_view label,
    absl::flat_hash_set<std::string>* ancestors) const {
  // Iterative, so that a long chain in the data cannot exhaust the stack;
  // only newly found labels are expanded, so cycles end.
  std::vector<std::string> pending = {std::string(label)};
  while (!pending.empty()) {
    // Moved out before pop_back, because a reference into `pending` would dangle after the pop or
    // a later push_back.
    const std::string current = std::move(pending.back());
    pending.pop_back();
    auto it = parents_map_.find(current);
    if (it == parents_map_.end()) continue;
    for (const std::string& parent : it->second) {
      // insert reports false for labels already in `ancestors`, including any present on entry, so
      // those are not expanded again. For the cycle a<->b started at a, b and then a are added,
      // and a's parent b is already present, which ends the walk.
      if (ancestors->insert(parent).second) pending.push_back(parent);
    }
  }
}

bool LabelHierarchy::HaveAncestorDescendantRelationship(
    absl::string_view ancestor_name, absl::string_view descendant_name) const {
  absl::flat_hash_set<std::string> ancestors;
  GetAncestors(descendant_name, &ancestors);
  // A label counts as its own ancestor only when it lies on a cycle.
  return ancestors.contains(ancestor_name);
}

}  // namespace tflite::task::vision
