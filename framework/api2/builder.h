#ifndef FRAMEWORK_API2_BUILDER_H_
#define FRAMEWORK_API2_BUILDER_H_

// Builds a graph configuration in code:
//
//   builder::Graph graph;
//   builder::Source<int> in = graph.In("IN").Cast<int>().SetName("in");
//   builder::NodeBase& node = graph.AddNode("AddOneCalculator");
//   in.ConnectTo(node.In("IN"));
//   node.Out("OUT").ConnectTo(graph.Out("OUT"));
//   kavemi::CalculatorGraphConfig config = graph.GetConfig();
//
// Streams and side packets left unnamed get "__stream_<n>" and
// "__side_packet_<n>" names when the configuration is produced.

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/string_view.h"
#include "compat/log/check.h"
#include "framework/api2/packet.h"
#include "framework/calculator.pb.h"

namespace orvanta {
namespace api2 {
namespace builder {

namespace internal {

struct SourceBase {
  std::string name;  // empty until named
};

struct DestinationBase {
  const SourceBase* source = nullptr;  // the one source feeding it
};

// Whether a source of T may feed a destination of U.
template <typename T, typename U>
inline constexpr bool kCanConnect =
    std::is_same_v<T, AnyType> || std::is_same_v<U, AnyType> ||
    std::is_same_v<T, U> || ::orvanta::api2::internal::kIsAlternative<U, T>;

}  // namespace internal

template <bool kIsSide, typename T = AnyType>
class DestinationImpl;

// An output stream (kIsSide false) or output side packet of a node, or an
// input of the graph, carrying T. A handle: copies refer to the same port,
// which belongs to the graph.
template <bool kIsSide, typename T = AnyType>
class SourceImpl {
 public:
  // Adds the edge to `dest`. A source may feed several destinations; a
  // destination takes one source.
  template <typename U>
  void ConnectTo(const DestinationImpl<kIsSide, U>& dest) const {
    static_assert(internal::kCanConnect<T, U>,
                  "source and destination types do not match");
    CHECK(dest.base_.source == nullptr);
    dest.base_.source = base_;
  }

  // The same port seen as carrying U.
  template <typename U>
  SourceImpl<kIsSide, U> Cast() const {
    return SourceImpl<kIsSide, U>(base_);
  }

  const SourceImpl& SetName(std::string name) const {
    base_->name = std::move(name);
    return *this;
  }

 private:
  template <bool, typename>
  friend class SourceImpl;
  friend class NodeBase;

  explicit SourceImpl(internal::SourceBase* base) : base_(base) {}

  internal::SourceBase* base_;  // owned by the node
};

// An input stream (kIsSide false) or input side packet of a node, or an
// output of the graph, taking T.
template <bool kIsSide, typename T>
class DestinationImpl {
 public:
  template <typename U>
  DestinationImpl<kIsSide, U> Cast() const {
    return DestinationImpl<kIsSide, U>(base_);
  }

 private:
  template <bool, typename>
  friend class SourceImpl;
  template <bool, typename>
  friend class DestinationImpl;
  friend class NodeBase;

  explicit DestinationImpl(internal::DestinationBase& base) : base_(base) {}

  internal::DestinationBase& base_;  // owned by the node
};

template <typename T = AnyType>
using Source = SourceImpl<false, T>;
template <typename T = AnyType>
using SideSource = SourceImpl<true, T>;
template <typename T = AnyType>
using Destination = DestinationImpl<false, T>;
template <typename T = AnyType>
using SideDestination = DestinationImpl<true, T>;

// A node under construction: its calculator, its ports by tag and index
// (an empty tag gives the untagged ports) and its options.
class NodeBase {
 public:
  explicit NodeBase(std::string type) : type_(std::move(type)) {}
  NodeBase(const NodeBase&) = delete;
  NodeBase& operator=(const NodeBase&) = delete;

  const std::string& type() const { return type_; }

  Destination<> In(absl::string_view tag, int index = 0) {
    return Destination<>(Port(in_streams_, tag, index));
  }
  Source<> Out(absl::string_view tag, int index = 0) {
    return Source<>(&Port(out_streams_, tag, index));
  }
  SideDestination<> SideIn(absl::string_view tag, int index = 0) {
    return SideDestination<>(Port(in_side_packets_, tag, index));
  }
  SideSource<> SideOut(absl::string_view tag, int index = 0) {
    return SideSource<>(&Port(out_side_packets_, tag, index));
  }

  // The node's options extension of type T, created on first use and
  // written into the node's `options`.
  template <typename T>
  T& GetOptions() {
    has_options_ = true;
    return *options_.MutableExtension(T::ext);
  }

 private:
  friend class Graph;

  template <typename P>
  using PortMap = std::map<std::string, std::map<int, std::unique_ptr<P>>>;

  template <typename P>
  static P& Port(PortMap<P>& ports, absl::string_view tag, int index) {
    CHECK_GE(index, 0);
    std::unique_ptr<P>& port = ports[std::string(tag)][index];
    if (port == nullptr) port = std::make_unique<P>();
    return *port;
  }

  std::string type_;
  PortMap<internal::DestinationBase> in_streams_;
  PortMap<internal::SourceBase> out_streams_;
  PortMap<internal::DestinationBase> in_side_packets_;
  PortMap<internal::SourceBase> out_side_packets_;
  kavemi::CalculatorOptions options_;
  bool has_options_ = false;
};

// A graph under construction. Its boundary ports are the graph's input and
// output streams and side packets. Nodes are listed in the order they were
// added. Used by one thread at a time.
class Graph {
 public:
  Graph() : boundary_("") {}
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Appends a node running the calculator or subgraph `type`.
  NodeBase& AddNode(absl::string_view type);
  // Appends a node of the registered node class T (or its interface): its
  // kCalculatorName without a leading "::" and with "::" written ".".
  template <typename T>
  NodeBase& AddNode() {
    return AddNode(DottedName(T::kCalculatorName));
  }

  // A graph input stream / input side packet.
  Source<> In(absl::string_view tag, int index = 0) {
    return boundary_.Out(tag, index);
  }
  SideSource<> SideIn(absl::string_view tag, int index = 0) {
    return boundary_.SideOut(tag, index);
  }
  // A graph output stream / output side packet.
  Destination<> Out(absl::string_view tag, int index = 0) {
    return boundary_.In(tag, index);
  }
  SideDestination<> SideOut(absl::string_view tag, int index = 0) {
    return boundary_.SideIn(tag, index);
  }

  // The configuration: graph inputs and outputs, then the nodes in order.
  // Unconnected node inputs are left out; every output is listed.
  kavemi::CalculatorGraphConfig GetConfig() const;

 private:
  static std::string DottedName(absl::string_view registered_name);

  NodeBase boundary_;
  std::vector<std::unique_ptr<NodeBase>> nodes_;
};

}  // namespace builder
}  // namespace api2
}  // namespace orvanta

#endif  // FRAMEWORK_API2_BUILDER_H_
