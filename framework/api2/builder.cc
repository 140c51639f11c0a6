/*
 * Lowers a Graph of NodeBase objects and its boundary into a CalculatorGraphConfig. GetConfig
 * first gives every output port (a source) a name, keyed by the source's address, then lists each
 * port as a config entry, so a destination is written under the name of the source that feeds it.
 * The boundary's out ports become the graph's inputs and its in ports the graph's outputs. Streams
 * and side packets are named and listed apart, each with its own counter and map.
 */
#include "framework/api2/builder.h"

#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "google/protobuf/repeated_ptr_field.h"

namespace orvanta {
namespace api2 {
namespace builder {
namespace {

using Names = absl::flat_hash_map<const internal::SourceBase*, std::string>;
using RepeatedString = google::protobuf::RepeatedPtrField<std::string>;

// Names every source of `ports` in tag, then index order: its own name or
// the next "<prefix><n>".
template <typename PortMap>
void NameSources(const PortMap& ports, absl::string_view prefix, int& counter,
                 Names& names) {
  // Generated numbers follow the ports' iteration order, and because the counter is passed by
  // reference and shared by the boundary and every node, generated names stay distinct across
  // them.
  for (const auto& [tag, by_index] : ports) {
    for (const auto& [index, source] : by_index) {
      names[source.get()] = source->name.empty()
                                ? absl::StrCat(prefix, counter++)
                                : source->name;
    }
  }
}

// "TAG:index:name" entries, index written only when the tag has several;
// untagged ports are listed by position, so their indexes must not skip.
void AddEntries(absl::string_view tag, const std::map<int, std::string>& named,
                RepeatedString& out) {
  if (named.empty()) return;
  // The map is sorted, so its last key is the highest index: a tag with only index 0 is written as
  // "TAG:name", and one with indexes 0 and 1 as "TAG:0:a" and "TAG:1:b".
  const bool indexed = named.rbegin()->first > 0;
  int expected_index = 0;
  for (const auto& [index, name] : named) {
    if (tag.empty()) {
      // The streamed message is built only on failure, after the increment, hence the minus one:
      // indexes {0, 2} fail at 2 and report port 1 missing. Since AddDestinations leaves out
      // unconnected ports, an unconnected untagged input followed by a connected one also fails
      // here.
      CHECK_EQ(index, expected_index++)
          << "untagged port " << expected_index - 1 << " is missing";
      *out.Add() = name;
    } else if (indexed) {
      *out.Add() = absl::StrCat(tag, ":", index, ":", name);
    } else {
      *out.Add() = absl::StrCat(tag, ":", name);
    }
  }
}

template <typename PortMap>
void AddSources(const PortMap& ports, const Names& names,
                RepeatedString& out) {
  for (const auto& [tag, by_index] : ports) {
    std::map<int, std::string> named;
    for (const auto& [index, source] : by_index) {
      // at cannot miss here: GetConfig names every source of these same maps before listing any.
      named[index] = names.at(source.get());
    }
    AddEntries(tag, named, out);
  }
}

// Only connected destinations are listed, under their source's name.
template <typename PortMap>
void AddDestinations(const PortMap& ports, const Names& names,
                     RepeatedString& out) {
  for (const auto& [tag, by_index] : ports) {
    std::map<int, std::string> named;
    for (const auto& [index, dest] : by_index) {
      if (dest->source == nullptr) continue;
      // A source of another graph has no name here.
      auto it = names.find(dest->source);
      CHECK(it != names.end()) << "port " << tag << ":" << index
                               << " is fed by a source of another graph";
      named[index] = it->second;
    }
    AddEntries(tag, named, out);
  }
}

}  // namespace

// The node lives on the heap behind its unique_ptr, so the returned reference stays valid as
// nodes_ grows.
NodeBase& Graph::AddNode(absl::string_view type) {
  nodes_.push_back(std::make_unique<NodeBase>(std::string(type)));
  return *nodes_.back();
}

// Drops one leading "::" and turns the rest into dots: "::orvanta::Foo" gives "orvanta.Foo".
std::string Graph::DottedName(absl::string_view registered_name) {
  absl::ConsumePrefix(&registered_name, "::");
  return absl::StrReplaceAll(registered_name, {{"::", "."}});
}

// Every source is named before anything is listed, because a node's input may be fed by a node
// added after it.
kavemi::CalculatorGraphConfig Graph::GetConfig() const {
  Names stream_names;
  Names side_packet_names;
  int stream_counter = 0;
  int side_packet_counter = 0;
  // Boundary sources are named first, so unnamed graph inputs take the lowest numbers, from
  // __stream_0.
  NameSources(boundary_.out_streams_, "__stream_", stream_counter,
              stream_names);
  NameSources(boundary_.out_side_packets_, "__side_packet_",
              side_packet_counter, side_packet_names);
  for (const std::unique_ptr<NodeBase>& node : nodes_) {
    NameSources(node->out_streams_, "__stream_", stream_counter, stream_names);
    NameSources(node->out_side_packets_, "__side_packet_", side_packet_counter,
                side_packet_names);
  }

  kavemi::CalculatorGraphConfig config;
  AddSources(boundary_.out_streams_, stream_names,
             *config.mutable_input_stream());
  AddDestinations(boundary_.in_streams_, stream_names,
                  *config.mutable_output_stream());
  AddSources(boundary_.out_side_packets_, side_packet_names,
             *config.mutable_input_side_packet());
  AddDestinations(boundary_.in_side_packets_, side_packet_names,
                  *config.mutable_output_side_packet());
  for (const std::unique_ptr<NodeBase>& node : nodes_) {
    kavemi::CalculatorGraphConfig::Node& node_config = *config.add_node();
    node_config.set_calculator(node->type_);
    AddDestinations(node->in_streams_, stream_names,
                    *node_config.mutable_input_stream());
    AddSources(node->out_streams_, stream_names,
               *node_config.mutable_output_stream());
    AddDestinations(node->in_side_packets_, side_packet_names,
                    *node_config.mutable_input_side_packet());
    AddSources(node->out_side_packets_, side_packet_names,
               *node_config.mutable_output_side_packet());
    if (node->has_options_) *node_config.mutable_options() = node->options_;
  }
  return config;
}

}  // namespace builder
}  // namespace api2
}  // namespace orvanta
