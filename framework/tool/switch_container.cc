/*
 * Builds the graph a switch container node expands into, plus helpers its demultiplexer and
 * multiplexer calculators use. GetConfig checks selection inputs and options, then adds a
 * sequencer for each SELECT or ENABLE input stream. It then adds a demux and a mux sharing the
 * container's options without the contained graphs and nodes, and one channel node per contained
 * graph or node. Each channel's ports are wired between demux and mux under channel-numbered tags
 * and names, and contained graphs are expanded through a registry holding only them. ChannelTag
 * writes channel tags and ParseChannelTag and ParseChannelNumber read them back, so the three must
 * agree.
 */
#include "framework/tool/switch_container.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "framework/packet.h"
#include "framework/timestamp.h"
#include "framework/tool/switch_container.pb.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace {

using Node = kavemi::CalculatorGraphConfig::Node;
using kavemi::SwitchContainerOptions;

// Appends to the end of the node list; GetConfig relies on that position.
Node* BuildDemuxNode(kavemi::CalculatorGraphConfig* graph) {
  Node* node = graph->add_node();
  node->set_calculator("SwitchDemuxCalculator");
  return node;
}

Node* BuildMuxNode(kavemi::CalculatorGraphConfig* graph) {
  Node* node = graph->add_node();
  node->set_calculator("SwitchMuxCalculator");
  return node;
}

// With async_selection off the sequencer uses DefaultInputStreamHandler; with it on, the handler
// field stays unset.
Node* BuildTimestampNode(kavemi::CalculatorGraphConfig* graph,
                         bool async_selection) {
  Node* node = graph->add_node();
  node->set_calculator("PacketSequencerCalculator");
  if (!async_selection) {
    node->mutable_input_stream_handler()->set_input_stream_handler(
        "DefaultInputStreamHandler");
  }
  return node;
}

// One tag-and-index to name map per port kind, filled from either a node's ports or the
// container's.
struct TagMaps {
  TagIndexMap input_stream;
  TagIndexMap output_stream;
  TagIndexMap input_side_packet;
  TagIndexMap output_side_packet;
};

// Stops at the first malformed list; entries parsed before that stay in the maps.
absl::Status ParseNodeTags(const Node& node, TagMaps* maps) {
  RETURN_IF_ERROR(ParseTags(node.input_stream(), &maps->input_stream));
  RETURN_IF_ERROR(ParseTags(node.output_stream(), &maps->output_stream));
  RETURN_IF_ERROR(
      ParseTags(node.input_side_packet(), &maps->input_side_packet));
  return ParseTags(node.output_side_packet(), &maps->output_side_packet);
}

// The container's name for `tag_index`, added empty when it lacks one.
const std::string& ContainerName(TagIndexMap* container,
                                 const TagAndIndex& tag_index) {
  return (*container)[tag_index];
}

