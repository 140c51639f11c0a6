/*
 * Checks how a switch container node expands, and the channel helpers that expansion uses. Most
 * tests parse a container node from text, expand it through SwitchContainer::GetConfig via Expand,
 * and compare the generated nodes' stream lists in order. The nodes come as an optional
 * PacketSequencerCalculator, then the demultiplexer, the multiplexer and the channel nodes. The
 * relight fixtures share one container and two contained graphs, with extra option text spliced in
 * to vary tick streams and selection mode. Broken contracts must give InvalidArgument naming the
 * offending entry, and the last test pins the exact text forms of channel tags, numbers and unique
 * names.
 */
#include "framework/tool/switch_container.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "calculators/core/graph_for_test.h"
#include "framework/calculator.pb.h"
#include "framework/tool/switch_container.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Node = kavemi::CalculatorGraphConfig::Node;

Node ParseNode(const std::string& text) {
  Node node;
  // CHECK aborts on malformed text and prints it, so a typo in a fixture shows up as its text
  // rather than as mismatched stream lists.
  CHECK(google::protobuf::TextFormat::ParseFromString(text, &node)) << text;
  return node;
}

std::vector<std::string> List(const StreamList& list) {
  // Copies a repeated stream field into a vector so the gmock container matchers compare it in
  // order.
  return {list.begin(), list.end()};
}

kavemi::CalculatorGraphConfig Expand(const Node& node) {
  absl::StatusOr<kavemi::CalculatorGraphConfig> config =
      SwitchContainer().GetConfig(node);
  // A failed expansion aborts with its status; tests that expect an error call GetConfig directly
  // instead.
  CHECK(config.ok()) << config.status();
  return *std::move(config);
}

// A contained graph passing `input_tag` through to "OUTPUT".
std::string PassThroughGraph(const std::string& input_tag) {
  // The inner names "input" and "output" belong to the contained graph; expansion renames them to
  // the container's prefixed names, e.g. "c0__input_image".
  return "contained_graph { input_stream: \"" + input_tag +
         ":input\" output_stream: \"OUTPUT:output\" node { calculator: "
         "\"PassThroughCalculator\" input_stream: \"input\" output_stream: "
         "\"output\" } }";
}

