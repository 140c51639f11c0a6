/*
 * Reads text-format protobuf with embedded template syntax into a graph template: the parsed
 * description goes into the "config" field, and every directive or templated value becomes one
 * expression in "rule". ParserImpl is a text-format parser over TokenStream that records each
 * field occurrence in a ParseInfoTree, whose paths (a field number and an occurrence index per
 * level) become the rule paths. KavemiParserImpl overrides its hooks to parse "%...%" expressions,
 * put placeholder values in their place and move conditional singular values into their rules.
 * Once the body is parsed, FinishRulePaths turns steps through map fields into key steps, and the
 * rules are merged into the output. ProtoPathSplit and ProtoPathJoin convert path text to
 * ProtoPath and back.
 */
#include "framework/tool/template_parser.h"

#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "compat/log/log.h"
#include "framework/tool/calculator_graph_template.pb.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/strtod.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace orvanta {
namespace tool {

using ::google::protobuf::DynamicMessageFactory;
// Named apart from the options registry's descriptors of this namespace.
using ProtoDescriptor = ::google::protobuf::Descriptor;
using ProtoFieldDescriptor = ::google::protobuf::FieldDescriptor;
using ::google::protobuf::Message;
using ::google::protobuf::Reflection;
using ::google::protobuf::io::Tokenizer;
using FieldType = ProtoUtilLite::FieldType;
using ProtoPath = ProtoUtilLite::ProtoPath;
using ProtoPathEntry = ProtoUtilLite::ProtoPathEntry;

namespace {

// Nesting of messages, directives and expressions. Deeper text is rejected
// instead of exhausting the stack, and every rule stays within protobuf's own
// parse limit when the template is re-read.
constexpr int kRecursionLimit = 100;

// What a templated scalar holds until expansion: this text for string fields and the number 1 for
// all others (see AppendPlaceholder).
constexpr char kPlaceholderValue[] = "1";

// The pairs TokenStream joins from two adjacent one-character symbols. The set is allocated once
// and never freed, so it stays valid during static destruction.
const absl::flat_hash_set<std::string>& TwoCharOperators() {
  static const auto* const kOps =
      new absl::flat_hash_set<std::string>{">=", "<=", "==", "!=", "&&", "||"};
  return *kOps;
}

// Names that are parsed as calls with a parenthesised argument list. "!" is among them, so "!(x)"
// is a one-argument call rather than a prefix operator.
const absl::flat_hash_set<std::string>& FunctionNames() {
  static const auto* const kNames = new absl::flat_hash_set<std::string>{
      "min",       "max",       "for",  "if",   "!",   "concat",
      "lowercase", "uppercase", "size", "dict", "list"};
  return *kNames;
}

// Precedence of the infix operators; a smaller number binds tighter.
const absl::flat_hash_map<std::string, int>& InfixPrecedence() {
  // Example: in 2 + 3 * 4, '*' (3) binds tighter than '+' (4), which gives 2 + (3 * 4) = 14. '.'
  // at 1 binds tightest, so opts.model + x reads as (opts.model) + x.
  static const auto* const kPrecedence =
      new absl::flat_hash_map<std::string, int>{
          {".", 1},  {"*", 3},  {"/", 3},  {"+", 4},  {"-", 4},
          {">", 6},  {"<", 6},  {">=", 6}, {"<=", 6}, {"==", 7},
          {"!=", 7}, {"&&", 11}, {"||", 12}};
  return *kPrecedence;
}

// A symbol is an infix operator exactly when it has a precedence; '!' and '(' have none.
bool IsInfixOperator(const std::string& op) {
  return InfixPrecedence().contains(op);
}

// Matches a 0x or 0X prefix; ConsumeDouble refuses such integers.
bool IsHexNumber(const std::string& text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A leading zero followed by a digit from 0 to 7, as in 017. A lone "0" is too short to match, so
// zero stays a decimal number.
bool IsOctNumber(const std::string& text) {
  return text.size() >= 2 && text[0] == '0' && text[1] >= '0' && text[1] < '8';
}

// The number of expression nodes on the longest path from `root` down;
// iterative, so a long operator chain cannot exhaust the stack.
int ExpressionDepth(const kavemi::TemplateExpression& root) {
  // Example: a paren over a literal has depth 2, and the 1000 nested parens of a hand-built
  // template have depth 1001.
  int depth = 0;
  std::vector<std::pair<const kavemi::TemplateExpression*, int>> stack = {
      {&root, 1}};
  while (!stack.empty()) {
    auto [node, level] = stack.back();
    stack.pop_back();
    depth = std::max(depth, level);
    for (const auto& arg : node->arg()) stack.push_back({&arg, level + 1});
  }
  return depth;
}

// Sets a singular field or adds a value to a repeated one.
template <typename T>
void Store(Message* message, const ProtoFieldDescriptor* field, T value,
           void (Reflection::*set)(Message*, const ProtoFieldDescriptor*, T)
               const,
           void (Reflection::*add)(Message*, const ProtoFieldDescriptor*, T)
               const) {
  // The member-function pointer is chosen by repeatedness, so every caller passes both the Set and
  // the Add variant of its type.
  const Reflection* reflection = message->GetReflection();
  (reflection->*(field->is_repeated() ? add : set))(message, field,
                                                     std::move(value));
}

// Stores a number in a numeric, boolean or enumeration field, converted to
// the field's type.
template <typename T>
void StoreNumber(Message* message, const ProtoFieldDescriptor* field, T value) {
  // Conversion is a static_cast: a double in an integer field loses its fraction, so 2.9 becomes
  // 2; a bool takes any nonzero value as true; an enumeration field takes the raw number.
  switch (field->cpp_type()) {
    case ProtoFieldDescriptor::CPPTYPE_INT32:
      Store<int32_t>(message, field, static_cast<int32_t>(value),
                     &Reflection::SetInt32, &Reflection::AddInt32);
      return;
    case ProtoFieldDescriptor::CPPTYPE_INT64:
      Store<int64_t>(message, field, static_cast<int64_t>(value),
                     &Reflection::SetInt64, &Reflection::AddInt64);
      return;
    case ProtoFieldDescriptor::CPPTYPE_UINT32:
      Store<uint32_t>(message, field, static_cast<uint32_t>(value),
                      &Reflection::SetUInt32, &Reflection::AddUInt32);
      return;
    case ProtoFieldDescriptor::CPPTYPE_UINT64:
      Store<uint64_t>(message, field, static_cast<uint64_t>(value),
                      &Reflection::SetUInt64, &Reflection::AddUInt64);
      return;
    case ProtoFieldDescriptor::CPPTYPE_FLOAT:
      Store<float>(message, field, static_cast<float>(value),
                   &Reflection::SetFloat, &Reflection::AddFloat);
      return;
    case ProtoFieldDescriptor::CPPTYPE_DOUBLE:
      Store<double>(message, field, static_cast<double>(value),
                    &Reflection::SetDouble, &Reflection::AddDouble);
      return;
    case ProtoFieldDescriptor::CPPTYPE_BOOL:
      Store<bool>(message, field, value != 0, &Reflection::SetBool,
                  &Reflection::AddBool);
      return;
    case ProtoFieldDescriptor::CPPTYPE_ENUM:
      Store<int>(message, field, static_cast<int>(value),
                 &Reflection::SetEnumValue, &Reflection::AddEnumValue);
      return;
    default:
      return;  // Strings and messages hold no number.
  }
}

// Merges wire bytes into `message`, required fields or not.
bool MergePartial(const std::string& bytes, Message* message) {
  // Parsing the bytes as a partial message lets required fields be absent. ConsumedEntireMessage
  // also fails when parsing stopped at an end-group tag before the end of the bytes.
  google::protobuf::io::CodedInputStream in(
      reinterpret_cast<const uint8_t*>(bytes.data()),
      static_cast<int>(bytes.size()));
  return message->MergePartialFromCodedStream(&in) &&
         in.ConsumedEntireMessage();
}

// The protobuf tokenizer in the text-format settings, seen through a
// one-token look-ahead that joins the two-character operators of template
// expressions (">=", "==", ...) when written without a gap.
class TokenStream {
 public:
  TokenStream(google::protobuf::io::ZeroCopyInputStream* input,
              google::protobuf::io::ErrorCollector* errors)
      : tokenizer_(input, errors) {
    // The settings follow the text format: floats such as 1.5f, '#' comments, a number followed
    // directly by text, and strings that span lines.
    tokenizer_.set_allow_f_after_float(true);
    tokenizer_.set_comment_style(Tokenizer::SH_COMMENT_STYLE);
    tokenizer_.set_require_space_after_number(false);
    tokenizer_.set_allow_multiline_strings(true);
  }

  const Tokenizer::Token& current() const { return current_; }

  // Moves one logical token ahead. When the previous call peeked and kept the token it read, that
  // token becomes current now instead of a new one being read.
  void Next() {
    if (pending_) {
      pending_ = false;
    } else {
      tokenizer_.Next();
    }
    current_ = tokenizer_.current();
    // Peek only after a symbol that can start an operator pair, so ordinary
    // text is read exactly one token at a time.
    if (current_.type != Tokenizer::TYPE_SYMBOL || current_.text.size() != 1 ||
        std::string_view("<>=!&|").find(current_.text[0]) ==
            std::string_view::npos) {
      return;
    }
    // Reads the following token to test for a pair. It is joined only when it is a symbol on the
    // same line that starts exactly where the current one ends, so "> =" stays two tokens while
    // ">=" becomes one.
    tokenizer_.Next();
    const Tokenizer::Token& next = tokenizer_.current();
    if (next.type == Tokenizer::TYPE_SYMBOL && next.line == current_.line &&
        next.column == current_.end_column &&
        TwoCharOperators().contains(current_.text + next.text)) {
      current_.text += next.text;
      current_.end_column = next.end_column;
    } else {
      // The peeked token does not form a pair, so the next call returns it without reading.
      pending_ = true;
    }
  }

 private:
  Tokenizer tokenizer_;
  Tokenizer::Token current_;
  // The tokenizer already holds the token after `current_`.
  bool pending_ = false;
};

}  // namespace

// Start locations and nested trees of the fields of one parsed message; the
// source of the rule paths.
class TemplateParser::ParseInfoTree {
 public:
  // `path` is this message's own path: empty for the root, and for example "/1[0]" for the first
  // occurrence of field 1 under the root.
  explicit ParseInfoTree(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Called only once an occurrence has been parsed completely, so while a field's value is being
  // read, the count for that field is the index of the occurrence in progress.
  void RecordLocation(const ProtoFieldDescriptor* field, int line, int column) {
    locations_[field].push_back({line, column});
  }

  // The child's path ends with the count taken before the push, because the argument is built
  // first. Example: the second message occurrence of field 1 under the root gets "/1[1]".
  ParseInfoTree* CreateNested(const ProtoFieldDescriptor* field) {
    auto& nested = nested_[field];
    nested.push_back(std::make_unique<ParseInfoTree>(absl::StrCat(
        path_, "/", field->number(), "[", nested.size(), "]")));
    return nested.back().get();
  }

  // The path of the occurrence of `field` being parsed.
  std::string GetLastPath(const ProtoFieldDescriptor* field) const {
    // Counts finished occurrences: when two have been recorded, the occurrence in progress is [2].
    auto it = locations_.find(field);
    const size_t count = it == locations_.end() ? 0 : it->second.size();
    return absl::StrCat(path_, "/", field->number(), "[", count, "]");
  }

 private:
  const std::string path_;
  // Start line and column of each finished occurrence of a field, in text order.
  absl::flat_hash_map<const ProtoFieldDescriptor*,
                      std::vector<std::pair<int, int>>>
      locations_;
  // Child trees, owned here, so the pointers handed out by CreateNested stay valid for the whole
  // parse.
  absl::flat_hash_map<const ProtoFieldDescriptor*,
                      std::vector<std::unique_ptr<ParseInfoTree>>>
      nested_;
};

// The text-format parser. Its hooks for template text do nothing here.
class TemplateParser::Parser::ParserImpl {
 public:
  ParserImpl(const ProtoDescriptor* root_message_type,
             google::protobuf::io::ZeroCopyInputStream* input,
             ParseInfoTree* parse_info_tree)
      : root_message_type_(root_message_type),
        error_collector_(this),
        tokens_(input, &error_collector_),
        parse_info_tree_(parse_info_tree) {
    // The first token is read at once, so current() is valid before any parse call.
    tokens_.Next();
  }
  virtual ~ParserImpl() = default;