// Wires channel `channel`'s node `channel_node`, whose ports are `ports`,
// between the demultiplexer and the multiplexer.
void WireChannel(int channel, const TagMaps& ports, TagMaps* container,
                 Node* demux, Node* mux, Node* channel_node) {
  // Demux and mux side of a port: tag and name both carry the channel. For example, channel 1, tag
  // IMAGE and container name frame give tag C1__IMAGE, the same index, and name c1__frame.
  auto channel_stream = [channel](const TagAndIndex& tag_index,
                                  const std::string& container_name) {
    return CatStream({ChannelTag(tag_index.first, channel), tag_index.second},
                     ChannelName(container_name, channel));
  };
  // Channel node side: original tag and index, same channel-prefixed name, so it connects to the
  // demux or mux port built by channel_stream.
  auto own_stream = [channel](const TagAndIndex& tag_index,
                              const std::string& container_name) {
    return CatStream(tag_index, ChannelName(container_name, channel));
  };
  // Only the tags and indexes a channel declares are wired, and its own names are replaced by the
  // container's. A port the container lacks gets an empty name inserted into container, so its
  // stream is named c<channel>__.
  for (const auto& [tag_index, unused] : ports.input_stream) {
    const std::string& name =
        ContainerName(&container->input_stream, tag_index);
    demux->add_output_stream(channel_stream(tag_index, name));
    channel_node->add_input_stream(own_stream(tag_index, name));
  }
  for (const auto& [tag_index, unused] : ports.output_stream) {
    const std::string& name =
        ContainerName(&container->output_stream, tag_index);
    channel_node->add_output_stream(own_stream(tag_index, name));
    mux->add_input_stream(channel_stream(tag_index, name));
  }
  for (const auto& [tag_index, unused] : ports.input_side_packet) {
    const std::string& name =
        ContainerName(&container->input_side_packet, tag_index);
    demux->add_output_side_packet(channel_stream(tag_index, name));
    channel_node->add_input_side_packet(own_stream(tag_index, name));
  }
  for (const auto& [tag_index, unused] : ports.output_side_packet) {
    const std::string& name =
        ContainerName(&container->output_side_packet, tag_index);
    channel_node->add_output_side_packet(own_stream(tag_index, name));
    mux->add_input_side_packet(channel_stream(tag_index, name));
  }
}

}  // namespace

// For example, ("IMAGE", 2) gives "C2__IMAGE", which ParseChannelTag splits back.
std::string ChannelTag(absl::string_view tag, int channel) {
  return absl::StrCat("C", channel, "__", tag);
}

// For example, ("frame", 2) gives "c2__frame".
std::string ChannelName(absl::string_view name, int channel) {
  return absl::StrCat("c", channel, "__", name);
}

// Numbered from 1, with no suffix for the first: 1 gives contained_graph, 2 gives
// contained_graph_2.
std::string ContainedGraphTypeName(int k) {
  return k == 1 ? "contained_graph" : absl::StrCat("contained_graph_", k);
}

// Splits at the first "__": "C12__VIDEO" gives channel "12" and tag "VIDEO". The channel text is
// not checked, so "C__X" gives an empty channel and "Cx__A__B" gives channel "x" and tag "A__B".
bool ParseChannelTag(absl::string_view channel_tag, std::string* tag,
                     std::string* channel) {
  if (!absl::StartsWith(channel_tag, "C")) return false;
  const size_t pos = channel_tag.find("__");
  if (pos == absl::string_view::npos) return false;
  *channel = std::string(channel_tag.substr(1, pos - 1));
  *tag = std::string(channel_tag.substr(pos + 2));
  return true;
}

// Collects the base tag of each channel-shaped tag, including those whose channel text is not a
// number; the set removes repeats across channels.
std::set<std::string> ChannelTags(const TagMap& tag_map) {
  std::set<std::string> result;
  for (const std::string& channel_tag : tag_map.GetTags()) {
    std::string tag, channel;
    if (ParseChannelTag(channel_tag, &tag, &channel)) result.insert(tag);
  }
  return result;
}

// Accepts only tags that ChannelTag writes back exactly: "C01__X" parses as 1 but rewrites as
// "C1__X", so it is rejected. Negative numbers are refused, and so is the largest int, so
// ChannelCount's channel + 1 cannot overflow.
bool ParseChannelNumber(absl::string_view channel_tag, std::string* tag,
                        int* channel) {
  std::string base, channel_text;
  int number;
  if (!ParseChannelTag(channel_tag, &base, &channel_text) ||
      !absl::SimpleAtoi(channel_text, &number) || number < 0 ||
      number == std::numeric_limits<int>::max() ||
      ChannelTag(base, number) != channel_tag) {
    return false;
  }
  *tag = std::move(base);
  *channel = number;
  return true;
}

// One more than the highest valid channel, so gaps count: C0__A and C3__A give 4, and no channel
// tags give 0.
int ChannelCount(const TagMap& tag_map) {
  int count = 0;
  for (const std::string& channel_tag : tag_map.GetTags()) {
    std::string tag;
    int channel;
    if (ParseChannelNumber(channel_tag, &tag, &channel)) {
      count = std::max(count, channel + 1);
    }
  }
  return count;
}

