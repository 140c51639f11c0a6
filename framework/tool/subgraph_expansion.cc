/*
 * Expands nodes whose calculator names a registered subgraph into that subgraph's own nodes,
 * repeating until none is left. Each pass moves subgraph nodes behind the plain calculators and
 * asks the registry for each one's configuration. It then converts legacy fields, applies the
 * node's options, prefixes every name from the node's name, and maps the subgraph's declared
 * streams and side packets onto the node's by tag and index. The subgraph nodes are then replaced
 * by the expanded nodes, generators and status handlers. A lineage kept in step with the node list
 * catches self-nesting and excess depth.
 */
#include "framework/tool/subgraph_expansion.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "framework/tool/legacy_conversion.h"
#include "framework/tool/name_util.h"
#include "framework/tool/options_util.h"
#include "framework/tool/tag_map.h"
#include "framework/tool/validate_name.h"
#include "util/task/status_macros.h"

// Packet generators are a deprecated part of the graph description that
// this code still converts, wires and validates.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvanta {
namespace tool {
namespace {

using Node = kavemi::CalculatorGraphConfig::Node;
using NodeList = google::protobuf::RepeatedPtrField<Node>;

// Backstop for nesting that the self-containment check cannot see, such as
// one subgraph written under ever new names. Real graphs nest a few levels.
constexpr int kMaxSubgraphDepth = 64;

// "Seg.Model Lite:x" -> "seg_model_lite_x__".
std::string NodePrefix(absl::string_view node_name) {
  // Only '.', ' ' and ':' become '_'; all other characters are kept after lowering, and the
  // trailing "__" separates the prefix from the name it is put in front of.
  std::string prefix = absl::AsciiStrToLower(node_name);
  for (char& c : prefix) {
    if (c == '.' || c == ' ' || c == ':') c = '_';
  }
  return absl::StrCat(prefix, "__");
}

absl::Status PrefixNames(absl::string_view node_name,
                         kavemi::CalculatorGraphConfig* config) {
  const std::string prefix = NodePrefix(node_name);
  // Every name in the subgraph, including its declared graph-level streams, gets the same prefix.
  // For a node whose canonical name is "Seg", "IN:x" becomes "IN:seg__x", and
  // ConnectSubgraphStreams later maps seg__x onto the outer stream.
  return TransformNames(config, [&prefix](absl::string_view name) {
    return absl::StrCat(prefix, name);
  });
}

// Puts the nodes in `order`, a permutation of their positions, moving only
// pointers so that the node objects keep their addresses.
void ReorderNodes(const std::vector<int>& order, NodeList* nodes) {
  // ExtractSubrange hands ownership of all nodes to `released` without deleting them, and
  // AddAllocated gives it back. `order` must therefore name each position exactly once.
  std::vector<Node*> released(nodes->size());
  nodes->ExtractSubrange(0, nodes->size(), released.data());
  for (int i : order) nodes->AddAllocated(released[i]);
}

// A subgraph configuration ready to be spliced in, with the chain of
// subgraph types its nodes were expanded from.
struct ExpandedSubgraph {
  // The prefixed and connected subgraph, whose nodes, generators and status handlers are moved
  // into the parent graph.
  kavemi::CalculatorGraphConfig config;
  // Ends with the subgraph's own type; every node moved out of `config` gets a copy of it.
  std::vector<std::string> lineage;
};

absl::Status RewriteNames(const std::map<std::string, std::string>& names,
                          StreamList* streams) {
  return TransformStreamNames(streams, [&names](absl::string_view name) {
    // Looks up the bare name after the tag and index; names not in the map, such as unconnected
    // prefixed ones, are left as they are.
    auto it = names.find(std::string(name));
    return it != names.end() ? it->second : std::string(name);
  });
}

}  // namespace

absl::Status TransformStreamNames(StreamList* streams,
                                  const NameFunction& transform) {
  for (std::string& entry : *streams) {
    // The last colon ends the tag and index: "TAG:1:foo" keeps "TAG:1:" and transforms "foo",
    // while a plain "foo" is transformed whole.
    const size_t colon = entry.rfind(':');
    const size_t name_start = colon == std::string::npos ? 0 : colon + 1;
    entry =
        absl::StrCat(absl::string_view(entry).substr(0, name_start),
                     transform(absl::string_view(entry).substr(name_start)));
  }
  return absl::OkStatus();
}

absl::Status TransformNames(kavemi::CalculatorGraphConfig* config,
                            const NameFunction& transform) {
  // Packet factories are not renamed here, so a config that still has any is rejected;
  // ExpandSubgraphs runs ConvertPacketFactories before PrefixNames.
  RET_CHECK(config->packet_factory().size() == 0);
  RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_input_stream(), transform));
  RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_output_stream(), transform));
  RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_input_side_packet(), transform));
  RETURN_IF_ERROR(
      TransformStreamNames(config->mutable_output_side_packet(), transform));

  // Canonical names depend on every node's name, so all are computed before
  // any is changed.
  std::vector<std::string> node_names(config->node_size());
  for (int i = 0; i < config->node_size(); ++i) {
    node_names[i] = CanonicalNodeName(*config, i);
  }
  for (int i = 0; i < config->node_size(); ++i) {
    // Each node is given an explicit name this way, even one that had no name set.
    config->mutable_node(i)->set_name(transform(node_names[i]));
  }
  for (Node& node : *config->mutable_node()) {
    RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_input_stream(), transform));
    RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_output_stream(), transform));
    RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_input_side_packet(), transform));
    RETURN_IF_ERROR(
        TransformStreamNames(node.mutable_output_side_packet(), transform));
  }
  for (auto& generator : *config->mutable_packet_generator()) {
    RETURN_IF_ERROR(
        TransformStreamNames(generator.mutable_input_side_packet(), transform));
    RETURN_IF_ERROR(TransformStreamNames(generator.mutable_output_side_packet(),
                                         transform));
  }
  for (auto& status_handler : *config->mutable_status_handler()) {
    RETURN_IF_ERROR(TransformStreamNames(
        status_handler.mutable_input_side_packet(), transform));
  }
  return absl::OkStatus();
}