  // Parses the input as the fields of `output` itself; KavemiParserImpl overrides this to parse
  // into the template's config instead.
  virtual bool Parse(Message* output) { return ParseBody(output); }

  // Any error marks the parse as failed. Positions are kept 0-based and printed 1-based, and a
  // negative line means there is no position in the text.
  void ReportError(int line, int column, const std::string& message) {
    had_errors_ = true;
    if (line >= 0) {
      LOG(ERROR) << "Error parsing text-format "
                 << root_message_type_->full_name() << ": " << (line + 1)
                 << ":" << (column + 1) << ": " << message;
    } else {
      LOG(ERROR) << "Error parsing text-format "
                 << root_message_type_->full_name() << ": " << message;
    }
  }

  // Only logs; a warning never fails the parse.
  void ReportWarning(int line, int column, const std::string& message) {
    if (line >= 0) {
      LOG(WARNING) << "Warning parsing text-format "
                   << root_message_type_->full_name() << ": " << (line + 1)
                   << ":" << (column + 1) << ": " << message;
    } else {
      LOG(WARNING) << "Warning parsing text-format "
                   << root_message_type_->full_name() << ": " << message;
    }
  }

 protected:
  // Routes the tokenizer's errors into ReportError, so an error found while tokenizing also makes
  // ParseBody return false at the end.
  class ErrorForwarder : public google::protobuf::io::ErrorCollector {
   public:
    explicit ErrorForwarder(ParserImpl* parser) : parser_(parser) {}
    void AddError(int line, int column, const std::string& message) override {
      parser_->ReportError(line, column, message);
    }
    void AddWarning(int line, int column, const std::string& message) override {
      parser_->ReportWarning(line, column, message);
    }

   private:
    ParserImpl* parser_;
  };

  // The fields of the root message, up to the end of the input.
  bool ParseBody(Message* output) {
    // The loop stops at the first step that fails. An error reported without failing a step, such
    // as a tokenizer error, still makes the result false through had_errors_.
    while (!LookingAtType(Tokenizer::TYPE_END)) {
      if (LookingAt("%")) {
        if (!ConsumeFieldTemplate(output)) return false;
      } else if (!ConsumeField(output)) {
        return false;
      }
    }
    return !had_errors_;
  }

  // EnterField runs once a field's name has been resolved and checked, before its value is read;
  // KavemiParserImpl overrides this hook and the template hooks below.
  virtual void EnterField(const ProtoFieldDescriptor* /*field*/) {}
  virtual bool ConsumeFieldTemplate(Message* /*message*/) { return true; }
  virtual bool ConsumeMessageTemplate(Message* /*message*/,
                                      const Reflection* /*reflection*/,
                                      const ProtoFieldDescriptor* /*field*/) {
    return true;
  }
  virtual bool ConsumeValueTemplate(Message* /*message*/,
                                    const Reflection* /*reflection*/,
                                    const ProtoFieldDescriptor* /*field*/) {
    return true;
  }

