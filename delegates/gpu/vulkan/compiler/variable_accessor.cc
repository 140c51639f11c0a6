/*
 * Resolves $...$ placeholders in shader text and writes GLSL declarations for a shader's
 * parameters and shared variables. Registration puts every variable in one map keyed by name and
 * adds its name to one of two ordered sets. Rewrite parses each placeholder into name, index and
 * field, looks it up, and writes either a literal or the name back. The declaration and parameter
 * getters walk the ordered sets, so their output depends only on the names and not on the order of
 * registration. Visitors over the variable's value alternatives supply type names, literals,
 * lengths and component counts.
 */
#include "delegates/gpu/vulkan/compiler/variable_accessor.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tflite {
namespace gpu {
namespace vulkan {

namespace variable_accessor_internal {

// Splits a placeholder on its first "[" and its last "]". For example, "t[i + 1].y" gives name
// "t", index "i + 1" and field ".y". With no "[", everything from the first "." on becomes the
// field, dot included.
ParsedReference Parse(absl::string_view input) {
  ParsedReference reference;
  const size_t open = input.find('[');
  if (open != absl::string_view::npos) {
    // Using rfind keeps nested brackets inside the index: "a[b[1]]" gives index "b[1]".
    const size_t close = input.rfind(']');
    // A "]" only before the "[" is no index either.
    if (close == absl::string_view::npos || close < open) return {};
    reference.name = input.substr(0, open);
    reference.index = input.substr(open + 1, close - open - 1);
    reference.field = input.substr(close + 1);
    return reference;
  }
  const size_t dot = input.find('.');
  if (dot != absl::string_view::npos) {
    reference.name = input.substr(0, dot);
    reference.field = input.substr(dot);
    return reference;
  }
  // No bracket and no dot: the whole text is the name, so an empty input gives an empty name.
  reference.name = input;
  return reference;
}

}  // namespace variable_accessor_internal

namespace {

using variable_accessor_internal::ParsedReference;

// Integers are written as plain decimal with no suffix, for example -3 or 4000000000.
void AppendScalar(std::string* output, int32_t value) {
  absl::StrAppend(output, value);
}
void AppendScalar(std::string* output, uint32_t value) {
  absl::StrAppend(output, value);
}
void AppendScalar(std::string* output, float value) {
  FormatValue(output, value);
}

// Writes a constructor-style literal with no spaces, such as "ivec2(1,-2)". The GLSL type name is
// passed in, so the same code serves int and float vectors.
template <typename T>
void AppendVector(std::string* output, const char* type, const Vec2<T>& v) {
  absl::StrAppend(output, type, "(");
  AppendScalar(output, v.x);
  output->push_back(',');
  AppendScalar(output, v.y);
  output->push_back(')');
}

template <typename T>
void AppendVector(std::string* output, const char* type, const Vec4<T>& v) {
  absl::StrAppend(output, type, "(");
  for (int i = 0; i < 4; ++i) {
    if (i > 0) output->push_back(',');
    AppendScalar(output, v[i]);
  }
  output->push_back(')');
}

// std::visit needs an overload for each alternative of the value type, so adding an alternative
// means adding a case here and in the other visitors. An array gives the type of its elements.
struct VariableTypeGetter {
  const char* operator()(int32_t) const { return "int"; }
  const char* operator()(const Vec2<int32_t>&) const { return "ivec2"; }
  const char* operator()(const Vec4<int32_t>&) const { return "ivec4"; }
  const char* operator()(uint32_t) const { return "uint"; }
  const char* operator()(const Vec4<uint32_t>&) const { return "uvec4"; }
  const char* operator()(float) const { return "float"; }
  const char* operator()(const Vec2<float>&) const { return "vec2"; }
  const char* operator()(const Vec4<float>&) const { return "vec4"; }
  const char* operator()(const std::vector<Vec2<int32_t>>&) const {
    return "ivec2";
  }
  const char* operator()(const std::vector<Vec4<float>>&) const {
    return "vec4";
  }
};

// Appends the literal of the whole value.
struct ConstGenerator {
  template <typename T>
  void operator()(const T& value) const {
    // Scalars are written bare; a fixed-size vector gets its constructor name from
    // VariableTypeGetter.
    if constexpr (std::is_arithmetic_v<T>) {
      AppendScalar(output, value);
    } else {
      AppendVector(output, VariableTypeGetter()(value), value);
    }
  }

