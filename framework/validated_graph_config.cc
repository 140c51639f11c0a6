/*
 * Validates a graph configuration and builds the wiring tables the graph runs from. Initialize
 * moves the config in, applies the legacy conversions, subgraph expansion and executor defaults,
 * and builds one NodeTypeInfo per generator, calculator and status handler by running each one's
 * contract method. It then links every input side packet and input stream to its producer by name.
 * When a consumer comes before its producer, generators and calculators are sorted topologically,
 * the config entries and records are reordered, and the tables are rebuilt. After that, open Any
 * and OneOf port types are tied to their connected ports, types and executors are checked, and
 * each calculator's source set is computed.
 */
#include "framework/validated_graph_config.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/log/check.h"
#include "compat/log/log.h"
#include "framework/calculator_base.h"
#include "framework/legacy_calculator_support.h"
#include "framework/packet_generator.h"
#include "framework/status_handler.h"
#include "framework/thread_pool_executor.pb.h"
#include "framework/tool/legacy_conversion.h"
#include "framework/tool/name_util.h"
#include "framework/tool/status_util.h"
#include "framework/tool/subgraph_expansion.h"
#include "framework/tool/tag_map.h"
#include "framework/tool/validate_name.h"
#include "util/graph/top_sort.h"
#include "util/task/status_macros.h"

// Packet generators are a deprecated part of the graph description that
// this code still converts, wires and validates.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvanta {
namespace {

using NodeType = NodeTypeInfo::NodeType;
using ScopedContract = LegacyCalculatorSupport::Scoped<CalculatorContract>;

// The failures among the port checks, each with `prefix` in front.
void AddPortCheck(const PacketTypeSet& set, absl::string_view prefix,
                  std::vector<absl::Status>* failures) {
  // Only failures are collected; an OK status adds nothing to the list.
  absl::Status status = ValidatePacketTypeSet(set);
  if (!status.ok()) failures->push_back(tool::AddStatusPrefix(prefix, status));
}

// One record per description; every failure is reported, not just the
// first.
template <typename Descriptions>
absl::Status InitializeNodeInfos(const ValidatedGraphConfig& validated_graph,
                                 const Descriptions& descriptions,
                                 std::vector<NodeTypeInfo>* infos) {
  std::vector<absl::Status> failures;
  // A record is appended for every description, even one whose Initialize fails, and the reserve
  // keeps the vector from reallocating during the loop.
  infos->reserve(descriptions.size());
  for (int i = 0; i < descriptions.size(); ++i) {
    // The loop index becomes the record's node index, matching its position in the config's
    // repeated field.
    absl::Status status = infos->emplace_back().Initialize(
        validated_graph, descriptions.Get(i), i);
    if (!status.ok()) failures.push_back(std::move(status));
  }
  return tool::CombinedStatus("ValidatedGraphConfig Initialization failed.",
                              failures);
}

// Calls `resolve` for every connected input with its producer and the ends
// of both same-as chains. The types belong to the contracts and graph input
// streams of the graph being validated, so they may be changed.
template <typename Resolve>
void ForEachConnectedPair(std::vector<EdgeInfo>* input_edges,
                          std::vector<EdgeInfo>* output_edges,
                          const Resolve& resolve) {
  for (EdgeInfo& input : *input_edges) {
    // Inputs with upstream -1 are skipped; these are side packets expected from outside the graph.
    if (input.upstream == -1) continue;
    EdgeInfo& output = (*output_edges)[input.upstream];
    // The const_casts let resolve call SetSameAs on the chain ends, so the contract types
    // themselves get resolved.
    resolve(input, const_cast<PacketType*>(input.packet_type->GetSameAs()),
            output, const_cast<PacketType*>(output.packet_type->GetSameAs()));
  }
}

// Puts the entries in `order`, a permutation of their positions, moving only
// pointers: contracts and options maps refer to these objects and must keep
// seeing their own node.
template <typename T>
void ReorderEntries(const std::vector<int>& order,
                    google::protobuf::RepeatedPtrField<T>* entries) {
  std::vector<T*> released(entries->size());
  // ExtractSubrange hands every element to released without copying and empties the field;
  // AddAllocated then takes them back in the new order. For example, order {2,0,1} puts the old
  // third entry first.
  entries->ExtractSubrange(0, entries->size(), released.data());
  for (int i : order) entries->AddAllocated(released[i]);
}

}  // namespace

// --- NodeTypeInfo -----------------------------------------------------------

std::string NodeTypeInfo::NodeTypeToString(NodeType node_type) {
  switch (node_type) {
    case NodeType::UNKNOWN:
      return "Unknown Node";
    case NodeType::CALCULATOR:
      return "Calculator";
    case NodeType::PACKET_GENERATOR:
      return "Packet Generator";
    case NodeType::GRAPH_INPUT_STREAM:
      return "Graph Input Stream";
    case NodeType::STATUS_HANDLER:
      return "Status Handler";
  }
  // This is reached only for a value outside the enumerators, such as one cast from an int.
  LOG(FATAL) << "Unknown NodeTypeInfo::NodeType: "
             << static_cast<int>(node_type);
  __builtin_unreachable();
}