TEST(SwitchContainerTest, ExpandsTheDownscalingContainerNodeByNode) {
  const Node container = ParseNode(
      R"pb(
        calculator: "SwitchContainer"
        input_stream: "SELECT:image_needs_downscaling"
        input_stream: "INPUT_IMAGE:input_image"
        output_stream: "OUTPUT:downscaled_input"
        options {
          [kavemi.SwitchContainerOptions.ext] {)pb" +
      PassThroughGraph("INPUT_IMAGE") + PassThroughGraph("INPUT_IMAGE") + "}}");
  const kavemi::CalculatorGraphConfig config = Expand(container);
  // Expansion puts gate_select and gate_enable ahead of the container's own inputs, as streams and
  // as side packets, though only SELECT was given.
  EXPECT_THAT(List(config.input_stream()),
              ElementsAre("SELECT:gate_select", "ENABLE:gate_enable",
                          "INPUT_IMAGE:input_image"));
  EXPECT_THAT(List(config.output_stream()),
              ElementsAre("OUTPUT:downscaled_input"));
  EXPECT_THAT(List(config.input_side_packet()),
              ElementsAre("SELECT:gate_select", "ENABLE:gate_enable"));
  // Sequencer, demultiplexer, multiplexer and one PassThroughCalculator per contained graph.
  ASSERT_EQ(config.node_size(), 5);

  const Node& sequencer = config.node(0);
  EXPECT_EQ(sequencer.calculator(), "PacketSequencerCalculator");
  // Here the sequencer is given the default handler; with async_selection it gets none, as a later
  // test checks.
  EXPECT_EQ(sequencer.input_stream_handler().input_stream_handler(),
            "DefaultInputStreamHandler");
  // The select stream is re-timed on the data stream's ticks, producing gate_select_timed.
  EXPECT_THAT(List(sequencer.input_stream()),
              ElementsAre("INPUT:gate_select", "TICK:input_image"));
  EXPECT_THAT(List(sequencer.output_stream()),
              ElementsAre("OUTPUT:gate_select_timed"));
  EXPECT_TRUE(sequencer.input_side_packet().empty());
  EXPECT_FALSE(sequencer.has_options());

  const Node& demux = config.node(1);
  EXPECT_EQ(demux.calculator(), "SwitchDemuxCalculator");
  EXPECT_FALSE(demux.has_input_stream_handler());
  // Only the control given as a stream is swapped for its timed copy; ENABLE stays on the untimed
  // gate_enable.
  EXPECT_THAT(List(demux.input_stream()),
              ElementsAre("SELECT:gate_select_timed", "ENABLE:gate_enable",
                          "INPUT_IMAGE:input_image"));
  // Each data input (T, i) gets one output per channel, tagged ChannelTag(T, n) and named
  // ChannelName(name, n).
  EXPECT_THAT(List(demux.output_stream()),
              ElementsAre("C0__INPUT_IMAGE:c0__input_image",
                          "C1__INPUT_IMAGE:c1__input_image"));
  EXPECT_THAT(List(demux.input_side_packet()),
              ElementsAre("SELECT:gate_select", "ENABLE:gate_enable"));

  const Node& mux = config.node(2);
  EXPECT_EQ(mux.calculator(), "SwitchMuxCalculator");
  // The multiplexer reads each channel's OUTPUT under a channel tag and writes the container's own
  // output name.
  EXPECT_THAT(List(mux.input_stream()),
              ElementsAre("SELECT:gate_select_timed", "ENABLE:gate_enable",
                          "C0__OUTPUT:c0__downscaled_input",
                          "C1__OUTPUT:c1__downscaled_input"));
  EXPECT_THAT(List(mux.output_stream()),
              ElementsAre("OUTPUT:downscaled_input"));
  EXPECT_THAT(List(mux.input_side_packet()),
              ElementsAre("SELECT:gate_select", "ENABLE:gate_enable"));

  // The options travel without the contained lists.
  for (const Node* node : {&demux, &mux}) {
    // Both switch nodes receive the SwitchContainerOptions, with the contained graph list emptied.
    ASSERT_TRUE(
        node->options().HasExtension(kavemi::SwitchContainerOptions::ext));
    EXPECT_EQ(node->options()
                  .GetExtension(kavemi::SwitchContainerOptions::ext)
                  .contained_graph_size(),
              0);
  }

  for (int channel = 0; channel < 2; ++channel) {
    // Channel nodes follow the three fixed nodes, in channel order, and see only their own
    // channel's renamed streams.
    const Node& node = config.node(3 + channel);
    EXPECT_EQ(node.calculator(), "PassThroughCalculator");
    EXPECT_THAT(List(node.input_stream()),
                ElementsAre(ChannelName("input_image", channel)));
    EXPECT_THAT(List(node.output_stream()),
                ElementsAre(ChannelName("downscaled_input", channel)));
  }
}

// Six data inputs under distinct tags plus a SELECT control stream, shared by the relight tests.
constexpr char kRelightContainer[] = R"pb(
  calculator: "SwitchContainer"
  input_stream: "SELECT:enable_relight_control"
  input_stream: "INPUT_FRAME:input_image"
  input_stream: "INPUT_MASK:segmentation_mask_for_relighting"
  input_stream: "CTRL_MOUSE_X:mouse_x"
  input_stream: "CTRL_MOUSE_Y:mouse_y"
  input_stream: "CTRL_LIGHT_Z_POSITION:light_z_position"
  input_stream: "CTRL_LIGHT_INTENSITY:light_intensity_control"
  output_stream: "OUTPUT:gpu_frame_relit"
)pb";

// Channel 0 declares only INPUT_FRAME while channel 1 declares every data input, so the two
// channels get different demultiplexer outputs.
constexpr char kRelightOptions[] = R"pb(
  contained_graph {
    input_stream: "INPUT_FRAME:input"
    output_stream: "OUTPUT:output"
    node {
      calculator: "PassThroughCalculator"
      input_stream: "input"
      output_stream: "output"
    }
  }
  contained_graph {
    input_stream: "INPUT_FRAME:input_image"
    input_stream: "INPUT_MASK:segmentation_mask"
    input_stream: "CTRL_MOUSE_X:mouse_x"
    input_stream: "CTRL_MOUSE_Y:mouse_y"
    input_stream: "CTRL_LIGHT_Z_POSITION:light_z_position"
    input_stream: "CTRL_LIGHT_INTENSITY:light_intensity_control"
    output_stream: "OUTPUT:gpu_frame_relit"
    node {
      calculator: "RelightingForTest"
      input_stream: "IMAGE:input_image"
      input_stream: "MASK:segmentation_mask"
      output_stream: "IMAGE:gpu_frame_relit"
    }
  }
)pb";

