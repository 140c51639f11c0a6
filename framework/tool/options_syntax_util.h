#ifndef FRAMEWORK_TOOL_OPTIONS_SYNTAX_UTIL_H_
#define FRAMEWORK_TOOL_OPTIONS_SYNTAX_UTIL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tool/options_field_util.h"
#include "framework/tool/options_registry.h"

namespace orvanta {
namespace tool {

// The text syntax of option declarations: "node_part:graph_part", each part
// a "/"-separated path of field names, indexes and "Ext::Type" segments,
// optionally preceded by "OPTIONS" or "options".
class OptionsSyntaxUtil {
 public:
  class OptionsSyntaxHelper;

  OptionsSyntaxUtil();
  ~OptionsSyntaxUtil();

  // The pieces between single colons, empty pieces included; a "::" pair
  // never splits. The pieces point into `text`.
  std::vector<std::string_view> StrSplitTags(std::string_view text);

  // The canonical tag "OPTIONS/segments..." of a declaration part.
  std::string OptionFieldsTag(std::string_view option_names);

  // The field path of a tag, resolved from `descriptor` (may be null)
  // downwards; it ends at the first field name without a known message type.
  options_field_util::FieldPath OptionFieldPath(std::string_view tag,
                                                const Descriptor* descriptor);

 private:
  std::unique_ptr<OptionsSyntaxHelper> syntax_helper_;
};

class OptionsSyntaxUtil::OptionsSyntaxHelper {
 public:
  // The segments of a tag after its "OPTIONS" or "options" prefix.
  std::vector<std::string_view> OptionTagNames(std::string_view tag);
  // The type after a leading "Ext::" (any letter case), else empty.
  std::string_view ExtensionType(std::string_view option_name);

  std::string OptionFieldsTag(std::string_view option_names);
  options_field_util::FieldPath OptionFieldPath(std::string_view tag,
                                                const Descriptor* descriptor);

 private:
  const std::string tag_name_ = "OPTIONS";
  const std::string tag_name_lower_ = "options";
  const std::string separator_ = "/";
};

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_OPTIONS_SYNTAX_UTIL_H_
