#ifndef FRAMEWORK_TOOL_OPTIONS_UTIL_H_
#define FRAMEWORK_TOOL_OPTIONS_UTIL_H_

#include <string>

#include "absl/status/status.h"
#include "framework/calculator.pb.h"
#include "framework/tool/field_data.pb.h"
#include "framework/tool/options_field_util.h"

namespace orvanta {
namespace tool {

// Carries out the option declarations (`option_value`) of `config`'s nodes:
// the graph's options, with the parent node's options of the same type
// merged over them, are copied into the declared node option fields.
absl::Status DefineGraphOptions(const kavemi::CalculatorGraphConfig::Node& parent_node,
                                kavemi::CalculatorGraphConfig* config);

// The work of DefineGraphOptions. Each node's declarations are applied in
// order and then removed; a node written to holds its options in
// `node_options`.
absl::Status CopyLiteralOptions(kavemi::CalculatorGraphConfig::Node parent_node,
                                kavemi::CalculatorGraphConfig* config);

// The option type named by a canonical tag's leading "Ext::" segment, or "*".
std::string ExtensionType(const std::string& option_fields_tag);

// The field path of a canonical tag within options of type `message_type`.
options_field_util::FieldPath GetPath(const std::string& option_fields_tag,
                                      const std::string& message_type);

// The full message name of a message value.
std::string MessageType(kavemi::FieldData message);

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_OPTIONS_UTIL_H_
