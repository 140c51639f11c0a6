/*
 * Tests DefineGraphOptions and the tag helpers on text-format configs. Each test parses a graph
 * config and, where it matters, a parent node, then runs DefineGraphOptions. It checks that
 * declarations were removed, the node's resulting options as unpacked from node_options by
 * NodeOptions, or the returned error code and text. WarningSink captures the warning logged when a
 * declaration is skipped.
 */
#include "framework/tool/options_util.h"

#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "compat/log/log_entry.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "framework/calculator.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/testdata/night_light_options.pb.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::test::NightLightCalculatorOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Node = ::kavemi::CalculatorGraphConfig::Node;

// A parse failure is reported together with the text, and the test goes on with whatever was
// parsed.
template <typename T>
T ParseText(const std::string& text) {
  T message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return message;
}

// The options a node ends with, from its node_options entry.
NightLightCalculatorOptions NodeOptions(const Node& node) {
  NightLightCalculatorOptions options;
  // Counting the entries that unpack catches both a node left without these options and one that
  // ended up with two entries of them.
  int found = 0;
  for (const auto& any : node.node_options()) {
    if (any.UnpackTo(&options)) ++found;
  }
  EXPECT_EQ(found, 1);
  return options;
}

// Collects the warning lines logged while it is alive.
class WarningSink : public absl::LogSink {
 public:
  // The sink is registered only for the object's lifetime, so each test sees only the warnings
  // logged while its own sink exists.
  WarningSink() { absl::AddLogSink(this); }
  ~WarningSink() override { absl::RemoveLogSink(this); }
  // Only warnings are kept, and the lock guards lines_ against concurrent logging.
  void Send(const absl::LogEntry& entry) override {
    if (entry.log_severity() != absl::LogSeverity::kWarning) return;
    absl::MutexLock lock(&mu_);
    lines_.emplace_back(entry.text_message());
  }
  // Returns a copy taken under the lock.
  std::vector<std::string> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// A subgraph whose graph options give defaults for its one node.
constexpr char kSubgraph[] = R"pb(
  graph_options {
    [type.googleapis.com/kavemi.test.NightLightGraphOptions] {
      model_path: "graph.tflite"
      delegate { gpu { api: OPENGL } }
      labels: "g"
    }
  }
  node {
    name: "light"
    calculator: "NightLightCalculator"
    options {
      [kavemi.test.NightLightCalculatorOptions.ext] {
        model_path: "node.tflite"
        delegate { gpu { cached: true } threads: 4 }
        labels: [ "n1", "n2" ]
        gain: 2
      }
      [kavemi.TemplateSubgraphOptions.ext] { dict { arg { key: "k" } } }
    }
    option_value: "model_path:model_path"
    option_value: "OPTIONS/labels:options/labels"
    option_value: "delegate:delegate"
  }
  node { name: "plain" calculator: "Other" }
)pb";

// Three layers feed the node: its own options, the graph's defaults and the parent's values.
// model_path goes from node.tflite to graph.tflite to parent.tflite. The labels become the graph's
// "g" followed by the parent's "p", replacing the node's "n1" and "n2". gain has no declaration
// and stays 2.
TEST(OptionsUtilTest, CopiesGraphOptionsIntoNodeOptions) {
  auto config = ParseText<CalculatorGraphConfig>(kSubgraph);
  const auto parent = ParseText<Node>(R"pb(
    calculator: "NightLightSubgraph"
    node_options {
      [type.googleapis.com/kavemi.test.NightLightGraphOptions] {
        model_path: "parent.tflite"
        labels: "p"
      }
    }
  )pb");
  ASSERT_TRUE(DefineGraphOptions(parent, &config).ok());

  const Node& node = config.node(0);
  EXPECT_EQ(node.option_value_size(), 0);
  const NightLightCalculatorOptions options = NodeOptions(node);
  // The parent's singular values win over the graph's defaults; repeated
  // values follow the graph's.
  EXPECT_EQ(options.model_path(), "parent.tflite");
  EXPECT_THAT(options.labels(), ElementsAre("g", "p"));
  // The graph's delegate is merged over the node's own.
  EXPECT_EQ(options.delegate().gpu().api(),
            NightLightCalculatorOptions::Delegate::Gpu::OPENGL);
  // cached and threads come from the node's own delegate, since the graph's delegate does not set
  // them.
  EXPECT_TRUE(options.delegate().gpu().cached());
  EXPECT_EQ(options.delegate().threads(), 4);
  EXPECT_EQ(options.gain(), 2);
  // The moved type left `options`; the node's other options stayed.
  EXPECT_FALSE(node.options().HasExtension(NightLightCalculatorOptions::ext));
  EXPECT_TRUE(node.options().HasExtension(kavemi::TemplateSubgraphOptions::ext));

  // The second node has no declarations and must come out exactly as parsed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      config.node(1), ParseText<CalculatorGraphConfig>(kSubgraph).node(1)));
}

