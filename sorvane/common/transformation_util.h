#ifndef SORVANE_COMMON_TRANSFORMATION_UTIL_H_
#define SORVANE_COMMON_TRANSFORMATION_UTIL_H_

// What the rewrite passes share: results and attribute access that turns a
// node missing the structure its type promises into INVALID, never a crash.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "sorvane/common/model.h"
#include "sorvane/common/model_transformer.h"

namespace sorvane {

inline TransformResult Skipped(std::string message = "") {
  return {TransformStatus::SKIPPED, std::move(message)};
}
inline TransformResult Declined(std::string message) {
  return {TransformStatus::DECLINED, std::move(message)};
}
inline TransformResult Applied(std::string message = "") {
  return {TransformStatus::APPLIED, std::move(message)};
}
inline TransformResult Invalid(std::string message) {
  return {TransformStatus::INVALID, std::move(message)};
}

// A node of a matched type without the attribute structure `structure`.
inline TransformResult MissingAttributes(const Node& node,
                                         absl::string_view structure) {
  return Invalid(absl::StrCat("Node ", node.id, " of type \"",
                              node.operation.type, "\" carries no ", structure,
                              "."));
}

// True when the nodes' types equal `types`, position by position.
inline bool MatchesByOperationType(const std::vector<Node*>& nodes,
                                   const std::vector<std::string>& types) {
  if (nodes.size() != types.size()) return false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i]->operation.type != types[i]) return false;
  }
  return true;
}

}  // namespace sorvane

#endif  // SORVANE_COMMON_TRANSFORMATION_UTIL_H_