// extra_options lands inside the extension braces, so it must be text for SwitchContainerOptions
// fields.
Node RelightContainer(const std::string& extra_options = "") {
  return ParseNode(std::string(kRelightContainer) +
                   "options { [kavemi.SwitchContainerOptions.ext] {" +
                   kRelightOptions + extra_options + "} }");
}

TEST(SwitchContainerTest, EveryDataInputTicksInTagOrder) {
  const kavemi::CalculatorGraphConfig config = Expand(RelightContainer());
  // TICK indices follow sorted tag order (CTRL_LIGHT_INTENSITY first, INPUT_MASK last), not the
  // order in which the container lists its inputs.
  EXPECT_THAT(List(config.node(0).input_stream()),
              ElementsAre("INPUT:gate_select", "TICK:light_intensity_control",
                          "TICK:1:light_z_position", "TICK:2:mouse_x",
                          "TICK:3:mouse_y", "TICK:4:input_image",
                          "TICK:5:segmentation_mask_for_relighting"));
  // Channel 0 declares only the frame: the demultiplexer has no channel-0
  // outputs for the mask and the controls.
  EXPECT_THAT(
      List(config.node(1).output_stream()),
      ElementsAre("C0__INPUT_FRAME:c0__input_image",
                  "C1__CTRL_LIGHT_INTENSITY:c1__light_intensity_control",
                  "C1__CTRL_LIGHT_Z_POSITION:c1__light_z_position",
                  "C1__CTRL_MOUSE_X:c1__mouse_x",
                  "C1__CTRL_MOUSE_Y:c1__mouse_y",
                  "C1__INPUT_FRAME:c1__input_image",
                  "C1__INPUT_MASK:c1__segmentation_mask_for_relighting"));
}

TEST(SwitchContainerTest, TickInputStreamLimitsTheTicks) {
  const kavemi::CalculatorGraphConfig config =
      Expand(RelightContainer("tick_input_stream: \"INPUT_FRAME\""));
  // Only the named tag's stream ticks the sequencer; the other five data inputs drop out of its
  // inputs.
  EXPECT_THAT(List(config.node(0).input_stream()),
              ElementsAre("INPUT:gate_select", "TICK:input_image"));
}

TEST(SwitchContainerTest, AsyncSelectionKeepsTheSequencersOwnHandler) {
  const kavemi::CalculatorGraphConfig config =
      Expand(RelightContainer("async_selection: true"));
  EXPECT_EQ(config.node(0).calculator(), "PacketSequencerCalculator");
  // has_input_stream_handler being false means the node carries no handler setting at all.
  EXPECT_FALSE(config.node(0).has_input_stream_handler());
}