  // Overload resolution picks this more specialized overload for arrays. For example, two ivec2
  // elements give "ivec2[2](ivec2(1,2),ivec2(-3,4))". An empty array gives "ivec2[0]()".
  template <typename T>
  void operator()(const std::vector<T>& values) const {
    const char* type = VariableTypeGetter()(values);
    absl::StrAppend(output, type, "[", values.size(), "](");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) output->push_back(',');
      AppendVector(output, type, values[i]);
    }
    output->push_back(')');
  }

  std::string* output;
};

// Element count: 1 for a value of fixed size.
struct LengthGetter {
  template <typename T>
  size_t operator()(const T&) const {
    return 1;
  }
  template <typename T>
  size_t operator()(const std::vector<T>& values) const {
    return values.size();
  }
};

// Only the array alternatives count as variable length, whatever their size.
struct VariableLengthGetter {
  template <typename T>
  bool operator()(const T&) const {
    return false;
  }
  template <typename T>
  bool operator()(const std::vector<T>&) const {
    return true;
  }
};

// The number of components a field may select: 0 for scalars.
struct FieldChecker {
  template <typename T>
  int operator()(const T&) const {
    return 0;
  }
  template <typename T>
  int operator()(const Vec2<T>&) const {
    return 2;
  }
  template <typename T>
  int operator()(const Vec4<T>&) const {
    return 4;
  }
  // An array allows the fields of its element type, found from a default-built element. For
  // example, a vector of Vec2 allows ".x" and ".y", but not ".w".
  template <typename T>
  int operator()(const std::vector<T>&) const {
    return (*this)(T());
  }
};

// Appends the literal of one component of a vector of fixed size; called
// only for components FieldChecker allows.
struct FieldAccessor {
  // Rewrite only calls this with a component number below FieldChecker's count. Scalars and arrays
  // write nothing here: arrays are never inlined, and scalars have no field.
  template <typename T>
  void operator()(const T& value) const {
    if constexpr (!std::is_arithmetic_v<T>) {
      AppendScalar(output, value[component]);
    }
  }
  template <typename T>
  void operator()(const std::vector<T>&) const {}

  int component;
  std::string* output;
};

// ".x" to ".w" select components 0 to 3; any other field selects none (-1).
int SelectedComponent(absl::string_view field) {
  if (field.size() != 2 || field[0] != '.') return -1;
  switch (field[1]) {
    case 'x':
      return 0;
    case 'y':
      return 1;
    case 'z':
      return 2;
    case 'w':
      return 3;
    default:
      return -1;
  }
}

}  // namespace

// These free functions put the visitors behind a plain call, for the getters below and for other
// callers.
bool IsVariableLength(const Variable::ValueType& value) {
  return std::visit(VariableLengthGetter(), value);
}

const char* GetVariableType(const Variable::ValueType& value) {
  return std::visit(VariableTypeGetter(), value);
}

void GetValue(const Variable::ValueType& value, std::string* output) {
  std::visit(ConstGenerator{output}, value);
}

// Non-finite values have no GLSL literal, so their 32-bit pattern is written in hex and read back
// with uintBitsToFloat. This keeps infinities and NaN exactly as they are.
void FormatValue(std::string* output, float value) {
  if (!std::isfinite(value)) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    absl::StrAppendFormat(output, "uintBitsToFloat(0x%08xu)", bits);
    return;
  }
  // The shortest text that reads back as the same float. to_chars, unlike
  // printf, ignores the host process's locale, whose decimal comma would
  // break the shader.
  char buffer[32];
  // 32 chars hold any shortest float form, which is at most about 15 characters, such as
  // "-3.4028235e+38".
  const std::to_chars_result printed =
      std::to_chars(buffer, buffer + sizeof(buffer), value);
  const absl::string_view text(buffer, printed.ptr - buffer);
  output->append(text.data(), text.size());
  // to_chars writes whole numbers such as "1" or "16777216" with no point. Adding ".0" makes them
  // float literals. A form such as "1e+09" already has an exponent and is left as it is.
  if (text.find_first_of(".e") == absl::string_view::npos) {
    output->append(".0");
  }
  output->push_back('f');
}

