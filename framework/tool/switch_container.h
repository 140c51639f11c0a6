#ifndef FRAMEWORK_TOOL_SWITCH_CONTAINER_H_
#define FRAMEWORK_TOOL_SWITCH_CONTAINER_H_

#include <map>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "framework/calculator.pb.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/packet_type.h"
#include "framework/subgraph.h"
#include "framework/tool/subgraph_expansion.h"
#include "framework/tool/tag_map.h"
#include "framework/tool/validate_name.h"

namespace orvanta {
namespace tool {

// The tags of a switch node's control streams and side packets.
inline constexpr char kSelectTag[] = "SELECT";
inline constexpr char kEnableTag[] = "ENABLE";

// A node holding alternative sub-pipelines (channels) in its
// kavemi.SwitchContainerOptions, one of which is active at each timestamp,
// chosen by an int "SELECT" or a bool "ENABLE" given as a stream, a side
// packet or an option. Expands into timestamp nodes for the control
// streams, a "SwitchDemuxCalculator", the channels and a
// "SwitchMuxCalculator". Registered as the subgraph "SwitchContainer".
class SwitchContainer : public Subgraph {
 public:
  SwitchContainer() = default;
  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      const kavemi::CalculatorGraphConfig::Node& node) override;
};

// Streams by (tag, index), in tag then index order.
using TagIndexMap = std::map<TagAndIndex, std::string>;

// "C" + channel + "__" + tag.
std::string ChannelTag(absl::string_view tag, int channel);
// "c" + channel + "__" + name.
std::string ChannelName(absl::string_view name, int channel);
// "contained_graph" for k == 1, else "contained_graph_" + k.
std::string ContainedGraphTypeName(int k);

// Splits "C<channel>__<tag>"; false, outputs untouched, for other tags.
bool ParseChannelTag(absl::string_view channel_tag, std::string* tag,
                     std::string* channel);
// Splits a channel tag whose channel is a number from 0 below INT_MAX,
// written as ChannelTag writes it; false, outputs untouched, otherwise.
bool ParseChannelNumber(absl::string_view channel_tag, std::string* tag,
                        int* channel);
// The base tags of the channel tags of `tag_map`.
std::set<std::string> ChannelTags(const TagMap& tag_map);
// 1 + the largest channel number of the channel tags (ParseChannelNumber);
// 0 for none. Loops over the ports of a node, never up to this count: a
// channel number says nothing about how many channels there are.
int ChannelCount(const TagMap& tag_map);

// The active channel: at open from the options and the "ENABLE" and
// "SELECT" side packets, later from those input streams; "SELECT" wins.
// Returns `index` when nothing is given.
int GetChannelIndex(const CalculatorContext& cc, int index);

// Declares the optional int "SELECT" and bool "ENABLE" input streams and
// side packets of a switch node.
void SetSelectionTypes(CalculatorContract* cc);
// Gives each channel port ("C" + n + "__" + T, i) of `channels` the type of
// port (T, i) of `base`, which takes any type.
void SetChannelPortTypes(PacketTypeSet& base, PacketTypeSet& channels);

// `name`, or the first free `name`_2, `name`_3, ...; the result is added
// to `names`.
std::string UniqueName(const std::string& name, std::set<std::string>* names);

// Maps a stream list by (tag, index); untagged entries are numbered in list
// order, repeated names made unique and a repeated (tag, index) ignored. A
// malformed entry gives InvalidArgument naming it.
absl::Status ParseTags(const StreamList& streams, TagIndexMap* tag_map);

// Removes every entry with (tag, 0) from `streams`.
void EraseTag(const std::string& tag, StreamList* streams);
// Whether `streams` holds (tag, 0); false for a list that does not parse.
bool HasTag(const StreamList& streams, const std::string& tag);
// Whether some "TAG" or "TAG:index" text of `tags` names `tag_index`.
bool ContainsTag(const google::protobuf::RepeatedPtrField<std::string>& tags,
                 const TagAndIndex& tag_index);

// The container node's four stream lists, without "ENABLE" and "SELECT".
void GetContainerNodeStreams(const kavemi::CalculatorGraphConfig::Node& node,
                             kavemi::CalculatorGraphConfig::Node* result);
// The graph's four declared stream lists.
void GetContainedGraphStreams(const kavemi::CalculatorGraphConfig& graph,
                              kavemi::CalculatorGraphConfig::Node* result);

// Copies `options` and `node_options`.
void CopyOptions(const kavemi::CalculatorGraphConfig::Node& source,
                 kavemi::CalculatorGraphConfig::Node* dest);
// Clears the contained graphs and nodes in the node's container options.
void ClearContainerOptions(kavemi::CalculatorGraphConfig::Node* node);

// Rejects both "select" and "enable" options, and both "SELECT" and
// "ENABLE" inputs of one kind.
absl::Status ValidateContract(
    const kavemi::CalculatorGraphConfig::Node& subgraph_node,
    const kavemi::CalculatorGraphConfig::Node& options_node);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_SWITCH_CONTAINER_H_
