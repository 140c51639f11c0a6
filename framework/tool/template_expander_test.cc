/*
 * Exercises TemplateExpander from end to end. Each test writes template text, turns it into a
 * CalculatorGraphTemplate with TemplateParser, expands it against a TemplateDict built by the
 * helpers below, and then checks the resulting graph description or the returned status. The
 * helpers build arguments (numbers, text, lists and nested dictionaries), parse expected graphs
 * from plain text format, and read a node's test options extension. The cases cover parameter
 * defaults, conditionals and iteration, expression values, errors that are recorded while
 * expansion goes on, nesting limits on hand-built templates, map entries, and reuse of one
 * expander.
 */
#include "framework/tool/template_expander.h"

#include <string>
#include <utility>
#include <vector>

#include "framework/calculator.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/template_parser.h"
#include "framework/tool/testdata/equals_proto.h"
#include "framework/tool/testdata/template_test_options.pb.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::TemplateArgument;
using ::kavemi::TemplateDict;
using ::kavemi::test::TemplateTestOptions;
using ::testing::HasSubstr;

// Numbers travel as doubles, so a value meant for an integer field must have no fractional part;
// the 256.5 case below shows what happens otherwise.
TemplateArgument Num(double value) {
  TemplateArgument result;
  result.set_num(value);
  return result;
}

// A text argument can still fill a numeric field when its text converts, as "300" does for width;
// text is also how 64-bit values reach a field exactly.
TemplateArgument Str(std::string value) {
  TemplateArgument result;
  result.set_str(std::move(value));
  return result;
}

// The order of `elements` is kept, and that is the order a for rule iterates over, as in x, y, z
// giving Nx, Ny, Nz.
TemplateArgument List(std::vector<TemplateArgument> elements) {
  TemplateArgument result;
  for (auto& element : elements) *result.add_element() = std::move(element);
  return result;
}

// Entries are appended in the given order, so a key listed twice produces two entries in the
// repeated arg field.
TemplateDict Dict(std::vector<std::pair<std::string, TemplateArgument>> args) {
  TemplateDict result;
  for (auto& [key, value] : args) {
    auto* entry = result.add_arg();
    entry->set_key(key);
    *entry->mutable_value() = std::move(value);
  }
  return result;
}

// The same as Dict, wrapped as one argument: a nested dictionary that expressions reach with '.',
// as in opts.model.
TemplateArgument DictArg(std::vector<std::pair<std::string, TemplateArgument>> args) {
  TemplateArgument result;
  *result.mutable_dict() = Dict(std::move(args));
  return result;
}

// A parse failure is a non-fatal test error, so the test goes on with whatever the parser left in
// `result`.
kavemi::CalculatorGraphTemplate ParseTemplate(const std::string& text) {
  TemplateParser::Parser parser;
  kavemi::CalculatorGraphTemplate result;
  EXPECT_TRUE(parser.ParseFromString(text, &result)) << text;
  return result;
}

// Expected graphs use plain text format and cannot contain template syntax.
CalculatorGraphConfig Graph(const std::string& text) {
  CalculatorGraphConfig result;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &result))
      << text;
  return result;
}

// A fresh expander for each call, so no error recorded in one case can show up in another.
absl::Status Expand(const std::string& templ, const TemplateDict& args,
                    CalculatorGraphConfig* output) {
  TemplateExpander expander;
  return expander.ExpandTemplates(args, ParseTemplate(templ), output);
}

// GetExtension returns the default instance when the node has no such extension, which makes
// has_width() and has_inner() checks meaningful.
const TemplateTestOptions& Options(const CalculatorGraphConfig& graph,
                                   int node) {
  return graph.node(node).options().GetExtension(TemplateTestOptions::ext);
}