absl::Status FindCorrespondingStreams(
    std::map<std::string, std::string>* stream_map,
    const StreamList& subgraph_streams, const StreamList& node_streams) {
  // If either list fails TagMap::Create, the search ends with that error.
  ASSIGN_OR_RETURN(std::shared_ptr<TagMap> subgraph_map,
                   TagMap::Create(subgraph_streams));
  ASSIGN_OR_RETURN(std::shared_ptr<TagMap> node_map,
                   TagMap::Create(node_streams));
  // Pairs names tag by tag and index by index. A subgraph declaring "IN:0:a" and "IN:1:b", with a
  // node giving only "IN:x", adds a->x, and b stays unmapped for FindIgnoredStreams to report.
  for (const auto& [tag, node_data] : node_map->Mapping()) {
    auto it = subgraph_map->Mapping().find(tag);
    if (it == subgraph_map->Mapping().end()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Tag \"", tag, "\" does not exist in the subgraph config."));
    }
    const TagMap::TagData& subgraph_data = it->second;
    // A node may connect fewer indexes of a tag than the subgraph declares, but not more.
    if (subgraph_data.count < node_data.count) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Tag \"", tag, "\" has ", node_data.count,
          " indexes in the subgraph node but has only ", subgraph_data.count,
          " indexes in the subgraph config."));
    }
    // Assignment overwrites. ConnectSubgraphStreams fills one map from inputs and then outputs, so
    // a subgraph name listed on both sides ends up mapped to the node's output name.
    for (int k = 0; k < node_data.count; ++k) {
      const std::string& subgraph_name =
          subgraph_map->Names()[subgraph_data.id.value() + k];
      const std::string& node_name =
          node_map->Names()[node_data.id.value() + k];
      (*stream_map)[subgraph_name] = node_name;
    }
  }
  return absl::OkStatus();
}

