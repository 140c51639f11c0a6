/*
 * Expands a graph template into a graph config by editing the template's serialized config. The
 * rule list is read as a tree by path prefix. Each rule reads the value at its field path.
 * Directives (if, param, for) or expressions turn that value into zero or more replacement values,
 * which are written back last rule first. Expressions are evaluated against env_, which holds the
 * caller's arguments plus bindings made by param and for. Failures inside rules and expressions
 * are recorded in a shared list and show as missing or zero values instead of stopping expansion.
 */
#include "framework/tool/template_expander.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "framework/tool/proto_util_lite.h"
#include "framework/tool/template_parser.h"
#include "strings/numbers.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace {

using ::kavemi::CalculatorGraphConfig;
using ::kavemi::CalculatorGraphTemplate;
using ::kavemi::TemplateArgument;
using ::kavemi::TemplateDict;
using ::kavemi::TemplateExpression;
using FieldType = ProtoUtilLite::FieldType;
using ProtoPath = ProtoUtilLite::ProtoPath;

// Nesting of directives and of expressions that the expander follows; the
// parser never writes deeper ones.
constexpr int kMaxNesting = 100;

bool ProtoPathStartsWith(const std::string& path, const std::string& prefix) {
  return absl::StartsWith(path, prefix);
}

// Returns the first entry with the key, or null; the pointer refers into dict and lasts only while
// dict is unchanged.
const TemplateArgument* GetItem(const TemplateDict& dict,
                                const std::string& name) {
  for (const auto& entry : dict.arg()) {
    if (entry.key() == name) return &entry.value();
  }
  return nullptr;
}

// Sets the last entry named `name` to `value`, removes it when `value` is
// null, or appends an entry.
void PutItem(TemplateDict* dict, const std::string& name,
             const TemplateArgument* value) {
  // Searching from the end means a key bound more than once has its latest binding edited or
  // removed.
  for (int i = dict->arg_size() - 1; i >= 0; --i) {
    if (dict->arg(i).key() != name) continue;
    if (value != nullptr) {
      *dict->mutable_arg(i)->mutable_value() = *value;
    } else {
      dict->mutable_arg()->DeleteSubrange(i, 1);
    }
    return;
  }
  if (value == nullptr) return;
  auto* entry = dict->add_arg();
  entry->set_key(name);
  *entry->mutable_value() = *value;
}

TemplateArgument AsArgument(std::string text) {
  TemplateArgument result;
  result.set_str(std::move(text));
  return result;
}

TemplateArgument AsArgument(double number) {
  TemplateArgument result;
  result.set_num(number);
  return result;
}

// Where a rule applies, relative to `base_path`, with map keys in the wire
// form of their types.
absl::Status ParseProtoPath(const TemplateExpression& rule,
                            const std::string& base_path, ProtoPath* result) {
  ProtoPath base;
  RETURN_IF_ERROR(ProtoPathSplit(base_path, &base));
  RETURN_IF_ERROR(ProtoPathSplit(rule.path(), result));
  // Map steps take key types in order from rule.key_type, and their key text is replaced by
  // serialized bytes so it can be matched inside the encoded message.
  int key_index = 0;
  for (auto& step : *result) {
    if (step.map_id < 0) continue;
    if (key_index >= rule.key_type_size()) {
      return absl::InvalidArgumentError(
          absl::StrCat("No key type for the map step of: ", rule.path()));
    }
    const auto key_type = static_cast<FieldType>(rule.key_type(key_index++));
    std::vector<std::string> key_bytes;
    RETURN_IF_ERROR(
        ProtoUtilLite::Serialize({step.key_value}, key_type, &key_bytes));
    step.key_type = key_type;
    step.key_value = key_bytes.front();
  }
  // Dropping as many leading steps as base_path has makes the path relative to the value being
  // edited: a base of two steps and a rule path of three leave only the last step.
  result->erase(result->begin(),
                result->begin() + std::min(base.size(), result->size()));
  return absl::OkStatus();
}

class TemplateExpanderImpl {
 public:
  explicit TemplateExpanderImpl(std::vector<absl::Status>* errors)
      : errors_(errors) {}

