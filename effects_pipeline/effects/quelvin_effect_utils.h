#ifndef EFFECTS_PIPELINE_EFFECTS_QUELVIN_EFFECT_UTILS_H_
#define EFFECTS_PIPELINE_EFFECTS_QUELVIN_EFFECT_UTILS_H_

#include <cstddef>
#include <cstring>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "framework/calculator.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"

// Template arguments and graph lookups shared by the effect kinds.
namespace quelvin_effect_utils {

// Append one parameter; a later lookup of a repeated key finds the first.
void AddNumToArgs(absl::string_view key, double value,
                  kavemi::TemplateDict* args);
void AddStringToArgs(absl::string_view key, absl::string_view value,
                     kavemi::TemplateDict* args);
// Appends the content token of the embedded resource `resource_path` under
// `key`. A resource without a token is logged and left out, so the graph
// gets the template's default instead.
void AddResourceHashToArgs(absl::string_view key,
                           absl::string_view resource_path,
                           kavemi::TemplateDict* args);

// The first node of `graph` running `calculator` (exact name), owned by
// `graph`; InvalidArgument when there is none.
absl::StatusOr<kavemi::CalculatorGraphConfig::Node*> FindNodeInGraph(
    kavemi::CalculatorGraphConfig* graph, absl::string_view calculator);

// The text of a fixed-size character field of the effects configuration.
// The host promises a NUL within the field; a field without one is refused
// rather than read past.
template <size_t N>
absl::StatusOr<std::string> FixedFieldToString(absl::string_view field_name,
                                               const char (&field)[N]) {
  const size_t length = strnlen(field, N);
  if (length == N) {
    return absl::InvalidArgumentError(absl::StrCat(
        field_name, " is not NUL-terminated within ", N, " bytes"));
  }
  return std::string(field, length);
}

}  // namespace quelvin_effect_utils

#endif  // EFFECTS_PIPELINE_EFFECTS_QUELVIN_EFFECT_UTILS_H_
