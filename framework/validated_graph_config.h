#ifndef FRAMEWORK_VALIDATED_GRAPH_CONFIG_H_
#define FRAMEWORK_VALIDATED_GRAPH_CONFIG_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_contract.h"
#include "framework/graph_service_manager.h"
#include "framework/packet.h"
#include "framework/packet_type.h"
#include "framework/subgraph.h"

namespace orvanta {

class ValidatedGraphConfig;

// One node of a validated graph (calculator, generator or status handler)
// with its filled contract and where its ports start in the graph's tables.
class NodeTypeInfo {
 public:
  enum class NodeType {
    UNKNOWN = 0,
    CALCULATOR = 1,
    PACKET_GENERATOR = 2,
    GRAPH_INPUT_STREAM = 3,
    STATUS_HANDLER = 4,
  };

  struct NodeRef {
    NodeRef() = default;
    NodeRef(NodeType type, int index) : type(type), index(index) {}
    NodeType type = NodeType::UNKNOWN;
    // Position in the list of its kind; for a graph input stream, the number
    // of calculators plus its position among the graph's input streams.
    int index = -1;
  };

  NodeTypeInfo() : contract_(std::make_unique<CalculatorContract>()) {}
  NodeTypeInfo(NodeTypeInfo&&) = default;
  NodeTypeInfo& operator=(NodeTypeInfo&&) = default;

  // Each binds the contract to `node`, which must outlive this record, and
  // fills it through the registered class.
  absl::Status Initialize(const ValidatedGraphConfig& validated_graph,
                          const kavemi::CalculatorGraphConfig::Node& node,
                          int node_index);
  absl::Status Initialize(const ValidatedGraphConfig& validated_graph,
                          const kavemi::PacketGeneratorConfig& node,
                          int node_index);
  absl::Status Initialize(const ValidatedGraphConfig& validated_graph,
                          const kavemi::StatusHandlerConfig& node,
                          int node_index);

  CalculatorContract& Contract() { return *contract_; }
  const CalculatorContract& Contract() const { return *contract_; }
  const NodeRef& Node() const { return node_; }

  int InputStreamBaseIndex() const { return input_stream_base_index_; }
  int OutputStreamBaseIndex() const { return output_stream_base_index_; }
  int InputSidePacketBaseIndex() const { return input_side_packet_base_index_; }
  int OutputSidePacketBaseIndex() const {
    return output_side_packet_base_index_;
  }
  void SetInputStreamBaseIndex(int index) { input_stream_base_index_ = index; }
  void SetOutputStreamBaseIndex(int index) {
    output_stream_base_index_ = index;
  }
  void SetInputSidePacketBaseIndex(int index) {
    input_side_packet_base_index_ = index;
  }
  void SetOutputSidePacketBaseIndex(int index) {
    output_side_packet_base_index_ = index;
  }
  void SetNodeIndex(int index) { node_.index = index; }

  // Node indices of the source calculators and graph input streams whose
  // data can reach this node.
  const absl::flat_hash_set<int>& AncestorSources() const {
    return ancestor_sources_;
  }
  bool AddSource(int index) { return ancestor_sources_.insert(index).second; }

  static std::string NodeTypeToString(NodeType node_type);

 private:
  // Owned through a pointer: edge tables hold pointers into the contract's
  // packet types, which must not move with the record.
  std::unique_ptr<CalculatorContract> contract_;
  int input_side_packet_base_index_ = 0;
  int output_side_packet_base_index_ = 0;
  int input_stream_base_index_ = 0;
  int output_stream_base_index_ = 0;
  NodeRef node_;
  absl::flat_hash_set<int> ancestor_sources_;
};

// One port of a validated graph and, for inputs, the output it reads.
struct EdgeInfo {
  // Index of the producing entry in the output table; -1 while unconnected.
  int upstream = -1;
  NodeTypeInfo::NodeRef parent_node;
  std::string name;
  PacketType* packet_type = nullptr;  // not owned
  bool back_edge = false;
};

// A graph description turned into its canonical, checked form: subgraphs
// expanded, legacy fields converted, every node's contract filled, streams
// and side packets wired and typed, nodes in dependency order. Built once by
// Initialize, read-only afterwards and then safe to read from any thread.
class ValidatedGraphConfig {
 public:
  ValidatedGraphConfig() = default;
  ValidatedGraphConfig(const ValidatedGraphConfig&) = delete;
  ValidatedGraphConfig& operator=(const ValidatedGraphConfig&) = delete;

  // May succeed once. The pointers may be null and are only used during the
  // call. After a failure the object is to be discarded.
  absl::Status Initialize(
      kavemi::CalculatorGraphConfig input_config,
      const GraphRegistry* graph_registry = nullptr,
      const kavemi::CalculatorGraphConfig::Node* graph_options = nullptr,
      const GraphServiceManager* service_manager = nullptr);

  bool Initialized() const { return initialized_; }

  // Checks the side packets supplied for a run against the consumers of
  // side packets that no node produces.
  absl::Status ValidateRequiredSidePackets(
      const std::map<std::string, Packet>& side_packets) const;

