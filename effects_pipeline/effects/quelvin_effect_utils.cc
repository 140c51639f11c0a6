/*
 * Appends keyed number and string parameters to a template dictionary, and adds an embedded
 * resource's hash token as a string. It also finds a graph node by calculator name. Every add goes
 * through AddArg, so a key that is already present gets a second entry.
 */
#include "effects_pipeline/effects/quelvin_effect_utils.h"

#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "effects_pipeline/utils/resource_loader.h"

namespace quelvin_effect_utils {
namespace {

// Appends a parameter under `key` and returns its value, still unset and owned by `args`, for the
// caller to fill as a number or a string.
kavemi::TemplateArgument* AddArg(absl::string_view key,
                                 kavemi::TemplateDict* args) {
  kavemi::TemplateDict::Parameter* param = args->add_arg();
  param->set_key(std::string(key));
  return param->mutable_value();
}

}  // namespace

void AddNumToArgs(absl::string_view key, double value,
                  kavemi::TemplateDict* args) {
  AddArg(key, args)->set_num(value);
}

void AddStringToArgs(absl::string_view key, absl::string_view value,
                     kavemi::TemplateDict* args) {
  AddArg(key, args)->set_str(std::string(value));
}

void AddResourceHashToArgs(absl::string_view key,
                           absl::string_view resource_path,
                           kavemi::TemplateDict* args) {
  std::string token;
  const absl::Status status =
      quelvin::GetEmbeddedResourceHash(resource_path, &token);
  if (!status.ok()) {
    LOG(ERROR) << "Failed to add resource hash: " << status.message();
    return;
  }
  AddStringToArgs(key, token, args);
}

absl::StatusOr<kavemi::CalculatorGraphConfig::Node*> FindNodeInGraph(
    kavemi::CalculatorGraphConfig* graph, absl::string_view calculator) {
  for (kavemi::CalculatorGraphConfig::Node& node : *graph->mutable_node()) {
    // Scans the nodes in order. The returned pointer is valid only while `graph`'s node list is
    // not changed.
    if (node.calculator() == calculator) return &node;
  }
  return absl::InvalidArgumentError(
      absl::StrCat("Could not find node in graph: ", calculator));
}

}  // namespace quelvin_effect_utils
