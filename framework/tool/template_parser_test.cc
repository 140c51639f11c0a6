/*
 * Tests the template parser in two ways: on plain graph text it must agree with protobuf's own
 * text-format parser, and on "%...%" directives and expressions it must emit the expected
 * placeholders and rules. A log sink captures the parser's error and warning lines during each
 * parse. A matching error collector formats TextFormat's errors the same way, so the two lists
 * compare directly. The fixture registers the sink in SetUp, removes it in TearDown and drains it
 * after every parse, so lines from one parse never reach the next. A last test checks splitting
 * and joining of rule paths.
 */
#include "framework/tool/template_parser.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/mutex.h"
#include "compat/log/log_entry.h"
#include "compat/log/log_sink.h"
#include "compat/log/log_sink_registry.h"
#include "framework/calculator.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/testdata/equals_proto.h"
#include "framework/tool/testdata/template_test_options.pb.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::google::protobuf::TextFormat;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the parser's error and warning lines, without their common
// prefix: "L:C: message" (or the bare message when no line applies).
class ParseErrorSink : public absl::LogSink {
 public:
  // Only lines that start with one of the two prefixes are kept. Each is tagged "E " or "W " and
  // loses its prefix, so "Error parsing text-format kavemi.CalculatorGraphTemplate: 1:5: x" is
  // stored as "E 1:5: x". All other log output is ignored.
  void Send(const absl::LogEntry& entry) override {
    std::string text(entry.text_message());
    for (const char* prefix :
         {"Error parsing text-format kavemi.CalculatorGraphTemplate: ",
          "Warning parsing text-format kavemi.CalculatorGraphTemplate: "}) {
      if (absl::StartsWith(text, prefix)) {
        // The lock guards lines_ against a Take running at the same time on another thread.
        absl::MutexLock lock(&mu_);
        lines_.push_back(absl::StrCat(
            absl::StartsWith(prefix, "Error") ? "E " : "W ",
            text.substr(std::string(prefix).size())));
      }
    }
  }
  // Returns the collected lines and leaves the list empty, so each call sees only the lines logged
  // since the previous one.
  std::vector<std::string> Take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(lines_, {});
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// Formats TextFormat's errors as the sink does.
class RecordingCollector : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    Add("E ", line, column, message);
  }
  void AddWarning(int line, int column, const std::string& message) override {
    Add("W ", line, column, message);
  }
  std::vector<std::string> lines;

 private:
  void Add(const char* kind, int line, int column, const std::string& message) {
    lines.push_back(line < 0 ? absl::StrCat(kind, message)
                             : absl::StrCat(kind, line + 1, ":", column + 1,
                                            ": ", message));
  }
};

class TemplateParserTest : public ::testing::Test {
 protected:
  // Registering the sink per test limits capture to lines logged while this test runs.
  void SetUp() override { absl::AddLogSink(&sink_); }
  void TearDown() override { absl::RemoveLogSink(&sink_); }

  // Parses `text`; the errors logged meanwhile go to `errors`.
  bool Parse(const std::string& text, kavemi::CalculatorGraphTemplate* result,
             std::vector<std::string>* errors = nullptr) {
    // A fresh Parser on each call, so no parse state carries over from a previous text.
    TemplateParser::Parser parser;
    const bool ok = parser.ParseFromString(text, result);
    // The sink is drained even when the caller passes no `errors`; otherwise the leftover lines
    // would show up in the next parse's errors.
    std::vector<std::string> lines = sink_.Take();
    if (errors != nullptr) *errors = std::move(lines);
    return ok;
  }

  kavemi::CalculatorGraphTemplate ParseOk(const std::string& text) {
    kavemi::CalculatorGraphTemplate result;
    std::vector<std::string> errors;
    // ParseOk requires both success and no logged line, warnings included.
    EXPECT_TRUE(Parse(text, &result, &errors)) << text;
    EXPECT_THAT(errors, IsEmpty());
    return result;
  }

  // The only error of a failing parse, without its location.
  std::string ParseError(const std::string& text) {
    kavemi::CalculatorGraphTemplate result;
    std::vector<std::string> errors;
    EXPECT_FALSE(Parse(text, &result, &errors)) << text;
    // A failing parse that logged nothing returns "(none)", so the mismatch shows up in the test
    // message instead of as an out-of-range access.
    if (errors.empty()) return "(none)";
    const std::string& line = errors.front();
    // Cuts at the first ": ", which drops the location: "E 1:5: Expected identifier, got: -"
    // becomes "Expected identifier, got: -".
    const size_t colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(colon + 2);
  }