VariableAccessor::VariableAccessor(bool inline_parameters,
                                   bool push_constant_parameters)
    : inline_parameters_(inline_parameters),
      push_constant_parameters_(push_constant_parameters) {}

// Returns kUnrecognized without writing, so the preprocessor can try other rewriters for the name.
// A malformed access writes a marker into the output and returns kFailed.
RewriteResult VariableAccessor::Rewrite(absl::string_view input,
                                        std::string* output) {
  const ParsedReference reference = variable_accessor_internal::Parse(input);
  // Covers the empty input and a "[" with no later "]", since Parse returns an empty name for
  // both.
  if (reference.name.empty()) {
    output->append("INVALID_SYNTAX");
    return RewriteResult::kFailed;
  }
  const auto it = variables_by_name_.find(reference.name);
  if (it == variables_by_name_.end()) return RewriteResult::kUnrecognized;
  const Variable::ValueType& value = it->second.value;
  const bool variable_length = IsVariableLength(value);
  // Only arrays may be indexed. A fixed-size vector with an index fails in both modes, for example
  // "pair[0]".
  if (!reference.index.empty() && !variable_length) {
    output->append("INVALID_ACCESS_BY_INDEX");
    return RewriteResult::kFailed;
  }
  int component = -1;
  if (!reference.field.empty()) {
    component = SelectedComponent(reference.field);
    // Unknown fields give -1. Scalars allow 0 components, so any field on a scalar fails. ".z" on
    // a Vec2 fails because 2 is not below 2.
    if (component < 0 || component >= std::visit(FieldChecker(), value)) {
      output->append("INVALID_ACCESS_BY_FIELD");
      return RewriteResult::kFailed;
    }
  }
  // Arrays are never written in place: they keep their name, and GetConstDeclarations declares a
  // const array of that name. For example, "pair.y" with pair = (1, -2.5) becomes "-2.5f".
  if (inline_parameters_ && !variable_length) {
    if (component < 0) {
      GetValue(value, output);
    } else {
      std::visit(FieldAccessor{component, output}, value);
    }
    return RewriteResult::kRewritten;
  }
  // The parsed pieces are joined back unchanged. The index text is copied as it stands and never
  // checked, so "table[i + 1].y" comes out the same as it went in.
  absl::StrAppend(output, reference.name);
  if (!reference.index.empty()) {
    absl::StrAppend(output, "[", reference.index, "]");
  }
  absl::StrAppend(output, reference.field);
  return RewriteResult::kRewritten;
}

// The name is copied first because the variable is moved into the map. try_emplace leaves the
// argument alone when the name is already taken, so a duplicate changes neither the map nor the
// name sets.
bool VariableAccessor::AddSharedVariable(Variable&& variable) {
  const std::string name = variable.name;
  if (!variables_by_name_.try_emplace(name, std::move(variable)).second) {
    return false;
  }
  shared_names_.insert(name);
  return true;
}

bool VariableAccessor::AddUniformParameter(Variable&& variable) {
  const std::string name = variable.name;
  if (!variables_by_name_.try_emplace(name, std::move(variable)).second) {
    return false;
  }
  uniform_names_.insert(name);
  return true;
}

// Fixed-size values are never empty; an array is empty only when it has zero elements.
bool VariableAccessor::IsEmptyVariableLength(const Variable& variable) const {
  return IsVariableLength(variable.value) &&
         std::visit(LengthGetter(), variable.value) == 0;
}

// Walks the ascending uniform names and declares only the arrays, as "const T name[] = T[n](...)".
// Fixed-size values are written in place by Rewrite instead.
std::string VariableAccessor::GetConstDeclarations() const {
  // By name, not by the table's order: the text keys the shader caches.
  std::string declarations;
  for (const std::string& name : uniform_names_) {
    const Variable::ValueType& value = variables_by_name_.at(name).value;
    if (!IsVariableLength(value)) continue;
    absl::StrAppend(&declarations, "const ", GetVariableType(value), " ", name,
                    "[] = ");
    GetValue(value, &declarations);
    declarations.append(";\n");
  }
  return declarations;
}