// A "param" declaration supplies a default, and an argument of the same name overrides it. Trace:
// with no arguments, width is 512; with Num(256) it is 256; with the text "300" it converts to
// 300. token keeps its default 0 unless it is given.
TEST(TemplateExpanderTest, DeclarationDefaultYieldsToArgument) {
  const std::string templ = R"(
      % param segmentation_resolution_width: 512 %
      % param token: 0 %
      node {
        calculator: "Segmentation"
        options { [kavemi.test.TemplateTestOptions.ext] {
          width: %segmentation_resolution_width% token: %token%
        } }
      })";
  struct Case {
    TemplateDict args;
    int width;
    int64_t token;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 512, 0},
           {Dict({{"segmentation_resolution_width", Num(256)}}), 256, 0},
           {Dict({{"segmentation_resolution_width", Str("300")}}), 300, 0},
           // 64-bit values pass exactly as text.
           {Dict({{"token", Str("9007199254740993")}}), 512,
            9007199254740993},
           {Dict({{"token", Str("-9223372036854775808")}}), 512,
            std::numeric_limits<int64_t>::min()},
       }) {
    // Labels any failure with the argument dictionary of the case, since every case shares one
    // template.
    SCOPED_TRACE(c.args.DebugString());
    CalculatorGraphConfig graph;
    ASSERT_TRUE(Expand(templ, c.args, &graph).ok());
    EXPECT_EQ(graph.node(0).calculator(), "Segmentation");
    EXPECT_EQ(Options(graph, 0).width(), c.width);
    EXPECT_EQ(Options(graph, 0).token(), c.token);
  }
}

TEST(TemplateExpanderTest, UnconvertibleValueLosesItsFieldAndIsReturned) {
  CalculatorGraphConfig graph;
  const absl::Status status = Expand(
      R"(% param w: 512 %
         node { options { [kavemi.test.TemplateTestOptions.ext] {
           width: %w% name: "n" } } })",
      Dict({{"w", Num(256.5)}}), &graph);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()), HasSubstr("256.5"));
  EXPECT_FALSE(Options(graph, 0).has_width());
  EXPECT_EQ(Options(graph, 0).name(), "n");
}

// Rules are bound to field paths while the template is parsed. When the conditional node is
// dropped, the rule of node C must still land on node C and not shift onto the removed Gpu node.
// Both the number 1 and the text "1" count as equal to 1.
TEST(TemplateExpanderTest, ConditionalNodeKeepsLaterRulesOnTheirNodes) {
  const std::string templ = R"(
      node { calculator: "A" input_stream: %a_in% }
      % if (use_vulkan == 1) %
      node { calculator: "Gpu" input_stream: %gpu_in% }
      % end %
      node { calculator: "C" input_stream: %c_in% })";
  // Every case shares the three stream arguments; the case's use_vulkan entry is added to them.
  const auto streams = [](std::vector<std::pair<std::string, TemplateArgument>>
                              more) {
    std::vector<std::pair<std::string, TemplateArgument>> args = {
        {"a_in", Str("a")}, {"gpu_in", Str("g")}, {"c_in", Str("c")}};
    args.insert(args.end(), more.begin(), more.end());
    return Dict(args);
  };
  const CalculatorGraphConfig with_gpu = Graph(R"(
      node { calculator: "A" input_stream: "a" }
      node { calculator: "Gpu" input_stream: "g" }
      node { calculator: "C" input_stream: "c" })");
  const CalculatorGraphConfig without_gpu = Graph(R"(
      node { calculator: "A" input_stream: "a" }
      node { calculator: "C" input_stream: "c" })");
  struct Case {
    TemplateArgument use_vulkan;
    // Held by reference: both expected graphs outlive the loop.
    const CalculatorGraphConfig& expected;
  };
  for (const Case& c : std::vector<Case>{{Num(1), with_gpu},
                                         {Str("1"), with_gpu},
                                         {Num(0), without_gpu},
                                         {Str("0"), without_gpu}}) {
    SCOPED_TRACE(c.use_vulkan.DebugString());
    CalculatorGraphConfig graph;
    ASSERT_TRUE(Expand(templ, streams({{"use_vulkan", c.use_vulkan}}), &graph)
                    .ok());
    EXPECT_THAT(graph, EqualsProto(c.expected));
  }
}