  bool ExpandTemplates(const TemplateDict& args,
                       const CalculatorGraphTemplate& templ,
                       CalculatorGraphConfig* output) {
    std::string base;
    // Partial serialization, so a config with unset required fields can still be expanded.
    if (!templ.config().SerializePartialToString(&base)) return false;
    rules_ = templ;
    rules_.clear_config();
    env_ = args;
    std::vector<std::string> result;
    // Start 0 with an empty base path takes the top-level rules, since every path starts with the
    // empty string.
    if (!ExpandNestedRules(0, "", base, &result)) return false;
    CalculatorGraphConfig expanded;
    // The top level appends one value on success; no value, or bytes that no longer parse as a
    // config, fails.
    if (result.size() != 1 || !expanded.ParseFromString(result.front())) {
      return false;
    }
    // output stays untouched on failure, but the swap happens even when errors were recorded along
    // the way.
    output->Swap(&expanded);
    return true;
  }

 private:
  void RecordError(absl::Status status) {
    errors_->push_back(std::move(status));
  }

  // Expands the rules directly under `base_path` from `start` on against
  // `base` and appends the edited value.
  bool ExpandNestedRules(int start, const std::string& base_path,
                         const std::string& base,
                         std::vector<std::string>* result) {
    const std::vector<int> rules = GetNestedRules(start, base_path);
    std::vector<std::vector<std::string>> edits;
    for (int i : rules) {
      std::vector<std::string> base_values;
      absl::Status status =
          GetBaseValue(base_path, rules_.rule(i), base, &base_values);
      if (!status.ok()) {
        RecordError(std::move(status));
        return false;
      }
      std::vector<std::string> values;
      ExpandTemplateRule(i, base_values.front(), &values);
      edits.push_back(std::move(values));
    }
    // The last edit first, so that the paths of earlier rules still address
    // their values whatever later edits insert or remove.
    std::string value = base;
    for (int k = static_cast<int>(rules.size()) - 1; k >= 0; --k) {
      absl::Status status =
          ReplaceBaseValue(base_path, rules_.rule(rules[k]), edits[k], &value);
      if (!status.ok()) {
        RecordError(std::move(status));
        return false;
      }
    }
    // Exactly one edited value is appended on success, and none on failure.
    result->push_back(std::move(value));
    return true;
  }

  // The rules directly under `base_path`; rules under the path of a kept
  // rule belong to its body. A declaration takes all later rules.
  std::vector<int> GetNestedRules(int start, const std::string& base_path) {
    std::vector<int> result;
    // The first rule is kept unless its path begins with this start value; after that, each kept
    // rule's path hides the rules below it.
    std::string last = "-1[-1]";
    for (int i = start; i < rules_.rule_size(); ++i) {
      const std::string& path = rules_.rule(i).path();
      if (!ProtoPathStartsWith(path, base_path)) break;
      if (!ProtoPathStartsWith(path, last)) {
        result.push_back(i);
        last = path;
      }
    }
    return result;
  }

  absl::Status GetBaseValue(const std::string& base_path,
                            const TemplateExpression& rule,
                            const std::string& base,
                            std::vector<std::string>* values) {
    if (rule.path().empty()) {
      values->push_back(base);
      return absl::OkStatus();
    }
    // A conditional singular field carries its own value, since the base does not hold it.
    if (rule.has_field_value()) {
      values->push_back(rule.field_value());
      return absl::OkStatus();
    }
    ProtoPath path;
    RETURN_IF_ERROR(ParseProtoPath(rule, base_path, &path));
    RETURN_IF_ERROR(ProtoUtilLite::GetFieldRange(
        base, path, 1, static_cast<FieldType>(rule.field_type()), values));
    // A missing field is an error, so a rule without field_value can only edit a value the base
    // holds.
    if (values->empty()) {
      return absl::NotFoundError(
          absl::StrCat("No value at template path: ", rule.path()));
    }
    return absl::OkStatus();
  }

