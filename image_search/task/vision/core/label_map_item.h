#ifndef IMAGE_SEARCH_TASK_VISION_CORE_LABEL_MAP_ITEM_H_
#define IMAGE_SEARCH_TASK_VISION_CORE_LABEL_MAP_ITEM_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tflite::task::vision {

// One class of a classification head; position i of a label map describes
// output index i.
struct LabelMapItem {
  std::string name;
  // Empty when there is none.
  std::string display_name;
  // Direct children, for hierarchical label sets.
  std::vector<std::string> child_name;
};

// Builds a label map from a labels file and an optional display-names file
// (one entry per line; a final line feed ends the last line).
absl::StatusOr<std::vector<LabelMapItem>> BuildLabelMapFromFiles(
    absl::string_view labels_file, absl::string_view display_names_file);

// Parent relations of a label map. Filled once, then read-only; lookups may
// run concurrently.
class LabelHierarchy {
 public:
  // Fails, leaving the hierarchy empty, when no item has a child.
  absl::Status InitializeFromLabelMap(std::vector<LabelMapItem> label_map_items);

  absl::flat_hash_set<std::string> GetParents(absl::string_view label) const;
  // Adds every ancestor of `label` to `ancestors`; ends on cycles.
  void GetAncestors(absl::string_view label,
                    absl::flat_hash_set<std::string>* ancestors) const;
  bool HaveAncestorDescendantRelationship(
      absl::string_view ancestor_name,
      absl::string_view descendant_name) const;

 private:
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>>
      parents_map_;
};

}  // namespace tflite::task::vision

#endif  // IMAGE_SEARCH_TASK_VISION_CORE_LABEL_MAP_ITEM_H_
