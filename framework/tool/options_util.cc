/*
 * Applies the option declarations of a graph config's nodes. For each "node tag:graph tag" entry
 * in a node's option_value, CopyLiteralOptions merges the parent node's options over the graph's
 * options of the graph tag's type. It then reads the values at the graph path and merges them into
 * the node's options at the node path, writing those back before the next entry is read.
 * ExtensionType, GetPath and MessageType turn tags and type URLs into the type names and paths
 * this needs, and DefineGraphOptions only forwards to CopyLiteralOptions.
 */
#include "framework/tool/options_util.h"

#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "compat/log/log.h"
#include "framework/tool/options_registry.h"
#include "framework/tool/options_syntax_util.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {

using options_field_util::FieldPath;

std::string ExtensionType(const std::string& option_fields_tag) {
  OptionsSyntaxUtil syntax_util;
  // No descriptor is needed because only the leading segment's extension type is read:
  // "OPTIONS/Ext::a.B/x" gives "a.B" and "OPTIONS/model_path" gives "*".
  FieldPath path = syntax_util.OptionFieldPath(option_fields_tag, nullptr);
  if (path.empty() || path.front().extension_type.empty()) return "*";
  return path.front().extension_type;
}

FieldPath GetPath(const std::string& option_fields_tag,
                  const std::string& message_type) {
  OptionsSyntaxUtil syntax_util;
  // For a type the registry does not know, the path comes back empty and addresses the whole
  // message.
  return syntax_util.OptionFieldPath(
      option_fields_tag, OptionsRegistry::GetProtobufDescriptor(message_type));
}

std::string MessageType(kavemi::FieldData message) {
  return options_field_util::ParseTypeUrl(message.message_value().type_url());
}

absl::Status CopyLiteralOptions(kavemi::CalculatorGraphConfig::Node parent_node,
                                kavemi::CalculatorGraphConfig* config) {
  using options_field_util::AsFieldData;
  using options_field_util::GetGraphOptions;
  using options_field_util::GetNodeOptions;

  const kavemi::FieldData graph_data = AsFieldData(*config);
  const kavemi::FieldData parent_data = AsFieldData(parent_node);
  OptionsSyntaxUtil syntax_util;
  for (kavemi::CalculatorGraphConfig::Node& node : *config->mutable_node()) {
    for (const std::string& option_def : node.option_value()) {
      // Rebuilt for every declaration so each one starts from what the previous one wrote back; a
      // stale copy would lose the earlier writes when the options are set below.
      const kavemi::FieldData node_data = AsFieldData(node);
      const std::vector<std::string_view> parts =
          syntax_util.StrSplitTags(option_def);
      // parts[0] is the node side and parts[1] the graph side, so a bare "model_path" with no
      // graph side fails here.
      if (parts.size() < 2) {
        return absl::InvalidArgumentError(
            absl::StrCat("Option declaration without a graph part: \"",
                         option_def, "\" in node \"", node.name(), "\""));
      }
      const std::string graph_tag = syntax_util.OptionFieldsTag(parts[1]);
      const std::string graph_extension_type = ExtensionType(graph_tag);
      const std::string node_tag = syntax_util.OptionFieldsTag(parts[0]);
      const std::string node_extension_type = ExtensionType(node_tag);

      // Missing graph or parent options are no error: the node keeps its
      // own values.
      kavemi::FieldData graph_options =
          GetGraphOptions(graph_data, graph_extension_type)
              .value_or(kavemi::FieldData());
      const kavemi::FieldData parent_options =
          GetNodeOptions(parent_data, graph_extension_type)
              .value_or(kavemi::FieldData());
      // Parent values win for singular fields, while repeated fields follow the graph's; for
      // example, graph "g" and parent "p" give "g", "p".
      ASSIGN_OR_RETURN(graph_options, options_field_util::MergeMessages(
                                          graph_options, parent_options));
      ASSIGN_OR_RETURN(kavemi::FieldData node_options,
                       GetNodeOptions(node_data, node_extension_type));
      // A skipped declaration is still removed along with the others at the end of the node.
      if (!graph_options.has_message_value() ||
          !node_options.has_message_value()) {
        LOG(WARNING) << "Option declaration \"" << option_def << "\" of node \""
                     << node.name() << "\" skipped: no graph options of type "
                     << graph_extension_type;
        continue;
      }
      const FieldPath graph_path = GetPath(graph_tag, MessageType(graph_options));
      const FieldPath node_path = GetPath(node_tag, MessageType(node_options));
      ASSIGN_OR_RETURN(std::vector<kavemi::FieldData> values,
                       options_field_util::GetFieldValues(graph_options,
                                                          graph_path));
      // An empty values list clears the node field; an index past the field's end fails with
      // OutOfRange.
      RETURN_IF_ERROR(options_field_util::MergeFieldValues(node_options,
                                                           node_path, values));
      options_field_util::SetOptionsMessage(node_options, &node);
    }
    // Reached only when every declaration of the node succeeded, so an error return leaves all of
    // them in place.
    node.clear_option_value();
  }
  return absl::OkStatus();
}

absl::Status DefineGraphOptions(const kavemi::CalculatorGraphConfig::Node& parent_node,
                                kavemi::CalculatorGraphConfig* config) {
  RETURN_IF_ERROR(CopyLiteralOptions(parent_node, config));
  return absl::OkStatus();
}

}  // namespace tool
}  // namespace orvanta