// At open time (Unstarted timestamp) the options decide first, then SELECT and ENABLE side
// packets. Afterwards only packets on the SELECT and ENABLE streams at this timestamp decide. A
// present select overrides enable, and a packet overrides an option; with none, the passed index
// is returned unchanged. For example, option enable true and a SELECT side packet of 3 give 3.
int GetChannelIndex(const CalculatorContext& cc, int index) {
  Packet enable;
  Packet select;
  if (cc.InputTimestamp() == Timestamp::Unstarted()) {
    const auto& options = cc.Options<SwitchContainerOptions>();
    if (options.has_select()) {
      index = options.select();
    } else if (options.has_enable()) {
      index = options.enable() ? 1 : 0;
    }
    if (cc.InputSidePackets().HasTag(kEnableTag)) {
      enable = cc.InputSidePackets().Get(kEnableTag, 0);
    }
    if (cc.InputSidePackets().HasTag(kSelectTag)) {
      select = cc.InputSidePackets().Get(kSelectTag, 0);
    }
  } else {
    if (cc.Inputs().HasTag(kEnableTag)) {
      enable = cc.Inputs().Get(kEnableTag, 0).Value();
    }
    if (cc.Inputs().HasTag(kSelectTag)) {
      select = cc.Inputs().Get(kSelectTag, 0).Value();
    }
  }
  if (!enable.IsEmpty()) index = enable.Get<bool>() ? 1 : 0;
  if (!select.IsEmpty()) index = select.Get<int>();
  return index;
}

// SELECT is typed int and ENABLE bool, both optional, on streams and side packets alike; only
// entry 0 is typed.
void SetSelectionTypes(CalculatorContract* cc) {
  for (PacketTypeSet* ports : {&cc->Inputs(), &cc->InputSidePackets()}) {
    if (ports->HasTag(kSelectTag)) {
      ports->Get(kSelectTag, 0).Set<int>().Optional();
    }
    if (ports->HasTag(kEnableTag)) {
      ports->Get(kEnableTag, 0).Set<bool>().Optional();
    }
  }
}

// A base port whose tag appears in any channel tag accepts any type. Entry i of each valid channel
// port then takes the type of base entry i of its tag, up to the shorter of the two lists.
void SetChannelPortTypes(PacketTypeSet& base, PacketTypeSet& channels) {
  for (const std::string& tag : ChannelTags(*channels.TagMap())) {
    for (int i = 0; i < base.NumEntries(tag); ++i) base.Get(tag, i).SetAny();
  }
  // Over the channel ports that exist, however large their numbers.
  for (const std::string& channel_tag : channels.TagMap()->GetTags()) {
    std::string tag;
    int channel;
    if (!ParseChannelNumber(channel_tag, &tag, &channel)) continue;
    const int count =
        std::min(channels.NumEntries(channel_tag), base.NumEntries(tag));
    for (int i = 0; i < count; ++i) {
      channels.Get(channel_tag, i).SetSameAs(&base.Get(tag, i));
    }
  }
}

// Appends _2, _3 and so on until the name is unused: with x and x_2 taken, x gives x_3. The result
// is recorded in names.
std::string UniqueName(const std::string& name, std::set<std::string>* names) {
  std::string result = name;
  for (int suffix = 2; names->count(result) != 0; ++suffix) {
    result = absl::StrCat(name, "_", suffix);
  }
  names->insert(result);
  return result;
}

// Names are made unique within the list, so a repeated name becomes name_2. Untagged entries get
// indexes 0, 1, 2 in list order, whatever index they were parsed with. A malformed entry stops
// parsing, with its text in the message.
absl::Status ParseTags(const StreamList& streams, TagIndexMap* tag_map) {
  std::set<std::string> names;
  int untagged = -1;
  for (const std::string& stream : streams) {
    std::string tag, name;
    int index;
    absl::Status status = ParseTagIndexName(stream, &tag, &index, &name);
    if (!status.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Malformed stream entry \"", stream, "\": ", status.message()));
    }
    name = UniqueName(name, &names);
    if (tag.empty()) index = ++untagged;
    tag_map->emplace(TagAndIndex{tag, index}, name);
  }
  return absl::OkStatus();
}

