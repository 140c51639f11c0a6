#ifndef FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_
#define FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_

#include <functional>
#include <map>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "framework/calculator.pb.h"
#include "framework/graph_service_manager.h"
#include "framework/subgraph.h"
#include "google/protobuf/repeated_ptr_field.h"

namespace orvanta {
namespace tool {

using NameFunction = std::function<std::string(absl::string_view)>;
using StreamList = google::protobuf::RepeatedPtrField<std::string>;

// Replaces every node that names a subgraph by the nodes of the subgraph's
// configuration, level by level, until only calculators remain. Inner names
// get a prefix made from the subgraph node's name, and the subgraph's
// declared inputs and outputs take the node's stream and side packet names.
// A null registry means GraphRegistry::global_graph_registry. A subgraph
// that contains itself, directly or through others, is an error. On failure
// the configuration is partly expanded and should be discarded.
absl::Status ExpandSubgraphs(
    kavemi::CalculatorGraphConfig* config,
    const GraphRegistry* graph_registry = nullptr,
    const kavemi::CalculatorGraphConfig::Node* graph_options = nullptr,
    const GraphServiceManager* service_manager = nullptr);

// A graph whose only node is `node`, exposing the node's ports.
kavemi::CalculatorGraphConfig MakeSingleNodeGraph(
    kavemi::CalculatorGraphConfig::Node node);

// Applies `transform` to every stream and side packet name of the graph and
// sets every node's name to the transformed canonical name. Executors,
// input_stream_info, option declarations and options are left alone.
absl::Status TransformNames(kavemi::CalculatorGraphConfig* config,
                            const NameFunction& transform);

// Applies `transform` to the name part of every TAG:index:name entry.
absl::Status TransformStreamNames(StreamList* streams,
                                  const NameFunction& transform);

// Rewires the subgraph configuration to the names the subgraph node uses;
// declared inputs the node leaves unconnected are dropped from the inner
// nodes, generators and status handlers.
absl::Status ConnectSubgraphStreams(
    const kavemi::CalculatorGraphConfig::Node& subgraph_node,
    kavemi::CalculatorGraphConfig* subgraph_config);

// Maps each name the subgraph declares to the name the node connects at the
// same tag and index.
absl::Status FindCorrespondingStreams(
    std::map<std::string, std::string>* stream_map,
    const StreamList& subgraph_streams, const StreamList& node_streams);

// Adds the names of declared ports that the node does not connect.
absl::Status FindIgnoredStreams(const StreamList& subgraph_streams,
                                const StreamList& node_streams,
                                std::set<std::string>* missing_streams);

// Removes the entries whose name is in `missing_streams`.
absl::Status RemoveIgnoredStreams(StreamList* streams,
                                  const std::set<std::string>& missing_streams);

// Fails on fields that only a calculator node may carry.
absl::Status ValidateSubgraphFields(
    const kavemi::CalculatorGraphConfig::Node& subgraph_node);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_SUBGRAPH_EXPANSION_H_