// Both declarations write the same node options: the first sets model_path, and the second sets
// labels[1] from the graph's model_path. Because node data is rebuilt for each declaration, the
// second write keeps the first one's model_path instead of writing back the node's original
// options. The graph options here come from the options extension rather than graph_options.
TEST(OptionsUtilTest, LaterDeclarationsSeeEarlierOnes) {
  auto config = ParseText<CalculatorGraphConfig>(R"pb(
    options {
      [kavemi.test.NightLightGraphOptions.ext] { model_path: "graph.tflite" }
    }
    node {
      node_options {
        [type.googleapis.com/kavemi.test.NightLightCalculatorOptions] {
          labels: [ "a", "b" ]
        }
      }
      option_value: "model_path:model_path"
      option_value: "labels/1:model_path"
    }
  )pb");
  ASSERT_TRUE(DefineGraphOptions(Node(), &config).ok());
  const NightLightCalculatorOptions options = NodeOptions(config.node(0));
  EXPECT_EQ(options.model_path(), "graph.tflite");
  EXPECT_THAT(options.labels(), ElementsAre("a", "graph.tflite"));
}

// The graph options hold no labels, so the values list is empty and the node's "a" and "b" are
// cleared rather than kept.
TEST(OptionsUtilTest, EmptyGraphFieldClearsTheNodeField) {
  auto config = ParseText<CalculatorGraphConfig>(R"pb(
    graph_options {
      [type.googleapis.com/kavemi.test.NightLightGraphOptions] { model_path: "m" }
    }
    node {
      options {
        [kavemi.test.NightLightCalculatorOptions.ext] { labels: [ "a", "b" ] }
      }
      option_value: "labels:labels"
    }
  )pb");
  ASSERT_TRUE(DefineGraphOptions(Node(), &config).ok());
  EXPECT_THAT(NodeOptions(config.node(0)).labels(), ElementsAre());
}

// Without option_value entries nothing is touched, including the graph's own options.
TEST(OptionsUtilTest, UnchangedWithoutDeclarations) {
  const auto original = ParseText<CalculatorGraphConfig>(R"pb(
    graph_options {
      [type.googleapis.com/kavemi.test.NightLightGraphOptions] { model_path: "m" }
    }
    node {
      options {
        [kavemi.test.NightLightCalculatorOptions.ext] { model_path: "n" }
      }
    }
  )pb");
  auto config = original;
  ASSERT_TRUE(DefineGraphOptions(Node(), &config).ok());
  EXPECT_TRUE(
      google::protobuf::util::MessageDifferencer::Equals(config, original));
}

// No graph options exist, so the declaration is skipped with one warning that names the
// declaration and the node. The declaration is still removed, the node's options keep "n", and
// nothing moves into node_options.
TEST(OptionsUtilTest, MissingGraphOptionsSkipWithAWarning) {
  auto config = ParseText<CalculatorGraphConfig>(R"pb(
    node {
      name: "light"
      options {
        [kavemi.test.NightLightCalculatorOptions.ext] { model_path: "n" }
      }
      option_value: "model_path:model_path"
    }
  )pb");
  WarningSink warnings;
  ASSERT_TRUE(DefineGraphOptions(Node(), &config).ok());
  EXPECT_EQ(config.node(0).option_value_size(), 0);
  EXPECT_EQ(config.node(0)
                .options()
                .GetExtension(NightLightCalculatorOptions::ext)
                .model_path(),
            "n");
  EXPECT_EQ(config.node(0).node_options_size(), 0);
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_THAT(warnings.lines()[0], HasSubstr("model_path:model_path"));
  EXPECT_THAT(warnings.lines()[0], HasSubstr("light"));
}