TEST(SwitchContainerTest, NumbersGraphChannelsBeforeNodeChannels) {
  const Node container = ParseNode(
      R"pb(
        calculator: "SwitchContainer"
        input_stream: "ENABLE:enabled"
        input_stream: "INPUT:frame"
        input_stream: "INPUT:1:frame"
        output_stream: "OUTPUT:out"
        options {
          [kavemi.SwitchContainerOptions.ext] {)pb" +
      PassThroughGraph("INPUT") + PassThroughGraph("INPUT") +
      R"pb(           contained_node {
             calculator: "PassThroughCalculator"
             input_stream: "EXTRA:kept"
             output_stream: "EXTRA:kept_out"
           }
           }
                      })pb");
  const kavemi::CalculatorGraphConfig config = Expand(container);
  // Three fixed nodes plus three channels: two contained graphs of one node each and one contained
  // node.
  ASSERT_EQ(config.node_size(), 6);
  // Enable control: the sequencer writes "gate_enable_timed".
  EXPECT_THAT(List(config.node(0).input_stream()),
              ElementsAre("INPUT:gate_enable", "TICK:frame", "TICK:1:frame_2"));
  EXPECT_THAT(List(config.node(1).input_stream()),
              ElementsAre("SELECT:gate_select", "ENABLE:gate_enable_timed",
                          "INPUT:frame", "INPUT:1:frame_2"));
  // Repeated names are made unique; graphs 0 and 1 declare only INPUT:0.
  EXPECT_THAT(List(config.node(1).output_stream()),
              ElementsAre("C0__INPUT:c0__frame", "C1__INPUT:c1__frame",
                          "C2__INPUT:c2__frame", "C2__INPUT:1:c2__frame_2"));
  // The two graphs take channels 0 and 1 and the contained node takes channel 2.
  EXPECT_THAT(List(config.node(2).input_stream()),
              ElementsAre("SELECT:gate_select", "ENABLE:gate_enable_timed",
                          "C0__OUTPUT:c0__out", "C1__OUTPUT:c1__out",
                          "C2__OUTPUT:c2__out"));
  // Expansion puts the contained graphs' nodes after the plain nodes.
  const Node& node_channel = config.node(3);
  // The contained node keeps its own EXTRA streams, and the container's inputs are appended under
  // their original tags with c2__ names.
  EXPECT_THAT(
      List(node_channel.input_stream()),
      ElementsAre("EXTRA:kept", "INPUT:c2__frame", "INPUT:1:c2__frame_2"));
  EXPECT_THAT(List(node_channel.output_stream()),
              ElementsAre("EXTRA:kept_out", "OUTPUT:c2__out"));
}

