#ifndef DELEGATES_GPU_VULKAN_COMPILER_VARIABLE_ACCESSOR_H_
#define DELEGATES_GPU_VULKAN_COMPILER_VARIABLE_ACCESSOR_H_

#include <set>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "delegates/gpu/vulkan/compiler/preprocessor.h"
#include "delegates/gpu/vulkan/variable.h"

namespace tflite {
namespace gpu {
namespace vulkan {

namespace variable_accessor_internal {

// A parameter reference: name, optional "[" index "]", optional field such
// as ".x". Views into the parsed text; an empty name means it is not one.
struct ParsedReference {
  absl::string_view name;
  absl::string_view index;
  absl::string_view field;
};

// Nothing is trimmed. A "[" without a later "]" gives an empty result.
ParsedReference Parse(absl::string_view input);

}  // namespace variable_accessor_internal

// The arrays (the two vector alternatives).
bool IsVariableLength(const Variable::ValueType& value);

// "int", "ivec2", "vec4", ...; an array gives its element type.
const char* GetVariableType(const Variable::ValueType& value);

// Appends the value as a GLSL literal: "-3", "ivec2(1,-2)", "0.5f",
// "vec4[2](vec4(...),vec4(...))". No literal holds a space.
void GetValue(const Variable::ValueType& value, std::string* output);

// Appends a float literal that reads back as the same float: the shortest
// such digits, a point or an exponent, and "f" ("0.5f", "1.0f", "1e-10f").
// Infinities and NaN, which GLSL has no literal for, are written through
// their bits.
void FormatValue(std::string* output, float value);

// Resolves the parameter placeholders of a shader body and declares the
// shader's parameters and shared variables. With `inline_parameters` the
// values of fixed size are written into the text as literals and arrays
// become const arrays; otherwise the names stay and the parameters are
// declared, with `push_constant_parameters` as specialization constants
// (scalars) and one push-constant block (the rest), else as plain uniforms.
// Declarations come in ascending name order, so the same parameters always
// give the same text. One per shader, on one thread.
class VariableAccessor : public InlineRewrite {
 public:
  VariableAccessor(bool inline_parameters, bool push_constant_parameters);

  RewriteResult Rewrite(absl::string_view input, std::string* output) final;

  // Parameters and shared variables share one name space: a name taken by
  // either gives false and changes nothing.
  bool AddSharedVariable(Variable&& variable);
  bool AddUniformParameter(Variable&& variable);

  // An array with no elements.
  bool IsEmptyVariableLength(const Variable& variable) const;

  // The const arrays of the inlined parameters.
  std::string GetConstDeclarations() const;
  std::string GetSharedVariableDeclarations() const;
  std::string GetUniformParameterDeclarations() const;
  // The parameters not inlined, in ascending name order: the order of the
  // constant ids and push-constant members that the pipeline builder fills.
  std::vector<Variable> GetUniformParameters() const;

 private:
  const bool inline_parameters_;
  const bool push_constant_parameters_;
  absl::flat_hash_map<std::string, Variable> variables_by_name_;
  std::set<std::string> shared_names_;
  std::set<std::string> uniform_names_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_VARIABLE_ACCESSOR_H_