  absl::Status ReplaceBaseValue(const std::string& base_path,
                                const TemplateExpression& rule,
                                const std::vector<std::string>& values,
                                std::string* value) {
    if (rule.path().empty()) {
      // With no values the base stays as it is; otherwise the first value replaces it whole.
      if (!values.empty()) *value = values.front();
      return absl::OkStatus();
    }
    ProtoPath path;
    RETURN_IF_ERROR(ParseProtoPath(rule, base_path, &path));
    const auto field_type = static_cast<FieldType>(rule.field_type());
    if (!rule.has_field_value()) {
      // Replaces the one value read earlier with all of the edits: a for that yields three values
      // turns one field into three, and an if that yields none removes it.
      return ProtoUtilLite::ReplaceFieldRange(value, path, 1, field_type,
                                              values);
    }
    // A conditional singular field: its value was held outside the
    // description, so it is inserted, and only once.
    if (!values.empty()) {
      int count = 0;
      RETURN_IF_ERROR(
          ProtoUtilLite::GetFieldCount(*value, path, field_type, &count));
      if (count > 0) {
        return absl::InvalidArgumentError(absl::StrCat(
            "Multiple values specified for non-repeated field: ",
            rule.path()));
      }
    }
    // Index 0 with a range length of 0 replaces no existing value, so the values are inserted.
    path.back().index = 0;
    return ProtoUtilLite::ReplaceFieldRange(value, path, 0, field_type,
                                            values);
  }

  // Every rule reports success; what fails inside is recorded and shows as
  // missing values.
  void ExpandTemplateRule(int i, const std::string& base,
                          std::vector<std::string>* result) {
    // Counts directives and their bodies through the recursion; past the limit the rule yields no
    // values.
    if (nesting_ >= kMaxNesting) {
      RecordError(absl::InvalidArgumentError(absl::StrCat(
          "Template rules are nested more than ", kMaxNesting,
          " levels deep at: ", rules_.rule(i).path())));
      return;
    }
    ++nesting_;
    const std::string& op = rules_.rule(i).op();
    if (op == "if") {
      ExpandConditionalRule(i, base, result);
    } else if (op == "param") {
      ExpandDeclaration(i, base, result);
    } else if (op == "for") {
      ExpandIterationRule(i, base, result);
    } else {
      ExpandExpressionRule(i, result);
    }
    --nesting_;
  }

  // The body of rule `i`: the next rule when it governs the same field (a
  // nested directive, or the expression of the governed value), otherwise
  // the rules under rule `i`'s path.
  void ExpandPeerRules(int i, const std::string& base,
                       std::vector<std::string>* result) {
    const TemplateExpression& rule = rules_.rule(i);
    // Same path means the next rule governs this rule's field, as when an if is followed by a for
    // on that field.
    if (i + 1 < rules_.rule_size() &&
        rules_.rule(i + 1).path() == rule.path()) {
      ExpandTemplateRule(i + 1, base, result);
    } else {
      // Otherwise the body is the rules nested under this path, expanded against base into one
      // appended value.
      ExpandNestedRules(i + 1, rule.path(), base, result);
    }
  }

  void ExpandConditionalRule(int i, const std::string& base,
                             std::vector<std::string>* result) {
    const TemplateExpression& rule = rules_.rule(i);
    if (rule.arg_size() != 1) {
      RecordError(absl::InvalidArgumentError(absl::StrCat(
          "\"if\" takes one condition, got: ", rule.arg_size())));
      return;
    }
    // A false condition appends nothing, so the governed field is dropped when the edits are
    // written back.
    if (AsBool(EvalExpression(rule.arg(0)))) {
      ExpandPeerRules(i, base, result);
    }
  }

  void ExpandDeclaration(int i, const std::string& base,
                         std::vector<std::string>* result) {
    // A run of declarations binds in turn and shares one body, without
    // nesting one call per declaration.
    while (true) {
      const TemplateExpression& rule = rules_.rule(i);
      if (rule.arg_size() < 1 || rule.arg_size() > 2) {
        RecordError(absl::InvalidArgumentError(
            "Param declaration must specify a parameter name and may "
            "specify a single default value."));
      }
      if (rule.arg_size() == 2) {
        // The default is evaluated, and its errors recorded, even when the caller supplied the
        // argument.
        const TemplateArgument value = EvalExpression(rule.arg(1));
        // An argument given by the caller wins over the default.
        if (GetItem(env_, rule.arg(0).param()) == nullptr) {
          PutItem(&env_, rule.arg(0).param(), &value);
        }
      }
      // The next declaration is folded in only when it is another param at the same path.
      if (i + 1 < rules_.rule_size() && rules_.rule(i + 1).op() == "param" &&
          rules_.rule(i + 1).path() == rule.path()) {
        ++i;
        continue;
      }
      break;
    }
    // Bindings made here are not undone, so rules expanded later still see them.
    ExpandPeerRules(i, base, result);
  }