// Several conditional values for one singular extension. The parser stows each alternative in its
// own rule, so the text may list several of them, but at most one may be selected when the
// template is expanded.
TEST(TemplateExpanderTest, AlternativesOfASingularField) {
  const std::string templ = R"(
      node {
        calculator: "A"
        options {
          % if (mode == 1) %
          [kavemi.test.TemplateTestOptions.ext] { name: "fast" width: %w% }
          % end %
          % if (mode >= 1) %
          [kavemi.test.TemplateTestOptions.ext] { name: "any" }
          % end %
          % if (mode == 2) %
          [kavemi.test.TemplateTestOptions.ext] { name: "slow" }
          % end %
        }
      })";
  const auto expand = [&](double mode, CalculatorGraphConfig* graph) {
    return Expand(templ, Dict({{"mode", Num(mode)}, {"w", Num(7)}}), graph);
  };
  CalculatorGraphConfig graph;
  // mode 0 selects none of the three alternatives, so the extension is absent while the node's
  // calculator is still written.
  ASSERT_TRUE(expand(0, &graph).ok());
  EXPECT_FALSE(graph.node(0).options().HasExtension(TemplateTestOptions::ext));
  EXPECT_EQ(graph.node(0).calculator(), "A");

  graph.Clear();
  // mode 2 selects both "mode >= 1" and "mode == 2". The message names the path of the second
  // value, occurrence [1] of the same field.
  const absl::Status both = expand(2, &graph);
  EXPECT_EQ(both.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(both.message(),
            "Multiple values specified for non-repeated field: "
            "/1[0]/7[0]/441000010[1]");

  // Mutually exclusive alternatives: each mode selects exactly one of them.
  const std::string one_of = R"(
      node { options {
        % if (mode == 1) %
        [kavemi.test.TemplateTestOptions.ext] { name: "fast" width: %w% }
        % end %
        % if (mode == 2) %
        [kavemi.test.TemplateTestOptions.ext] { name: "slow" }
        % end %
      } })";
  graph.Clear();
  ASSERT_TRUE(
      Expand(one_of, Dict({{"mode", Num(1)}, {"w", Num(7)}}), &graph).ok());
  EXPECT_THAT(Options(graph, 0), EqualsProto([] {
                TemplateTestOptions o;
                o.set_name("fast");
                o.set_width(7);
                return o;
              }()));
  graph.Clear();
  // Without w the mode 2 alternative still expands cleanly, because the width rule belongs only to
  // the unselected alternative.
  ASSERT_TRUE(Expand(one_of, Dict({{"mode", Num(2)}}), &graph).ok());
  EXPECT_EQ(Options(graph, 0).name(), "slow");
  EXPECT_FALSE(Options(graph, 0).has_width());
}

TEST(TemplateExpanderTest, AlternativesOfAFieldWithoutPresence) {
  // The first alternative writes the default, which a proto3 field does
  // not serialize; it still counts as a value.
  const std::string templ = R"(
      % if (a) % num_threads: 0 % end %
      % if (b) % num_threads: 3 % end %)";
  struct Case {
    double a, b;
    absl::StatusCode code;
    int num_threads;
  };
  // Trace: a alone writes 0 and succeeds; b alone writes 3; neither leaves the default 0; both
  // give InvalidArgument, because the written 0 already counts as a value.
  for (const Case& c : std::vector<Case>{
           {1, 0, absl::StatusCode::kOk, 0},
           {0, 1, absl::StatusCode::kOk, 3},
           {0, 0, absl::StatusCode::kOk, 0},
           {1, 1, absl::StatusCode::kInvalidArgument, 0},
       }) {
    CalculatorGraphConfig graph;
    EXPECT_EQ(Expand(templ, Dict({{"a", Num(c.a)}, {"b", Num(c.b)}}), &graph)
                  .code(),
              c.code)
        << c.a << c.b;
    EXPECT_EQ(graph.num_threads(), c.num_threads);
  }
}

// Directives nested on one singular message field: the inner message appears only when both
// conditions hold, while the unconditional sibling name is written in every case.
TEST(TemplateExpanderTest, NestedDirectivesOnASingularField) {
  const std::string templ = R"(
      node { options { [kavemi.test.TemplateTestOptions.ext] {
        % if (a) %
        % if (b) %
        inner { id: %id% }
        % end %
        % end %
        name: "n"
      } } })";
  struct Case {
    double a, b;
    bool present;
  };
  for (const Case& c : std::vector<Case>{
           {1, 1, true}, {1, 0, false}, {0, 1, false}}) {
    CalculatorGraphConfig graph;
    ASSERT_TRUE(Expand(templ,
                       Dict({{"a", Num(c.a)}, {"b", Num(c.b)}, {"id", Num(5)}}),
                       &graph)
                    .ok());
    EXPECT_EQ(Options(graph, 0).has_inner(), c.present) << c.a << c.b;
    if (c.present) {
      EXPECT_EQ(Options(graph, 0).inner().id(), 5);
    }
    EXPECT_EQ(Options(graph, 0).name(), "n");
  }
}