  // Reports at the position of the current token.
  void ReportError(const std::string& message) {
    ReportError(tokens_.current().line, tokens_.current().column, message);
  }
  void ReportWarning(const std::string& message) {
    ReportWarning(tokens_.current().line, tokens_.current().column, message);
  }

  // Takes one level of nesting; false, with the error, when none is left.
  bool EnterNesting() {
    // Counts levels down from kRecursionLimit: with a limit of 100, the 101st level open at the
    // same time fails.
    if (--recursion_budget_ < 0) {
      ReportTooDeep();
      return false;
    }
    return true;
  }
  void ReportTooDeep() {
    ReportError(absl::StrCat(
        "Message is too deep, the parser exceeded the configured recursion "
        "limit of ",
        kRecursionLimit, "."));
  }
  void LeaveNesting() { ++recursion_budget_; }

  // Parses one "name: value" or "name { ... }" entry into `message`, refuses a second value for a
  // singular field or oneof, and finally records the occurrence's start, which fixes its index for
  // later paths.
  bool ConsumeField(Message* message) {
    const Reflection* reflection = message->GetReflection();
    const ProtoDescriptor* descriptor = message->GetDescriptor();
    // The start is taken before the name, so the recorded location is the field's and not its
    // value's.
    const int start_line = tokens_.current().line;
    const int start_column = tokens_.current().column;

    // Inside an Any, '[' opens an expanded "prefix/Type" entry rather than an extension name.
    if (IsAny(descriptor) && TryConsume("[")) {
      if (!EnterNesting()) return false;
      const bool ok = ConsumeAnyField(message);
      LeaveNesting();
      return ok;
    }

    std::string field_name;
    const ProtoFieldDescriptor* field = nullptr;
    if (TryConsume("[")) {
      if (!ConsumeFullTypeName(&field_name) || !Consume("]")) return false;
      // Extensions are looked up by full name in the pool of the message's own file.
      field = descriptor->file()->pool()->FindExtensionByPrintableName(
          descriptor, field_name);
      if (field == nullptr) {
        ReportError("Extension \"" + field_name +
                    "\" is not defined or is not an extension of \"" +
                    descriptor->full_name() + "\".");
        return false;
      }
    } else {
      if (!ConsumeIdentifier(&field_name)) return false;
      field = descriptor->FindFieldByName(field_name);
      // Groups are named by their type's capitalized name.
      if (field == nullptr) {
        field = descriptor->FindFieldByName(absl::AsciiStrToLower(field_name));
        if (field != nullptr &&
            field->type() != ProtoFieldDescriptor::TYPE_GROUP) {
          field = nullptr;
        }
      }
      // A group found under its own name must still be written with its type's name, so the match
      // is dropped when the two differ.
      if (field != nullptr &&
          field->type() == ProtoFieldDescriptor::TYPE_GROUP &&
          field->message_type()->name() != field_name) {
        field = nullptr;
      }
      if (field == nullptr) {
        ReportError("Message type \"" + descriptor->full_name() +
                    "\" has no field named \"" + field_name + "\".");
        return false;
      }
    }

    // The text already set this singular field once. Directive alternatives avoid this error
    // because StowFieldValue clears the field after each alternative.
    if (!field->is_repeated() && reflection->HasField(*message, field)) {
      ReportError("Non-repeated field \"" + field_name +
                  "\" is specified multiple times.");
      return false;
    }
    // Setting a second member of a oneof would replace the first, so it is reported instead.
    const auto* oneof = field->containing_oneof();
    if (oneof != nullptr && reflection->HasOneof(*message, oneof)) {
      const ProtoFieldDescriptor* other =
          reflection->GetOneofFieldDescriptor(*message, oneof);
      ReportError("Field \"" + field_name +
                  "\" is specified along with field \"" + other->name() +
                  "\", another member of oneof \"" + oneof->name() + "\".");
      return false;
    }
    // Called after the checks and before the value, so that rules opened before this field receive
    // this occurrence's path.
    EnterField(field);

    const bool is_message =
        field->cpp_type() == ProtoFieldDescriptor::CPPTYPE_MESSAGE;
    if (is_message) {
      // The colon is optional before a message value and required before a scalar.
      TryConsume(":");  // Optional before a message value.
    } else if (!Consume(":")) {
      return false;
    }

    // List syntax "[a, b]" for a repeated field; "[]" adds nothing.
    if (field->is_repeated() && TryConsume("[")) {
      if (!TryConsume("]")) {
        while (true) {
          if (is_message ? !ConsumeFieldMessage(message, reflection, field)
                         : !ConsumeFieldValue(message, reflection, field)) {
            return false;
          }
          if (TryConsume("]")) break;
          if (!Consume(",")) return false;
        }
      }
    } else if (is_message) {
      if (!ConsumeFieldMessage(message, reflection, field)) return false;
    } else if (!ConsumeFieldValue(message, reflection, field)) {
      return false;
    }

    // Fields may be separated by commas or semicolons.
    if (!TryConsume(";")) TryConsume(",");
    // A deprecated field is still parsed; it only logs a warning.
    if (field->options().deprecated()) {
      ReportWarning("text format contains deprecated field \"" + field_name +
                    "\"");
    }
    // Recorded only on success and after the value, so GetLastPath, called during the value, still
    // gives this occurrence's index.
    parse_info_tree_->RecordLocation(field, start_line, start_column);
    return true;
  }

  // Recognised by full name; the field count check covers the use of fields 1 and 2 in
  // ConsumeAnyField.
  bool IsAny(const ProtoDescriptor* descriptor) const {
    return descriptor->full_name() == "google.protobuf.Any" &&
           descriptor->field_count() >= 2;
  }

  // "[type.googleapis.com/full.Name] { ... }" inside an Any, after the "[".
  bool ConsumeAnyField(Message* message) {
    const ProtoDescriptor* descriptor = message->GetDescriptor();
    const Reflection* reflection = message->GetReflection();
    const ProtoFieldDescriptor* type_url_field =
        descriptor->FindFieldByNumber(1);
    const ProtoFieldDescriptor* value_field = descriptor->FindFieldByNumber(2);
    std::string prefix;
    std::string full_type_name;
    // The prefix is a dotted host name followed by '/', as in type.googleapis.com/; only the two
    // prefixes checked below are resolved, and any other fails.
    if (!ConsumeIdentifier(&prefix)) return false;
    while (TryConsume(".")) {
      std::string part;
      if (!ConsumeIdentifier(&part)) return false;
      absl::StrAppend(&prefix, ".", part);
    }
    if (!Consume("/")) return false;
    prefix += "/";
    if (!ConsumeFullTypeName(&full_type_name) || !Consume("]")) return false;
    TryConsume(":");
    const ProtoDescriptor* value_type = nullptr;
    if (prefix == "type.googleapis.com/" || prefix == "type.googleprod.com/") {
      value_type =
          descriptor->file()->pool()->FindMessageTypeByName(full_type_name);
    }
    if (value_type == nullptr) {
      ReportError("Could not find type \"" + prefix + full_type_name +
                  "\" stored in google.protobuf.Any.");
      return false;
    }
    // The value is parsed into a dynamic message of the named type, checked for required fields,
    // and stored as serialized bytes next to its URL.
    DynamicMessageFactory factory;
    std::unique_ptr<Message> value(factory.GetPrototype(value_type)->New());
    std::string delimiter;
    if (!ConsumeMessageDelimiter(&delimiter) ||
        !ConsumeMessage(value.get(), delimiter)) {
      return false;
    }
    if (!value->IsInitialized()) {
      ReportError("Value of type \"" + value_type->full_name() +
                  "\" stored in google.protobuf.Any has missing required "
                  "fields");
      return false;
    }
    // An Any that already holds a URL or a value was given twice.
    if (reflection->HasField(*message, type_url_field) ||
        reflection->HasField(*message, value_field)) {
      ReportError("Non-repeated Any specified multiple times.");
      return false;
    }
    reflection->SetString(message, type_url_field, prefix + full_type_name);
    reflection->SetString(message, value_field, value->SerializeAsString());
    return true;
  }

