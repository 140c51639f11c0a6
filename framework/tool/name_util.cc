/*
 * Gives each node a display name that is unique in the graph by counting the nodes that share its
 * plain name and numbering them in configuration order.
 */
#include "framework/tool/name_util.h"

#include "absl/strings/str_cat.h"

namespace orvanta {
namespace tool {
namespace {

const std::string& PlainName(const kavemi::CalculatorGraphConfig::Node& node) {
  return node.name().empty() ? node.calculator() : node.name();
}

}  // namespace

std::string CanonicalNodeName(const kavemi::CalculatorGraphConfig& graph_config,
                              int node_id) {
  const std::string& name = PlainName(graph_config.node(node_id));
  int count = 0;
  int before = 0;
  for (int i = 0; i < graph_config.node_size(); ++i) {
    if (PlainName(graph_config.node(i)) != name) continue;
    ++count;
    if (i < node_id) ++before;
  }
  // For example, with nodes named calc at positions 0, 2 and 3, node 2 has one earlier match and
  // becomes calc_2.
  if (count == 1) return name;
  return absl::StrCat(name, "_", before + 1);
}

}  // namespace tool
}  // namespace orvanta