// A for rule repeats the governed value once per list element with the loop name bound to that
// element, and afterwards restores the outer binding: output_stream after the loop sees s as
// "outer". The second loop repeats whole nodes.
TEST(TemplateExpanderTest, IterationRepeatsTheValueAndRestoresBindings) {
  const std::string templ = R"(
      node {
        calculator: "A"
        % for (s : streams) %
        input_stream: %s%
        % end %
        output_stream: %s%
      }
      % for (s : streams) %
      node { calculator: %concat("N", s)% }
      % end %)";
  CalculatorGraphConfig graph;
  ASSERT_TRUE(Expand(templ,
                     Dict({{"streams", List({Str("x"), Str("y"), Str("z")})},
                           {"s", Str("outer")}}),
                     &graph)
                  .ok());
  EXPECT_THAT(graph, EqualsProto(Graph(R"(
      node { calculator: "A" input_stream: ["x", "y", "z"]
             output_stream: "outer" }
      node { calculator: "Nx" } node { calculator: "Ny" }
      node { calculator: "Nz" })")));

  // Text, a number or a dictionary in place of the list gives zero repetitions and no error; only
  // the unconditional fields remain.
  for (const TemplateArgument& not_a_list :
       {Str("x"), Num(3), DictArg({{"k", Num(1)}})}) {
    graph.Clear();
    ASSERT_TRUE(Expand(templ,
                       Dict({{"streams", not_a_list}, {"s", Str("outer")}}),
                       &graph)
                    .ok());
    EXPECT_THAT(graph, EqualsProto(Graph(R"(
        node { calculator: "A" output_stream: "outer" })")));
  }
}

// Each expression fills the string field package, so every result appears as text. Traces: 1000000
// prints as an integer when it stands alone or is part of an addition, but as 1e+06 once joined
// with text; 1 / 3 shows 17 significant digits; '10' < '9' compares as text; a string's size is 0.
TEST(TemplateExpanderTest, ExpressionValues) {
  struct Case {
    const char* expression;
    const char* value;
  };
  for (const Case& c : std::vector<Case>{
           {"1 + 2", "3"},
           {"concat(1, 2)", "12"},
           {"'w' + n", "w512"},
           {"big", "1000000"},
           {"big + ''", "1e+06"},
           {"concat(big, '')", "1e+06"},
           {"big + 1", "1000001"},
           {"1 / 3", "0.33333333333333331"},
           {"7 / 10", "0.7"},
           {"10 - 2 - 3", "5"},
           {"2 + 3 * 4", "14"},
           {"(2 + 3) * 4", "20"},
           {"'10' < '9'", "0"},
           {"'abc' < 'abd'", "1"},
           {"'0' == 0", "1"},
           {"n >= 512 && n != 1", "1"},
           {"0 || 'no'", "0"},
           {"!(0)", "1"},
           {"min(n, 7)", "7"},
           {"max(n, 7)", "512"},
           {"uppercase('aB')", "AB"},
           {"lowercase('aB')", "ab"},
           {"size(list(1, 2, 3))", "3"},
           {"size(dict('a', 1))", "1"},
           {"size('abc')", "0"},
           {"opts.model", "m.tflite"},
           {"dict('k', 'v').k", "v"},
           {"1 / 0", "inf"},
       }) {
    SCOPED_TRACE(c.expression);
    CalculatorGraphConfig graph;
    // Every case shares the arguments n, big and opts; the expression is the only value in the
    // template.
    const absl::Status status = Expand(
        absl::StrCat("package: %", c.expression, "%"),
        Dict({{"n", Num(512)},
              {"big", Num(1000000)},
              {"opts", DictArg({{"model", Str("m.tflite")}})}}),
        &graph);
    EXPECT_TRUE(status.ok()) << status;
    EXPECT_EQ(graph.package(), c.value);
  }
}

// A dict expression fills only a TemplateDict message field, and its literal arguments stay text,
// so 1 becomes "1". A dictionary in a string or integer field, or text in the dict field, fails
// and leaves both scalar fields at their defaults.
TEST(TemplateExpanderTest, DictionaryFillsOnlyMessageFields) {
  CalculatorGraphConfig graph;
  ASSERT_TRUE(Expand(R"(node { options { [kavemi.TemplateSubgraphOptions.ext] {
                          dict: %dict("k", 1)% } } })",
                     {}, &graph)
                  .ok());
  EXPECT_THAT(
      graph.node(0).options().GetExtension(kavemi::TemplateSubgraphOptions::ext),
      EqualsProto([] {
        kavemi::TemplateSubgraphOptions o;
        // A literal stays text.
        *o.mutable_dict() = Dict({{"k", Str("1")}});
        return o;
      }()));

  struct Case {
    const char* templ;
    TemplateArgument value;
    absl::StatusCode code;
  };
  // The error codes differ: a dictionary in a scalar field is InvalidArgument, text in the
  // dictionary field is Unimplemented.
  for (const Case& c : std::vector<Case>{
           {"package: %v%", DictArg({{"k", Num(1)}}),
            absl::StatusCode::kInvalidArgument},
           {"num_threads: %v%", DictArg({{"k", Num(1)}}),
            absl::StatusCode::kInvalidArgument},
           {"node { options { [kavemi.TemplateSubgraphOptions.ext] { dict: %v% "
            "} } }",
            Str("text"), absl::StatusCode::kUnimplemented},
       }) {
    SCOPED_TRACE(c.templ);
    graph.Clear();
    const absl::Status status = Expand(c.templ, Dict({{"v", c.value}}), &graph);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(graph.package(), "");
    EXPECT_EQ(graph.num_threads(), 0);
  }
}

