/*
 * Registers a calculator, generator, status handler and packet factory whose contracts take every
 * port type from its tag, then runs text-format graph configs through
 * ValidatedGraphConfig::Initialize and checks what it produces. The checks cover the rewritten
 * Config(), the edge and node tables, resolved types, ancestor sources and the exact error
 * messages. Each test parses text with ParseValidatedGraph, initializes a fresh
 * ValidatedGraphConfig (with a GraphRegistry when subgraphs are involved), and reads the accessors
 * only after a successful Initialize. Registration happens at namespace scope so the calculator
 * names used in the config text resolve during Initialize.
 */
#include "framework/validated_graph_config.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/packet_factory.h"
#include "framework/packet_generator.h"
#include "framework/status_handler.h"
#include "framework/subgraph.h"
#include "framework/template_subgraph.h"
#include "framework/thread_pool_executor.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/template_parser.h"
#include "framework/tool/testdata/night_light_options.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

// Packet generators are a deprecated part of the graph description that
// this code still converts, wires and validates.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orvanta {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::test::NightLightCalculatorOptions;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using NodeType = NodeTypeInfo::NodeType;

// A parse error is recorded as a non-fatal failure, and the empty or partial config is still
// returned, so the test goes on and the later assertions show what went wrong.
CalculatorGraphConfig ParseValidatedGraph(const std::string& text) {
  CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// Types every port by its tag: INT and STR exact types, ONEOF int or string,
// OPT an optional int, UNSET left undeclared, anything else any type.
void SetTypesFromTags(PacketTypeSet* set) {
  // Walks every collection id across all tags, so a tag that appears several times, such as INT:0
  // and INT:1, gives each of those ports the same type.
  for (CollectionItemId id = set->BeginId(); id < set->EndId(); ++id) {
    // Only the tag counts and the index is dropped. An untagged port such as "in" has an empty
    // tag, matches no branch and ends up with SetAny.
    const std::string tag = set->TagMap()->TagAndIndexFromId(id).first;
    PacketType& type = set->Get(id);
    if (tag == "INT") {
      type.Set<int>();
    } else if (tag == "STR") {
      type.Set<std::string>();
    } else if (tag == "ONEOF") {
      type.SetOneOf<int, std::string>();
    } else if (tag == "OPT") {
      // NODE side packets tagged OPT are left out of the required list:
      // RequiredSidePacketsAreCheckedAtRunStart expects "maybe" to appear nowhere in the failure
      // message.
      type.Set<int>().Optional();
    } else if (tag != "UNSET") {
      type.SetAny();
    }
  }
}

// The contract comes entirely from tags, so each test picks the port types by writing tags in its
// config text. Process is a no-op because graphs here are only validated and never run.
class TaggedTestCalculator : public CalculatorBase {
 public:
  // Returns OK even when a port is tagged UNSET. The failure for such a port appears later, when
  // the framework validates the filled contract.
  static absl::Status GetContract(CalculatorContract* cc) {
    SetTypesFromTags(&cc->Inputs());
    SetTypesFromTags(&cc->Outputs());
    SetTypesFromTags(&cc->InputSidePackets());
    SetTypesFromTags(&cc->OutputSidePackets());
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(TaggedTestCalculator);

// Its contract step always fails. The test expects the error to come back prefixed by the
// calculator name, as "FailingTestCalculator: bad options".
class FailingTestCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract*) {
    return absl::InvalidArgumentError("bad options");
  }
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(FailingTestCalculator);

// Types input and output side packets by tag, just as the calculator does. Generate is never
// reached because no graph is run.
class TaggedTestGenerator {
 public:
  static absl::Status FillExpectations(const kavemi::PacketGeneratorOptions&,
                                       PacketTypeSet* inputs,
                                       PacketTypeSet* outputs) {
    SetTypesFromTags(inputs);
    SetTypesFromTags(outputs);
    return absl::OkStatus();
  }
  static absl::Status Generate(const kavemi::PacketGeneratorOptions&,
                               const PacketSet&, PacketSet*) {
    return absl::OkStatus();
  }
};
REGISTER_PACKET_GENERATOR(TaggedTestGenerator);

// Status handlers declare only input side packets, and those still count as required side packets
// when ValidateRequiredSidePackets runs.
class TaggedTestStatusHandler {
 public:
  static absl::Status FillExpectations(const kavemi::KavemiOptions&,
                                       PacketTypeSet* inputs) {
    SetTypesFromTags(inputs);
    return absl::OkStatus();
  }
};
REGISTER_STATUS_HANDLER(TaggedTestStatusHandler);

// A legacy packet factory whose single output is an int. It is only used to check that
// packet_factory entries are rewritten into generators.
class IntTestFactory {
 public:
  static absl::Status FillExpectations(const kavemi::PacketFactoryOptions&,
                                       PacketType* type) {
    type->Set<int>();
    return absl::OkStatus();
  }
  static absl::Status CreatePacket(const kavemi::PacketFactoryOptions&,
                                   Packet* packet) {
    *packet = MakePacket<int>(1);
    return absl::OkStatus();
  }
};
REGISTER_PACKET_FACTORY(IntTestFactory);

// Builds a throwaway object for each call, because Initialize may succeed only once and a failed
// object is to be discarded. Only the status is returned.
absl::Status Validate(const std::string& text,
                      const GraphRegistry* registry = nullptr) {
  ValidatedGraphConfig validated;
  return validated.Initialize(ParseValidatedGraph(text), registry);
}

// After Initialize, config order is the dependency order, so tests compare these names to check
// how nodes were reordered.
std::vector<std::string> NodeNames(const CalculatorGraphConfig& config) {
  std::vector<std::string> names;
  for (const auto& node : config.node()) names.push_back(node.name());
  return names;
}

// The resolved type of `edge` and of the output it reads.
std::pair<std::string, std::string> EdgeTypes(
    const std::vector<EdgeInfo>& inputs, const std::vector<EdgeInfo>& outputs,
    const std::string& name) {
  // Takes the first input edge with this name. The input must be connected, because its upstream
  // value is used directly as an index into outputs.
  for (const EdgeInfo& edge : inputs) {
    if (edge.name != name) continue;
    // GetSameAs follows same-as links, so an input declared ANY or ONEOF reports the type it was
    // resolved to rather than its own declaration.
    return {edge.packet_type->GetSameAs()->DebugTypeName(),
            outputs[edge.upstream].packet_type->GetSameAs()->DebugTypeName()};
  }
  // ADD_FAILURE already marks the test failed, so the later comparison of the two empty strings
  // cannot hide a missing edge.
  ADD_FAILURE() << "no input " << name;
  return {};
}

// Fixes the display string for each enum value, including UNKNOWN. These strings appear in error
// messages.
TEST(NodeTypeInfoTest, NodeTypeNames) {
  EXPECT_EQ(NodeTypeInfo::NodeTypeToString(NodeType::UNKNOWN), "Unknown Node");
  EXPECT_EQ(NodeTypeInfo::NodeTypeToString(NodeType::CALCULATOR), "Calculator");
  EXPECT_EQ(NodeTypeInfo::NodeTypeToString(NodeType::PACKET_GENERATOR),
            "Packet Generator");
  EXPECT_EQ(NodeTypeInfo::NodeTypeToString(NodeType::GRAPH_INPUT_STREAM),
            "Graph Input Stream");
  EXPECT_EQ(NodeTypeInfo::NodeTypeToString(NodeType::STATUS_HANDLER),
            "Status Handler");
}

// Two levels of nesting: Pipeline expands into Enhance (itself a subgraph) plus Finish, and
// PipelineSubgraph also carries a generator. All of it must flatten into one graph that passes
// validation.
TEST(ValidatedGraphConfigTest, NestedSubgraphsExpandIntoAValidGraph) {
  GraphRegistry registry;
  // The subgraph interface says "IMAGE:image" while the inner node reads the untagged "image".
  // Only the stream names get mapped; the inner node keeps its own tags.
  registry.Register("EnhanceSubgraph", ParseValidatedGraph(R"pb(
                      input_stream: "IMAGE:image"
                      output_stream: "IMAGE:enhanced"
                      input_side_packet: "INT:gain"
                      node {
                        name: "Boost"
                        calculator: "TaggedTestCalculator"
                        input_stream: "image"
                        output_stream: "enhanced"
                        input_side_packet: "INT:gain"
                      }
                    )pb"));
  registry.Register("PipelineSubgraph", ParseValidatedGraph(R"pb(
                      input_stream: "IMAGE:in"
                      output_stream: "IMAGE:out"
                      node {
                        name: "Enhance"
                        calculator: "EnhanceSubgraph"
                        input_stream: "IMAGE:in"
                        output_stream: "IMAGE:mid"
                        input_side_packet: "INT:level"
                      }
                      node {
                        name: "Finish"
                        calculator: "TaggedTestCalculator"
                        input_stream: "mid"
                        output_stream: "out"
                      }
                      packet_generator {
                        packet_generator: "TaggedTestGenerator"
                        output_side_packet: "INT:level"
                      }
                    )pb"));

  ValidatedGraphConfig validated;
  absl::Status status = validated.Initialize(ParseValidatedGraph(R"pb(
                                               input_stream: "camera"
                                               output_stream: "display"
                                               node {
                                                 name: "Pipeline"
                                                 calculator: "PipelineSubgraph"
                                                 input_stream: "IMAGE:camera"
                                                 output_stream: "IMAGE:display"
                                               }
                                             )pb"),
                                             &registry);
  ASSERT_TRUE(status.ok()) << status;

  const CalculatorGraphConfig& config = validated.Config();
  // Expanded names join the lowercased names of the enclosing nodes with "__": Pipeline and
  // Enhance give "pipeline__enhance__Boost".
  EXPECT_THAT(NodeNames(config),
              ElementsAre("pipeline__enhance__Boost", "pipeline__Finish"));
  // A boundary stream takes the outer graph's name: IMAGE:camera maps the subgraph's "image" to
  // plain "camera". An internal stream such as "mid" gets the "pipeline__" prefix instead.
  EXPECT_THAT(config.node(0).input_stream(), ElementsAre("camera"));
  EXPECT_THAT(config.node(0).output_stream(), ElementsAre("pipeline__mid"));
  // The side packet "level" is produced inside PipelineSubgraph, so the inner consumer and the
  // hoisted generator both move to the same name, "pipeline__level".
  EXPECT_THAT(config.node(0).input_side_packet(),
              ElementsAre("INT:pipeline__level"));
  EXPECT_THAT(config.node(1).output_stream(), ElementsAre("display"));
  ASSERT_EQ(config.packet_generator_size(), 1);
  EXPECT_THAT(config.packet_generator(0).output_side_packet(),
              ElementsAre("INT:pipeline__level"));

  // pipeline__mid is produced by Boost (calculator 0) and read only by Finish (calculator 1). Its
  // consumer list is therefore exactly {1}.
  const int producer = validated.OutputStreamIndex("pipeline__mid");
  ASSERT_GE(producer, 0);
  EXPECT_EQ(validated.OutputStreamInfos()[producer].parent_node.index, 0);
  EXPECT_THAT(validated.OutputStreamToConsumers(producer), ElementsAre(1));
  EXPECT_EQ(validated.CalculatorInfos()[0].Contract().GetNodeName(),
            "pipeline__enhance__Boost");
}

// The %output% placeholder in the template is filled from the default dictionary, giving "staged".
// Because the node has no name, the prefix comes from the lowercased calculator name,
// "stagedsubgraph".
TEST(ValidatedGraphConfigTest, TemplateSubgraphExpandsIntoAValidGraph) {
  tool::TemplateParser::Parser parser;
  kavemi::CalculatorGraphTemplate templ;
  ASSERT_TRUE(parser.ParseFromString(R"(
    input_stream: "IN:in"
    output_stream: "OUT:out"
    node {
      name: "Stage"
      calculator: "TaggedTestCalculator"
      input_stream: "in"
      output_stream: %output%
    }
    node {
      name: "Last"
      calculator: "TaggedTestCalculator"
      input_stream: %output%
      output_stream: "out"
    })",
                                     &templ));
  kavemi::TemplateDict defaults;
  auto* arg = defaults.add_arg();
  arg->set_key("output");
  arg->mutable_value()->set_str("staged");
  GraphRegistry::FunctionRegistry factories;
  // The lambda captures templ and defaults by reference. Both locals must stay alive while the
  // registry can create the subgraph, and that happens during Initialize below.
  factories.Register("StagedSubgraph", [&templ, &defaults] {
    return std::unique_ptr<Subgraph>(new TemplateSubgraph(
        templ.SerializeAsString(), defaults.SerializeAsString()));
  });
  // The subgraph factory is visible only through this registry, which is why it is passed to
  // Initialize.
  GraphRegistry registry(&factories);

  ValidatedGraphConfig validated;
  absl::Status status = validated.Initialize(ParseValidatedGraph(R"pb(
                                               input_stream: "camera"
                                               node {
                                                 calculator: "StagedSubgraph"
                                                 input_stream: "IN:camera"
                                                 output_stream: "OUT:shown"
                                               }
                                             )pb"),
                                             &registry);
  ASSERT_TRUE(status.ok()) << status;
  const CalculatorGraphConfig& config = validated.Config();
  EXPECT_THAT(NodeNames(config),
              ElementsAre("stagedsubgraph__Stage", "stagedsubgraph__Last"));
  EXPECT_THAT(config.node(0).input_stream(), ElementsAre("camera"));
  EXPECT_THAT(config.node(0).output_stream(),
              ElementsAre("stagedsubgraph__staged"));
  EXPECT_THAT(config.node(1).output_stream(), ElementsAre("shown"));
}

// The nodes are already in dependency order, so sorting must keep a, b, c as they are.
TEST(ValidatedGraphConfigTest, NodesInOrderKeepTheirOrder) {
  ValidatedGraphConfig validated;
  ASSERT_TRUE(validated
                  .Initialize(ParseValidatedGraph(R"pb(
                    input_stream: "in"
                    node {
                      name: "a"
                      calculator: "TaggedTestCalculator"
                      input_stream: "in"
                      output_stream: "x"
                    }
                    node {
                      name: "b"
                      calculator: "TaggedTestCalculator"
                      input_stream: "x"
                      output_stream: "y"
                    }
                    node {
                      name: "c"
                      calculator: "TaggedTestCalculator"
                      input_stream: "in"
                      input_stream: "y"
                    }
                  )pb"))
                  .ok());
  EXPECT_THAT(NodeNames(validated.Config()), ElementsAre("a", "b", "c"));
  // c reads "in" directly and through a and b. "in" is graph input stream 0, and its index is 3
  // calculators + 0 = 3, so the set is {3}.
  EXPECT_THAT(validated.CalculatorInfos()[2].AncestorSources(),
              UnorderedElementsAre(3));
}

// The config lists consumers before their producers for both streams and side packets. Sorting
// must permute each node's record together with its config entry.
TEST(ValidatedGraphConfigTest, ReorderingKeepsEveryRecordWithItsNode) {
  ValidatedGraphConfig validated;
  absl::Status status = validated.Initialize(ParseValidatedGraph(R"pb(
    node {
      name: "consumer"
      calculator: "TaggedTestCalculator"
      input_stream: "frames"
      input_side_packet: "INT:model"
      options {
        [kavemi.test.NightLightCalculatorOptions.ext] { model_path: "consumer" }
      }
    }
    node {
      name: "producer"
      calculator: "TaggedTestCalculator"
      output_stream: "frames"
      options {
        [kavemi.test.NightLightCalculatorOptions.ext] { model_path: "producer" }
      }
    }
    node { name: "independent" calculator: "TaggedTestCalculator" }
    packet_generator {
      packet_generator: "TaggedTestGenerator"
      input_side_packet: "INT:base"
      output_side_packet: "INT:model"
    }
    packet_generator {
      packet_generator: "TaggedTestGenerator"
      output_side_packet: "INT:base"
    }
  )pb"));
  ASSERT_TRUE(status.ok()) << status;

  const CalculatorGraphConfig& config = validated.Config();
  // The smallest ready index goes first: the consumer becomes ready as soon
  // as its producer is out, before the later-listed independent node.
  EXPECT_THAT(NodeNames(config),
              ElementsAre("producer", "consumer", "independent"));
  // The generator producing "base" had to move ahead of the one that reads base and produces
  // "model".
  EXPECT_THAT(config.packet_generator(0).output_side_packet(),
              ElementsAre("INT:base"));
  // Checks every sorted calculator against its record: index, name, options, and that the
  // contract's options are the very object stored in the reordered config, not an equal copy.
  for (int i = 0; i < config.node_size(); ++i) {
    SCOPED_TRACE(config.node(i).name());
    const NodeTypeInfo& info = validated.CalculatorInfos()[i];
    EXPECT_EQ(info.Node().index, i);
    EXPECT_EQ(info.Contract().GetNodeName(), config.node(i).name());
    EXPECT_EQ(&info.Contract().Options(), &config.node(i).options());
    // The independent node has no options, so its extension reads as the default empty model_path.
    EXPECT_EQ(
        info.Contract().Options<NightLightCalculatorOptions>().model_path(),
        config.node(i).name() == "independent" ? "" : config.node(i).name());
  }
  for (int i = 0; i < config.packet_generator_size(); ++i) {
    EXPECT_EQ(validated.GeneratorInfos()[i].Node().index, i);
  }
  // After sorting, producer is calculator 0. The graph's only input stream is the consumer's
  // "frames", so it is entry 0 of the input table.
  const int producer = validated.OutputStreamIndex("frames");
  EXPECT_EQ(validated.OutputStreamInfos()[producer].parent_node.index, 0);
  EXPECT_EQ(validated.InputStreamInfos()[0].upstream, producer);
}

// a and b feed each other with no back edge marked, so no valid order exists. The failure carries
// code kUnknown.
TEST(ValidatedGraphConfigTest, StreamCycleIsReportedWithNodeNames) {
  absl::Status status = Validate(R"pb(
    node {
      name: "a"
      calculator: "TaggedTestCalculator"
      input_stream: "x"
      output_stream: "y"
    }
    node {
      name: "b"
      calculator: "TaggedTestCalculator"
      input_stream: "y"
      output_stream: "x"
    }
  )pb");
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  // The order of the names in the cycle report depends on the sort, so both orders are accepted.
  EXPECT_THAT(
      status.message(),
      AnyOf("Generator side packet cycle or calculator stream cycle detected "
            "in graph: [a, b]",
            "Generator side packet cycle or calculator stream cycle detected "
            "in graph: [b, a]"));
}

// merge reads "feedback", which the later node step produces, and step reads its own "again"
// output. Marking both as back edges lets sorting succeed.
TEST(ValidatedGraphConfigTest, BackEdgesCloseLoops) {
  ValidatedGraphConfig validated;
  absl::Status status = validated.Initialize(ParseValidatedGraph(R"pb(
    input_stream: "in"
    node {
      name: "merge"
      calculator: "TaggedTestCalculator"
      input_stream: "in"
      input_stream: "LOOP:feedback"
      input_stream_info { tag_index: "LOOP" back_edge: true }
      output_stream: "merged"
    }
    node {
      name: "step"
      calculator: "TaggedTestCalculator"
      input_stream: "merged"
      input_stream: "SELF:again"
      input_stream_info { tag_index: "SELF" back_edge: true }
      output_stream: "feedback"
      output_stream: "AGAIN:again"
    }
  )pb"));
  ASSERT_TRUE(status.ok()) << status;
  // Back edges are skipped while sorting, yet every input must still end up with its producer's
  // index, even one that comes from a later node or from the same node.
  for (const EdgeInfo& edge : validated.InputStreamInfos()) {
    SCOPED_TRACE(edge.name);
    ASSERT_GE(edge.upstream, 0);
    EXPECT_EQ(validated.OutputStreamInfos()[edge.upstream].name, edge.name);
  }
  // A node reading its own output through a back edge keeps its sources.
  EXPECT_THAT(validated.CalculatorInfos()[1].AncestorSources(),
              UnorderedElementsAre(2));
}

// Each case must fail, and its message must contain the listed text. The cases are: an unproduced
// input; one stream produced twice; a graph input stream with the same name as a node output; one
// side packet produced by both a calculator and a generator; an InputStreamInfo for a tag the node
// lacks; and two infos for one port, where "A" means A:0.
TEST(ValidatedGraphConfigTest, WiringErrors) {
  struct Case {
    const char* config;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {R"pb(node {
                   name: "n"
                   calculator: "TaggedTestCalculator"
                   input_stream: "nowhere"
                 })pb",
            "Input Stream \"nowhere\" for node with sorted index 0 name n "
            "does not have a corresponding output stream."},
           {R"pb(node {
                   calculator: "TaggedTestCalculator"
                   output_stream: "out"
                 }
                 node {
                   calculator: "TaggedTestCalculator"
                   output_stream: "out"
                 })pb",
            "Output Stream \"out\" defined twice."},
           {R"pb(input_stream: "out"
                 node {
                   calculator: "TaggedTestCalculator"
                   output_stream: "out"
                 })pb",
            "Output Stream \"out\" defined twice."},
           {R"pb(node {
                   calculator: "TaggedTestCalculator"
                   output_side_packet: "model"
                 }
                 packet_generator {
                   packet_generator: "TaggedTestGenerator"
                   output_side_packet: "model"
                 })pb",
            "Output Side Packet \"model\" defined twice."},
           {R"pb(node {
                   calculator: "TaggedTestCalculator"
                   input_stream: "A:a"
                   input_stream_info { tag_index: "B" }
                 }
                 input_stream: "a")pb",
            "Input stream with tag_index \"B\" requested in InputStreamInfo "
            "but is not an input stream of the calculator."},
           {R"pb(node {
                   calculator: "TaggedTestCalculator"
                   input_stream: "A:a"
                   input_stream_info { tag_index: "A" }
                   input_stream_info { tag_index: "A:0" }
                 }
                 input_stream: "a")pb",
            "Input stream with tag_index \"A:0\" has more than one "
            "InputStreamInfo."},
       }) {
    SCOPED_TRACE(c.config);
    absl::Status status = Validate(c.config);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr(c.message));
  }
}