// Arrays with elements are sized by their element count; for example, 16 vec4s give "[16]". The
// values themselves are never written, since shared variables are only declared here.
std::string VariableAccessor::GetSharedVariableDeclarations() const {
  std::string declarations;
  for (const std::string& name : shared_names_) {
    const Variable::ValueType& value = variables_by_name_.at(name).value;
    absl::StrAppend(&declarations, "shared highp ", GetVariableType(value), " ",
                    name);
    if (IsVariableLength(value)) {
      const size_t length = std::visit(LengthGetter(), value);
      if (length == 0) {
        // One element per invocation of the work group.
        declarations.append(
            "[gl_WorkGroupSize.z * gl_WorkGroupSize.y * gl_WorkGroupSize.x]");
      } else {
        absl::StrAppend(&declarations, "[", length, "]");
      }
    }
    declarations.append(";\n");
  }
  return declarations;
}

// In inline mode this returns an empty string, because every value is either written in place or
// declared as a const array.
std::string VariableAccessor::GetUniformParameterDeclarations() const {
  if (inline_parameters_) return "";
  std::string declarations;
  // Adds "[n]" after the name of an array, for example "[2]" for two elements; fixed-size values
  // get nothing.
  const auto append_array_size =
      [&declarations](const Variable::ValueType& value) {
        if (IsVariableLength(value)) {
          absl::StrAppend(&declarations, "[", std::visit(LengthGetter(), value),
                          "]");
        }
      };
  // Plain mode declares every parameter as its own uniform, in ascending name order.
  if (!push_constant_parameters_) {
    for (const std::string& name : uniform_names_) {
      const Variable::ValueType& value = variables_by_name_.at(name).value;
      absl::StrAppend(&declarations, "uniform ", GetVariableType(value), " ",
                      name);
      append_array_size(value);
      declarations.append(";\n");
    }
    return declarations;
  }
  // Ids 0 to 2 are the work-group size.
  int constant_id = 3;
  std::vector<const Variable*> push_constants;
  for (const std::string& name : uniform_names_) {
    const Variable& variable = variables_by_name_.at(name);
    const Variable::ValueType& value = variable.value;
    // Only the three scalar types can be specialization constants. The ids go up by name across
    // all scalar types, so a float "a" gets 3 before an int "c" gets 4.
    if (std::holds_alternative<int32_t>(value) ||
        std::holds_alternative<uint32_t>(value) ||
        std::holds_alternative<float>(value)) {
      // The declared zero is only a default: the value arrives as the
      // specialization constant of this id.
      absl::StrAppend(&declarations, "layout(constant_id = ", constant_id,
                      ") const ", GetVariableType(value), " ", name, " = ",
                      std::holds_alternative<float>(value) ? "0.0" : "0",
                      ";\n");
      ++constant_id;
    } else {
      push_constants.push_back(&variable);
    }
  }
  // With only scalars there is no block; an empty push-constant block is never written.
  if (push_constants.empty()) return declarations;
  // No offsets of our own: the members take std430's, which the pipeline
  // builder follows when it fills the block.
  declarations.append("\nlayout(push_constant) uniform pushConstants {\n");
  for (const Variable* variable : push_constants) {
    absl::StrAppend(&declarations, "  ", GetVariableType(variable->value), " ",
                    variable->name);
    append_array_size(variable->value);
    declarations.append(";\n");
  }
  declarations.append("};\n");
  return declarations;
}

// Copies each parameter out of the map in ascending name order, the same order the constant ids
// and block members were given. This list is empty when inlining.
std::vector<Variable> VariableAccessor::GetUniformParameters() const {
  std::vector<Variable> parameters;
  if (inline_parameters_) return parameters;
  parameters.reserve(uniform_names_.size());
  for (const std::string& name : uniform_names_) {
    parameters.push_back(variables_by_name_.at(name));
  }
  return parameters;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