absl::Status NodeTypeInfo::Initialize(
    const ValidatedGraphConfig& validated_graph,
    const kavemi::CalculatorGraphConfig::Node& node, int node_index) {
  // The node reference is set first, so even a record whose initialization fails still names its
  // node.
  node_ = NodeRef(NodeType::CALCULATOR, node_index);
  RETURN_IF_ERROR(contract_->Initialize(node));
  contract_->SetNodeName(
      tool::CanonicalNodeName(validated_graph.Config(), node_index));

  if (node.input_stream_info_size() > 0) {
    // There is one flag per input port, indexed by collection item id, so that a port named by two
    // InputStreamInfo entries is caught.
    std::vector<bool> seen(contract_->Inputs().NumEntries(), false);
    for (const kavemi::InputStreamInfo& info : node.input_stream_info()) {
      std::string tag;
      int index;
      // The status form of the parser is used, so a malformed tag_index becomes an error returned
      // to the caller rather than process death.
      RETURN_IF_ERROR(tool::ParseTagIndex(info.tag_index(), &tag, &index));
      CollectionItemId id = contract_->Inputs().GetId(tag, index);
      if (!id.IsValid()) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Input stream with tag_index \"", info.tag_index(),
            "\" requested in InputStreamInfo but is not an input stream of "
            "the calculator."));
      }
      if (seen[id.value()]) {
        return absl::InvalidArgumentError(
            absl::StrCat("Input stream with tag_index \"", info.tag_index(),
                         "\" has more than one InputStreamInfo."));
      }
      seen[id.value()] = true;
    }
  }
  // The contract must refer to the node's own options message rather than a copy; ReorderEntries
  // later moves only entry pointers, so this keeps holding after sorting.
  RET_CHECK(&contract_->Options() == &node.options());

  // The scoped contract is held until Initialize returns, covering both the factory lookup and the
  // contract call.
  ScopedContract scoped_contract(contract_.get());
  ASSIGN_OR_RETURN(
      std::unique_ptr<internal::CalculatorBaseFactory> factory,
      CalculatorBaseRegistry::functions()->Invoke(validated_graph.Package(),
                                                  node.calculator()),
      _ << "Unable to find Calculator \"" << node.calculator() << "\"");
  // UsePrependStyle puts the calculator name in front of the returned message, as in "Foo: ...".
  RETURN_IF_ERROR(factory->GetContract(contract_.get())).UsePrependStyle()
      << node.calculator() << ": ";

  std::vector<absl::Status> failures;
  // All three checks run before anything returns, so one combined status reports each set that
  // fails.
  AddPortCheck(contract_->Inputs(), "For input streams ", &failures);
  AddPortCheck(contract_->Outputs(), "For output streams ", &failures);
  AddPortCheck(contract_->InputSidePackets(), "For input side packets ",
               &failures);
  if (!failures.empty()) {
    return tool::CombinedStatus(
        absl::StrCat(node.calculator(), "::", factory->ContractMethodName(),
                     " failed to validate: "),
        failures);
  }
  return absl::OkStatus();
}

absl::Status NodeTypeInfo::Initialize(
    const ValidatedGraphConfig& validated_graph,
    const kavemi::PacketGeneratorConfig& node, int node_index) {
  node_ = NodeRef(NodeType::PACKET_GENERATOR, node_index);
  // Building a generator's contract needs the package, which the calculator and status handler
  // forms do not pass.
  RETURN_IF_ERROR(contract_->Initialize(node, validated_graph.Package()));

  ScopedContract scoped_contract(contract_.get());
  ASSIGN_OR_RETURN(std::unique_ptr<internal::StaticAccessToGenerator> generator,
                   PacketGeneratorRegistry::functions()->Invoke(
                       validated_graph.Package(), node.packet_generator()),
                   _ << "Unable to find PacketGenerator \""
                     << node.packet_generator() << "\"");
  // The generator fills both side-packet sets itself, based on its options.
  RETURN_IF_ERROR(generator->FillExpectations(node.options(),
                                              &contract_->InputSidePackets(),
                                              &contract_->OutputSidePackets()))
          .UsePrependStyle()
      << node.packet_generator() << ": ";

  std::vector<absl::Status> failures;
  // The prefixes are empty because the combined status below already names the generator.
  AddPortCheck(contract_->InputSidePackets(), "", &failures);
  AddPortCheck(contract_->OutputSidePackets(), "", &failures);
  if (!failures.empty()) {
    return tool::CombinedStatus(
        absl::StrCat(node.packet_generator(),
                     "::FillExpectations failed to validate: "),
        failures);
  }
  return absl::OkStatus();
}

absl::Status NodeTypeInfo::Initialize(
    const ValidatedGraphConfig& validated_graph,
    const kavemi::StatusHandlerConfig& node, int node_index) {
  node_ = NodeRef(NodeType::STATUS_HANDLER, node_index);
  RETURN_IF_ERROR(contract_->Initialize(node));

  ScopedContract scoped_contract(contract_.get());
  ASSIGN_OR_RETURN(
      std::unique_ptr<internal::StaticAccessToStatusHandler> handler,
      StatusHandlerRegistry::functions()->Invoke(validated_graph.Package(),
                                                 node.status_handler()),
      _ << "Unable to find StatusHandler \"" << node.status_handler() << "\"");
  RETURN_IF_ERROR(
      handler->FillExpectations(node.options(), &contract_->InputSidePackets()))
          .UsePrependStyle()
      << node.status_handler() << ": ";
  // A handler has only input side packets, so its single check is returned with a prefix instead
  // of being combined.
  return tool::AddStatusPrefix(
      absl::StrCat(node.status_handler(),
                   "::FillExpectations failed to validate: "),
      ValidatePacketTypeSet(contract_->InputSidePackets()));
}

// --- Debug names ------------------------------------------------------------

std::string DebugEdgeNames(
    const std::string& edge_type,
    const google::protobuf::RepeatedPtrField<std::string>& edges) {
  // For example, ("input stream", [a, b]) gives "input streams: <a,b>", one edge gives "input
  // stream: a", and none gives "no input streams".
  if (edges.empty()) return absl::StrCat("no ", edge_type, "s");
  if (edges.size() == 1) return absl::StrCat(edge_type, ": ", edges.Get(0));
  return absl::StrCat(edge_type, "s: <", absl::StrJoin(edges, ","), ">");
}

