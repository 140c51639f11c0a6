#ifndef FRAMEWORK_TEMPLATE_SUBGRAPH_H_
#define FRAMEWORK_TEMPLATE_SUBGRAPH_H_

#include <string>

#include "absl/status/statusor.h"
#include "framework/calculator.pb.h"
#include "framework/subgraph.h"

namespace orvanta {

// A subgraph made from a graph template: the node's TemplateSubgraphOptions
// arguments, followed by the stored defaults, are expanded into the
// template. The template and the defaults are kept serialized
// (kavemi::CalculatorGraphTemplate and kavemi::TemplateDict); empty defaults
// mean none.
class TemplateSubgraph : public Subgraph {
 public:
  TemplateSubgraph(std::string serialized_template,
                   std::string serialized_default_args);

  absl::StatusOr<kavemi::CalculatorGraphConfig> GetConfig(
      const kavemi::CalculatorGraphConfig::Node& node) override;

 private:
  std::string serialized_template_;
  std::string serialized_default_args_;
};

}  // namespace orvanta

#endif  // FRAMEWORK_TEMPLATE_SUBGRAPH_H_