// Failures from all nodes are gathered into one status instead of stopping at the first: both
// missing calculators, the failing contract and the UNSET port all appear.
TEST(ValidatedGraphConfigTest, NodeFailuresAreCollected) {
  absl::Status status = Validate(R"pb(
    node { calculator: "NoSuchCalculator" }
    node { calculator: "OtherMissingCalculator" }
    node { calculator: "FailingTestCalculator" }
    node { calculator: "TaggedTestCalculator" input_stream: "UNSET:x" }
  )pb");
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(status.message(),
              HasSubstr("ValidatedGraphConfig Initialization failed."));
  EXPECT_THAT(status.message(),
              HasSubstr("Unable to find Calculator \"NoSuchCalculator\""));
  EXPECT_THAT(
      status.message(),
      HasSubstr("Unable to find Calculator \"OtherMissingCalculator\""));
  EXPECT_THAT(status.message(),
              HasSubstr("FailingTestCalculator: bad options"));
  EXPECT_THAT(status.message(),
              HasSubstr("TaggedTestCalculator::GetContract failed to validate: "
                        "\nFor input streams ValidatePacketTypeSet failed:"));

  // Generators and status handlers are reported through their own lookup and validation paths, so
  // each one is checked in a separate graph.
  status = Validate(R"pb(
    packet_generator { packet_generator: "NoSuchGenerator" }
  )pb");
  EXPECT_THAT(status.message(),
              HasSubstr("Unable to find PacketGenerator \"NoSuchGenerator\""));
  status = Validate(R"pb(
    status_handler {
      status_handler: "TaggedTestStatusHandler"
      input_side_packet: "UNSET:x"
    }
  )pb");
  EXPECT_THAT(status.message(),
              HasSubstr("TaggedTestStatusHandler::FillExpectations failed to "
                        "validate: ValidatePacketTypeSet failed:"));
}

