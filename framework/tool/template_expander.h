#ifndef FRAMEWORK_TOOL_TEMPLATE_EXPANDER_H_
#define FRAMEWORK_TOOL_TEMPLATE_EXPANDER_H_

#include <vector>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/tool/calculator_graph_template.pb.h"

namespace orvanta {
namespace tool {

// Turns a graph template and its arguments into a graph description: rule
// expressions replace placeholders, "if" rules keep or drop fields, "for"
// rules repeat them and "param" rules declare defaults.
//
// Every problem is recorded and logged, and expansion goes on with a
// substitute value; the first problem is returned. One expansion at a time
// per object.
class TemplateExpander {
 public:
  TemplateExpander() = default;

  // On a failure of the expansion as a whole `output` is left unchanged;
  // a failed rule only loses its own value.
  absl::Status ExpandTemplates(const kavemi::TemplateDict& args,
                               const kavemi::CalculatorGraphTemplate& templ,
                               kavemi::CalculatorGraphConfig* output);

 private:
  std::vector<absl::Status> errors_;
};

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_TEMPLATE_EXPANDER_H_
