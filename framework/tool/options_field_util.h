#ifndef FRAMEWORK_TOOL_OPTIONS_FIELD_UTIL_H_
#define FRAMEWORK_TOOL_OPTIONS_FIELD_UTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "framework/calculator.pb.h"
#include "framework/tool/field_data.pb.h"
#include "framework/tool/options_registry.h"
#include "google/protobuf/message_lite.h"

namespace orvanta {
namespace tool {
namespace options_field_util {

// One step of a field path into an option message held as a FieldData
// message value.
struct FieldPathEntry {
  // The field of the current message; null before an extension step is
  // resolved, or when a name was not found. Borrowed from the registry.
  const FieldDescriptor* field = nullptr;
  // The value of a repeated field. -1: all values at the end of a path, the
  // first value inside a path.
  int index = -1;
  // Empty, the full name of an option message to find among the registered
  // extensions or the entries of a repeated Any field, or "*" for the first.
  std::string extension_type;
};
using FieldPath = std::vector<FieldPathEntry>;

// The values at the end of `field_path`; the empty path yields the message.
absl::StatusOr<std::vector<kavemi::FieldData>> GetFieldValues(
    const kavemi::FieldData& message_data, const FieldPath& field_path);

// The first value at the end of `field_path`.
absl::StatusOr<kavemi::FieldData> GetField(const kavemi::FieldData& message_data,
                                           const FieldPath& field_path);

// Replaces the values at the end of `field_path`: all of them without an
// index, the one at the index (by the whole list) with one. On error
// `message_data` is unchanged.
absl::Status SetFieldValues(kavemi::FieldData& message_data,
                            const FieldPath& field_path,
                            const std::vector<kavemi::FieldData>& values);

// Like SetFieldValues, but message values are merged over the values they
// replace.
absl::Status MergeFieldValues(kavemi::FieldData& message_data,
                              const FieldPath& field_path,
                              const std::vector<kavemi::FieldData>& values);

// `over` merged into `base` by protobuf merge rules; both must be unset or
// message values of one type.
absl::StatusOr<kavemi::FieldData> MergeMessages(const kavemi::FieldData& base,
                                                const kavemi::FieldData& over);

// Resolves the extension type of `entry` within `message_data`: sets its
// index into a repeated Any field, or its field to a registered extension.
absl::Status FindExtension(const kavemi::FieldData& message_data,
                           FieldPathEntry* entry);

// The message type name of a type URL.
std::string ParseTypeUrl(std::string_view type_url);

// `message` serialized as a message value.
kavemi::FieldData AsFieldData(const google::protobuf::MessageLite& message);

// The option message of `extension_type` ("*" for any) of a node or graph:
// an extension in its `options`, or else an entry of its `node_options` or
// `graph_options`.
absl::StatusOr<kavemi::FieldData> GetNodeOptions(
    const kavemi::FieldData& message_data, const std::string& extension_type);
absl::StatusOr<kavemi::FieldData> GetGraphOptions(
    const kavemi::FieldData& message_data, const std::string& extension_type);

// The path to an option message of `extension_type` in the holder field
// `field_name` of `parent_type`.
FieldPath GetExtensionPath(const std::string& parent_type,
                           const std::string& extension_type,
                           const std::string& field_name, bool is_protobuf_any);

// Stores `options` in the node's `node_options` entry of the same type
// (appending one if needed) and drops that type from the node's `options`.
void SetOptionsMessage(const kavemi::FieldData& options,
                       kavemi::CalculatorGraphConfig::Node* node);

}  // namespace options_field_util
}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_OPTIONS_FIELD_UTIL_H_
