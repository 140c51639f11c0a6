/*
 * Tests TemplateSubgraph with templates built the way it stores them. The helpers parse template
 * text and argument dictionaries, then serialize them. The tests check that the node's arguments
 * override the defaults, that the defaults alone fill a template, and how unparseable and
 * unexpandable templates are reported.
 */
#include "framework/template_subgraph.h"

#include <string>

#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/template_parser.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::testing::HasSubstr;

// TemplateParser reads text with %name% placeholders into a CalculatorGraphTemplate. The result is
// serialized, because TemplateSubgraph takes bytes.
std::string SerializedTemplate(const std::string& text) {
  tool::TemplateParser::Parser parser;
  kavemi::CalculatorGraphTemplate templ;
  EXPECT_TRUE(parser.ParseFromString(text, &templ)) << text;
  return templ.SerializeAsString();
}

std::string SerializedArgs(const std::string& text) {
  kavemi::TemplateDict dict;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &dict));
  return dict.SerializeAsString();
}

CalculatorGraphConfig::Node ParseNode(const std::string& text) {
  CalculatorGraphConfig::Node node;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &node));
  return node;
}

// Two parameters, `calculator` and `input`, fill one node's fields.
constexpr char kTemplate[] = R"(
    node { calculator: %calculator% input_stream: %input% })";

TEST(TemplateSubgraphTest, NodeArgumentsWinOverDefaults) {
  // The defaults supply both parameters.
  TemplateSubgraph subgraph(SerializedTemplate(kTemplate), SerializedArgs(R"pb(
                              arg {
                                key: "calculator"
                                value { str: "DefaultCalculator" }
                              }
                              arg {
                                key: "input"
                                value { str: "default_in" }
                              }
                            )pb"));

  // The node supplies only `input`, so `calculator` must still come from the defaults while
  // `input` becomes "frames".
  auto config = subgraph.GetConfig(ParseNode(R"pb(
    options {
      [kavemi.TemplateSubgraphOptions.ext] {
        dict {
          arg {
            key: "input"
            value { str: "frames" }
          }
        }
      }
    }
  )pb"));
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->node(0).calculator(), "DefaultCalculator");
  EXPECT_EQ(config->node(0).input_stream(0), "frames");

  // Without options the defaults alone fill the template.
  config = subgraph.GetConfig(CalculatorGraphConfig::Node());
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->node(0).input_stream(0), "default_in");
}

TEST(TemplateSubgraphTest, BrokenTemplatesAreErrors) {
  // These bytes do not parse as a template, so GetConfig fails before any expansion.
  TemplateSubgraph unreadable("\xff not a template", "");
  auto config = unreadable.GetConfig(CalculatorGraphConfig::Node());
  EXPECT_EQ(config.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(config.status().message(), "Could not parse subgraph template.");

  kavemi::CalculatorGraphTemplate templ;
  // The template parses but carries a single rule with no matching argument. The test expects
  // expansion to fail, and the message to name the checked expression.
  auto* rule = templ.add_rule();
  rule->set_param("x");
  rule->set_path("/x[0]");
  rule->set_field_type(kavemi::FieldDescriptorProto::TYPE_STRING);
  TemplateSubgraph failing(templ.SerializeAsString(), "");
  config = failing.GetConfig(CalculatorGraphConfig::Node());
  EXPECT_EQ(config.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(config.status().message(),
              HasSubstr("expander.ExpandTemplates(arguments, templ, &config)"));
}

}  // namespace
}  // namespace orvanta