  // Gives the message value its own nested tree, so its fields get paths under this occurrence;
  // the parent tree and the nesting budget are restored on both outcomes.
  bool ConsumeFieldMessage(Message* message, const Reflection* reflection,
                           const ProtoFieldDescriptor* field) {
    if (!EnterNesting()) return false;
    ParseInfoTree* parent = parse_info_tree_;
    parse_info_tree_ = parent->CreateNested(field);
    bool ok;
    // A '%' instead of braces means the whole message is a template value.
    if (LookingAt("%")) {
      ok = ConsumeMessageTemplate(message, reflection, field);
    } else {
      std::string delimiter;
      ok = ConsumeMessageDelimiter(&delimiter) &&
           ConsumeMessage(field->is_repeated()
                              ? reflection->AddMessage(message, field)
                              : reflection->MutableMessage(message, field),
                          delimiter);
    }
    parse_info_tree_ = parent;
    LeaveNesting();
    return ok;
  }

  // Accepts '<' or '{'; the matching closer is returned for ConsumeMessage.
  bool ConsumeMessageDelimiter(std::string* delimiter) {
    if (TryConsume("<")) {
      *delimiter = ">";
      return true;
    }
    if (!Consume("{")) return false;
    *delimiter = "}";
    return true;
  }

  bool ConsumeMessage(Message* message, const std::string& delimiter) {
    // Either closer ends the loop, and Consume then checks that it is the one that was opened, so
    // "{ ... >" fails.
    while (!LookingAt(">") && !LookingAt("}")) {
      if (LookingAt("%")) {
        if (!ConsumeFieldTemplate(message)) return false;
      } else if (!ConsumeField(message)) {
        return false;
      }
    }
    return Consume(delimiter);
  }

  // For a scalar field: '%' means a template value; otherwise the literal is read and stored by
  // the field's C++ type, added for a repeated field and set for a singular one.
  bool ConsumeFieldValue(Message* message, const Reflection* reflection,
                         const ProtoFieldDescriptor* field) {
    if (LookingAt("%")) {
      return ConsumeValueTemplate(message, reflection, field);
    }
    // A quoted string in place of a packable repeated value holds the packed encoding of its
    // values.
    if (field->is_packable() && LookingAtType(Tokenizer::TYPE_STRING)) {
      return ConsumePackedString(message, field);
    }
    switch (field->cpp_type()) {
      case ProtoFieldDescriptor::CPPTYPE_INT32:
      case ProtoFieldDescriptor::CPPTYPE_INT64: {
        int64_t value;
        // INT32 allows values up to 2147483647 and, with a minus sign, down to -2147483648.
        if (!ConsumeSignedInteger(
                &value, field->cpp_type() == ProtoFieldDescriptor::CPPTYPE_INT32
                            ? std::numeric_limits<int32_t>::max()
                            : std::numeric_limits<int64_t>::max())) {
          return false;
        }
        StoreNumber(message, field, value);
        return true;
      }
      case ProtoFieldDescriptor::CPPTYPE_UINT32:
      case ProtoFieldDescriptor::CPPTYPE_UINT64: {
        uint64_t value;
        if (!ConsumeUnsignedInteger(
                &value,
                field->cpp_type() == ProtoFieldDescriptor::CPPTYPE_UINT32
                    ? std::numeric_limits<uint32_t>::max()
                    : std::numeric_limits<uint64_t>::max())) {
          return false;
        }
        StoreNumber(message, field, value);
        return true;
      }
      case ProtoFieldDescriptor::CPPTYPE_FLOAT:
      case ProtoFieldDescriptor::CPPTYPE_DOUBLE: {
        double value;
        if (!ConsumeDouble(&value)) return false;
        // SafeDoubleToFloat turns a value beyond the float range into an infinity of the same
        // sign.
        if (field->cpp_type() == ProtoFieldDescriptor::CPPTYPE_FLOAT) {
          StoreNumber(message, field,
                      google::protobuf::io::SafeDoubleToFloat(value));
        } else {
          StoreNumber(message, field, value);
        }
        return true;
      }
      case ProtoFieldDescriptor::CPPTYPE_STRING: {
        std::string value;
        if (!ConsumeString(&value)) return false;
        Store<std::string>(message, field, std::move(value),
                           &Reflection::SetString, &Reflection::AddString);
        return true;
      }
      case ProtoFieldDescriptor::CPPTYPE_BOOL:
        return ConsumeBoolValue(message, field);
      case ProtoFieldDescriptor::CPPTYPE_ENUM:
        return ConsumeEnumValue(message, field);
      case ProtoFieldDescriptor::CPPTYPE_MESSAGE:
        break;
    }
    ReportError("Expected a scalar field: \"" + field->name() + "\".");
    return false;
  }

  // Accepts the integers 0 and 1 (anything larger is out of range), or true, True, t and false,
  // False, f.
  bool ConsumeBoolValue(Message* message, const ProtoFieldDescriptor* field) {
    bool value;
    if (LookingAtType(Tokenizer::TYPE_INTEGER)) {
      uint64_t number;
      if (!ConsumeUnsignedInteger(&number, 1)) return false;
      value = number != 0;
    } else {
      std::string text;
      if (!ConsumeIdentifier(&text)) return false;
      if (text == "true" || text == "True" || text == "t") {
        value = true;
      } else if (text == "false" || text == "False" || text == "f") {
        value = false;
      } else {
        ReportError("Invalid value for boolean field \"" + field->name() +
                    "\". Value: \"" + text + "\".");
        return false;
      }
    }
    StoreNumber(message, field, value);
    return true;
  }

  // Accepts a value name or a number. A number without a name is kept only in proto3 files, whose
  // enumerations are open.
  bool ConsumeEnumValue(Message* message, const ProtoFieldDescriptor* field) {
    const auto* enum_type = field->enum_type();
    std::string text;
    // The sentinel shows that no number was read, since a number that is read is limited to the
    // int32 range.
    int64_t number = std::numeric_limits<int64_t>::max();
    const google::protobuf::EnumValueDescriptor* value = nullptr;
    if (LookingAtType(Tokenizer::TYPE_IDENTIFIER)) {
      if (!ConsumeIdentifier(&text)) return false;
      value = enum_type->FindValueByName(text);
    } else if (LookingAt("-") || LookingAtType(Tokenizer::TYPE_INTEGER)) {
      if (!ConsumeSignedInteger(&number, std::numeric_limits<int32_t>::max()))
        return false;
      text = absl::StrCat(number);
      value = enum_type->FindValueByNumber(static_cast<int>(number));
    } else {
      ReportError("Expected integer or identifier, got: " +
                  tokens_.current().text);
      return false;
    }
    if (value != nullptr) {
      StoreNumber(message, field, value->number());
      return true;
    }
    // Open enumerations keep numbers that have no name.
    if (number != std::numeric_limits<int64_t>::max() &&
        message->GetDescriptor()->file()->syntax() ==
            google::protobuf::FileDescriptor::SYNTAX_PROTO3) {
      StoreNumber(message, field, number);
      return true;
    }
    ReportError("Unknown enumeration value of \"" + text + "\" for field \"" +
                field->name() + "\".");
    return false;
  }