std::string DebugName(const kavemi::CalculatorGraphConfig::Node& node) {
  // A named node is shown by its name alone; an unnamed one is shown by its calculator and its
  // edges.
  if (!node.name().empty()) return node.name();
  return absl::StrCat(
      "[", node.calculator(), ", ",
      DebugEdgeNames("input stream", node.input_stream()), ", and ",
      DebugEdgeNames("output stream", node.output_stream()), "]");
}

std::string DebugName(const kavemi::PacketGeneratorConfig& node) {
  return absl::StrCat(
      "[", node.packet_generator(), ", ",
      DebugEdgeNames("input side packet", node.input_side_packet()), ", and ",
      DebugEdgeNames("output side packet", node.output_side_packet()), "]");
}

std::string DebugName(const kavemi::StatusHandlerConfig& node) {
  return absl::StrCat(
      "[", node.status_handler(), ", ",
      DebugEdgeNames("input side packet", node.input_side_packet()), "]");
}

std::string DebugName(const kavemi::CalculatorGraphConfig& config,
                      NodeType node_type, int index) {
  switch (node_type) {
    case NodeType::CALCULATOR:
      return DebugName(config.node(index));
    case NodeType::PACKET_GENERATOR:
      return DebugName(config.packet_generator(index));
    case NodeType::GRAPH_INPUT_STREAM:
      // A graph input stream is shown by its own entry from the config's input_stream list.
      return config.input_stream(index);
    case NodeType::STATUS_HANDLER:
      return DebugName(config.status_handler(index));
    case NodeType::UNKNOWN:
      break;
  }
  LOG(FATAL) << "Unknown NodeTypeInfo::NodeType: "
             << NodeTypeInfo::NodeTypeToString(node_type);
  __builtin_unreachable();
}

std::string ValidatedGraphConfig::NodeDebugName(
    const NodeTypeInfo::NodeRef& node) const {
  // References to graph input streams carry num_calculators plus their position, so the calculator
  // count is subtracted to index config.input_stream; with 3 calculators, reference index 4 is
  // input_stream(1).
  const int index = node.type == NodeType::GRAPH_INPUT_STREAM
                        ? node.index - static_cast<int>(calculators_.size())
                        : node.index;
  return DebugName(config_, node.type, index);
}

// --- Initialize -------------------------------------------------------------