// Walks backwards so that erasing an entry doesn't shift the ones still to be checked. Only index
// 0 of the tag is removed; malformed entries stay.
void EraseTag(const std::string& tag, StreamList* streams) {
  for (int i = streams->size() - 1; i >= 0; --i) {
    std::string entry_tag, name;
    int index;
    if (ParseTagIndexName(streams->Get(i), &entry_tag, &index, &name).ok() &&
        entry_tag == tag && index == 0) {
      streams->erase(streams->begin() + i);
    }
  }
}

// Any malformed entry in the list makes the answer false, even when the tag is present.
bool HasTag(const StreamList& streams, const std::string& tag) {
  TagIndexMap tag_map;
  if (!ParseTags(streams, &tag_map).ok()) return false;
  return tag_map.count({tag, 0}) != 0;
}

// Malformed entries are skipped rather than reported; GetConfig has already checked the tick
// entries.
bool ContainsTag(const google::protobuf::RepeatedPtrField<std::string>& tags,
                 const TagAndIndex& tag_index) {
  for (const std::string& text : tags) {
    TagAndIndex parsed;
    if (ParseTagIndex(text, &parsed.first, &parsed.second).ok() &&
        parsed == tag_index) {
      return true;
    }
  }
  return false;
}

// The container's ports minus its selection inputs at index 0, which channels do not receive.
void GetContainerNodeStreams(const Node& node, Node* result) {
  *result->mutable_input_stream() = node.input_stream();
  *result->mutable_output_stream() = node.output_stream();
  *result->mutable_input_side_packet() = node.input_side_packet();
  *result->mutable_output_side_packet() = node.output_side_packet();
  EraseTag(kEnableTag, result->mutable_input_stream());
  EraseTag(kEnableTag, result->mutable_input_side_packet());
  EraseTag(kSelectTag, result->mutable_input_stream());
  EraseTag(kSelectTag, result->mutable_input_side_packet());
}

void GetContainedGraphStreams(const kavemi::CalculatorGraphConfig& graph,
                              Node* result) {
  *result->mutable_input_stream() = graph.input_stream();
  *result->mutable_output_stream() = graph.output_stream();
  *result->mutable_input_side_packet() = graph.input_side_packet();
  *result->mutable_output_side_packet() = graph.output_side_packet();
}

// options is copied only when set, but node_options always replaces dest's, even with an empty
// list.
void CopyOptions(const Node& source, Node* dest) {
  if (source.has_options()) *dest->mutable_options() = source.options();
  *dest->mutable_node_options() = source.node_options();
}

// Drops contained_graph and contained_node from both the extension and any packed entries, so
// demux and mux keep the other settings without the channel configs. Entries that fail to unpack
// are left as they are.
void ClearContainerOptions(Node* node) {
  if (node->has_options() &&
      node->options().HasExtension(SwitchContainerOptions::ext)) {
    SwitchContainerOptions* options =
        node->mutable_options()->MutableExtension(SwitchContainerOptions::ext);
    options->clear_contained_graph();
    options->clear_contained_node();
  }
  for (google::protobuf::Any& any : *node->mutable_node_options()) {
    if (!any.Is<SwitchContainerOptions>()) continue;
    SwitchContainerOptions options;
    if (!any.UnpackTo(&options)) continue;
    options.clear_contained_graph();
    options.clear_contained_node();
    any.PackFrom(options);
  }
}