// An ANY input on an int stream and a ONEOF input on a string stream must each resolve to the type
// of the output they read. The ANY side packet must do the same.
TEST(ValidatedGraphConfigTest, ResolvesAnyAndOneOfTypes) {
  ValidatedGraphConfig validated;
  absl::Status status = validated.Initialize(ParseValidatedGraph(R"pb(
    node {
      calculator: "TaggedTestCalculator"
      output_stream: "INT:i"
      output_stream: "STR:s"
      output_side_packet: "INT:p"
    }
    node {
      calculator: "TaggedTestCalculator"
      input_stream: "ANY:i"
      input_stream: "ONEOF:s"
      input_side_packet: "ANY:p"
    }
  )pb"));
  ASSERT_TRUE(status.ok()) << status;
  for (const char* name : {"i", "s"}) {
    SCOPED_TRACE(name);
    auto [input, output] = EdgeTypes(validated.InputStreamInfos(),
                                     validated.OutputStreamInfos(), name);
    EXPECT_EQ(input, output);
  }
  auto [input, output] = EdgeTypes(validated.InputSidePacketInfos(),
                                   validated.OutputSidePacketInfos(), "p");
  EXPECT_EQ(input, output);
}

// A string output feeding an INT input is a stream type mismatch and fails with kUnknown. The text
// quotes both type names.
TEST(ValidatedGraphConfigTest, IncompatibleTypesAreRejected) {
  absl::Status status = Validate(R"pb(
    node { calculator: "TaggedTestCalculator" output_stream: "STR:s" }
    node {
      name: "sink"
      calculator: "TaggedTestCalculator"
      input_stream: "INT:s"
    }
  )pb");
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(status.message(),
              HasSubstr("Input stream \"s\" of calculator \"sink\" expects "
                        "packets of type \""));
  EXPECT_THAT(status.message(),
              HasSubstr("\" but the connected output stream will contain "
                        "packets of type \""));

  // The consumer has no name, so the side-packet error identifies it by DebugName: the calculator
  // name plus the edge summary from DebugEdgeNames.
  status = Validate(R"pb(
    packet_generator {
      packet_generator: "TaggedTestGenerator"
      output_side_packet: "STR:p"
    }
    node { calculator: "TaggedTestCalculator" input_side_packet: "INT:p" }
  )pb");
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(status.message(),
              HasSubstr("Input side packet \"p\" of Calculator "
                        "\"[TaggedTestCalculator, no input streams, and no "
                        "output streams]\" expected a packet of type \""));
}

// No generator produces any of these side packets, so each consumer is checked when a run starts.
// The OPT one is exempt.
TEST(ValidatedGraphConfigTest, RequiredSidePacketsAreCheckedAtRunStart) {
  ValidatedGraphConfig validated;
  absl::Status status = validated.Initialize(ParseValidatedGraph(R"pb(
    node { calculator: "TaggedTestCalculator" input_side_packet: "OPT:maybe" }
    node { calculator: "TaggedTestCalculator" input_side_packet: "INT:needed" }
    status_handler {
      status_handler: "TaggedTestStatusHandler"
      input_side_packet: "INT:reported"
    }
  )pb"));
  ASSERT_TRUE(status.ok()) << status;

  std::map<std::string, Packet> side_packets = {
      {"needed", MakePacket<int>(1)}, {"reported", MakePacket<int>(2)}};
  EXPECT_TRUE(validated.ValidateRequiredSidePackets(side_packets).ok());

  // The second call has one wrong type ("needed" is now a string) and one missing packet. Both are
  // reported together with code kInvalidArgument.
  side_packets.erase("reported");
  side_packets["needed"] = MakePacket<std::string>("one");
  status = validated.ValidateRequiredSidePackets(side_packets);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status.message(),
              HasSubstr("ValidateRequiredSidePackets failed to validate: "));
  EXPECT_THAT(status.message(),
              HasSubstr("Side packet \"needed\" failed validation: "));
  EXPECT_THAT(status.message(), HasSubstr("Side packet \"reported\" is "
                                          "required but was not provided."));
  EXPECT_THAT(status.message(), testing::Not(HasSubstr("maybe")));
}

// Graph-level num_threads 4 moves into a default executor with an empty name and
// ThreadPoolExecutorOptions num_threads 4. The graph field is reset to 0.
TEST(ValidatedGraphConfigTest, DefaultExecutorTakesGraphThreads) {
  ValidatedGraphConfig validated;
  ASSERT_TRUE(
      validated.Initialize(ParseValidatedGraph(R"pb(num_threads: 4)pb")).ok());
  const CalculatorGraphConfig& config = validated.Config();
  EXPECT_EQ(config.num_threads(), 0);
  ASSERT_EQ(config.executor_size(), 1);
  EXPECT_EQ(config.executor(0).name(), "");
  EXPECT_EQ(config.executor(0)
                .options()
                .GetExtension(kavemi::ThreadPoolExecutorOptions::ext)
                .num_threads(),
            4);

  // An unnamed executor is the default one, so giving it as well as num_threads conflicts.
  absl::Status status = Validate(R"pb(num_threads: 4
                                      executor {})pb");
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "ExecutorConfig for the default executor and the graph-level "
            "num_threads field should not both be specified.");
}