  // A string in place of a packable repeated value holds the field's packed
  // wire encoding.
  bool ConsumePackedString(Message* message,
                           const ProtoFieldDescriptor* field) {
    // Example: for field 5 the tag is (5 << 3) | 2 = 42, a length-delimited record that holds the
    // string's bytes; the merge decodes it as packed values and appends them.
    std::string payload;
    if (!ConsumeString(&payload)) return false;
    std::string record;
    {
      google::protobuf::io::StringOutputStream sos(&record);
      google::protobuf::io::CodedOutputStream out(&sos);
      out.WriteTag(static_cast<uint32_t>(field->number()) << 3 | 2);
      out.WriteVarint32(static_cast<uint32_t>(payload.size()));
      out.WriteString(payload);
    }
    if (!MergePartial(record, message)) {
      ReportError("Could not parse packed field \"" + field->name() +
                  "\" as wire-encoded string.");
      return false;
    }
    return true;
  }

  // Adjacent string literals concatenate, so "ab" "cd" gives abcd; escapes are decoded by
  // ParseStringAppend.
  bool ConsumeString(std::string* text) {
    if (!LookingAtType(Tokenizer::TYPE_STRING)) {
      ReportError("Expected string, got: " + tokens_.current().text);
      return false;
    }
    text->clear();
    while (LookingAtType(Tokenizer::TYPE_STRING)) {
      Tokenizer::ParseStringAppend(tokens_.current().text, text);
      tokens_.Next();
    }
    return true;
  }

  // ParseInteger reads decimal, hex and octal text and fails above max_value.
  bool ConsumeUnsignedInteger(uint64_t* value, uint64_t max_value) {
    if (!LookingAtType(Tokenizer::TYPE_INTEGER)) {
      ReportError("Expected integer, got: " + tokens_.current().text);
      return false;
    }
    if (!Tokenizer::ParseInteger(tokens_.current().text, max_value, value)) {
      ReportError("Integer out of range (" + tokens_.current().text + ")");
      return false;
    }
    tokens_.Next();
    return true;
  }

  // Example for an INT64 field: "-9223372036854775808" raises the limit to 2^63, and that
  // magnitude is mapped to the minimum directly, because negating it as an int64 cannot be
  // represented.
  bool ConsumeSignedInteger(int64_t* value, uint64_t max_value) {
    bool negative = false;
    if (TryConsume("-")) {
      negative = true;
      ++max_value;  // One more negative value than positive ones.
    }
    uint64_t magnitude;
    if (!ConsumeUnsignedInteger(&magnitude, max_value)) return false;
    if (negative) {
      *value = magnitude == static_cast<uint64_t>(
                                std::numeric_limits<int64_t>::max()) + 1
                   ? std::numeric_limits<int64_t>::min()
                   : -static_cast<int64_t>(magnitude);
    } else {
      *value = static_cast<int64_t>(magnitude);
    }
    return true;
  }

  // Integers too large for uint64 are read with ParseFloat instead. Hex and octal are refused, so
  // 010 is never read as 8. inf, infinity and nan are accepted in any letter case.
  bool ConsumeDouble(double* value) {
    const bool negative = TryConsume("-");
    if (LookingAtType(Tokenizer::TYPE_INTEGER)) {
      const std::string& text = tokens_.current().text;
      if (IsHexNumber(text) || IsOctNumber(text)) {
        ReportError("Expect a decimal number, got: " + text);
        return false;
      }
      uint64_t integer;
      if (Tokenizer::ParseInteger(text, std::numeric_limits<uint64_t>::max(),
                                  &integer)) {
        *value = static_cast<double>(integer);
      } else {
        *value = Tokenizer::ParseFloat(text);
      }
      tokens_.Next();
    } else if (LookingAtType(Tokenizer::TYPE_FLOAT)) {
      *value = Tokenizer::ParseFloat(tokens_.current().text);
      tokens_.Next();
    } else if (LookingAtType(Tokenizer::TYPE_IDENTIFIER)) {
      const std::string text = absl::AsciiStrToLower(tokens_.current().text);
      if (text == "inf" || text == "infinity") {
        *value = std::numeric_limits<double>::infinity();
      } else if (text == "nan") {
        *value = std::numeric_limits<double>::quiet_NaN();
      } else {
        ReportError("Expected double, got: " + text);
        return false;
      }
      tokens_.Next();
    } else {
      ReportError("Expected double, got: " + tokens_.current().text);
      return false;
    }
    // The sign is applied last, so -inf and -nan are accepted as well.
    if (negative) *value = -*value;
    return true;
  }

  bool ConsumeIdentifier(std::string* identifier) {
    if (LookingAtType(Tokenizer::TYPE_IDENTIFIER)) {
      *identifier = tokens_.current().text;
      tokens_.Next();
      return true;
    }
    ReportError("Expected identifier, got: " + tokens_.current().text);
    return false;
  }

  // A dotted name such as a.b.C, read one token at a time, so spaces around the dots are accepted.
  bool ConsumeFullTypeName(std::string* name) {
    if (!ConsumeIdentifier(name)) return false;
    while (TryConsume(".")) {
      std::string part;
      if (!ConsumeIdentifier(&part)) return false;
      absl::StrAppend(name, ".", part);
    }
    return true;
  }

  // Compares token text only; a string token keeps its quotes, so "%" in quotes never matches the
  // bare symbol.
  bool LookingAt(const std::string& text) const {
    return tokens_.current().text == text;
  }
  bool LookingAtType(Tokenizer::TokenType type) const {
    return tokens_.current().type == type;
  }

  // Moves on only when the text matches; otherwise reports the expected and the found text.
  bool Consume(const std::string& value) {
    if (!LookingAt(value)) {
      ReportError("Expected \"" + value + "\", found \"" +
                  tokens_.current().text + "\".");
      return false;
    }
    tokens_.Next();
    return true;
  }

  bool TryConsume(const std::string& value) {
    if (!LookingAt(value)) return false;
    tokens_.Next();
    return true;
  }