TEST(SwitchContainerTest, SelectIndexOneStaysADataInput) {
  const kavemi::CalculatorGraphConfig config = Expand(ParseNode(R"pb(
    calculator: "SwitchContainer"
    input_stream: "SELECT:choice"
    input_stream: "SELECT:1:data"
    output_stream: "OUTPUT:out"
    options {
      [kavemi.SwitchContainerOptions.ext] {
        contained_node { calculator: "PassThroughCalculator" }
      }
    }
  )pb"));
  // Only SELECT at index 0 is the control; SELECT:1 is ticked and routed like any data input.
  EXPECT_THAT(List(config.node(0).input_stream()),
              ElementsAre("INPUT:gate_select", "TICK:data"));
  EXPECT_THAT(List(config.node(1).input_stream()),
              ElementsAre("SELECT:gate_select_timed", "ENABLE:gate_enable",
                          "SELECT:1:data"));
  // The channel node receives it under its original tag and index, with the c0__ prefix.
  EXPECT_THAT(List(config.node(3).input_stream()),
              ElementsAre("SELECT:1:c0__data"));
}

TEST(SwitchContainerTest, WithoutControlStreamsNoSequencer) {
  const kavemi::CalculatorGraphConfig config = Expand(ParseNode(R"pb(
    calculator: "SwitchContainer"
    input_stream: "frame"
    input_stream: "other"
    output_stream: "out"
    input_side_packet: "SELECT:choice"
    options {
      [kavemi.SwitchContainerOptions.ext] {
        contained_node { calculator: "PassThroughCalculator" }
      }
    }
  )pb"));
  // With the selection given only as a side packet, no sequencer is generated, so the
  // demultiplexer becomes node 0.
  ASSERT_EQ(config.node_size(), 3);
  EXPECT_EQ(config.node(0).calculator(), "SwitchDemuxCalculator");
  // Untagged entries are numbered in list order.
  EXPECT_THAT(List(config.node(0).output_stream()),
              ElementsAre("C0__:c0__frame", "C0__:1:c0__other"));
  // A contained node with no declared streams takes the container's inputs untagged, in list
  // order, with the channel prefix.
  EXPECT_THAT(List(config.node(2).input_stream()),
              ElementsAre("c0__frame", "c0__other"));
}

TEST(SwitchContainerTest, RejectsBrokenContracts) {
  struct Case {
    const char* node;
    const char* message;
  };
  // The cases omit the calculator; the loop sets it before expanding each one.
  const std::vector<Case> cases = {
      {R"pb(input_stream: "INPUT:frame"
            options {
              [kavemi.SwitchContainerOptions.ext] { select: 0 enable: false }
            })pb",
       "Only one of SwitchContainer options 'enable' and 'select' can be "
       "specified"},
      {R"pb(input_stream: "SELECT:a" input_stream: "ENABLE:b")pb",
       "Only one of SwitchContainer inputs 'ENABLE' and 'SELECT' can be "
       "specified"},
      {R"pb(input_side_packet: "SELECT:a" input_side_packet: "ENABLE:b")pb",
       "Only one of SwitchContainer inputs 'ENABLE' and 'SELECT' can be "
       "specified"},
      {R"pb(input_stream: "INPUT:x:frame")pb", "INPUT:x:frame"},
      {R"pb(output_stream: "Bad:out")pb", "Bad:out"},
      {R"pb(input_stream: "INPUT:frame"
            options {
              [kavemi.SwitchContainerOptions.ext] {
                tick_input_stream: "INPUT:one"
              }
            })pb",
       "INPUT:one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    Node node = ParseNode(c.node);
    node.set_calculator("SwitchContainer");
    const absl::StatusOr<kavemi::CalculatorGraphConfig> config =
        SwitchContainer().GetConfig(node);
    // ASSERT ends the case before the message of an OK result is read.
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(config.status().message(), HasSubstr(c.message));
  }
  // A control stream beside the other control as a side packet is fine.
  Node mixed = ParseNode(R"pb(input_stream: "SELECT:a"
                              input_side_packet: "ENABLE:b")pb");
  // One node serves as both subgraph and options node; it has no options, so only the input rule
  // applies.
  EXPECT_TRUE(ValidateContract(mixed, mixed).ok());
}

TEST(SwitchContainerTest, ChannelHelpers) {
  EXPECT_EQ(ChannelTag("INPUT_FRAME", 1), "C1__INPUT_FRAME");
  EXPECT_EQ(ChannelName("input_image", 1), "c1__input_image");
  EXPECT_EQ(ContainedGraphTypeName(1), "contained_graph");
  EXPECT_EQ(ContainedGraphTypeName(2), "contained_graph_2");
  std::string tag = "unset", channel = "unset";
  EXPECT_FALSE(ParseChannelTag("INPUT", &tag, &channel));
  EXPECT_EQ(tag, "unset");
  // The tag is everything after the first "__", so a tag may itself contain "__".
  EXPECT_TRUE(ParseChannelTag("C12__A__B", &tag, &channel));
  EXPECT_EQ(tag, "A__B");
  EXPECT_EQ(channel, "12");
  // CX__B counts for ChannelTags but has no channel number, so ChannelCount ignores it and gives 2
  // + 1 = 3.
  std::shared_ptr<TagMap> tag_map =
      *TagMap::Create({"C0__A:a", "C2__A:b", "CX__B:c", "PLAIN:d"});
  EXPECT_THAT(ChannelTags(*tag_map), ElementsAre("A", "B"));
  EXPECT_EQ(ChannelCount(*tag_map), 3);
  int number = -7;
  EXPECT_TRUE(ParseChannelNumber("C12__A", &tag, &number));
  EXPECT_EQ(number, 12);
  // Not channels: written otherwise than ChannelTag writes them, negative,
  // or without a next number.
  for (const char* text :
       {"C012__A", "C+1__A", "C-1__A", "CX__A", "C2147483647__A",
        "C2147483648__A"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseChannelNumber(text, &tag, &number));
    // A rejected parse leaves the earlier 12 in place.
    EXPECT_EQ(number, 12);
  }
  // INT_MAX is not a channel number, so that tag counts for nothing; 2147483646 gives 2147483646 +
  // 1 without overflow.
  EXPECT_EQ(ChannelCount(**TagMap::Create({"C2147483647__A:a"})), 0);
  EXPECT_EQ(ChannelCount(**TagMap::Create({"C2147483646__A:a"})),
            2147483647);
  std::set<std::string> names;
  // Each call adds its result to `names`, so repeated requests get _2, then _3.
  EXPECT_EQ(UniqueName("x", &names), "x");
  EXPECT_EQ(UniqueName("x", &names), "x_2");
  EXPECT_EQ(UniqueName("x", &names), "x_3");
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