  ParseErrorSink sink_;
};

// Builds an expected TemplateExpression from text and fails the test if that text itself is
// malformed.
kavemi::TemplateExpression Expr(const std::string& text) {
  kavemi::TemplateExpression result;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &result)) << text;
  return result;
}

// Nested TemplateArgument dictionaries: three message levels per `levels`.
std::string DeepDictText(int levels) {
  // Counting node, options and the extension as three levels, 30 levels nest 93 messages, under
  // the recursion limit of 100 used below, while 40 levels nest 123 and go over it.
  std::string text = "node { options { [kavemi.TemplateSubgraphOptions.ext] { ";
  for (int i = 0; i < levels; ++i) text += "dict { arg { value { ";
  text += "str: \"x\"";
  for (int i = 0; i < levels; ++i) text += " } } }";
  return text + " } } }";
}

// Every text here contains no "%", so the template parser has to match TextFormat exactly: same
// outcome, same error and warning lines, and, on success, the same config bytes.
TEST_F(TemplateParserTest, OrdinaryGraphTextParsesLikeTextFormat) {
  const std::vector<std::string> texts = {
      // Accepted.
      "",
      R"(# A comment
         input_stream: "in"  output_stream: 'out'
         num_threads: 0x10 max_queue_size: -3; report_deadlock: true,
         package: "p" "q"
         node {
           calculator: "A" input_stream: ["a", "b"] output_stream: []
           options {
             [kavemi.test.TemplateTestOptions.ext] <
               width: -2147483648 count: 4294967295 token: -9223372036854775808
               big: 18446744073709551615 scale: 1.5f gain: -inf enabled: t
               name: "n" blob: "\001\x02\n" mode: SLOW levels: [1, 2] weights: 2
               by_name { key: "k" value { id: 1 } } by_id { key: 3 value: "c" }
               text: "t" inner: { id: 2 } items { id: 3 } items { id: 4 }
             >
           }
           node_options {
             [type.googleapis.com/kavemi.test.TemplateTestOptions] { width: 7 }
           }
           input_stream_info { tag_index: "A:0" back_edge: 1 }
         }
         node < calculator: "B" >
         profiler_config { enable_profiler: false trace_log_path: "x" })",
      R"(node { options { [kavemi.test.TemplateTestOptions.ext] {
           gain: 5 scale: nan mode: 1 enabled: False
           weights: [1e3, -0.5, inf] } } })",
      // The 64-bit extremes as doubles, and an integer beyond 64 bits.
      R"(node { options { [kavemi.test.TemplateTestOptions.ext] {
           gain: 18446744073709551616 } } })",
      // Deprecated fields warn.
      R"(node { options { [kavemi.test.TemplateTestOptions.ext] { old: 1 } } })",
      R"(node { options { [kavemi.test.TemplateTestOptions.ext] { old: 1; } } })",
      // Rejected.
      "nodes {}",
      "num_threads 3",
      "num_threads: 3 num_threads: 4",
      "num_threads: 2147483648",
      "num_threads: \"3\"",
      "num_threads: 1.5",
      "report_deadlock: maybe",
      "report_deadlock: 2",
      "package: 3",
      "node { calculator: \"A\"",
      "node { calculator: \"A\" ]",
      "node { [kavemi.Missing.ext] {} }",
      "node { options { [kavemi.test.TemplateTestOptions.ext] { mode: FASTER } "
      "} }",
      "node { options { [kavemi.test.TemplateTestOptions.ext] { mode: 7 } } }",
      "node { options { [kavemi.test.TemplateTestOptions.ext] { mode: \"x\" } "
      "} }",
      "node { options { [kavemi.test.TemplateTestOptions.ext] { gain: 0x10 } "
      "} }",
      "node { options { [kavemi.test.TemplateTestOptions.ext] { gain: x } } }",
      "node { options { [kavemi.test.TemplateTestOptions.ext] { text: \"a\" "
      "number: 2 } } }",
      "node { node_options { [type.googleapis.com/kavemi.Nope] {} } }",
      "node { node_options { [type.googleapis.com/kavemi.test."
      "TemplateTestOptions] {} [type.googleapis.com/kavemi.test."
      "TemplateTestOptions] {} } }",
      "node { node_options { [type.googleapis.com/kavemi.test."
      "TemplateTestOptions] { inner { label: \"x\" } } } }",
      "package: \"bad \\q escape\"",
      "package: \"unterminated",
      "num_threads: 1 $",
      DeepDictText(30),
      DeepDictText(40),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    kavemi::CalculatorGraphConfig expected;
    RecordingCollector collector;
    TextFormat::Parser reference;
    reference.RecordErrorsTo(&collector);
    // The reference parser gets the same recursion limit of 100 that the nesting test expects in
    // the template parser's error.
    reference.SetRecursionLimit(100);
    const bool expected_ok = reference.ParseFromString(text, &expected);

    kavemi::CalculatorGraphTemplate result;
    std::vector<std::string> errors;
    // The error lists are compared element by element, so wording, locations and the order of
    // warnings all have to agree.
    EXPECT_EQ(Parse(text, &result, &errors), expected_ok);
    EXPECT_EQ(errors, collector.lines);
    // Without "%" no rule may be produced.
    EXPECT_THAT(result.rule(), IsEmpty());
    if (expected_ok) {
      // Bytes, so that NaN values compare equal.
      EXPECT_EQ(result.config().SerializeAsString(),
                expected.SerializeAsString());
    }
  }
}