  const ProtoDescriptor* const root_message_type_;
  ErrorForwarder error_collector_;
  // Declared after error_collector_, so the forwarder exists when the tokenizer is constructed.
  TokenStream tokens_;
  // The tree of the message being parsed; owned by the Parser.
  ParseInfoTree* parse_info_tree_;
  // Set by every reported error, including tokenizer errors forwarded through error_collector_.
  bool had_errors_ = false;
  // Levels still available: EnterNesting takes one and LeaveNesting returns it.
  int recursion_budget_ = kRecursionLimit;
};

namespace {

// Puts the map entries of `dst`, a copy of `src`, back into the order of
// `src`: a copy rebuilds maps in hash order, and rule paths count entries
// in text order.
void CopyMapOrder(const Message& src, Message* dst) {
  // Recurses into every set message field. For a map field it first rebuilds dst's entries from
  // src's in src's order, then recurses into the entries pair by pair; other repeated messages are
  // only recursed into, since their order already matches.
  const Reflection* src_reflection = src.GetReflection();
  const Reflection* dst_reflection = dst->GetReflection();
  std::vector<const ProtoFieldDescriptor*> fields;
  src_reflection->ListFields(src, &fields);
  for (const ProtoFieldDescriptor* field : fields) {
    if (field->cpp_type() != ProtoFieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      CopyMapOrder(src_reflection->GetMessage(src, field),
                   dst_reflection->MutableMessage(dst, field));
      continue;
    }
    const int size = src_reflection->FieldSize(src, field);
    if (field->is_map()) {
      dst_reflection->ClearField(dst, field);
      for (int i = 0; i < size; ++i) {
        dst_reflection->AddMessage(dst, field)->CopyFrom(
            src_reflection->GetRepeatedMessage(src, field, i));
      }
    }
    for (int i = 0; i < size; ++i) {
      CopyMapOrder(src_reflection->GetRepeatedMessage(src, field, i),
                   dst_reflection->MutableRepeatedMessage(dst, field, i));
    }
  }
}

// Regular fields first, then extensions of the type from its pool, because template paths use
// extension numbers as well.
const ProtoFieldDescriptor* FindFieldOrExtension(
    const ProtoDescriptor* descriptor, int number) {
  const ProtoFieldDescriptor* field = descriptor->FindFieldByNumber(number);
  if (field == nullptr) {
    field = descriptor->file()->pool()->FindExtensionByNumber(descriptor,
                                                              number);
  }
  return field;
}

// The text of a map key in a rule path: strings as they are, 32- and 64-bit
// signed integers in decimal, other key types empty.
std::string MapKeyText(const Message& entry) {
  // Example: the by_id entry with key 7 gives "7". Bool and unsigned keys give empty text, so
  // their path steps carry no key value.
  const ProtoFieldDescriptor* key =
      entry.GetDescriptor()->FindFieldByName("key");
  const Reflection* reflection = entry.GetReflection();
  if (key == nullptr) return "";
  switch (key->cpp_type()) {
    case ProtoFieldDescriptor::CPPTYPE_STRING:
      return reflection->GetString(entry, key);
    case ProtoFieldDescriptor::CPPTYPE_INT32:
      return absl::StrCat(reflection->GetInt32(entry, key));
    case ProtoFieldDescriptor::CPPTYPE_INT64:
      return absl::StrCat(reflection->GetInt64(entry, key));
    default:
      return "";
  }
}

}  // namespace

// The template layer: collects rules for directives and expressions and
// replaces templated values by placeholders.
class TemplateParser::Parser::KavemiParserImpl
    : public TemplateParser::Parser::ParserImpl {
 public:
  using ParserImpl::ParserImpl;

  // Needs a message field "config" and a repeated field "rule". The body is parsed into config
  // while the rules collect in rules_, in order of appearance.
  bool Parse(Message* output) override {
    const ProtoDescriptor* descriptor = output->GetDescriptor();
    const ProtoFieldDescriptor* config_field =
        descriptor->FindFieldByName("config");
    const ProtoFieldDescriptor* rule_field =
        descriptor->FindFieldByName("rule");
    if (config_field == nullptr ||
        config_field->cpp_type() != ProtoFieldDescriptor::CPPTYPE_MESSAGE ||
        rule_field == nullptr || !rule_field->is_repeated()) {
      ReportError(-1, 0,
                  "Template output " + descriptor->full_name() +
                      " needs the fields \"config\" and \"rule\".");
      return false;
    }
    Message* config =
        output->GetReflection()->MutableMessage(output, config_field);
    // Paths are finished only after the whole body, when every map entry and stashed value exists.
    if (!ParseBody(config) || !FinishRulePaths(*config)) return false;
    // The rules join the output through the wire format, which every message
    // type with the fields of a graph template reads alike.
    std::string rule_bytes;
    return Invariant(rules_.SerializePartialToString(&rule_bytes),
                     "rules_.SerializePartialToString(&rule_bytes)") &&
           Invariant(MergePartial(rule_bytes, output),
                     "MergePartial(rule_bytes, output)");
  }

 protected:
  // Hands this occurrence's path to the directives still open around it. A value's expression rule
  // is added after this call and gets the same path in ConsumeValueTemplate.
  void EnterField(const ProtoFieldDescriptor* field) override {
    SetOpenRulePaths(parse_info_tree_->GetLastPath(field), field);
  }

  // A '%' at a field position opens a directive. Each directive takes a nesting level, so deep
  // stacks of directives are refused.
  bool ConsumeFieldTemplate(Message* message) override {
    if (!EnterNesting()) return false;
    const bool ok = ConsumeDirective(message);
    LeaveNesting();
    return ok;
  }

  bool ConsumeMessageTemplate(Message* message,
                              const Reflection* /*reflection*/,
                              const ProtoFieldDescriptor* field) override {
    // The rule is added before the paths are handed out, so as the newest rule without a path it
    // receives the path together with any open directives.
    if (!ConsumeTemplateRule(rules_.add_rule())) return false;
    // The placeholder is the message value whose nested tree was just
    // created.
    SetOpenRulePaths(parse_info_tree_->path(), field);
    // The placeholder keeps the occurrence in the description, so later occurrences of the field
    // keep their indexes.
    return AppendPlaceholder(message, field);
  }

  bool ConsumeValueTemplate(Message* message, const Reflection* /*reflection*/,
                            const ProtoFieldDescriptor* field) override {
    if (!ConsumeTemplateRule(rules_.add_rule())) return false;
    // GetLastPath gives this occurrence's index, since its location is recorded only after the
    // value.
    SetOpenRulePaths(parse_info_tree_->GetLastPath(field), field);
    return AppendPlaceholder(message, field);
  }

 private:
  // "% expression %", then for anything but a declaration the one field or
  // nested directive it governs and "% end %".
  bool ConsumeDirective(Message* message) {
    // The directive's own rule goes at this index, and the rules of its body follow it.
    const int index = rules_.rule_size();
    if (!ConsumeTemplateRule(rules_.add_rule())) return false;
    // A declaration governs nothing, so it has no body and no "% end %". Having no path, it also
    // stops SetOpenRulePaths from reaching earlier rules.
    if (rules_.rule(index).op() == "param") return true;
    // The body is another directive, whose rule sits at index + 1.
    if (LookingAt("%")) {
      if (!ConsumeFieldTemplate(message)) return false;
      // An enclosing directive of a conditional singular field holds the
      // same stowed value, which its body is expanded against.
      const auto& inner = rules_.rule(index + 1);
      if (inner.has_field_value() && inner.path() == rules_.rule(index).path()) {
        rules_.mutable_rule(index)->set_field_value(inner.field_value());
      }
    } else {
      // The governed field is parsed as usual, and then its singular value is moved into the rule.
      if (!ConsumeField(message)) return false;
      if (!StowFieldValue(message, index)) return false;
    }
    // Every directive other than a declaration ends with the three tokens "% end %".
    return Consume("%") && Consume("end") && Consume("%");
  }

  bool ConsumeTemplateRule(kavemi::TemplateExpression* rule) {
    return Consume("%") && ConsumeTemplateExpression(rule) && Consume("%");
  }

  // Gives `path` and the field's type to the rules that have no path yet,
  // back to the newest declaration: the directives still open around this
  // field, and a new expression rule.
  void SetOpenRulePaths(const std::string& path,
                        const ProtoFieldDescriptor* field) {
    // Walks back from the newest rule and stops at the first rule that has a path or is a
    // declaration. Example: in "% if (a) % % if (b) % x: %v%", both directives still lack a path
    // when x is reached, and EnterField gives them x's path; v's rule is added afterwards and gets
    // the same path.
    for (int i = rules_.rule_size() - 1; i >= 0; --i) {
      kavemi::TemplateExpression* rule = rules_.mutable_rule(i);
      if (rule->has_path() || rule->op() == "param") break;
      rule->set_path(path);
      rule->set_field_type(
          static_cast<kavemi::FieldDescriptorProto::Type>(field->type()));
    }
  }

  // Reports a broken invariant of this parser as an error.
  bool Invariant(bool condition, const char* text) {
    // Reported with no position, since the condition concerns this parser's own steps and not the
    // text.
    if (!condition) ReportError(-1, 0, absl::StrCat("Internal error: ", text));
    return condition;
  }
  bool Invariant(const absl::Status& status, const char* text) {
    if (!status.ok()) {
      ReportError(-1, 0,
                  absl::StrCat("Internal error: ", text, ": ",
                               status.ToString()));
    }
    return status.ok();
  }

  // Adds the placeholder value to `field`: "1" in the field's type, or an
  // empty message. Even a field without presence holds it, as it is not
  // the default.
  bool AppendPlaceholder(Message* message, const ProtoFieldDescriptor* field) {
    // A message placeholder is an empty value: added for a repeated field, created if needed for a
    // singular one.
    const Reflection* reflection = message->GetReflection();
    switch (field->cpp_type()) {
      case ProtoFieldDescriptor::CPPTYPE_MESSAGE:
        if (field->is_repeated()) {
          reflection->AddMessage(message, field);
        } else {
          reflection->MutableMessage(message, field);
        }
        break;
      case ProtoFieldDescriptor::CPPTYPE_STRING:
        Store<std::string>(message, field, kPlaceholderValue,
                           &Reflection::SetString, &Reflection::AddString);
        break;
      default:
        StoreNumber(message, field, 1);
        break;
    }
    return true;
  }

  // Moves the value of the singular field governed by rule `index` out of
  // the description into the rule, so that alternatives may set it again.
  bool StowFieldValue(Message* message, int index) {
    // Runs just after the governed field was parsed, so the path's last step names that field
    // within `message`.
    kavemi::TemplateExpression* rule = rules_.mutable_rule(index);
    if (!rule->has_path()) {
      // Only an Any expansion is a field occurrence without a path.
      ReportError("A template directive cannot govern an Any expansion.");
      return false;
    }
    ProtoPath path;
    if (!Invariant(ProtoPathSplit(rule->path(), &path),
                   "ProtoPathSplit(expression->path(), &path) is OK")) {
      return false;
    }
    const ProtoFieldDescriptor* field =
        FindFieldOrExtension(message->GetDescriptor(), path.back().field_id);
    if (!Invariant(field != nullptr, "the governed field is known")) {
      return false;
    }
    // Repeated fields keep their values, since each alternative adds its own element.
    if (field->is_repeated()) return true;
    const Reflection* reflection = message->GetReflection();
    // A copy of a singular message value, with its map entries back in text order, goes to stash_
    // so that FinishRulePaths can still walk into it after the field is cleared.
    if (field->cpp_type() == ProtoFieldDescriptor::CPPTYPE_MESSAGE) {
      const Message& value = reflection->GetMessage(*message, field);
      std::unique_ptr<Message> copy(value.New());
      copy->CopyFrom(value);
      CopyMapOrder(value, copy.get());
      stash_[ProtoPathJoin(path)] = std::move(copy);
    }
    // The whole message is serialized deterministically, and FieldAccess then picks out only the
    // encoded values of this field number.
    std::string bytes;
    {
      google::protobuf::io::StringOutputStream sos(&bytes);
      google::protobuf::io::CodedOutputStream out(&sos);
      out.SetSerializationDeterministic(true);
      if (!Invariant(message->SerializePartialToCodedStream(&out),
                     "DeterministicallySerialize(*message, &message_bytes)")) {
        return false;
      }
    }
    const auto field_type = static_cast<FieldType>(field->type());
    ProtoUtilLite::FieldAccess access(field->number(), field_type);
    if (!Invariant(access.SetMessage(bytes),
                   "access.SetMessage(message_bytes) is OK")) {
      return false;
    }
    const std::vector<std::string>& values = *access.mutable_field_values();
    if (!values.empty()) {
      // A singular field has at most one value, and its encoding becomes the rule's field_value.
      rule->set_field_value(values.front());
    } else {
      // A field without presence that holds its default writes nothing; the
      // rule stows the default explicitly.
      std::vector<std::string> defaults;
      // Example: an int32 field holding 0 has no encoded value, so the text "0" is serialized into
      // the field's type and stowed instead.
      const bool text = field->type() == ProtoFieldDescriptor::TYPE_STRING ||
                        field->type() == ProtoFieldDescriptor::TYPE_BYTES;
      if (!Invariant(ProtoUtilLite::Serialize({text ? "" : "0"}, field_type,
                                              &defaults),
                     "ProtoUtilLite::Serialize(default) is OK")) {
        return false;
      }
      rule->set_field_value(defaults.front());
    }
    // Clearing the field lets the next alternative set it again without triggering the duplicate
    // error in ConsumeField.
    reflection->ClearField(message, field);
    return true;
  }

  // expression := prefix { infix-operator prefix }
  bool ConsumeTemplateExpression(kavemi::TemplateExpression* result) {
    // Every expression level takes a nesting level, parentheses and call arguments included, so
    // deep nesting is refused.
    if (!EnterNesting()) return false;
    bool ok = ConsumePrefixExpression(result);
    while (ok && tokens_.current().type == Tokenizer::TYPE_SYMBOL &&
           IsInfixOperator(tokens_.current().text)) {
      const std::string op = tokens_.current().text;
      tokens_.Next();
      kavemi::TemplateExpression right;
      ok = ConsumePrefixExpression(&right);
      // Each operator is folded into the tree as it is read, so a long chain builds its tree
      // without recursing in the parser.
      if (ok) GroupOperator(op, std::move(right), result);
      // The tree, not only this parser's recursion, must stay within the
      // limit: a chain of operators deepens it one level per operator.
      const int used = kRecursionLimit - recursion_budget_;
      // Example: with 3 levels in use, a tree of depth 98 passes (3 + 98 - 1 = 100) and a tree of
      // depth 99 is refused (101 > 100).
      if (ok && used + ExpressionDepth(*result) - 1 > kRecursionLimit) {
        ReportTooDeep();
        ok = false;
      }
    }
    LeaveNesting();
    return ok;
  }

  // Joins `right` to the chain in `root`: operators that bind less tightly
  // than `op` stay above it, so equal precedence groups from the left.
  static void GroupOperator(const std::string& op,
                            kavemi::TemplateExpression right,
                            kavemi::TemplateExpression* root) {
    // Example: after 2 + 3 the root is +(2, 3); reading '*' (3) moves into the right child, since
    // '+' (4) binds less tightly, and gives +(2, *(3, 4)). In 10 - 2 - 3 the second '-' has equal
    // precedence, so it wraps the root: -(-(10, 2), 3).
    const int precedence = InfixPrecedence().at(op);
    kavemi::TemplateExpression* node = root;
    while (IsInfixOperator(node->op()) &&
           InfixPrecedence().at(node->op()) > precedence) {
      // Only the right child is entered, because a new operand always continues the most recently
      // read, rightmost part of the chain.
      node = node->mutable_arg(1);
    }
    kavemi::TemplateExpression left = std::move(*node);
    node->Clear();
    node->set_op(op);
    *node->add_arg() = std::move(left);
    *node->add_arg() = std::move(right);
  }

  bool ConsumePrefixExpression(kavemi::TemplateExpression* result) {
    const Tokenizer::Token& token = tokens_.current();
    // A parenthesised group becomes a paren node. GroupOperator never enters it, so (2 + 3) * 4
    // keeps the sum together.
    if (token.type == Tokenizer::TYPE_SYMBOL && token.text == "(") {
      result->set_op("paren");
      return Consume("(") && ConsumeTemplateExpression(result->add_arg()) &&
             Consume(")");
    }
    // "param name" or "param name: default" declares a parameter; the name is stored in the first
    // argument and the default, if given, in the second.
    if (token.type == Tokenizer::TYPE_IDENTIFIER && token.text == "param") {
      tokens_.Next();
      result->set_op("param");
      if (!ConsumeIdentifier(result->add_arg()->mutable_param())) return false;
      if (TryConsume(":")) {
        return ConsumeTemplateExpression(result->add_arg());
      }
      return true;
    }
    // Arguments may be separated by ',' or ':', and a separator just before ')' is accepted; "for
    // (s : streams)" is parsed as a call with two arguments.
    if ((token.type == Tokenizer::TYPE_IDENTIFIER ||
         token.type == Tokenizer::TYPE_SYMBOL) &&
        FunctionNames().contains(token.text)) {
      result->set_op(token.text);
      tokens_.Next();
      if (!Consume("(")) return false;
      while (!LookingAt(")")) {
        if (!ConsumeTemplateExpression(result->add_arg())) return false;
        if (TryConsume(",") || TryConsume(":")) continue;
        if (!LookingAt(")")) {
          ReportError("Expected \",\", \":\" or \")\", found \"" +
                      tokens_.current().text + "\".");
          return false;
        }
      }
      return Consume(")");
    }
    if (token.type == Tokenizer::TYPE_INTEGER ||
        token.type == Tokenizer::TYPE_FLOAT ||
        token.type == Tokenizer::TYPE_STRING) {
      // A number keeps its source text, and a quoted string loses only its outer quotes, with no
      // escapes decoded, so 'w' becomes w.
      std::string text = token.text;
      if (text.size() > 1 && text.front() == text.back() &&
          (text.front() == '"' || text.front() == '\'')) {
        text = text.substr(1, text.size() - 2);
      }
      result->set_op("literal");
      result->set_param(std::move(text));
      tokens_.Next();
      return true;
    }
    // Anything else must be an identifier, which is read as a parameter reference.
    return ConsumeIdentifier(result->mutable_param());
  }

  // Rewrites the steps of rule paths that cross a map field into map steps
  // keyed by the entry's key, and records their key types. Walks the parsed
  // description itself, whose map entries are still in text order.
  bool FinishRulePaths(const Message& config) {
    // Each step follows the parsed config, or the stashed copy where StowFieldValue moved a
    // singular message out. The walk ends at a scalar, at an unknown field or at an occurrence
    // that does not exist. Example: step /N[0] into map field N, whose first entry has key "b",
    // becomes /N[@1=b], where 1 is the entry's key field.
    for (kavemi::TemplateExpression& rule : *rules_.mutable_rule()) {
      if (rule.path().empty()) continue;
      ProtoPath path;
      if (!Invariant(ProtoPathSplit(rule.path(), &path),
                     "ProtoPathSplit(rule.path(), &path) is OK")) {
        return false;
      }
      // Key types are rebuilt from scratch, one for each map step, in path order.
      rule.clear_key_type();
      const Message* current = &config;
      std::string prefix;
      for (ProtoPathEntry& step : path) {
        if (current == nullptr) break;
        absl::StrAppend(&prefix, "/", step.field_id, "[", step.index, "]");
        const ProtoFieldDescriptor* field =
            FindFieldOrExtension(current->GetDescriptor(), step.field_id);
        if (field == nullptr ||
            field->cpp_type() != ProtoFieldDescriptor::CPPTYPE_MESSAGE) {
          break;
        }
        const Reflection* reflection = current->GetReflection();
        const Message* next = nullptr;
        // A stashed value comes first, because StowFieldValue cleared it from the description.
        auto stashed = stash_.find(prefix);
        if (stashed != stash_.end()) {
          next = stashed->second.get();
        } else if (field->is_repeated()) {
          if (step.index >= 0 &&
              step.index < reflection->FieldSize(*current, field)) {
            next = &reflection->GetRepeatedMessage(*current, field, step.index);
          }
        } else if (step.index == 0 && reflection->HasField(*current, field)) {
          next = &reflection->GetMessage(*current, field);
        }
        // The step keeps the key's type, and an empty key when the entry cannot be reached.
        if (field->is_map()) {
          const ProtoFieldDescriptor* key =
              field->message_type()->FindFieldByName("key");
          step = ProtoPathEntry(field->number(), key->number(),
                                static_cast<FieldType>(key->type()),
                                next != nullptr ? MapKeyText(*next) : "");
          rule.add_key_type(
              static_cast<kavemi::FieldDescriptorProto::Type>(key->type()));
        }
        current = next;
      }
      rule.set_path(ProtoPathJoin(path));
    }
    return true;
  }

  // Rules in order of appearance; a directive's rule comes before the rules of its body.
  kavemi::CalculatorGraphTemplate rules_;
  // Values of conditional singular message fields by path; the description
  // no longer holds them.
  std::map<std::string, std::unique_ptr<Message>> stash_;
};

TemplateParser::Parser::Parser() = default;
TemplateParser::Parser::~Parser() = default;

bool TemplateParser::Parser::ParseFromString(const std::string& input,
                                             Message* output) {
  // ArrayInputStream takes an int size, so larger input is refused before it is wrapped.
  if (input.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    LOG(ERROR) << "Error parsing text-format "
               << output->GetDescriptor()->full_name()
               << ": Input size too large: " << input.size() << " bytes > "
               << std::numeric_limits<int>::max() << " bytes.";
    return false;
  }
  google::protobuf::io::ArrayInputStream stream(input.data(),
                                                static_cast<int>(input.size()));
  return Parse(&stream, output);
}

bool TemplateParser::Parser::Parse(
    google::protobuf::io::ZeroCopyInputStream* input, Message* output) {
  // The output is cleared and the parse tree is made anew for each call, so one Parser can be
  // reused; the tree lives in the Parser, and KavemiParserImpl points into it.
  output->Clear();
  parse_info_tree_ = std::make_unique<ParseInfoTree>("");
  KavemiParserImpl parser(output->GetDescriptor(), input,
                          parse_info_tree_.get());
  if (!parser.Parse(output)) return false;
  // Required fields are checked on the complete template, after the rules have been merged in.
  if (!output->IsInitialized()) {
    std::vector<std::string> missing;
    output->FindInitializationErrors(&missing);
    parser.ReportError(-1, 0,
                       "Message missing required fields: " +
                           absl::StrJoin(missing, ", "));
    return false;
  }
  return true;
}

// Each step ends at the first '/' after its ']', so a key value may itself contain '/'. Example:
// "/1[0]/7[@1=x/y]" gives field 1 at index 0, followed by a map step on field 7 with key field 1
// and key value "x/y".
absl::Status ProtoPathSplit(absl::string_view path, ProtoPath* result) {
  result->clear();
  if (path.empty()) return absl::OkStatus();
  if (path.front() == '/') path.remove_prefix(1);
  while (!path.empty()) {
    const size_t close = path.find(']');
    const size_t end =
        close == absl::string_view::npos ? close : path.find('/', close);
    const absl::string_view step = path.substr(0, end);
    path = end == absl::string_view::npos ? absl::string_view()
                                          : path.substr(end + 1);
    const auto failure = [&] {
      return absl::InvalidArgumentError(
          absl::StrCat("Failed to parse ProtoPath entry: ", step));
    };
    const size_t open = step.find('[');
    if (open == absl::string_view::npos || step.back() != ']') {
      return failure();
    }
    int id;
    if (!absl::SimpleAtoi(step.substr(0, open), &id)) return failure();
    const absl::string_view inner =
        step.substr(open + 1, step.size() - open - 2);
    if (!inner.empty() && inner.front() == '@') {
      const size_t eq = inner.find('=');
      int key_id;
      if (eq == absl::string_view::npos ||
          !absl::SimpleAtoi(inner.substr(1, eq - 1), &key_id)) {
        return failure();
      }
      // The step is given the string key type here, whatever the key's real type.
      result->emplace_back(id, key_id, ProtoUtilLite::WireFormatLite::TYPE_STRING,
                           std::string(inner.substr(eq + 1)));
    } else {
      int index;
      if (!absl::SimpleAtoi(inner, &index)) return failure();
      result->emplace_back(id, index);
    }
  }
  return absl::OkStatus();
}

std::string ProtoPathJoin(const ProtoPath& path) {
  std::string result;
  for (const ProtoPathEntry& step : path) {
    // A step with a non-negative map_id is written in key form, and every other step as
    // field[index]; joining the result of the split example gives the same text back.
    if (step.map_id >= 0) {
      absl::StrAppend(&result, "/", step.map_id, "[@", step.key_id, "=",
                      step.key_value, "]");
    } else {
      absl::StrAppend(&result, "/", step.field_id, "[", step.index, "]");
    }
  }
  return result;
}

}  // namespace tool
}  // namespace orvanta