// A single leading underscore ("_x") is allowed, while "__x" is reserved. A node naming "gpu" is
// reported as using a reserved name, not an undeclared one.
TEST(ValidatedGraphConfigTest, ExecutorRules) {
  struct Case {
    const char* config;
    const char* error;  // empty when accepted
  };
  for (
      const Case& c : std::vector<Case>{
          {R"pb(executor { name: "x" }
                executor { name: "_x" }
                node { calculator: "TaggedTestCalculator" executor: "x" }
                node { calculator: "TaggedTestCalculator" })pb",
           ""},
          {R"pb(executor { name: "default" })pb",
           "\"default\" is a reserved executor name."},
          {R"pb(executor { name: "gpu" })pb",
           "\"gpu\" is a reserved executor name."},
          {R"pb(executor { name: "__x" })pb",
           "\"__x\" is a reserved executor name."},
          {R"pb(executor {}
                executor {})pb",
           "ExecutorConfig for the default executor is duplicate."},
          {R"pb(executor { name: "x" }
                executor { name: "x" })pb",
           "ExecutorConfig for \"x\" is duplicate."},
          {R"pb(node { calculator: "TaggedTestCalculator" executor: "x" })pb",
           "The executor \"x\" is not declared in an ExecutorConfig."},
          {R"pb(node { calculator: "TaggedTestCalculator" executor: "gpu" })pb",
           "\"gpu\" is a reserved executor name."},
      }) {
    SCOPED_TRACE(c.config);
    absl::Status status = Validate(c.config);
    // c.error points at a string literal, so checking its first character is how the loop tells
    // accepted cases from rejected ones.
    if (*c.error == '\0') {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), c.error);
    }
  }
}