// The cases cover a node with no options to write into, parent options of a type other than the
// graph's, an Ext:: step the lookup does not find, an index beyond an empty labels list, and a
// declaration with no graph part.
TEST(OptionsUtilTest, ReportsDeclarationsThatCannotBeApplied) {
  struct Case {
    const char* name;
    const char* graph;
    const char* parent;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"node without options", R"pb(
         graph_options {
           [type.googleapis.com/kavemi.test.NightLightGraphOptions] {}
         }
         node { option_value: "model_path:model_path" }
       )pb",
       "", absl::StatusCode::kNotFound, "Option extension not found: *"},
      {"parent options of another type", R"pb(
         graph_options {
           [type.googleapis.com/kavemi.test.NightLightGraphOptions] {}
         }
         node {
           options { [kavemi.test.NightLightCalculatorOptions.ext] {} }
           option_value: "model_path:model_path"
         }
       )pb",
       R"pb(
         node_options {
           [type.googleapis.com/kavemi.test.NightLightCalculatorOptions] {}
         }
       )pb",
       absl::StatusCode::kInvalidArgument,
       "Cannot merge field data with message types: "
       "type.googleapis.com/kavemi.test.NightLightGraphOptions, "
       "type.googleapis.com/kavemi.test.NightLightCalculatorOptions"},
      {"extension step without registered extension", R"pb(
         graph_options {
           [type.googleapis.com/kavemi.test.NightLightGraphOptions] {}
         }
         node {
           options { [kavemi.test.NightLightCalculatorOptions.ext] {} }
           option_value: "Ext::kavemi.test.NightLightCalculatorOptions/model_path:model_path"
         }
       )pb",
       "", absl::StatusCode::kNotFound,
       "Option extension not found: kavemi.test.NightLightCalculatorOptions"},
      {"node index out of range", R"pb(
         graph_options {
           [type.googleapis.com/kavemi.test.NightLightGraphOptions] { model_path: "m" }
         }
         node {
           options { [kavemi.test.NightLightCalculatorOptions.ext] {} }
           option_value: "labels/2:model_path"
         }
       )pb",
       "", absl::StatusCode::kOutOfRange, "Missing field value: labels at index: 2"},
      {"declaration without graph part", R"pb(
         node {
           options { [kavemi.test.NightLightCalculatorOptions.ext] {} }
           option_value: "model_path"
         }
       )pb",
       "", absl::StatusCode::kInvalidArgument, "model_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty parent text parses into an empty node.
    auto config = ParseText<CalculatorGraphConfig>(c.graph);
    absl::Status status =
        DefineGraphOptions(ParseText<Node>(c.parent), &config);
    // The status is streamed on failure, so a wrong code shows its message.
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(status.message(), HasSubstr(c.message));
    // The failing node keeps its declaration.
    EXPECT_EQ(config.node(0).option_value_size(), 1);
  }
}

TEST(OptionsUtilTest, UnregisteredOptionTypeMergesWholeMessages) {
  // Graph and node options of a type the registry does not know: the empty
  // paths address whole messages.
  auto config = ParseText<CalculatorGraphConfig>(R"pb(
    graph_options {
      [type.googleapis.com/kavemi.TemplateSubgraphOptions] {
        dict { arg { key: "graph" } }
      }
    }
    node {
      node_options {
        [type.googleapis.com/kavemi.TemplateSubgraphOptions] {
          dict { arg { key: "node" } }
        }
      }
      option_value: "dict:dict"
    }
  )pb");
  ASSERT_TRUE(DefineGraphOptions(Node(), &config).ok());
  ASSERT_EQ(config.node(0).node_options_size(), 1);
  kavemi::TemplateSubgraphOptions options;
  ASSERT_TRUE(config.node(0).node_options(0).UnpackTo(&options));
  // The node's own arg stays first, and the graph's follows it.
  ASSERT_EQ(options.dict().arg_size(), 2);
  EXPECT_EQ(options.dict().arg(0).key(), "node");
  EXPECT_EQ(options.dict().arg(1).key(), "graph");
}

// ExtensionType falls back to "*" without an Ext:: segment. GetPath finds one step for a
// registered type and none for an unknown one.
TEST(OptionsUtilTest, TagHelpers) {
  EXPECT_EQ(ExtensionType("OPTIONS/model_path"), "*");
  EXPECT_EQ(ExtensionType("OPTIONS/Ext::a.B/x"), "a.B");
  EXPECT_TRUE(GetPath("OPTIONS/model_path", "kavemi.Unregistered").empty());
  EXPECT_EQ(GetPath("OPTIONS/model_path", "kavemi.test.NightLightCalculatorOptions")
                .size(),
            1u);
  kavemi::FieldData data;
  data.mutable_message_value()->set_type_url("type.googleapis.com/a.B");
  EXPECT_EQ(MessageType(data), "a.B");
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