  void ExpandIterationRule(int i, const std::string& base,
                           std::vector<std::string>* result) {
    const TemplateExpression& rule = rules_.rule(i);
    if (rule.arg_size() != 2 || rule.arg(0).param().empty()) {
      RecordError(absl::InvalidArgumentError(
          "\"for\" takes a variable name and a list."));
      return;
    }
    const std::string& name = rule.arg(0).param();
    // Anything but a list has no elements, so the body is expanded zero times and the field is
    // dropped.
    const TemplateArgument items = EvalExpression(rule.arg(1));
    std::optional<TemplateArgument> saved;
    // The outer binding of the same name is saved so it is visible again after the loop.
    if (const TemplateArgument* prior = GetItem(env_, name)) saved = *prior;
    for (const TemplateArgument& item : items.element()) {
      PutItem(&env_, name, &item);
      // Each element expands the body once and appends its values to the same result.
      ExpandPeerRules(i, base, result);
    }
    // Restores the saved value, or removes the name if it was unbound before the loop.
    PutItem(&env_, name, saved.has_value() ? &*saved : nullptr);
  }

  void ExpandExpressionRule(int i, std::vector<std::string>* result) {
    const TemplateExpression& rule = rules_.rule(i);
    const TemplateArgument value = EvalExpression(rule);
    absl::Status status = AsFieldValues(
        value, static_cast<FieldType>(rule.field_type()), result);
    if (status.ok() && result->empty()) {
      // A list or an empty value fills no field; "for" repeats a value.
      status = absl::InvalidArgumentError(absl::StrCat(
          "Template expression gives no value for the field at: ",
          rule.path()));
    }
    if (!status.ok()) {
      RecordError(std::move(status));
      // Clears everything result holds, including values appended before this call, so the field
      // gets nothing from it.
      result->clear();
    }
  }

  absl::Status AsFieldValues(const TemplateArgument& value,
                             FieldType field_type,
                             std::vector<std::string>* result) {
    if (value.has_dict()) {
      // A dictionary is written as a kavemi.TemplateDict, which only a
      // message field can hold.
      if (field_type != ProtoUtilLite::WireFormatLite::TYPE_MESSAGE) {
        return absl::InvalidArgumentError(absl::StrCat(
            "A dictionary argument needs a message field, not one of type ",
            static_cast<int>(field_type), "."));
      }
      std::string bytes;
      // A dictionary that cannot be serialized fails with an internal error.
      RET_CHECK(value.dict().SerializePartialToString(&bytes))
          << "args[i].dict().SerializePartialToString(&dict_bytes)";
      result->push_back(std::move(bytes));
      return absl::OkStatus();
    }
    std::string text;
    if (value.has_str()) {
      text = value.str();
    } else if (value.has_num()) {
      text = strings::RoundTripDtoa(value.num());
    } else {
      // Lists and empty values give no field values and no error here; the caller reports the
      // missing value.
      return absl::OkStatus();
    }
    std::vector<std::string> field_values;
    // The text is encoded in the wire form of field_type and appended.
    RETURN_IF_ERROR(ProtoUtilLite::Serialize({text}, field_type, &field_values));
    result->insert(result->end(), field_values.begin(), field_values.end());
    return absl::OkStatus();
  }

  TemplateArgument EvalExpression(const TemplateExpression& expr) {
    // Bounds expression recursion separately from directive nesting; past the limit the result is
    // an empty argument.
    if (eval_nesting_ >= kMaxNesting) {
      RecordError(absl::InvalidArgumentError(absl::StrCat(
          "Template expression is nested more than ", kMaxNesting,
          " levels deep.")));
      return TemplateArgument();
    }
    ++eval_nesting_;
    TemplateArgument result = EvalOperator(expr);
    --eval_nesting_;
    return result;
  }