TEST_F(TemplateParserTest, StringLiteralsMaySpanLines) {
  // A newline inside a quoted string is kept in the value, not rejected.
  const auto result = ParseOk("package: \"a\nb\"");
  EXPECT_EQ(result.config().package(), "a\nb");
}

TEST_F(TemplateParserTest, MissingRequiredFieldsAreReportedWithoutLocation) {
  kavemi::CalculatorGraphTemplate result;
  std::vector<std::string> errors;
  EXPECT_FALSE(Parse(
      "node { options { [kavemi.test.TemplateTestOptions.ext] { inner {} } } }",
      &result, &errors));
  // Such errors carry no location. The field path begins with "config." because the graph sits in
  // the template's config field.
  EXPECT_THAT(errors, ElementsAre("E Message missing required fields: "
                                  "config.node[0].options.(kavemi.test."
                                  "TemplateTestOptions.ext).inner.id"));
}

TEST_F(TemplateParserTest, DeclarationHasNoPathAndLeavesConfigEmpty) {
  // A "% param name: value %" declaration yields a single "param" rule with no path and leaves the
  // config untouched.
  const auto result = ParseOk("% param profiling: 0 %");
  EXPECT_THAT(result.config(), EqualsProto(kavemi::CalculatorGraphConfig()));
  ASSERT_EQ(result.rule_size(), 1);
  EXPECT_THAT(result.rule(0), EqualsProto(Expr(R"(
      op: "param" arg { param: "profiling" } arg { op: "literal" param: "0" }
  )")));
}

// Each expression leaves a typed placeholder in the config: 1 for numeric fields, true for bools,
// FAST for this enum, "1" for strings and an empty message for message fields. It also adds a rule
// that names the field by path and type. Rules follow text order, with the declaration first.
TEST_F(TemplateParserTest, ExpressionsLeavePlaceholdersAndTypedRules) {
  const auto result = ParseOk(R"(
      % param w: 512 %
      node {
        calculator: "A"
        options { [kavemi.test.TemplateTestOptions.ext] {
          name: "n" width: %w% gain: %g% enabled: %e% mode: %m%
          levels: 5 levels: %l%
        } }
      }
      node { options { [kavemi.TemplateSubgraphOptions.ext] { dict: %d% } } }
      node {
        options { [kavemi.TemplateSubgraphOptions.ext] {
          dict { arg { key: "model" value { str: %model_path% } } }
        } }
      })");
  kavemi::CalculatorGraphTemplate expected;
  // Each path step is "field_number[index]". For example, "/1[0]/7[0]/441000010[0]/11[1]" is node
  // 0, its options, the extension, then index 1 of levels, because the literal 5 fills index 0.
  ASSERT_TRUE(TextFormat::ParseFromString(R"(
      config {
        node {
          calculator: "A"
          options { [kavemi.test.TemplateTestOptions.ext] {
            name: "n" width: 1 gain: 1 enabled: true mode: FAST
            levels: [5, 1]
          } }
        }
        node { options { [kavemi.TemplateSubgraphOptions.ext] { dict {} } } }
        node {
          options { [kavemi.TemplateSubgraphOptions.ext] {
            dict { arg { key: "model" value { str: "1" } } }
          } }
        }
      }
      rule { op: "param" arg { param: "w" }
             arg { op: "literal" param: "512" } }
      rule { param: "w" path: "/1[0]/7[0]/441000010[0]/1[0]" field_type: TYPE_INT32 }
      rule { param: "g" path: "/1[0]/7[0]/441000010[0]/6[0]" field_type: TYPE_DOUBLE }
      rule { param: "e" path: "/1[0]/7[0]/441000010[0]/7[0]" field_type: TYPE_BOOL }
      rule { param: "m" path: "/1[0]/7[0]/441000010[0]/10[0]" field_type: TYPE_ENUM }
      rule { param: "l" path: "/1[0]/7[0]/441000010[0]/11[1]" field_type: TYPE_INT32 }
      rule { param: "d" path: "/1[1]/7[0]/172998261[0]/1[0]" field_type: TYPE_MESSAGE }
      rule { param: "model_path"
             path: "/1[2]/7[0]/172998261[0]/1[0]/1[0]/2[0]/1[0]"
             field_type: TYPE_STRING }
  )", &expected));
  EXPECT_THAT(result, EqualsProto(expected));
}

TEST_F(TemplateParserTest, DirectiveAroundRepeatedFieldKeepsItInConfig) {
  // A directive around an element of a repeated field leaves that element in the config at its
  // index. The directive's rule points at it ("/1[1]" for node B), and expressions inside it get
  // their own rules that follow it.
  const auto result = ParseOk(R"(
      node { calculator: "A" }
      % if (use_vulkan == 1) %
      node { calculator: "B" input_stream: %in% }
      % end %
      node { calculator: "C" })");
  ASSERT_EQ(result.config().node_size(), 3);
  EXPECT_EQ(result.config().node(1).calculator(), "B");
  EXPECT_EQ(result.config().node(1).input_stream(0), "1");
  ASSERT_EQ(result.rule_size(), 2);
  EXPECT_THAT(result.rule(0), EqualsProto(Expr(R"(
      op: "if"
      arg { op: "==" arg { param: "use_vulkan" }
                     arg { op: "literal" param: "1" } }
      path: "/1[1]" field_type: TYPE_MESSAGE)")));
  EXPECT_THAT(result.rule(1), EqualsProto(Expr(
      R"(param: "in" path: "/1[1]/3[0]" field_type: TYPE_STRING)")));
}

TEST_F(TemplateParserTest, AlternativeSingularFieldsAreStowedInRules) {
  // A singular field under a directive is taken out of the config: no extension and no name stay
  // behind. Its value is serialized into the directive rule's field_value. The two alternatives of
  // the same extension are told apart by the indices [0] and [1].
  const auto result = ParseOk(R"(
      node {
        calculator: "A"
        options {
          % if (mode == 1) %
          [kavemi.test.TemplateTestOptions.ext] { name: "fast" width: %w% }
          % end %
          % if (mode == 2) %
          [kavemi.test.TemplateTestOptions.ext] { name: "slow" }
          % end %
        }
        % if (fast) %
        name: "fast"
        % end %
      })");
  ASSERT_EQ(result.config().node_size(), 1);
  EXPECT_FALSE(result.config().node(0).options().HasExtension(
      kavemi::test::TemplateTestOptions::ext));
  EXPECT_EQ(result.config().node(0).name(), "");
  ASSERT_EQ(result.rule_size(), 4);

  const std::string ext_path = "/1[0]/7[0]/441000010";
  EXPECT_EQ(result.rule(0).path(), ext_path + "[0]");
  EXPECT_EQ(result.rule(0).field_type(), kavemi::FieldDescriptorProto::TYPE_MESSAGE);
  kavemi::test::TemplateTestOptions first;
  ASSERT_TRUE(first.ParseFromString(result.rule(0).field_value()));
  EXPECT_EQ(first.name(), "fast");
  // The expression inside the stowed value still leaves its placeholder 1 there, and its rule
  // follows the directive rule under the same index.
  EXPECT_EQ(first.width(), 1);  // The placeholder is inside the stowed value.
  EXPECT_EQ(result.rule(1).param(), "w");
  EXPECT_EQ(result.rule(1).path(), ext_path + "[0]/1[0]");

  EXPECT_EQ(result.rule(2).path(), ext_path + "[1]");
  kavemi::test::TemplateTestOptions second;
  ASSERT_TRUE(second.ParseFromString(result.rule(2).field_value()));
  EXPECT_EQ(second.name(), "slow");

  // A singular string of a proto3 message.
  EXPECT_EQ(result.rule(3).path(), "/1[0]/1[0]");
  EXPECT_EQ(result.rule(3).field_value(), "fast");
}

TEST_F(TemplateParserTest, NestedDirectivesShareThePath) {
  // Nested directives around one field each get a rule with the same path, outer directive first.
  const auto result = ParseOk(R"(
      % if (a) %
      % if (b) %
      node { calculator: "A" }
      % end %
      % end %
      node {
        options { [kavemi.test.TemplateTestOptions.ext] {
          % if (a) %
          % if (b) %
          inner { id: 1 }
          % end %
          % end %
        } }
      })");
  ASSERT_EQ(result.rule_size(), 4);
  EXPECT_EQ(result.rule(0).arg(0).param(), "a");
  EXPECT_EQ(result.rule(1).arg(0).param(), "b");
  EXPECT_EQ(result.rule(0).path(), "/1[0]");
  EXPECT_EQ(result.rule(1).path(), "/1[0]");
  // Around an element of a repeated field there is nothing stowed, so the outer rule carries no
  // field value.
  EXPECT_FALSE(result.rule(0).has_field_value());
  // Both directives around the singular field hold its stowed value.
  const std::string inner_path = "/1[1]/7[0]/441000010[0]/17[0]";
  EXPECT_EQ(result.rule(2).path(), inner_path);
  EXPECT_EQ(result.rule(3).path(), inner_path);
  EXPECT_TRUE(result.rule(2).has_field_value());
  EXPECT_EQ(result.rule(2).field_value(), result.rule(3).field_value());
}

TEST_F(TemplateParserTest, MapStepsAreKeyedByTheEntryKey) {
  // Map entries are addressed by key, not by entry index. "13[@1=second]" means map field 13, the
  // entry whose key field 1 equals "second". key_type gives each map step's key type: TYPE_STRING
  // for by_name, TYPE_INT32 for the key -4. The first by_name entry has no expression, so it adds
  // no rule.
  const auto result = ParseOk(R"(
      node { options { [kavemi.test.TemplateTestOptions.ext] {
        by_name { key: "first" value { id: 1 } }
        by_name { key: "second" value { id: %id% } }
        by_id { key: -4 value: %label% }
      } } })");
  ASSERT_EQ(result.rule_size(), 2);
  EXPECT_EQ(result.rule(0).path(), "/1[0]/7[0]/441000010[0]/13[@1=second]/2[0]/1[0]");
  EXPECT_THAT(result.rule(0).key_type(),
              ElementsAre(kavemi::FieldDescriptorProto::TYPE_STRING));
  EXPECT_EQ(result.rule(1).path(), "/1[0]/7[0]/441000010[0]/14[@1=-4]/2[0]");
  EXPECT_THAT(result.rule(1).key_type(),
              ElementsAre(kavemi::FieldDescriptorProto::TYPE_INT32));
}

// The cases show the grammar: "-" groups to the left, "*" binds tighter than "+", "&&" and "||"
// bind looser than comparisons, and parentheses stay as a "paren" node. Function calls become an
// op named after the function. Quoted literals of either quote kind lose their quotes, and escapes
// such as '\n' are kept as written.
TEST_F(TemplateParserTest, ExpressionGrammar) {
  struct Case {
    const char* text;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{
           {"a==1", R"(op: "==" arg { param: "a" }
                       arg { op: "literal" param: "1" })"},
           {"a == 1", R"(op: "==" arg { param: "a" }
                         arg { op: "literal" param: "1" })"},
           {"a == 1 && b != 2",
            R"(op: "&&"
               arg { op: "==" arg { param: "a" } arg { op: "literal" param: "1" } }
               arg { op: "!=" arg { param: "b" } arg { op: "literal" param: "2" } })"},
           {"1 - 2 - 3",
            R"(op: "-"
               arg { op: "-" arg { op: "literal" param: "1" }
                             arg { op: "literal" param: "2" } }
               arg { op: "literal" param: "3" })"},
           {"1 + 2 * 3",
            R"(op: "+" arg { op: "literal" param: "1" }
               arg { op: "*" arg { op: "literal" param: "2" }
                             arg { op: "literal" param: "3" } })"},
           {"(1 + 2) * 3",
            R"(op: "*"
               arg { op: "paren" arg { op: "+" arg { op: "literal" param: "1" }
                                               arg { op: "literal" param: "2" } } }
               arg { op: "literal" param: "3" })"},
           {"x.y + 1",
            R"(op: "+" arg { op: "." arg { param: "x" } arg { param: "y" } }
               arg { op: "literal" param: "1" })"},
           {"a <= b || c >= d",
            R"(op: "||" arg { op: "<=" arg { param: "a" } arg { param: "b" } }
               arg { op: ">=" arg { param: "c" } arg { param: "d" } })"},
           {"concat('w', \"x y\", 1.5)",
            R"(op: "concat" arg { op: "literal" param: "w" }
               arg { op: "literal" param: "x y" }
               arg { op: "literal" param: "1.5" })"},
           {"for(v : list(1, 2))",
            R"(op: "for" arg { param: "v" }
               arg { op: "list" arg { op: "literal" param: "1" }
                                arg { op: "literal" param: "2" } })"},
           {"!(size(d) > 0)",
            R"(op: "!" arg { op: ">" arg { op: "size" arg { param: "d" } }
                                      arg { op: "literal" param: "0" } })"},
           {"!((a))",
            R"(op: "!" arg { op: "paren" arg { param: "a" } })"},
           {"'\\n'", R"(op: "literal" param: "\\n")"},
       }) {
    SCOPED_TRACE(c.text);
    // Each expression is wrapped as a declared value, so it appears as the second argument of the
    // "param" rule.
    const auto result = ParseOk(absl::StrCat("% param p: ", c.text, " %"));
    ASSERT_EQ(result.rule_size(), 1);
    ASSERT_EQ(result.rule(0).arg_size(), 2);
    EXPECT_THAT(result.rule(0).arg(1), EqualsProto(Expr(c.expected)));
  }
}

// Only the message after the location is compared. The second case shows that a directive governs
// just one field: a second node before "% end %" is reported as an error. The unclosed "if" fails
// at end of input, where the found token is empty.
TEST_F(TemplateParserTest, TemplateErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"% if (a) % node {}", "Expected \"%\", found \"\"."},
           {"% if (a) % node {} node {} % end %", "Expected \"%\", found \"node\"."},
           {"num_threads: %a = = 1%", "Expected \"%\", found \"=\"."},
           {"num_threads: %-1%", "Expected identifier, got: -"},
           {"num_threads: %a + ;%", "Expected identifier, got: ;"},
           {"num_threads: %(a%", "Expected \")\", found \"%\"."},
           {"% if (a % node {} % end %",
            "Expected \",\", \":\" or \")\", found \"%\"."},
           {"num_threads: %size a%", "Expected \"(\", found \"a\"."},
           {"num_threads: %min(a b)%",
            "Expected \",\", \":\" or \")\", found \"b\"."},
           {"% param %", "Expected identifier, got: %"},
           {"node { node_options { % if (a) % [type.googleapis.com/kavemi."
            "test.TemplateTestOptions] {} % end % } }",
            "A template directive cannot govern an Any expansion."},
           {"num_threads: %a% num_threads: 2",
            "Non-repeated field \"num_threads\" is specified multiple times."},
           {"node { options { [kavemi.test.TemplateTestOptions.ext] { "
            "levels: \"\\x80\" } } }",
            "Could not parse packed field \"levels\" as wire-encoded string."},
       }) {
    EXPECT_EQ(ParseError(c.text), c.error) << c.text;
  }
}

TEST_F(TemplateParserTest, PackedStringGivesRepeatedValues) {
  // A quoted string given for a packed repeated field is read as wire-encoded varints, so
  // "\x02\x03" appends 2 and 3 after the literal 1.
  const auto result = ParseOk(
      "node { options { [kavemi.test.TemplateTestOptions.ext] { "
      "levels: 1 levels: \"\\x02\\x03\" } } }");
  EXPECT_THAT(result.config()
                  .node(0)
                  .options()
                  .GetExtension(kavemi::test::TemplateTestOptions::ext)
                  .levels(),
              ElementsAre(1, 2, 3));
}

TEST_F(TemplateParserTest, NestingIsBoundedWithinWhatProtobufReadsBack) {
  // Every accepted template reads back; deeper text is refused with the
  // nesting error instead of exhausting the stack.
  const std::string too_deep =
      "Message is too deep, the parser exceeded the configured recursion "
      "limit of 100.";
  // Three shapes are built at each depth: nested parentheses, a long "+" chain and nested
  // directives. Depths 97 to 99 may go either way; 5000 checks that very deep text is refused
  // rather than overflowing the stack.
  for (const int depth : {50, 97, 98, 99, 100, 101, 5000}) {
    SCOPED_TRACE(depth);
    std::string parens = "% param p: ";
    for (int i = 0; i < depth; ++i) parens += "(";
    parens += "1";
    for (int i = 0; i < depth; ++i) parens += ")";
    parens += " %";
    std::string chain = "node { source_layer: %1";
    for (int i = 0; i < depth; ++i) chain += " + 1";
    chain += "% }";
    std::string directives;
    for (int i = 0; i < depth; ++i) directives += "% if (a) %";
    directives += "num_threads: 1";
    for (int i = 0; i < depth; ++i) directives += "% end %";
    for (const std::string& text : {parens, chain, directives}) {
      kavemi::CalculatorGraphTemplate result;
      std::vector<std::string> errors;
      if (Parse(text, &result, &errors)) {
        kavemi::CalculatorGraphTemplate reread;
        // A successful result has to survive protobuf's binary parser, so the expression nesting
        // stored in rules must stay within what it reads back.
        EXPECT_TRUE(reread.ParseFromString(result.SerializeAsString()));
        EXPECT_LT(depth, 100);
      } else {
        ASSERT_THAT(errors, ::testing::Not(IsEmpty()));
        EXPECT_THAT(errors.front(), ::testing::EndsWith(too_deep));
        EXPECT_GE(depth, 97);
      }
    }
  }
}

TEST_F(TemplateParserTest, ParserObjectCanBeReused) {
  // Parsing the same text twice with one Parser must give equal results. The second node's rule
  // path "/1[1]/3[0]" shows that field counts start over for each parse.
  const std::string text = "node { input_stream: %a% } node { input_stream: %b% }";
  TemplateParser::Parser parser;
  kavemi::CalculatorGraphTemplate first, second;
  ASSERT_TRUE(parser.ParseFromString(text, &first));
  ASSERT_TRUE(parser.ParseFromString(text, &second));
  EXPECT_THAT(second, EqualsProto(first));
  EXPECT_EQ(second.rule(1).path(), "/1[1]/3[0]");
}

TEST(ProtoPathTest, SplitAndJoin) {
  ProtoUtilLite::ProtoPath path;
  // A map key may contain "/", as in "a/b", and still round-trips unchanged through split and
  // join.
  ASSERT_TRUE(ProtoPathSplit("/1[2]/13[@1=a/b]/2[0]", &path).ok());
  ASSERT_EQ(path.size(), 3);
  EXPECT_EQ(path[0], ProtoUtilLite::ProtoPathEntry(1, 2));
  EXPECT_EQ(path[1].map_id, 13);
  EXPECT_EQ(path[1].key_id, 1);
  EXPECT_EQ(path[1].key_value, "a/b");
  EXPECT_EQ(ProtoPathJoin(path), "/1[2]/13[@1=a/b]/2[0]");
  // An empty path splits into no steps without error.
  EXPECT_TRUE(ProtoPathSplit("", &path).ok());
  EXPECT_THAT(path, IsEmpty());
  // A non-numeric field number, a non-numeric index, a missing bracket or a non-numeric key field
  // each yields InvalidArgument with the common message prefix.
  for (const char* bad : {"/x[0]", "/1[y]", "/1", "/1[@z=3]"}) {
    const absl::Status status = ProtoPathSplit(bad, &path);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << bad;
    EXPECT_THAT(std::string(status.message()),
                ::testing::StartsWith("Failed to parse ProtoPath entry: "));
  }
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