// The legacy external_input becomes an input side packet. The packet_factory is replaced by a
// PacketFactoryWrapperGenerator producing "made", which becomes output side packet 0 and feeds the
// single input.
TEST(ValidatedGraphConfigTest, LegacyExternalInputsAndFactoriesAreConverted) {
  ValidatedGraphConfig validated;
  absl::Status status = validated.Initialize(ParseValidatedGraph(R"pb(
    node { calculator: "TaggedTestCalculator" external_input: "made" }
    packet_factory { packet_factory: "IntTestFactory" external_output: "made" }
  )pb"));
  ASSERT_TRUE(status.ok()) << status;
  const CalculatorGraphConfig& config = validated.Config();
  EXPECT_THAT(config.node(0).input_side_packet(), ElementsAre("made"));
  EXPECT_EQ(config.packet_factory_size(), 0);
  ASSERT_EQ(config.packet_generator_size(), 1);
  EXPECT_EQ(config.packet_generator(0).packet_generator(),
            "PacketFactoryWrapperGenerator");
  ASSERT_EQ(validated.InputSidePacketInfos().size(), 1u);
  EXPECT_EQ(validated.InputSidePacketInfos()[0].upstream, 0);
}

// Initially ready are node 0 (graph inputs only) and node 2 (no inputs), and node 0 goes first.
// Node 1 also needs s from node 2, so the final order is node 0, node 2, node 1.
TEST(ValidatedGraphConfigTest, SourceDependence) {
  ValidatedGraphConfig validated;
  ASSERT_TRUE(
      validated
          .Initialize(ParseValidatedGraph(R"pb(
            input_stream: "in0"
            input_stream: "in1"
            node {
              calculator: "TaggedTestCalculator"
              input_stream: "in0"
              input_stream: "in1"
              output_stream: "a"
            }
            node {
              calculator: "TaggedTestCalculator"
              input_stream: "a"
              input_stream: "s"
            }
            node { calculator: "TaggedTestCalculator" output_stream: "s" }
          )pb"))
          .ok());
  // The source moves before its consumer; graph input streams count from 3.
  EXPECT_THAT(validated.CalculatorInfos()[0].AncestorSources(),
              UnorderedElementsAre(3, 4));
  // The source calculator now sits at index 1 and counts itself as its own ancestor source.
  EXPECT_THAT(validated.CalculatorInfos()[1].AncestorSources(),
              UnorderedElementsAre(1));
  // The final node reads "a" (from graph inputs 3 and 4) and "s" (from source 1), so its sources
  // are {1, 3, 4}.
  EXPECT_THAT(validated.CalculatorInfos()[2].AncestorSources(),
              UnorderedElementsAre(1, 3, 4));
}

// A graph-level input_stream_handler is copied into nodes that lack one. A node's own handler is
// kept.
TEST(ValidatedGraphConfigTest, GraphInputStreamHandlerFillsNodesWithoutOne) {
  ValidatedGraphConfig validated;
  ASSERT_TRUE(
      validated
          .Initialize(ParseValidatedGraph(R"pb(
            input_stream_handler { input_stream_handler: "GraphHandler" }
            node { calculator: "TaggedTestCalculator" }
            node {
              calculator: "TaggedTestCalculator"
              input_stream_handler { input_stream_handler: "OwnHandler" }
            }
          )pb"))
          .ok());
  EXPECT_EQ(
      validated.Config().node(0).input_stream_handler().input_stream_handler(),
      "GraphHandler");
  EXPECT_EQ(
      validated.Config().node(1).input_stream_handler().input_stream_handler(),
      "OwnHandler");
}

// An empty config is valid. A second Initialize is refused with kInternal even though the first
// one succeeded.
TEST(ValidatedGraphConfigTest, InitializesOnlyOnce) {
  ValidatedGraphConfig validated;
  ASSERT_TRUE(validated.Initialize(CalculatorGraphConfig()).ok());
  absl::Status status = validated.Initialize(CalculatorGraphConfig());
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("ValidatedGraphConfig can be initialized only once."));
}

}  // namespace
}  // namespace orvanta