  TemplateArgument EvalOperator(const TemplateExpression& expr) {
    const std::string& op = expr.op();
    // These three are handled before arguments are evaluated: a dot's second argument is a field
    // name, a literal is its own text, and any other expression with a param is a variable
    // reference.
    if (op == ".") return EvalDot(expr);
    if (op == "literal") return AsArgument(expr.param());
    if (expr.has_param()) return EvalParam(expr);

    std::vector<TemplateArgument> args;
    // Arguments are evaluated eagerly, so both sides of && and || always run and record their
    // errors.
    for (const TemplateExpression& arg : expr.arg()) {
      args.push_back(EvalExpression(arg));
    }
    if (op == "dict") return AsDict(args);
    if (op == "list") return AsList(args);
    // Directive ops inside an expression evaluate to an empty argument.
    if (op == "if" || op == "for" || op == "param") return TemplateArgument();

    const bool unary = op == "paren" || op == "!" || op == "size" ||
                       op == "lowercase" || op == "uppercase";
    const size_t needed = unary ? 1 : 2;
    // Extra arguments are ignored; only too few are an error.
    if (args.size() < needed) {
      RecordError(absl::InvalidArgumentError(absl::StrCat(
          "Operator \"", op, "\" takes ", needed,
          needed == 1 ? " argument" : " arguments", ", got: ", args.size())));
      return TemplateArgument();
    }
    const TemplateArgument& a = args[0];
    if (op == "paren") return a;
    if (op == "!") return AsArgument(AsBool(a) ? 0.0 : 1.0);
    if (op == "size") {
      return AsArgument(static_cast<double>(
          a.has_dict() ? a.dict().arg_size() : a.element_size()));
    }
    if (op == "lowercase") return AsArgument(absl::AsciiStrToLower(AsString(a)));
    if (op == "uppercase") return AsArgument(absl::AsciiStrToUpper(AsString(a)));

    const TemplateArgument& b = args[1];
    if (op == "+") {
      // Numeric when both sides read as numbers, so "2" + 3 gives 5 while "a" + 3 gives "a3".
      if (IsNum(a) && IsNum(b)) return AsArgument(AsNum(a) + AsNum(b));
      return AsArgument(AsString(a) + AsString(b));
    }
    if (op == "concat") return AsArgument(AsString(a) + AsString(b));
    if (op == "-") return AsArgument(AsNum(a) - AsNum(b));
    if (op == "*") return AsArgument(AsNum(a) * AsNum(b));
    if (op == "/") return AsArgument(AsNum(a) / AsNum(b));
    if (op == "min") return AsArgument(std::min(AsNum(a), AsNum(b)));
    if (op == "max") return AsArgument(std::max(AsNum(a), AsNum(b)));
    if (op == "&&") return AsArgument(AsBool(a) && AsBool(b) ? 1.0 : 0.0);
    if (op == "||") return AsArgument(AsBool(a) || AsBool(b) ? 1.0 : 0.0);
    const int order = CompareArgs(a, b);
    if (op == ">") return AsArgument(order > 0 ? 1.0 : 0.0);
    if (op == "<") return AsArgument(order < 0 ? 1.0 : 0.0);
    if (op == ">=") return AsArgument(order >= 0 ? 1.0 : 0.0);
    if (op == "<=") return AsArgument(order <= 0 ? 1.0 : 0.0);
    if (op == "==") return AsArgument(order == 0 ? 1.0 : 0.0);
    if (op == "!=") return AsArgument(order != 0 ? 1.0 : 0.0);
    return TemplateArgument();
  }

  TemplateArgument EvalParam(const TemplateExpression& expr) {
    if (const TemplateArgument* value = GetItem(env_, expr.param())) {
      return *value;
    }
    RecordError(absl::NotFoundError(absl::StrCat("param: ", expr.param())));
    // A missing parameter is recorded and reads as 0 so evaluation can go on.
    return AsArgument(0.0);
  }

  TemplateArgument EvalDot(const TemplateExpression& expr) {
    if (expr.arg_size() < 2) {
      RecordError(absl::InvalidArgumentError(absl::StrCat(
          "Operator \".\" takes 2 arguments, got: ", expr.arg_size())));
      return TemplateArgument();
    }
    // A value that is not a dictionary counts as an empty one.
    const TemplateArgument dict = EvalExpression(expr.arg(0));
    const std::string& name = expr.arg(1).param();
    if (const TemplateArgument* value = GetItem(dict.dict(), name)) {
      return *value;
    }
    RecordError(absl::NotFoundError(absl::StrCat("param field: ", name)));
    return AsArgument(0.0);
  }