absl::Status FindIgnoredStreams(const StreamList& subgraph_streams,
                                const StreamList& node_streams,
                                std::set<std::string>* missing_streams) {
  ASSIGN_OR_RETURN(std::shared_ptr<TagMap> subgraph_map,
                   TagMap::Create(subgraph_streams));
  ASSIGN_OR_RETURN(std::shared_ptr<TagMap> node_map,
                   TagMap::Create(node_streams));
  // Walks every index the subgraph declares and records the subgraph-side name of each one the
  // node leaves unconnected, whatever its tag.
  for (CollectionItemId id = subgraph_map->BeginId();
       id < subgraph_map->EndId(); ++id) {
    const auto [tag, index] = subgraph_map->TagAndIndexFromId(id);
    if (!node_map->GetId(tag, index).IsValid()) {
      missing_streams->insert(subgraph_map->Names()[id.value()]);
    }
  }
  return absl::OkStatus();
}

absl::Status RemoveIgnoredStreams(
    StreamList* streams, const std::set<std::string>& missing_streams) {
  // Goes from the back so that deleting an entry does not shift the ones still to visit.
  for (int i = streams->size() - 1; i >= 0; --i) {
    std::string tag;
    int index;
    std::string name;
    RETURN_IF_ERROR(ParseTagIndexName(streams->Get(i), &tag, &index, &name));
    // Matching is by name alone, so every entry naming an ignored stream is removed, whatever its
    // tag.
    if (missing_streams.contains(name)) streams->DeleteSubrange(i, 1);
  }
  return absl::OkStatus();
}

absl::Status ConnectSubgraphStreams(
    const Node& subgraph_node, kavemi::CalculatorGraphConfig* subgraph_config) {
  // Streams and side packets get separate maps, so a stream and a side packet with the same name
  // are rewritten independently.
  std::map<std::string, std::string> stream_map;
  std::map<std::string, std::string> side_packet_map;
  RETURN_IF_ERROR(FindCorrespondingStreams(&stream_map,
                                           subgraph_config->input_stream(),
                                           subgraph_node.input_stream()))
          .UsePrependStyle()
      << "while processing the input streams of subgraph node "
      << subgraph_node.calculator() << ": ";
  RETURN_IF_ERROR(FindCorrespondingStreams(&stream_map,
                                           subgraph_config->output_stream(),
                                           subgraph_node.output_stream()))
          .UsePrependStyle()
      << "while processing the output streams of subgraph node "
      << subgraph_node.calculator() << ": ";
  RETURN_IF_ERROR(FindCorrespondingStreams(&side_packet_map,
                                           subgraph_config->input_side_packet(),
                                           subgraph_node.input_side_packet()))
          .UsePrependStyle()
      << "while processing the input side packets of subgraph node "
      << subgraph_node.calculator() << ": ";
  RETURN_IF_ERROR(FindCorrespondingStreams(
                      &side_packet_map, subgraph_config->output_side_packet(),
                      subgraph_node.output_side_packet()))
          .UsePrependStyle()
      << "while processing the output side packets of subgraph node "
      << subgraph_node.calculator() << ": ";

  // Only inputs are dropped; an unconnected output keeps its prefixed name and is produced but not
  // used outside the subgraph.
  std::set<std::string> ignored_input_streams;
  RETURN_IF_ERROR(FindIgnoredStreams(subgraph_config->input_stream(),
                                     subgraph_node.input_stream(),
                                     &ignored_input_streams));
  std::set<std::string> ignored_input_side_packets;
  RETURN_IF_ERROR(FindIgnoredStreams(subgraph_config->input_side_packet(),
                                     subgraph_node.input_side_packet(),
                                     &ignored_input_side_packets));

  for (Node& node : *subgraph_config->mutable_node()) {
    RETURN_IF_ERROR(RewriteNames(stream_map, node.mutable_input_stream()));
    RETURN_IF_ERROR(RewriteNames(stream_map, node.mutable_output_stream()));
    RETURN_IF_ERROR(
        RewriteNames(side_packet_map, node.mutable_input_side_packet()));
    RETURN_IF_ERROR(
        RewriteNames(side_packet_map, node.mutable_output_side_packet()));
    // Removal runs after renaming and still matches, because an unconnected name was never in the
    // map and keeps its prefixed form. Consumers then no longer list an input the node does not
    // feed.
    RETURN_IF_ERROR(RemoveIgnoredStreams(node.mutable_input_stream(),
                                         ignored_input_streams));
    RETURN_IF_ERROR(RemoveIgnoredStreams(node.mutable_input_side_packet(),
                                         ignored_input_side_packets));
  }
  for (auto& generator : *subgraph_config->mutable_packet_generator()) {
    RETURN_IF_ERROR(
        RewriteNames(side_packet_map, generator.mutable_input_side_packet()));
    RETURN_IF_ERROR(
        RewriteNames(side_packet_map, generator.mutable_output_side_packet()));
    RETURN_IF_ERROR(RemoveIgnoredStreams(generator.mutable_input_side_packet(),
                                         ignored_input_side_packets));
  }
  // A status handler reads the side packets the subgraph declares just as a
  // generator does; left prefixed, it would wait for a packet nobody makes.
  for (auto& status_handler : *subgraph_config->mutable_status_handler()) {
    RETURN_IF_ERROR(RewriteNames(side_packet_map,
                                 status_handler.mutable_input_side_packet()));
    RETURN_IF_ERROR(
        RemoveIgnoredStreams(status_handler.mutable_input_side_packet(),
                             ignored_input_side_packets));
  }
  return absl::OkStatus();
}