  // "default", "gpu" and names starting with "__" belong to the runtime.
  static bool IsReservedExecutorName(const std::string& name);

  const kavemi::CalculatorGraphConfig& Config() const { return config_; }
  const std::vector<NodeTypeInfo>& CalculatorInfos() const {
    return calculators_;
  }
  const std::vector<NodeTypeInfo>& GeneratorInfos() const {
    return generators_;
  }
  const std::vector<NodeTypeInfo>& StatusHandlerInfos() const {
    return status_handlers_;
  }
  const std::vector<EdgeInfo>& InputStreamInfos() const {
    return input_streams_;
  }
  const std::vector<EdgeInfo>& OutputStreamInfos() const {
    return output_streams_;
  }
  const std::vector<EdgeInfo>& InputSidePacketInfos() const {
    return input_side_packets_;
  }
  const std::vector<EdgeInfo>& OutputSidePacketInfos() const {
    return output_side_packets_;
  }
  // The producer's index in OutputStreamInfos(), or -1.
  int OutputStreamIndex(const std::string& name) const;
  // The calculators reading a calculator-produced output stream, not
  // counting back edges.
  std::vector<int> OutputStreamToConsumers(int index) const;
  std::string Package() const { return config_.package(); }

 private:
  absl::Status PerformBasicTransforms(
      const GraphRegistry* graph_registry,
      const kavemi::CalculatorGraphConfig::Node* graph_options,
      const GraphServiceManager* service_manager);
  absl::Status FillSortedNodes();

  // Wiring. With `need_sorting` given, a consumer listed before its producer
  // sets the flag instead of failing.
  absl::Status InitializeSidePacketInfo(bool* need_sorting);
  absl::Status AddInputSidePacketsForNode(NodeTypeInfo* node_type_info);
  absl::Status AddOutputSidePacketsForNode(NodeTypeInfo* node_type_info,
                                           bool* need_sorting);
  absl::Status InitializeStreamInfo(bool* need_sorting);
  absl::Status AddOutputStream(NodeTypeInfo::NodeRef node,
                               const std::string& name,
                               PacketType* packet_type);
  absl::Status AddOutputStreamsForNode(NodeTypeInfo* node_type_info);
  absl::Status AddInputStreamsForNode(NodeTypeInfo* node_type_info,
                                      bool* need_sorting);
  void ClearWiring();
  absl::Status TopologicalSortNodes();
  absl::Status FillUpstreamFieldForBackEdges();
  absl::Status ResolveAnyTypes(std::vector<EdgeInfo>* input_edges,
                               std::vector<EdgeInfo>* output_edges);
  absl::Status ResolveOneOfTypes(std::vector<EdgeInfo>* input_edges,
                                 std::vector<EdgeInfo>* output_edges);
  absl::Status ValidateSidePacketTypes();
  absl::Status ValidateStreamTypes();
  absl::Status ComputeSourceDependence();
  absl::Status ValidateExecutors();

  // Sorter index: generators first, then calculators.
  int SorterIndexForNode(const NodeTypeInfo::NodeRef& node) const;
  NodeTypeInfo::NodeRef NodeForSorterIndex(int index) const;
  std::string NodeDebugName(const NodeTypeInfo::NodeRef& node) const;

  bool initialized_ = false;
  kavemi::CalculatorGraphConfig config_;
  std::vector<NodeTypeInfo> calculators_;
  std::vector<NodeTypeInfo> generators_;
  std::vector<NodeTypeInfo> status_handlers_;
  // Generators and calculators in dependency order; point into the vectors
  // above, which do not grow once this is filled.
  std::vector<NodeTypeInfo*> sorted_nodes_;
  std::map<std::string, int> stream_to_producer_;
  std::map<int, std::vector<int>> output_stream_to_consumers_;
  std::map<std::string, int> side_packet_to_producer_;
  std::vector<std::unique_ptr<PacketType>> owned_packet_types_;
  std::map<std::string, std::vector<int>> required_side_packets_;
  std::vector<EdgeInfo> input_streams_;
  std::vector<EdgeInfo> output_streams_;
  std::vector<EdgeInfo> input_side_packets_;
  std::vector<EdgeInfo> output_side_packets_;
};

// "input streams: <a,b>", "input stream: a" or "no input streams".
std::string DebugEdgeNames(
    const std::string& edge_type,
    const google::protobuf::RepeatedPtrField<std::string>& edges);
// The node's name, or its calculator and ports when it has none.
std::string DebugName(const kavemi::CalculatorGraphConfig::Node& node);
std::string DebugName(const kavemi::PacketGeneratorConfig& node);
std::string DebugName(const kavemi::StatusHandlerConfig& node);
// The node of kind `node_type` at `index` in `config`.
std::string DebugName(const kavemi::CalculatorGraphConfig& config,
                      NodeTypeInfo::NodeType node_type, int index);

}  // namespace orvanta

#endif  // FRAMEWORK_VALIDATED_GRAPH_CONFIG_H_