// Ports come from subgraph_node and options from options_node. Rejects options that set both
// select and enable, and SELECT and ENABLE given together as side packets or together as streams;
// a SELECT stream with an ENABLE side packet passes.
absl::Status ValidateContract(const Node& subgraph_node,
                              const Node& options_node) {
  TagIndexMap input_streams;
  TagIndexMap input_side_packets;
  RETURN_IF_ERROR(ParseTags(subgraph_node.input_stream(), &input_streams));
  RETURN_IF_ERROR(
      ParseTags(subgraph_node.input_side_packet(), &input_side_packets));
  const auto options =
      Subgraph::GetOptions<SwitchContainerOptions>(options_node);
  if (options.has_select() && options.has_enable()) {
    return absl::InvalidArgumentError(
        "Only one of SwitchContainer options 'enable' and 'select' can be "
        "specified");
  }
  auto has_both = [](const TagIndexMap& tag_map) {
    return tag_map.count({kSelectTag, 0}) != 0 &&
           tag_map.count({kEnableTag, 0}) != 0;
  };
  if (has_both(input_side_packets) || has_both(input_streams)) {
    return absl::InvalidArgumentError(
        "Only one of SwitchContainer inputs 'ENABLE' and 'SELECT' can be "
        "specified");
  }
  return absl::OkStatus();
}