absl::Status ValidateSubgraphFields(const Node& subgraph_node) {
  // Any one of these fields being set rejects the node. The message names it by its `name` field,
  // which can be empty, rather than by its canonical name.
  if (subgraph_node.source_layer() != 0 ||
      subgraph_node.buffer_size_hint() != 0 ||
      subgraph_node.has_output_stream_handler() ||
      subgraph_node.input_stream_info_size() != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Subgraph \"", subgraph_node.name(),
                     "\" has a field that is only applicable to calculators."));
  }
  return absl::OkStatus();
}

absl::Status ExpandSubgraphs(kavemi::CalculatorGraphConfig* config,
                             const GraphRegistry* graph_registry,
                             const Node* graph_options,
                             const GraphServiceManager* service_manager) {
  RET_CHECK(config);
  // A null registry falls back to the global one.
  if (graph_registry == nullptr) {
    graph_registry = &GraphRegistry::global_graph_registry;
  }
  // The top-level graph gets the caller's options, or an empty node's when none are given, before
  // any subgraph is expanded.
  RETURN_IF_ERROR(DefineGraphOptions(
      graph_options != nullptr ? *graph_options : Node(), config));

  // For each node, the subgraph types it was expanded from, outermost first.
  std::vector<std::vector<std::string>> lineages(config->node_size());
  while (true) {
    std::vector<int> order;
    order.reserve(config->node_size());
    std::vector<int> subgraph_positions;
    for (int i = 0; i < config->node_size(); ++i) {
      // A node counts as a subgraph when its calculator name is registered under the graph's
      // package.
      if (graph_registry->IsRegistered(config->package(),
                                       config->node(i).calculator())) {
        subgraph_positions.push_back(i);
      } else {
        order.push_back(i);
      }
    }
    // Each pass expands one level, and expanded nodes that are themselves subgraphs are handled by
    // the next pass. The loop ends only when a pass finds no subgraph nodes or an error returns.
    if (subgraph_positions.empty()) return absl::OkStatus();
    // Plain calculators keep their order at the front and subgraph nodes go to the back. Nodes
    // [S0, C1, S2, C3] give order [1, 3, 0, 2] and num_calculators 2.
    const int num_calculators = order.size();
    order.insert(order.end(), subgraph_positions.begin(),
                 subgraph_positions.end());
    ReorderNodes(order, config->mutable_node());
    std::vector<std::vector<std::string>> reordered_lineages;
    reordered_lineages.reserve(order.size());
    // Lineages follow the same permutation; moving out of `lineages` is fine because it is
    // replaced right after.
    for (int i : order) reordered_lineages.push_back(std::move(lineages[i]));
    lineages = std::move(reordered_lineages);

    std::vector<ExpandedSubgraph> expanded;
    for (int p = num_calculators; p < config->node_size(); ++p) {
      Node* node = config->mutable_node(p);
      const std::string node_name = CanonicalNodeName(*config, p);
      RETURN_IF_ERROR(ValidateSubgraphFields(*node));

      std::vector<std::string> lineage = lineages[p];
      // The check runs before the push, so the reported path ends with the repeat. Lineage [A, B]
      // and a node of type A report "A -> B -> A".
      const bool contains_itself =
          std::find(lineage.begin(), lineage.end(), node->calculator()) !=
          lineage.end();
      lineage.push_back(node->calculator());
      if (contains_itself) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Subgraph \"", node->calculator(),
            "\" contains itself: ", absl::StrJoin(lineage, " -> ")));
      }
      // A top-level subgraph node has lineage size 1, so up to 64 levels of nesting pass.
      if (lineage.size() > kMaxSubgraphDepth) {
        return absl::InvalidArgumentError(
            absl::StrCat("Subgraphs are nested more than ", kMaxSubgraphDepth,
                         " levels deep: ", absl::StrJoin(lineage, " -> ")));
      }

      // `node` points into config's node list, which is left in place until the deletion after
      // this loop.
      SubgraphContext context(node, service_manager);
      ASSIGN_OR_RETURN(kavemi::CalculatorGraphConfig subgraph_config,
                       graph_registry->CreateByName(
                           config->package(), node->calculator(), &context));
      // Legacy fields are converted first because TransformNames rejects leftover packet
      // factories. Prefixing comes before connecting so that the tag maps see the same prefixed
      // names as the nodes.
      RETURN_IF_ERROR(kavemi::tool::ConvertExternalInputs(&subgraph_config));
      RETURN_IF_ERROR(kavemi::tool::ConvertPacketFactories(&subgraph_config));
      RETURN_IF_ERROR(DefineGraphOptions(*node, &subgraph_config));
      RETURN_IF_ERROR(PrefixNames(node_name, &subgraph_config));
      RETURN_IF_ERROR(ConnectSubgraphStreams(*node, &subgraph_config));
      expanded.push_back({std::move(subgraph_config), std::move(lineage)});
    }

    // Subgraph nodes sit at the tail after the reorder, so one range deletion removes them all,
    // and the lineages are cut to match.
    config->mutable_node()->DeleteSubrange(
        num_calculators, config->node_size() - num_calculators);
    lineages.resize(num_calculators);
    // Expanded nodes are appended in subgraph order and each takes its subgraph's lineage, so a
    // nested subgraph node knows its ancestors in the next pass. The subgraph's graph-level stream
    // lists are not copied, since they were mapped onto the outer node's.
    for (ExpandedSubgraph& subgraph : expanded) {
      for (Node& node : *subgraph.config.mutable_node()) {
        *config->add_node() = std::move(node);
        lineages.push_back(subgraph.lineage);
      }
      for (auto& generator : *subgraph.config.mutable_packet_generator()) {
        *config->add_packet_generator() = std::move(generator);
      }
      for (auto& status_handler : *subgraph.config.mutable_status_handler()) {
        *config->add_status_handler() = std::move(status_handler);
      }
    }
  }
}

// The graph declares exactly the node's streams and side packets, copied before the node itself is
// moved in as the only node.
kavemi::CalculatorGraphConfig MakeSingleNodeGraph(Node node) {
  kavemi::CalculatorGraphConfig config;
  *config.mutable_input_stream() = node.input_stream();
  *config.mutable_output_stream() = node.output_stream();
  *config.mutable_input_side_packet() = node.input_side_packet();
  *config.mutable_output_side_packet() = node.output_side_packet();
  *config.add_node() = std::move(node);
  return config;
}

}  // namespace tool
}  // namespace orvanta