absl::Status ValidatedGraphConfig::Initialize(
    kavemi::CalculatorGraphConfig input_config,
    const GraphRegistry* graph_registry,
    const kavemi::CalculatorGraphConfig::Node* graph_options,
    const GraphServiceManager* service_manager) {
  // The tables below are only ever appended to, so the object is single-use.
  RET_CHECK(!initialized_)
      << "ValidatedGraphConfig can be initialized only once.";
  VLOG(1) << "ValidatedGraphConfig::Initialize called with config:\n"
          << input_config.DebugString();
  // Every later step works on config_, the moved-in copy, which becomes the canonical config.
  config_ = std::move(input_config);
  RETURN_IF_ERROR(
      PerformBasicTransforms(graph_registry, graph_options, service_manager));

  // Generators, calculators and status handlers each get their own record vector, and record i
  // describes config entry i of its kind.
  RETURN_IF_ERROR(
      InitializeNodeInfos(*this, config_.packet_generator(), &generators_));
  RETURN_IF_ERROR(InitializeNodeInfos(*this, config_.node(), &calculators_));
  RETURN_IF_ERROR(
      InitializeNodeInfos(*this, config_.status_handler(), &status_handlers_));
  // sorted_nodes_ starts in config order, with generators first and calculators after them.
  RETURN_IF_ERROR(FillSortedNodes());

  // The first pass sets this flag when a consumer appears before its producer, and it tolerates
  // that gap instead of failing.
  bool need_sorting = false;
  RETURN_IF_ERROR(InitializeSidePacketInfo(&need_sorting));
  RETURN_IF_ERROR(InitializeStreamInfo(&need_sorting));
  if (need_sorting) {
    RETURN_IF_ERROR(TopologicalSortNodes());
    // The first-pass tables hold rows and indices in the old node order, so they are dropped
    // before the rebuild.
    ClearWiring();
    // Now every consumer must find its producer.
    RETURN_IF_ERROR(InitializeSidePacketInfo(nullptr));
    RETURN_IF_ERROR(InitializeStreamInfo(nullptr));
  }
  // Back edges are linked only now, once every producer is in the stream table.
  RETURN_IF_ERROR(FillUpstreamFieldForBackEdges());

  // Streams and side packets get the same two resolution passes, and only after all four passes
  // are types checked for consistency.
  RETURN_IF_ERROR(ResolveAnyTypes(&input_streams_, &output_streams_));
  RETURN_IF_ERROR(ResolveOneOfTypes(&input_streams_, &output_streams_));
  RETURN_IF_ERROR(ResolveAnyTypes(&input_side_packets_, &output_side_packets_));
  RETURN_IF_ERROR(
      ResolveOneOfTypes(&input_side_packets_, &output_side_packets_));
  RETURN_IF_ERROR(ValidateSidePacketTypes());
  RETURN_IF_ERROR(ValidateStreamTypes());
  // This needs every input stream, back edges included, to have an upstream, which the steps above
  // ensure.
  RETURN_IF_ERROR(ComputeSourceDependence());
  RETURN_IF_ERROR(ValidateExecutors());

  VLOG(1) << "ValidatedGraphConfig produced canonical config:\n"
          << config_.DebugString();
  // The flag is set only after every step has succeeded.
  initialized_ = true;
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::PerformBasicTransforms(
    const GraphRegistry* graph_registry,
    const kavemi::CalculatorGraphConfig::Node* graph_options,
    const GraphServiceManager* service_manager) {
  // The legacy fields are rewritten into generators and nodes before subgraphs are expanded, and
  // every step after this sees only the expanded config.
  RETURN_IF_ERROR(kavemi::tool::ConvertExternalInputs(&config_));
  RETURN_IF_ERROR(kavemi::tool::ConvertPacketFactories(&config_));
  RETURN_IF_ERROR(tool::ExpandSubgraphs(&config_, graph_registry, graph_options,
                                        service_manager));

  // An executor with an empty name is the default executor.
  const bool has_default_executor =
      std::any_of(config_.executor().begin(), config_.executor().end(),
                  [](const auto& executor) { return executor.name().empty(); });
  if (has_default_executor) {
    // The default executor may be configured in one place only; an unnamed ExecutorConfig together
    // with num_threads 4 is rejected.
    if (config_.num_threads() != 0) {
      return absl::InvalidArgumentError(
          "ExecutorConfig for the default executor and the graph-level "
          "num_threads field should not both be specified.");
    }
  } else {
    // If there is no unnamed entry, one is always added, and a nonzero num_threads moves into its
    // thread-pool options and is cleared at graph level; num_threads 4 becomes the default
    // executor's num_threads 4, and the graph field becomes 0.
    kavemi::ExecutorConfig* executor = config_.add_executor();
    if (config_.num_threads() != 0) {
      executor->mutable_options()
          ->MutableExtension(kavemi::ThreadPoolExecutorOptions::ext)
          ->set_num_threads(config_.num_threads());
      config_.set_num_threads(0);
    }
  }

  // The graph-level handler is copied into each node that lacks its own; nodes that have one keep
  // it.
  if (config_.has_input_stream_handler()) {
    for (auto& node : *config_.mutable_node()) {
      if (!node.has_input_stream_handler()) {
        *node.mutable_input_stream_handler() = config_.input_stream_handler();
      }
    }
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::FillSortedNodes() {
  // The list is rebuilt from scratch because it holds pointers into generators_ and calculators_,
  // which stay valid only while those vectors are not resized.
  sorted_nodes_.clear();
  sorted_nodes_.reserve(generators_.size() + calculators_.size());
  for (int i = 0; i < static_cast<int>(generators_.size()); ++i) {
    // Record i must describe config entry i of its kind, since later code indexes the config by a
    // record's node index.
    RET_CHECK(generators_[i].Node().type == NodeType::PACKET_GENERATOR);
    RET_CHECK_EQ(generators_[i].Node().index, i);
    sorted_nodes_.push_back(&generators_[i]);
  }
  for (int i = 0; i < static_cast<int>(calculators_.size()); ++i) {
    RET_CHECK(calculators_[i].Node().type == NodeType::CALCULATOR);
    RET_CHECK_EQ(calculators_[i].Node().index, i);
    sorted_nodes_.push_back(&calculators_[i]);
  }
  return absl::OkStatus();
}

// --- Side packet and stream tables ------------------------------------------

absl::Status ValidatedGraphConfig::InitializeSidePacketInfo(
    bool* need_sorting) {
  // Nodes are visited in sorted_nodes_ order, so a side packet counts as produced only if its
  // producer came earlier.
  for (NodeTypeInfo* node_type_info : sorted_nodes_) {
    RETURN_IF_ERROR(AddInputSidePacketsForNode(node_type_info));
    RETURN_IF_ERROR(AddOutputSidePacketsForNode(node_type_info, need_sorting));
  }
  // The tables are rebuilt after sorting; status handlers join then.
  if (need_sorting != nullptr && *need_sorting) return absl::OkStatus();
  // Status handlers only read side packets and produce none, so adding them last can never create
  // a need to sort.
  for (int i = 0; i < static_cast<int>(status_handlers_.size()); ++i) {
    NodeTypeInfo& handler = status_handlers_[i];
    RET_CHECK(handler.Node().type == NodeType::STATUS_HANDLER);
    RET_CHECK_EQ(handler.Node().index, i);
    RETURN_IF_ERROR(AddInputSidePacketsForNode(&handler));
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::AddInputSidePacketsForNode(
    NodeTypeInfo* node_type_info) {
  // A node's input side packets take consecutive rows starting at this base, in collection-id
  // order.
  node_type_info->SetInputSidePacketBaseIndex(input_side_packets_.size());
  PacketTypeSet& set = node_type_info->Contract().InputSidePackets();
  for (CollectionItemId id = set.BeginId(); id < set.EndId(); ++id) {
    const std::string& name = set.TagMap()->Names()[id.value()];
    const int index = input_side_packets_.size();
    EdgeInfo& edge = input_side_packets_.emplace_back();
    // A producer seen earlier connects the edge; otherwise the name is recorded as required,
    // meaning it is either produced later or supplied from outside at run time.
    auto it = side_packet_to_producer_.find(name);
    if (it != side_packet_to_producer_.end()) {
      edge.upstream = it->second;
    } else {
      // After a rebuild in sorted order, only names with no producer in the graph remain here, and
      // ValidateRequiredSidePackets then demands them from the caller.
      required_side_packets_[name].push_back(index);
    }
    edge.parent_node = node_type_info->Node();
    edge.name = name;
    edge.packet_type = &set.Get(id);
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::AddOutputSidePacketsForNode(
    NodeTypeInfo* node_type_info, bool* need_sorting) {
  node_type_info->SetOutputSidePacketBaseIndex(output_side_packets_.size());
  PacketTypeSet& set = node_type_info->Contract().OutputSidePackets();
  for (CollectionItemId id = set.BeginId(); id < set.EndId(); ++id) {
    const std::string& name = set.TagMap()->Names()[id.value()];
    const int index = output_side_packets_.size();
    EdgeInfo& edge = output_side_packets_.emplace_back();
    edge.parent_node = node_type_info->Node();
    edge.name = name;
    edge.packet_type = &set.Get(id);
    // A second producer of the same name is rejected in either pass.
    if (!side_packet_to_producer_.emplace(name, index).second) {
      return absl::UnknownError(
          absl::StrCat("Output Side Packet \"", name, "\" defined twice."));
    }
    // An earlier consumer of this name means a sort is needed on the first pass; on the pass after
    // sorting, where need_sorting is null, it is an error.
    if (required_side_packets_.contains(name)) {
      if (need_sorting == nullptr) {
        return absl::UnknownError(absl::StrCat(
            "Side packet \"", name, "\" was produced after it was used."));
      }
      *need_sorting = true;
    }
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::InitializeStreamInfo(bool* need_sorting) {
  // TagMap::Create parses the graph's input_stream entries, and a malformed entry fails Initialize
  // here.
  ASSIGN_OR_RETURN(std::shared_ptr<tool::TagMap> graph_inputs,
                   tool::TagMap::Create(config_.input_stream()));
  const int num_calculators = calculators_.size();
  for (int i = 0; i < graph_inputs->NumEntries(); ++i) {
    // Graph inputs have no contract, so their Any types are owned here; owned_packet_types_ holds
    // unique_ptrs, so the pointers stay valid as the vector grows.
    PacketType* packet_type =
        owned_packet_types_.emplace_back(std::make_unique<PacketType>()).get();
    packet_type->SetAny();
    // Graph inputs become producers before any calculator input is read, so they never cause a
    // sort; their node index continues after the calculators, so the second input of a
    // 3-calculator graph gets index 4.
    RETURN_IF_ERROR(
        AddOutputStream(NodeTypeInfo::NodeRef(NodeType::GRAPH_INPUT_STREAM,
                                              num_calculators + i),
                        graph_inputs->Names()[i], packet_type));
  }
  for (NodeTypeInfo& calculator : calculators_) {
    RET_CHECK(calculator.Node().type == NodeType::CALCULATOR);
    RETURN_IF_ERROR(AddInputStreamsForNode(&calculator, need_sorting));
    RETURN_IF_ERROR(AddOutputStreamsForNode(&calculator));
  }
  // Only checked: graph outputs name streams that exist anyway.
  RETURN_IF_ERROR(tool::TagMap::Create(config_.output_stream()).status());
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::AddOutputStream(NodeTypeInfo::NodeRef node,
                                                   const std::string& name,
                                                   PacketType* packet_type) {
  const int index = output_streams_.size();
  EdgeInfo& edge = output_streams_.emplace_back();
  edge.parent_node = node;
  edge.name = name;
  edge.packet_type = packet_type;
  // A stream name produced twice, whether by two calculators or by a calculator and a graph input,
  // is rejected.
  if (!stream_to_producer_.emplace(name, index).second) {
    return absl::UnknownError(
        absl::StrCat("Output Stream \"", name, "\" defined twice."));
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::AddOutputStreamsForNode(
    NodeTypeInfo* node_type_info) {
  node_type_info->SetOutputStreamBaseIndex(output_streams_.size());
  PacketTypeSet& set = node_type_info->Contract().Outputs();
  for (CollectionItemId id = set.BeginId(); id < set.EndId(); ++id) {
    RETURN_IF_ERROR(AddOutputStream(node_type_info->Node(),
                                    set.TagMap()->Names()[id.value()],
                                    &set.Get(id)));
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::AddInputStreamsForNode(
    NodeTypeInfo* node_type_info, bool* need_sorting) {
  node_type_info->SetInputStreamBaseIndex(input_streams_.size());
  const int node_index = node_type_info->Node().index;
  const kavemi::CalculatorGraphConfig::Node& node = config_.node(node_index);
  PacketTypeSet& set = node_type_info->Contract().Inputs();
  const std::string& node_name = node_type_info->Contract().GetNodeName();

  // There is one flag per input port, set from the InputStreamInfo entries marked back_edge;
  // Initialize already checked that each tag_index names a distinct port.
  std::vector<bool> back_edges(set.NumEntries(), false);
  for (const kavemi::InputStreamInfo& info : node.input_stream_info()) {
    if (!info.back_edge()) continue;
    std::string tag;
    int index;
    RETURN_IF_ERROR(tool::ParseTagIndex(info.tag_index(), &tag, &index));
    CollectionItemId id = set.GetId(tag, index);
    // This cannot fail after NodeTypeInfo::Initialize checked the same entries, which is why it is
    // a RET_CHECK rather than a user error.
    RET_CHECK(id.IsValid());
    back_edges[id.value()] = true;
  }

  for (CollectionItemId id = set.BeginId(); id < set.EndId(); ++id) {
    const std::string& name = set.TagMap()->Names()[id.value()];
    EdgeInfo& edge = input_streams_.emplace_back();
    edge.back_edge = back_edges[id.value()];
    // There are four cases. A missing producer on a back edge is expected. A missing producer on a
    // normal edge triggers sorting on the first pass and is an error afterwards. A back edge whose
    // producer is known stays unlinked until FillUpstreamFieldForBackEdges. Every other edge links
    // now.
    auto it = stream_to_producer_.find(name);
    if (it == stream_to_producer_.end()) {
      if (edge.back_edge) {
        VLOG(1) << "Encountered expected behavior: the back edge \"" << name
                << "\" for node with (possibly sorted) index " << node_index
                << " name " << node_name
                << " has an output stream which we have not yet seen.";
      } else if (need_sorting != nullptr) {
        *need_sorting = true;
      } else {
        return absl::UnknownError(absl::StrCat(
            "Input Stream \"", name, "\" for node with sorted index ",
            node_index, " name ", node_name,
            " does not have a corresponding output stream."));
      }
    } else if (edge.back_edge) {
      // Connected with the other back edges once every producer is known.
      if (need_sorting == nullptr) {
        LOG(WARNING) << "Input Stream \"" << name
                     << "\" for node with sorted index " << node_index
                     << " name " << node_name
                     << " is marked as a back edge, but its output stream is "
                        "already available.  This means it was not necessary "
                        "to mark it as a back edge.";
      }
    } else {
      edge.upstream = it->second;
    }
    // Only calculator producers get consumer lists, so streams from graph inputs get none, and
    // back edges are left out because their upstream is still -1 at this point.
    if (edge.upstream != -1 &&
        output_streams_[edge.upstream].parent_node.type ==
            NodeType::CALCULATOR) {
      // The key is the output-stream row, and the value lists the indices of the calculators
      // reading it.
      output_stream_to_consumers_[edge.upstream].push_back(node_index);
    }
    edge.parent_node = node_type_info->Node();
    edge.name = name;
    edge.packet_type = &set.Get(id);
  }
  return absl::OkStatus();
}

// Clears every name map and edge table built by the two Initialize*Info passes; the node records
// and their contracts are kept.
void ValidatedGraphConfig::ClearWiring() {
  side_packet_to_producer_.clear();
  required_side_packets_.clear();
  input_side_packets_.clear();
  output_side_packets_.clear();
  stream_to_producer_.clear();
  output_stream_to_consumers_.clear();
  input_streams_.clear();
  output_streams_.clear();
  // The Any types for graph inputs are recreated on the rebuild, so the old ones go together with
  // the edges that pointed at them.
  owned_packet_types_.clear();
}

// --- Node order -------------------------------------------------------------

int ValidatedGraphConfig::SorterIndexForNode(
    const NodeTypeInfo::NodeRef& node) const {
  // Sorter positions put generators first, so with 2 generators calculator 0 is position 2.
  switch (node.type) {
    case NodeType::PACKET_GENERATOR:
      return node.index;
    case NodeType::CALCULATOR:
      return generators_.size() + node.index;
    default:
      LOG(FATAL) << "Only generators and calculators are sorted, not "
                 << NodeTypeInfo::NodeTypeToString(node.type);
      __builtin_unreachable();
  }
}

NodeTypeInfo::NodeRef ValidatedGraphConfig::NodeForSorterIndex(
    int index) const {
  const int num_generators = generators_.size();
  if (index < num_generators) {
    return NodeTypeInfo::NodeRef(NodeType::PACKET_GENERATOR, index);
  }
  // This is the inverse of SorterIndexForNode; with 2 generators, position 3 is calculator 1.
  return NodeTypeInfo::NodeRef(NodeType::CALCULATOR, index - num_generators);
}

absl::Status ValidatedGraphConfig::TopologicalSortNodes() {
  const int num_generators = generators_.size();
  const int num_calculators = calculators_.size();
  util::DenseIntStableTopologicalSorter sorter(num_generators +
                                               num_calculators);
  // Edges come from the first-pass tables, whose producer maps are complete by now because the
  // pass ran over every node.
  for (const EdgeInfo& edge : input_streams_) {
    // Back edges are left out, so a loop closed by a marked back edge is not counted as a cycle.
    if (edge.back_edge) continue;
    auto it = stream_to_producer_.find(edge.name);
    // Names with no producer anywhere are skipped here, and the rebuild after sorting reports
    // them.
    if (it == stream_to_producer_.end()) continue;
    const NodeTypeInfo::NodeRef& producer =
        output_streams_[it->second].parent_node;
    // Graph inputs are not sorter nodes; they are available before every calculator.
    if (producer.type == NodeType::GRAPH_INPUT_STREAM) continue;
    VLOG(3) << "Adding an edge for stream \"" << edge.name << "\" from "
            << producer.index << " to " << edge.parent_node.index;
    sorter.AddEdge(SorterIndexForNode(producer),
                   SorterIndexForNode(edge.parent_node));
  }
  for (const EdgeInfo& edge : input_side_packets_) {
    // Inputs of status handlers take no part in the order.
    if (edge.parent_node.type != NodeType::CALCULATOR &&
        edge.parent_node.type != NodeType::PACKET_GENERATOR) {
      continue;
    }
    auto it = side_packet_to_producer_.find(edge.name);
    if (it == side_packet_to_producer_.end()) continue;
    const NodeTypeInfo::NodeRef& producer =
        output_side_packets_[it->second].parent_node;
    VLOG(3) << "Adding an edge for side packet \"" << edge.name << "\" from "
            << producer.index << " to " << edge.parent_node.index;
    sorter.AddEdge(SorterIndexForNode(producer),
                   SorterIndexForNode(edge.parent_node));
  }

  // The whole order is known before anything moves, so a cycle leaves the
  // configuration and the records as they were.
  std::vector<int> sorted;
  sorted.reserve(num_generators + num_calculators);
  int index;
  bool cyclic = false;
  std::vector<int> cycle;
  while (sorter.GetNext(&index, &cyclic, &cycle)) sorted.push_back(index);
  if (cyclic) {
    std::vector<std::string> names;
    for (int sorter_index : cycle) {
      const NodeTypeInfo::NodeRef node = NodeForSorterIndex(sorter_index);
      // Generators are named by their debug name and calculators by their canonical node name.
      names.push_back(node.type == NodeType::PACKET_GENERATOR
                          ? DebugName(config_.packet_generator(node.index))
                          : tool::CanonicalNodeName(config_, node.index));
    }
    return absl::UnknownError(absl::StrCat(
        "Generator side packet cycle or calculator stream cycle detected in "
        "graph: [",
        absl::StrJoin(names, ", "), "]"));
  }

  std::vector<int> generator_order;
  std::vector<int> calculator_order;
  generator_order.reserve(num_generators);
  calculator_order.reserve(num_calculators);
  std::vector<NodeTypeInfo> new_generators;
  std::vector<NodeTypeInfo> new_calculators;
  new_generators.reserve(num_generators);
  new_calculators.reserve(num_calculators);
  // Each record moves to its new slot and takes its new index, so once the config entries are
  // reordered below, the index again equals the config position. For example, the sorted order
  // [calc 1, calc 0] gives calculator_order {1,0}.
  for (int sorter_index : sorted) {
    const NodeTypeInfo::NodeRef node = NodeForSorterIndex(sorter_index);
    if (node.type == NodeType::PACKET_GENERATOR) {
      VLOG(3) << "Taking generator with index " << node.index
              << " in the original order";
      generator_order.push_back(node.index);
      new_generators.push_back(std::move(generators_[node.index]));
      new_generators.back().SetNodeIndex(new_generators.size() - 1);
    } else {
      VLOG(3) << "Taking calculator with index " << node.index
              << " in the original order";
      calculator_order.push_back(node.index);
      new_calculators.push_back(std::move(calculators_[node.index]));
      new_calculators.back().SetNodeIndex(new_calculators.size() - 1);
    }
  }
  // Moving only the pointers keeps every contract bound to its own node.
  ReorderEntries(generator_order, config_.mutable_packet_generator());
  ReorderEntries(calculator_order, config_.mutable_node());
  generators_ = std::move(new_generators);
  calculators_ = std::move(new_calculators);

  // sorted_nodes_ pointed into the old vectors, so it is rebuilt from the sorted positions; the
  // k-th generator position in that order now maps to generators_[k].
  sorted_nodes_.clear();
  int next_generator = 0;
  int next_calculator = 0;
  for (int sorter_index : sorted) {
    sorted_nodes_.push_back(sorter_index < num_generators
                                ? &generators_[next_generator++]
                                : &calculators_[next_calculator++]);
  }
  return absl::OkStatus();
}

// --- Back edges, types and sources ------------------------------------------

absl::Status ValidatedGraphConfig::FillUpstreamFieldForBackEdges() {
  for (EdgeInfo& edge : input_streams_) {
    if (!edge.back_edge) continue;
    // Back edges are never linked in either pass, so any value other than -1 here means the
    // bookkeeping is broken.
    RET_CHECK_EQ(edge.upstream, -1)
        << "Shouldn't have been able to know the upstream index for back edge"
        << edge.name << ".";
    auto it = stream_to_producer_.find(edge.name);
    // A back edge whose stream no node produces first fails here, as an internal error.
    RET_CHECK(it != stream_to_producer_.end())
        << "Unable to find upstream edge for back edge \"" << edge.name
        << "\" (shouldn't have passed validation).";
    edge.upstream = it->second;
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::ResolveAnyTypes(
    std::vector<EdgeInfo>* input_edges, std::vector<EdgeInfo>* output_edges) {
  ForEachConnectedPair(input_edges, output_edges,
                       [](EdgeInfo& input, PacketType* input_root,
                          EdgeInfo& output, PacketType* output_root) {
                         // Only one side of each pair is tied, the input side first: an Any input
                         // follows its producer, otherwise an Any output follows its input. For
                         // example, an Any graph input that feeds an int port becomes the same as
                         // that int port.
                         if (input_root->IsAny()) {
                           input_root->SetSameAs(output.packet_type);
                         } else if (output_root->IsAny()) {
                           output_root->SetSameAs(input.packet_type);
                         }
                       });
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::ResolveOneOfTypes(
    std::vector<EdgeInfo>* input_edges, std::vector<EdgeInfo>* output_edges) {
  ForEachConnectedPair(
      input_edges, output_edges,
      [](EdgeInfo& input, PacketType* input_root, EdgeInfo& output,
         PacketType* output_root) {
        // Inconsistent pairs are left alone so that the type checks can report them.
        if (!input_root->IsConsistentWith(*output_root)) return;
        // A OneOf end is narrowed only toward an exact type, so two OneOf ends stay as they are.
        if (input_root->IsOneOf() && output_root->IsExactType()) {
          input_root->SetSameAs(output.packet_type);
        } else if (output_root->IsOneOf() && input_root->IsExactType()) {
          output_root->SetSameAs(input.packet_type);
        }
      });
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::ValidateSidePacketTypes() {
  for (const EdgeInfo& side_packet : input_side_packets_) {
    // Side packets with no producer come from outside the graph and are checked at run time by
    // ValidateRequiredSidePackets.
    if (side_packet.upstream == -1) continue;
    const EdgeInfo& producer = output_side_packets_[side_packet.upstream];
    if (!side_packet.packet_type->IsConsistentWith(*producer.packet_type)) {
      return absl::UnknownError(absl::StrCat(
          "Input side packet \"", side_packet.name, "\" of ",
          NodeTypeInfo::NodeTypeToString(side_packet.parent_node.type), " \"",
          NodeDebugName(side_packet.parent_node),
          "\" expected a packet of type \"",
          side_packet.packet_type->DebugTypeName(),
          "\" but the connected output side packet will be of type \"",
          producer.packet_type->DebugTypeName(), "\""));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::ValidateStreamTypes() {
  for (const EdgeInfo& stream : input_streams_) {
    // The rebuild and the back-edge step guarantee this, which is why it is a RET_CHECK.
    RET_CHECK(stream.upstream != -1);
    const EdgeInfo& producer = output_streams_[stream.upstream];
    if (!stream.packet_type->IsConsistentWith(*producer.packet_type)) {
      return absl::UnknownError(absl::StrCat(
          "Input stream \"", stream.name, "\" of calculator \"",
          DebugName(config_.node(stream.parent_node.index)),
          "\" expects packets of type \"", stream.packet_type->DebugTypeName(),
          "\" but the connected output stream will contain packets of type \"",
          producer.packet_type->DebugTypeName(), "\""));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::ComputeSourceDependence() {
  const int num_calculators = calculators_.size();
  // Owner indices cover the calculators and, after them, the graph input streams, whose references
  // start at num_calculators.
  const int num_owners = num_calculators + owned_packet_types_.size();
  for (int k = 0; k < num_calculators; ++k) {
    NodeTypeInfo& calculator = calculators_[k];
    const int num_inputs = calculator.Contract().Inputs().NumEntries();
    // A calculator with no inputs is its own source; calculator 2, for example, gets source 2.
    if (num_inputs == 0) {
      calculator.AddSource(k);
      continue;
    }
    const int base = calculator.InputStreamBaseIndex();
    // The node's inputs are the consecutive rows that start at the base index set in
    // AddInputStreamsForNode.
    for (int i = base; i < base + num_inputs; ++i) {
      RET_CHECK(i < static_cast<int>(input_streams_.size()))
          << "Unable to find input streams for non-source node with index " << k
          << " tried to use " << i;
      const EdgeInfo& stream = input_streams_[i];
      RET_CHECK(stream.upstream >= 0)
          << "input stream \"" << stream.name
          << "\" is not connected to an output stream.";
      const EdgeInfo& producer = output_streams_[stream.upstream];
      RET_CHECK(producer.parent_node.index >= 0 &&
                producer.parent_node.index < num_owners)
          << "output stream \"" << producer.name
          << "\" does not have a valid node which owns it.";
      // A graph input is itself a source and is recorded by its reference index, num_calculators +
      // i.
      if (producer.parent_node.type == NodeType::GRAPH_INPUT_STREAM) {
        calculator.AddSource(producer.parent_node.index);
        continue;
      }
      // A copy: the producer may be this calculator itself (a back edge to
      // its own input), whose set must not change while it is read.
      const absl::flat_hash_set<int> sources =
          calculators_[producer.parent_node.index].AncestorSources();
      // Sources pass from producer to consumer, which relies on producers earlier in calculators_
      // already being done; the sorted order gives this for every edge except back edges.
      for (int source : sources) calculator.AddSource(source);
    }
  }
  return absl::OkStatus();
}

// --- Executors and run-time side packets ------------------------------------

bool ValidatedGraphConfig::IsReservedExecutorName(const std::string& name) {
  // For example, "default", "gpu", "__" and "__x" are reserved, while "_x" and the empty name are
  // not.
  return name == "default" || name == "gpu" ||
         (name.size() >= 2 && absl::StartsWith(name, "__"));
}

absl::Status ValidatedGraphConfig::ValidateExecutors() {
  absl::flat_hash_set<std::string> declared;
  for (const kavemi::ExecutorConfig& executor : config_.executor()) {
    const std::string& name = executor.name();
    // The list always holds an unnamed entry by now, because PerformBasicTransforms adds one when
    // none was declared.
    if (IsReservedExecutorName(name)) {
      return absl::InvalidArgumentError(
          absl::StrCat("\"", name, "\" is a reserved executor name."));
    }
    // A second unnamed entry gets its own wording, since it has no name to quote.
    if (!declared.insert(name).second) {
      return absl::InvalidArgumentError(
          name.empty()
              ? std::string("ExecutorConfig for the default executor is "
                            "duplicate.")
              : absl::StrCat("ExecutorConfig for \"", name,
                             "\" is duplicate."));
    }
  }
  for (const kavemi::CalculatorGraphConfig::Node& node : config_.node()) {
    const std::string& name = node.executor();
    // An empty executor name means the default executor, which needs no declaration check.
    if (name.empty()) continue;
    if (IsReservedExecutorName(name)) {
      return absl::InvalidArgumentError(
          absl::StrCat("\"", name, "\" is a reserved executor name."));
    }
    if (!declared.contains(name)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "The executor \"", name, "\" is not declared in an ExecutorConfig."));
    }
  }
  return absl::OkStatus();
}

absl::Status ValidatedGraphConfig::ValidateRequiredSidePackets(
    const std::map<std::string, Packet>& side_packets) const {
  std::vector<absl::Status> failures;
  // Names here have no producer in the graph, and each must be in side_packets unless every
  // consumer marks its port optional.
  for (const auto& [name, consumers] : required_side_packets_) {
    auto it = side_packets.find(name);
    if (it == side_packets.end()) {
      const bool all_optional =
          std::all_of(consumers.begin(), consumers.end(), [this](int index) {
            return input_side_packets_[index].packet_type->IsOptional();
          });
      if (!all_optional) {
        failures.push_back(absl::InvalidArgumentError(absl::StrCat(
            "Side packet \"", name, "\" is required but was not provided.")));
      }
      continue;
    }
    // Each consumer checks the supplied packet against its own port type, so one packet can fail
    // for several consumers.
    for (int index : consumers) {
      absl::Status status =
          input_side_packets_[index].packet_type->Validate(it->second);
      if (!status.ok()) {
        failures.push_back(tool::AddStatusPrefix(
            absl::StrCat("Side packet \"", name, "\" failed validation: "),
            status));
      }
    }
  }
  // Missing and invalid side packets are all reported in one combined status.
  return tool::CombinedStatus(
      "ValidateRequiredSidePackets failed to validate: ", failures);
}

int ValidatedGraphConfig::OutputStreamIndex(const std::string& name) const {
  auto it = stream_to_producer_.find(name);
  // A return value of -1 means no stream has that name, the same convention as an unlinked edge.
  return it == stream_to_producer_.end() ? -1 : it->second;
}

std::vector<int> ValidatedGraphConfig::OutputStreamToConsumers(
    int index) const {
  auto it = output_stream_to_consumers_.find(index);
  // This returns a copy, and a stream with no calculator consumer gives an empty vector.
  return it == output_stream_to_consumers_.end() ? std::vector<int>()
                                                 : it->second;
}

}  // namespace orvanta