absl::StatusOr<kavemi::CalculatorGraphConfig> SwitchContainer::GetConfig(
    const Node& container_node) {
  RETURN_IF_ERROR(ValidateContract(container_node, container_node));
  // Parse the remaining lists up front so nothing below meets a malformed
  // entry.
  TagMaps all_streams;
  RETURN_IF_ERROR(ParseNodeTags(container_node, &all_streams));
  const auto options =
      Subgraph::GetOptions<SwitchContainerOptions>(container_node);
  // Checks only that each entry parses; the entries are matched again when TICK inputs are wired.
  for (const std::string& tick : options.tick_input_stream()) {
    std::string tag;
    int index;
    absl::Status status = ParseTagIndex(tick, &tag, &index);
    if (!status.ok()) {
      return absl::InvalidArgumentError(
          absl::StrCat("Malformed tick_input_stream entry \"", tick,
                       "\": ", status.message()));
    }
  }

  Node container_streams;
  GetContainerNodeStreams(container_node, &container_streams);
  TagMaps container;
  RETURN_IF_ERROR(ParseNodeTags(container_streams, &container));

  kavemi::CalculatorGraphConfig config;
  // By default demux and mux read the graph's selection inputs directly. A SELECT or ENABLE input
  // stream on the container instead passes through a sequencer, and demux and mux read its timed
  // output.
  std::string select_stream = "SELECT:gate_select";
  std::string enable_stream = "ENABLE:gate_enable";
  std::vector<Node*> timestamp_nodes;
  // Only input streams get a sequencer; a SELECT or ENABLE side packet is passed straight through.
  if (HasTag(container_node.input_stream(), kSelectTag)) {
    Node* node = BuildTimestampNode(&config, options.async_selection());
    node->add_input_stream("INPUT:gate_select");
    node->add_output_stream("OUTPUT:gate_select_timed");
    select_stream = "SELECT:gate_select_timed";
    timestamp_nodes.push_back(node);
  }
  if (HasTag(container_node.input_stream(), kEnableTag)) {
    Node* node = BuildTimestampNode(&config, options.async_selection());
    node->add_input_stream("INPUT:gate_enable");
    node->add_output_stream("OUTPUT:gate_enable_timed");
    enable_stream = "ENABLE:gate_enable_timed";
    timestamp_nodes.push_back(node);
  }
  // Demux goes right after the sequencers and mux after it, so nodes run sequencers, demux, mux,
  // then channels. Both take all four selection inputs, which the graph declares below whether or
  // not the container connects them.
  for (Node* node : {BuildDemuxNode(&config), BuildMuxNode(&config)}) {
    CopyOptions(container_node, node);
    ClearContainerOptions(node);
    node->add_input_stream(select_stream);
    node->add_input_stream(enable_stream);
    node->add_input_side_packet("SELECT:gate_select");
    node->add_input_side_packet("ENABLE:gate_enable");
  }
  // Pointers into config's node list stay valid only until more nodes are
  // added, so the fixed nodes are addressed by position from here on.
  const int demux_index = timestamp_nodes.size();
  timestamp_nodes.clear();
  auto demux = [&] { return config.mutable_node(demux_index); };
  auto mux = [&] { return config.mutable_node(demux_index + 1); };

  config.add_input_stream("SELECT:gate_select");
  config.add_input_stream("ENABLE:gate_enable");
  config.add_input_side_packet("SELECT:gate_select");
  config.add_input_side_packet("ENABLE:gate_enable");

  // Each container input stream becomes both a graph input and a demux input, with the same tag,
  // index and name.
  for (const auto& [tag_index, name] : container.input_stream) {
    const std::string stream = CatStream(tag_index, name);
    config.add_input_stream(stream);
    demux()->add_input_stream(stream);
  }
  // Each sequencer gets one TICK input per ticking container stream, numbered from 0. Every input
  // stream ticks when tick_input_stream is empty; otherwise only the listed ones do.
  int tick = 0;
  for (const auto& [tag_index, name] : container.input_stream) {
    if (!options.tick_input_stream().empty() &&
        !ContainsTag(options.tick_input_stream(), tag_index)) {
      continue;
    }
    // Indexes below demux_index are exactly the sequencers.
    for (int i = 0; i < demux_index; ++i) {
      config.mutable_node(i)->add_input_stream(CatStream({"TICK", tick}, name));
    }
    ++tick;
  }
  for (const auto& [tag_index, name] : container.output_stream) {
    const std::string stream = CatStream(tag_index, name);
    config.add_output_stream(stream);
    mux()->add_output_stream(stream);
  }
  for (const auto& [tag_index, name] : container.input_side_packet) {
    const std::string side_packet = CatStream(tag_index, name);
    config.add_input_side_packet(side_packet);
    demux()->add_input_side_packet(side_packet);
  }
  for (const auto& [tag_index, name] : container.output_side_packet) {
    const std::string side_packet = CatStream(tag_index, name);
    config.add_output_side_packet(side_packet);
    mux()->add_output_side_packet(side_packet);
  }

  // Channel nodes and the ports each one has: graphs first, then nodes.
  std::vector<Node> channel_ports;
  // Contained graphs take channels 0 to G-1 in order, as nodes of type contained_graph,
  // contained_graph_2 and so on, with each graph's declared ports. Contained nodes follow and are
  // wired with the container's own ports.
  for (int k = 1; k <= options.contained_graph_size(); ++k) {
    const kavemi::CalculatorGraphConfig& graph = options.contained_graph(k - 1);
    config.add_node()->set_calculator(ContainedGraphTypeName(k));
    GetContainedGraphStreams(graph, &channel_ports.emplace_back());
  }
  for (const Node& contained : options.contained_node()) {
    *config.add_node() = contained;
    channel_ports.push_back(container_streams);
  }
  // The channel node sits at demux_index + 2 + channel because channel nodes were appended after
  // the mux in this same order.
  for (int channel = 0; channel < static_cast<int>(channel_ports.size());
       ++channel) {
    TagMaps ports;
    RETURN_IF_ERROR(ParseNodeTags(channel_ports[channel], &ports));
    WireChannel(channel, ports, &container, demux(), mux(),
                config.mutable_node(demux_index + 2 + channel));
  }

  // The registry holds only the contained graphs, under the names ContainedGraphTypeName gave
  // their channel nodes. With an empty fallback, a contained node that names any other subgraph is
  // not expanded here.
  FunctionRegistry<std::unique_ptr<Subgraph>> empty_fallback;
  GraphRegistry graph_registry(&empty_fallback);
  for (int k = 1; k <= options.contained_graph_size(); ++k) {
    graph_registry.Register(ContainedGraphTypeName(k),
                            options.contained_graph(k - 1));
  }
  RETURN_IF_ERROR(ExpandSubgraphs(&config, &graph_registry));
  return config;
}

REGISTER_SUBGRAPH(SwitchContainer);

}  // namespace tool
}  // namespace orvanta