  TemplateArgument AsDict(const std::vector<TemplateArgument>& args) {
    if (args.size() % 2 != 0) {
      RecordError(absl::InvalidArgumentError(absl::StrCat(
          "Dict requires an even number of arguments, got: ", args.size())));
      return TemplateArgument();
    }
    TemplateArgument result;
    TemplateDict* dict = result.mutable_dict();
    for (size_t i = 0; i < args.size(); i += 2) {
      auto* entry = dict->add_arg();
      // Keys are converted to text, so a numeric key 1 becomes the key "1".
      entry->set_key(AsString(args[i]));
      *entry->mutable_value() = args[i + 1];
    }
    return result;
  }

  static TemplateArgument AsList(const std::vector<TemplateArgument>& args) {
    TemplateArgument result;
    for (const TemplateArgument& arg : args) *result.add_element() = arg;
    return result;
  }

  static bool IsNum(const TemplateArgument& value) {
    double unused;
    // Text counts as a number whenever it parses as a double, so "3.5" is numeric.
    if (value.has_str()) return absl::SimpleAtod(value.str(), &unused);
    return value.has_num();
  }

  double AsNum(const TemplateArgument& value) {
    if (value.has_num()) return value.num();
    if (!value.has_str()) return 0;
    double result;
    if (absl::SimpleAtod(value.str(), &result)) return result;
    // Text that is not a number is recorded as an error, with the text as its message, and reads
    // as 0.
    RecordError(absl::InvalidArgumentError(value.str()));
    return 0;
  }

  static std::string AsString(const TemplateArgument& value) {
    if (value.has_str()) return value.str();
    // absl::StrCat writes at most six significant digits, so 0.1234567 becomes "0.123457".
    if (value.has_num()) return absl::StrCat(value.num());
    return "";
  }

  bool AsBool(const TemplateArgument& value) {
    if (value.has_num()) return value.num() != 0;
    if (!value.has_str()) return false;
    bool result;
    // Texts such as true and false are parsed; other text is recorded as an error and counts as
    // false.
    if (absl::SimpleAtob(value.str(), &result)) return result;
    RecordError(absl::InvalidArgumentError(value.str()));
    return false;
  }

  // -1, 0 or 1: numerically when both read as numbers (NaN orders first),
  // otherwise by their text.
  int CompareArgs(const TemplateArgument& a, const TemplateArgument& b) {
    if (IsNum(a) && IsNum(b)) {
      // "10" and 9 both read as numbers and compare as 10 above 9, whereas by text "10" would come
      // before "9".
      const double difference = AsNum(a) - AsNum(b);
      return difference > 0 ? 1 : difference == 0 ? 0 : -1;
    }
    const int order = AsString(a).compare(AsString(b));
    return order > 0 ? 1 : order == 0 ? 0 : -1;
  }

  CalculatorGraphTemplate rules_;
  // Argument bindings: the caller's args, plus defaults from param and loop variables from for.
  TemplateDict env_;
  // Not owned; every recorded failure is appended here.
  std::vector<absl::Status>* errors_;
  // Depth of directive expansion, bounded by kMaxNesting.
  int nesting_ = 0;
  // Depth of expression evaluation, bounded by kMaxNesting on its own.
  int eval_nesting_ = 0;
};

}  // namespace

absl::Status TemplateExpander::ExpandTemplates(
    const TemplateDict& args, const CalculatorGraphTemplate& templ,
    CalculatorGraphConfig* output) {
  // Errors from an earlier call are dropped, so the list covers only this expansion.
  errors_.clear();
  TemplateExpanderImpl impl(&errors_);
  // The internal error is added whenever expansion fails, after any errors recorded on the way.
  if (!impl.ExpandTemplates(args, templ, output)) {
    errors_.push_back(absl::InternalError("ExpandTemplates failed"));
  }
  for (const absl::Status& error : errors_) {
    LOG(ERROR) << error;
  }
  // All errors are logged, and the first one is returned even when a config was produced.
  return errors_.empty() ? absl::OkStatus() : errors_.front();
}

}  // namespace tool
}  // namespace orvanta
