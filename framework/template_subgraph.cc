/*
 * Expands a stored graph template into a configuration each time GetConfig is called. The node's
 * TemplateSubgraphOptions dictionary is merged with the stored defaults, the serialized template
 * is parsed, and TemplateExpander fills it. Nothing parsed is cached between calls.
 */
#include "framework/template_subgraph.h"

#include <utility>

#include "framework/tool/calculator_graph_template.pb.h"
#include "framework/tool/template_expander.h"
#include "util/task/status_macros.h"

namespace orvanta {

TemplateSubgraph::TemplateSubgraph(std::string serialized_template,
                                   std::string serialized_default_args)
    : serialized_template_(std::move(serialized_template)),
      serialized_default_args_(std::move(serialized_default_args)) {}

absl::StatusOr<kavemi::CalculatorGraphConfig> TemplateSubgraph::GetConfig(
    const kavemi::CalculatorGraphConfig::Node& node) {
  // The node's arguments come first, so they win over the defaults.
  kavemi::TemplateDict arguments =
      Subgraph::GetOptions<kavemi::TemplateSubgraphOptions>(node).dict();
  kavemi::TemplateDict defaults;
  if (defaults.ParseFromString(serialized_default_args_)) {
    // MergeFrom appends the default args after the node's, which is what gives the node's
    // same-named args precedence.
    arguments.MergeFrom(defaults);
  }
  kavemi::CalculatorGraphTemplate templ;
  // The template is parsed again on every call; unreadable bytes become an Internal error.
  if (!templ.ParseFromString(serialized_template_)) {
    return absl::InternalError("Could not parse subgraph template.");
  }
  kavemi::CalculatorGraphConfig config;
  tool::TemplateExpander expander;
  // An expander failure turns into an Internal status whose message quotes this expression.
  RET_CHECK_OK(expander.ExpandTemplates(arguments, templ, &config));
  return config;
}

}  // namespace orvanta