// A failing expression records its status, puts a substitute value in its field and lets the rest
// of the template expand, so num_threads is still 4; the first status is returned. A failed lookup
// gives "0", so concat of two failed lookups gives "00" and 'abc' - 1 gives -1. When the rule
// yields no value at all, package stays empty.
TEST(TemplateExpanderTest, EvaluationErrorsAreRecordedAndExpansionGoesOn) {
  struct Case {
    const char* expression;
    absl::StatusCode code;
    const char* message;
    const char* value;  // What the field holds after all.
  };
  for (const Case& c : std::vector<Case>{
           {"missing", absl::StatusCode::kNotFound, "param: missing", "0"},
           {"opts.missing", absl::StatusCode::kNotFound,
            "param field: missing", "0"},
           {"s.x", absl::StatusCode::kNotFound, "param field: x", "0"},
           {"'abc' - 1", absl::StatusCode::kInvalidArgument, "abc", "-1"},
           {"concat(missing, other)", absl::StatusCode::kNotFound,
            "param: missing", "00"},
           {"size(dict('a'))", absl::StatusCode::kInvalidArgument,
            "Dict requires an even number of arguments, got: 1", "0"},
           {"min(1)", absl::StatusCode::kInvalidArgument,
            "Operator \"min\" takes 2 arguments, got: 1", ""},
           {"list(1, 2)", absl::StatusCode::kInvalidArgument,
            "Template expression gives no value for the field at: /19[0]", ""},
           {"size()", absl::StatusCode::kInvalidArgument,
            "Operator \"size\" takes 1 argument, got: 0", ""},
       }) {
    SCOPED_TRACE(c.expression);
    CalculatorGraphConfig graph;
    const absl::Status status =
        Expand(absl::StrCat("package: %", c.expression, "% num_threads: 4"),
               Dict({{"opts", DictArg({})}, {"s", Str("t")}}), &graph);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(graph.package(), c.value);
    EXPECT_EQ(graph.num_threads(), 4);
  }

  // A condition that is not a boolean counts as false.
  CalculatorGraphConfig graph;
  const absl::Status status =
      Expand("% if (s) % node {} % end %", Dict({{"s", Str("maybe")}}), &graph);
  // The status message is exactly the text of the offending value, and the conditional node is
  // dropped.
  EXPECT_EQ(status, absl::InvalidArgumentError("maybe"));
  EXPECT_EQ(graph.node_size(), 0);
}

