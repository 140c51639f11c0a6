/*
 * Implements the text syntax of option declarations: splitting a declaration at single colons,
 * turning each part into a canonical "OPTIONS/..." tag, and resolving a tag into a field path.
 * OptionsSyntaxUtil forwards the tag methods to its OptionsSyntaxHelper, which holds the prefix
 * and separator strings. OptionFieldPath walks a tag's segments while following message types
 * through OptionsRegistry, so it goes no deeper than the registered types reach.
 */
#include "framework/tool/options_syntax_util.h"

#include <cctype>

#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"

namespace orvanta {
namespace tool {
namespace {

// Matched without regard to letter case, so "ext::" and "EXT::" work too.
constexpr std::string_view kExtensionPrefix = "Ext::";

// Splits at every `separator`; empty pieces are kept.
std::vector<std::string_view> Split(std::string_view text,
                                    std::string_view separator) {
  // For example, "a//b" gives "a", "", "b", and "" gives a single empty piece.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t found; (found = text.find(separator, start)) != text.npos;
       start = found + separator.size()) {
    pieces.push_back(text.substr(start, found - start));
  }
  // The text after the last separator is always added, so n separators give n + 1 pieces.
  pieces.push_back(text.substr(start));
  return pieces;
}

// The position of the next single ":" from `pos`; the colons of a "::" pair
// never separate.
size_t FindSingleColon(std::string_view text, size_t pos) {
  // Tracing "a:::b": position 1 starts a pair and the scan jumps to 3, whose colon has no partner,
  // so it splits there into "a::" and "b".
  while ((pos = text.find(':', pos)) != text.npos) {
    if (pos + 1 < text.size() && text[pos + 1] == ':') {
      pos += 2;
      continue;
    }
    return pos;
  }
  return text.npos;
}

// Each char is cast to unsigned char because passing a negative value to std::tolower is
// undefined.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

OptionsSyntaxUtil::OptionsSyntaxUtil()
    : syntax_helper_(std::make_unique<OptionsSyntaxHelper>()) {}

OptionsSyntaxUtil::~OptionsSyntaxUtil() = default;

std::vector<std::string_view> OptionsSyntaxUtil::StrSplitTags(
    std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Starting one past the found colon skips exactly that single colon.
  for (size_t found; (found = FindSingleColon(text, start)) != text.npos;
       start = found + 1) {
    pieces.push_back(text.substr(start, found - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string OptionsSyntaxUtil::OptionFieldsTag(std::string_view option_names) {
  return syntax_helper_->OptionFieldsTag(option_names);
}

options_field_util::FieldPath OptionsSyntaxUtil::OptionFieldPath(
    std::string_view tag, const Descriptor* descriptor) {
  return syntax_helper_->OptionFieldPath(tag, descriptor);
}

std::vector<std::string_view>
OptionsSyntaxUtil::OptionsSyntaxHelper::OptionTagNames(std::string_view tag) {
  // At most one prefix is removed, and "OPTIONS" is tried before "options"; the separator after it
  // is dropped next.
  if (tag.starts_with(tag_name_)) {
    tag.remove_prefix(tag_name_.size());
  } else if (tag.starts_with(tag_name_lower_)) {
    tag.remove_prefix(tag_name_lower_.size());
  }
  if (tag.starts_with(separator_)) tag.remove_prefix(separator_.size());
  return Split(tag, separator_);
}

std::string_view OptionsSyntaxUtil::OptionsSyntaxHelper::ExtensionType(
    std::string_view option_name) {
  if (StartsWithIgnoreCase(option_name, kExtensionPrefix)) {
    return option_name.substr(kExtensionPrefix.size());
  }
  return {};
}

std::string OptionsSyntaxUtil::OptionsSyntaxHelper::OptionFieldsTag(
    std::string_view option_names) {
  // "OPTIONS/options/x" loses both leading words and gives "OPTIONS/x", but "options/OPTIONS/x"
  // keeps the second word, because "OPTIONS" is checked only before "options".
  std::vector<std::string_view> names = Split(option_names, separator_);
  auto first = names.begin();
  if (first != names.end() && *first == tag_name_) ++first;
  if (first != names.end() && *first == tag_name_lower_) ++first;
  std::string result = tag_name_;
  for (auto it = first; it != names.end(); ++it) {
    result += separator_;
    result += *it;
  }
  // The empty tail still gets its separator: "OPTIONS/".
  if (first == names.end()) result += separator_;
  return result;
}

options_field_util::FieldPath
OptionsSyntaxUtil::OptionsSyntaxHelper::OptionFieldPath(
    std::string_view tag, const Descriptor* descriptor) {
  options_field_util::FieldPath result;
  for (std::string_view name : OptionTagNames(tag)) {
    // Empty segments, such as the one in "a//b", are skipped.
    if (name.empty()) continue;
    int index;
    // SimpleAtoi allows surrounding whitespace, so " 2 " reads as index 2.
    if (absl::SimpleAtoi(absl::string_view(name.data(), name.size()), &index)) {
      // An index before any field has nothing to select from.
      if (!result.empty()) result.back().index = index;
      continue;
    }
    std::string_view extension_type = ExtensionType(name);
    if (!extension_type.empty()) {
      // An extension entry has no field and index 0, and carries the type name; resolution then
      // starts again from that type's descriptor, which is null if the type is not registered.
      result.push_back({nullptr, 0, std::string(extension_type)});
      descriptor =
          OptionsRegistry::GetProtobufDescriptor(std::string(extension_type));
      continue;
    }
    // Without a descriptor no name can be resolved, so the path ends here even if segments remain.
    if (descriptor == nullptr) break;
    const FieldDescriptor* field = descriptor->FindFieldByName(name);
    // An unknown name still adds an entry with a null field; "nosuchfield/3" gives that entry with
    // index 3, while a further name stops at the check above.
    result.push_back({field, -1, ""});
    // Scalar and enum fields have no message type, so a name after them ends the path.
    descriptor = field != nullptr ? field->message_type() : nullptr;
  }
  return result;
}

}  // namespace tool
}  // namespace orvanta