// A template built directly as a proto, with a path that ProtoPathSplit rejects, fails as a whole.
// The output keeps its previous contents (num_threads 3) and does not take the template's package.
TEST(TemplateExpanderTest, BrokenTemplateFailsAndLeavesOutputAlone) {
  kavemi::CalculatorGraphTemplate templ;
  templ.mutable_config()->set_package("p");
  auto* rule = templ.add_rule();
  rule->set_param("x");
  // The step has no field number, so splitting the path fails on "x[0]".
  rule->set_path("/x[0]");
  rule->set_field_type(kavemi::FieldDescriptorProto::TYPE_STRING);
  CalculatorGraphConfig output = Graph("num_threads: 3");
  TemplateExpander expander;
  EXPECT_EQ(expander.ExpandTemplates(Dict({{"x", Str("v")}}), templ, &output),
            absl::InvalidArgumentError("Failed to parse ProtoPath entry: x[0]"));
  EXPECT_THAT(output, EqualsProto(Graph("num_threads: 3")));

  // A path to a value that does not exist.
  rule->set_path("/1[4]");
  // "/1[4]" asks for occurrence 4 of field 1, which the config does not hold, so the rule has
  // nothing to replace and the expansion fails.
  rule->set_field_type(kavemi::FieldDescriptorProto::TYPE_MESSAGE);
  EXPECT_FALSE(expander.ExpandTemplates({}, templ, &output).ok());
  EXPECT_THAT(output, EqualsProto(Graph("num_threads: 3")));
}

// Templates built directly as protos never pass through the parser's depth checks, so the expander
// applies its own limit of 100, both to expression depth and to directives stacked on one field.
TEST(TemplateExpanderTest, DeepHandBuiltTemplatesAreRefused) {
  // An expression 1000 levels deep.
  kavemi::CalculatorGraphTemplate templ;
  auto* rule = templ.add_rule();
  rule->set_path("/19[0]");
  rule->set_field_type(kavemi::FieldDescriptorProto::TYPE_STRING);
  // Each level becomes a paren with a single child, which gives 1000 paren nodes above the literal
  // leaf.
  kavemi::TemplateExpression* node = rule;
  for (int i = 0; i < 1000; ++i) {
    node->set_op("paren");
    node = node->add_arg();
  }
  node->set_op("literal");
  node->set_param("x");
  templ.mutable_config()->set_package("placeholder");
  TemplateExpander expander;
  CalculatorGraphConfig output;
  absl::Status status = expander.ExpandTemplates({}, templ, &output);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()), HasSubstr("nested more than 100"));

  // A thousand directives on one field.
  templ.clear_rule();
  // All 1000 directives name the same path, so they nest around a single field.
  for (int i = 0; i < 1000; ++i) {
    auto* directive = templ.add_rule();
    directive->set_op("if");
    directive->add_arg()->set_param("t");
    directive->set_path("/19[0]");
    directive->set_field_type(kavemi::FieldDescriptorProto::TYPE_STRING);
  }
  status = expander.ExpandTemplates(Dict({{"t", Num(1)}}), templ, &output);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()), HasSubstr("nested more than 100"));
}

// Rules inside map entries are found by the entry's key. The rule in entry "b" and the rule in the
// int-keyed by_id entry both land correctly, whatever order the map stores its entries in.
TEST(TemplateExpanderTest, MapEntriesAreFoundByKey) {
  CalculatorGraphConfig graph;
  ASSERT_TRUE(Expand(R"(node { options { [kavemi.test.TemplateTestOptions.ext] {
                          by_name { key: "a" value { id: 1 } }
                          by_name { key: "b" value { id: %id% } }
                          by_id { key: 7 value: %label% }
                        } } })",
                     Dict({{"id", Num(42)}, {"label", Str("seven")}}), &graph)
                  .ok());
  EXPECT_EQ(Options(graph, 0).by_name().at("a").id(), 1);
  EXPECT_EQ(Options(graph, 0).by_name().at("b").id(), 42);
  EXPECT_EQ(Options(graph, 0).by_id().at(7), "seven");
}

// The first call fails because p is absent. The second call on the same object succeeds, so an
// error recorded by an earlier call does not affect a later result.
TEST(TemplateExpanderTest, ExpanderIsReusable) {
  TemplateExpander expander;
  const auto templ = ParseTemplate("package: %p%");
  CalculatorGraphConfig graph;
  EXPECT_FALSE(expander.ExpandTemplates({}, templ, &graph).ok());
  EXPECT_TRUE(
      expander.ExpandTemplates(Dict({{"p", Str("x")}}), templ, &graph).ok());
  EXPECT_EQ(graph.package(), "x");
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
