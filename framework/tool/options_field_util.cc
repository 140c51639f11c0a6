/*
 * Reads and writes option values held as FieldData, a type URL plus serialized message bytes, by
 * following a FieldPath of field descriptors and indexes down through nested messages. Fields are
 * found and rewritten in the serialized bytes through ProtoUtilLite and descriptor field types,
 * not by parsing the option messages. Any fields are unpacked on read and repacked on write, so a
 * path steps straight into the packed message. Extension steps name a message type and are
 * resolved by FindExtension against an Any field's entries or the registry's extensions. Merging,
 * and the lookup and storage of node and graph options, are built on these.
 */
#include "framework/tool/options_field_util.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "framework/tool/proto_util_lite.h"
#include "google/protobuf/any.pb.h"
#include "google/protobuf/descriptor.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace options_field_util {
namespace {

using ::google::protobuf::internal::WireFormatLite;
using FieldType = ProtoUtilLite::FieldType;

constexpr char kAnyTypeName[] = "google.protobuf.Any";

// The type name the registry knows for a message field, else empty.
std::string MessageTypeName(const FieldDescriptor& field) {
  // Only message fields have a type name; for scalar fields the empty result also makes
  // IsProtobufAny false.
  if (field.type() != WireFormatLite::TYPE_MESSAGE) return "";
  const Descriptor* type = field.message_type();
  return type != nullptr ? type->full_name() : "";
}

bool IsProtobufAny(const FieldDescriptor* field) {
  return field != nullptr && MessageTypeName(*field) == kAnyTypeName;
}

absl::Status ReadField(std::string_view bytes, const FieldDescriptor& field,
                       kavemi::FieldData* result) {
  return ProtoUtilLite::ReadValue(bytes, field.type(), MessageTypeName(field),
                                  result);
}

// The message packed in a message value holding a serialized Any.
absl::StatusOr<kavemi::FieldData> ParseProtobufAny(
    const kavemi::FieldData& data) {
  google::protobuf::Any any;
  // The value bytes are read as a serialized Any, whose type URL and payload become the new
  // FieldData, removing one level of wrapping.
  if (!any.ParseFromString(data.message_value().value())) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot parse ", kAnyTypeName, " option value."));
  }
  kavemi::FieldData result;
  result.mutable_message_value()->set_type_url(any.type_url());
  result.mutable_message_value()->set_value(any.value());
  return result;
}

kavemi::FieldData SerializeProtobufAny(const kavemi::FieldData& data) {
  google::protobuf::Any any;
  any.set_type_url(data.message_value().type_url());
  any.set_value(data.message_value().value());
  kavemi::FieldData result;
  // The outer FieldData is typed as Any itself, so it can be written into an Any field like any
  // other message.
  result.mutable_message_value()->set_type_url(
      ProtoUtilLite::TypeUrl(kAnyTypeName));
  result.mutable_message_value()->set_value(any.SerializeAsString());
  return result;
}

// All values of one field of a message value, in record order.
absl::StatusOr<std::vector<kavemi::FieldData>> GetFieldValues(
    const kavemi::FieldData& message_data, const FieldDescriptor& field) {
  const std::string& bytes = message_data.message_value().value();
  // The record count is read first so that the whole range of records for this field number can be
  // fetched, and then each record is decoded with the field's type.
  const ProtoUtilLite::ProtoPath path = {{field.number(), 0}};
  int count = 0;
  RETURN_IF_ERROR(
      ProtoUtilLite::GetFieldCount(bytes, path, field.type(), &count));
  std::vector<std::string> values;
  RETURN_IF_ERROR(
      ProtoUtilLite::GetFieldRange(bytes, path, count, field.type(), &values));
  std::vector<kavemi::FieldData> result(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    RETURN_IF_ERROR(ReadField(values[i], field, &result[i]));
  }
  return result;
}

absl::Status MissingValue(const FieldPathEntry& entry) {
  // "##" is printed when the entry has no field descriptor.
  return absl::OutOfRangeError(
      absl::StrCat("Missing field value: ",
                   entry.field != nullptr ? entry.field->name() : "##",
                   " at index: ", entry.index));
}

// The head of `field_path`, with its extension type resolved.
absl::StatusOr<FieldPathEntry> ResolvedHead(
    const kavemi::FieldData& message_data, const FieldPath& field_path) {
  FieldPathEntry head = field_path.front();
  // Resolution works on a copy, so the caller's path keeps its unresolved extension type.
  if (!head.extension_type.empty()) {
    RETURN_IF_ERROR(FindExtension(message_data, &head));
  }
  return head;
}

// Replaces values of `field` from `index` (the whole field when -1) by
// `values`, written with the field's type.
absl::Status WriteFieldValues(kavemi::FieldData& message_data,
                              const FieldDescriptor& field, int index,
                              const std::vector<kavemi::FieldData>& values) {
  std::string& bytes = *message_data.mutable_message_value()->mutable_value();
  const ProtoUtilLite::ProtoPath path = {{field.number(), 0}};
  int count = 0;
  RETURN_IF_ERROR(
      ProtoUtilLite::GetFieldCount(bytes, path, field.type(), &count));
  std::vector<std::string> field_values;
  // Values already typed as Any are written as they are; others bound for an Any field are packed
  // first, so callers can pass the inner message.
  for (const kavemi::FieldData& value : values) {
    // An Any field holds its messages packed.
    const kavemi::FieldData& stored =
        IsProtobufAny(&field) && ParseTypeUrl(value.message_value().type_url()) !=
                                     kAnyTypeName
            ? SerializeProtobufAny(value)
            : value;
    std::string field_value;
    RETURN_IF_ERROR(ProtoUtilLite::WriteValue(stored, field.type(), &field_value));
    field_values.push_back(std::move(field_value));
  }
  // With index -1, all count existing records from position 0 are replaced; otherwise only the
  // record at index is, so index 2 with three new values turns one record into three.
  const int length = index == -1 ? count : 1;
  return ProtoUtilLite::ReplaceFieldRange(
      &bytes, {{field.number(), std::max(index, 0)}}, length, field.type(),
      field_values);
}

}  // namespace

std::string ParseTypeUrl(std::string_view type_url) {
  return ProtoUtilLite::ParseTypeUrl(type_url);
}

absl::Status FindExtension(const kavemi::FieldData& message_data,
                           FieldPathEntry* entry) {
  if (entry->extension_type.empty()) return absl::OkStatus();
  const std::string& type = entry->extension_type;
  // In an Any field, the first packed message whose type matches, or any message for "*", sets the
  // index; the field itself stays as given.
  if (IsProtobufAny(entry->field)) {
    ASSIGN_OR_RETURN(std::vector<kavemi::FieldData> values,
                     GetFieldValues(message_data, *entry->field));
    for (int i = 0; i < static_cast<int>(values.size()); ++i) {
      ASSIGN_OR_RETURN(kavemi::FieldData packed, ParseProtobufAny(values[i]));
      if (type == "*" ||
          ParseTypeUrl(packed.message_value().type_url()) == type) {
        entry->index = i;
        return absl::OkStatus();
      }
    }
  }
  // When the field is not Any, or its entries hold no match, the registered extensions of the
  // message's own type are searched, and the entry takes the first whose message type matches, or
  // for "*" the first that has a value.
  std::vector<const FieldDescriptor*> extensions;
  OptionsRegistry::FindAllExtensions(
      ParseTypeUrl(message_data.message_value().type_url()), &extensions);
  for (const FieldDescriptor* extension : extensions) {
    bool found = MessageTypeName(*extension) == type;
    if (!found && type == "*") {
      // GetField fails when the extension has no record, so "*" skips extensions that are absent
      // from the message.
      found = GetField(message_data, {{extension, 0, ""}}).ok();
    }
    if (found) {
      entry->field = extension;
      entry->index = 0;
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError(absl::StrCat("Option extension not found: ", type));
}

absl::StatusOr<std::vector<kavemi::FieldData>> GetFieldValues(
    const kavemi::FieldData& message_data, const FieldPath& field_path) {
  if (field_path.empty()) return std::vector<kavemi::FieldData>{message_data};
  ASSIGN_OR_RETURN(FieldPathEntry head, ResolvedHead(message_data, field_path));
  RET_CHECK(head.field != nullptr);
  ASSIGN_OR_RETURN(std::vector<kavemi::FieldData> values,
                   GetFieldValues(message_data, *head.field));
  // Values of an Any field are unpacked here, so both the rest of the path and the caller see the
  // packed message instead of the wrapper.
  if (IsProtobufAny(head.field)) {
    for (kavemi::FieldData& value : values) {
      ASSIGN_OR_RETURN(value, ParseProtobufAny(value));
    }
  }
  const FieldPath tail(field_path.begin() + 1, field_path.end());
  // Index -1 on the last step returns every value; otherwise the index picks one value, with -1 on
  // an inner step meaning the first. With three values, for example, index 3 is reported as a
  // missing value.
  if (tail.empty() && head.index == -1) return values;
  const int index = std::max(head.index, 0);
  if (index >= static_cast<int>(values.size())) {
    return MissingValue({head.field, index, ""});
  }
  if (tail.empty()) return std::vector<kavemi::FieldData>{values[index]};
  return GetFieldValues(values[index], tail);
}

absl::StatusOr<kavemi::FieldData> GetField(const kavemi::FieldData& message_data,
                                           const FieldPath& field_path) {
  ASSIGN_OR_RETURN(std::vector<kavemi::FieldData> values,
                   GetFieldValues(message_data, field_path));
  // A field with no records gives an empty list here, which becomes OutOfRange.
  if (values.empty()) {
    return MissingValue(field_path.empty() ? FieldPathEntry{}
                                           : field_path.back());
  }
  return values.front();
}

absl::Status SetFieldValues(kavemi::FieldData& message_data,
                            const FieldPath& field_path,
                            const std::vector<kavemi::FieldData>& values) {
  // An empty path replaces the whole message with the first value, and any further values are
  // ignored.
  if (field_path.empty()) {
    if (values.empty()) {
      return absl::InvalidArgumentError("Missing field value.");
    }
    message_data = values.front();
    return absl::OkStatus();
  }
  ASSIGN_OR_RETURN(FieldPathEntry head, ResolvedHead(message_data, field_path));
  const FieldPath tail(field_path.begin() + 1, field_path.end());
  // Work on a copy so that a failure leaves the message as it was.
  kavemi::FieldData result = message_data;
  if (tail.empty()) {
    // A step without a descriptor cannot be written, so it is rejected.
    if (head.field == nullptr) {
      return absl::InvalidArgumentError("Field not found.");
    }
    RETURN_IF_ERROR(WriteFieldValues(result, *head.field, head.index, values));
  } else {
    // For an inner step, the one child record at the index is read, unpacked if it is in an Any,
    // updated recursively with the rest of the path, and written back in its place, where
    // WriteFieldValues repacks it.
    FieldPathEntry& entry = head;
    RET_CHECK(entry.field != nullptr);
    const int index = std::max(entry.index, 0);
    std::vector<std::string> raw;
    RETURN_IF_ERROR(ProtoUtilLite::GetFieldRange(
        result.message_value().value(), {{entry.field->number(), index}}, 1,
        entry.field->type(), &raw));
    kavemi::FieldData child;
    RETURN_IF_ERROR(ReadField(raw.front(), *entry.field, &child));
    if (IsProtobufAny(entry.field)) {
      ASSIGN_OR_RETURN(child, ParseProtobufAny(child));
    }
    RETURN_IF_ERROR(SetFieldValues(child, tail, values));
    RETURN_IF_ERROR(WriteFieldValues(result, *entry.field, index, {child}));
  }
  // The caller's message is replaced only here, after every step has succeeded.
  message_data = std::move(result);
  return absl::OkStatus();
}

absl::Status MergeFieldValues(kavemi::FieldData& message_data,
                              const FieldPath& field_path,
                              const std::vector<kavemi::FieldData>& values) {
  // An extension step not resolved yet names an option message.
  const bool is_message =
      field_path.empty() || field_path.back().field == nullptr ||
      field_path.back().field->type() == WireFormatLite::TYPE_MESSAGE;
  // Message values are merged with the existing ones position by position, so fields left unset in
  // a new value survive, while scalars and values beyond the old count are written as given. For
  // example, with two old messages and three new ones, the first two are merged and the third is
  // set unchanged.
  ASSIGN_OR_RETURN(std::vector<kavemi::FieldData> previous,
                   GetFieldValues(message_data, field_path));
  std::vector<kavemi::FieldData> merged = values;
  if (is_message) {
    for (size_t i = 0; i < std::min(previous.size(), merged.size()); ++i) {
      ASSIGN_OR_RETURN(merged[i], MergeMessages(previous[i], merged[i]));
    }
  }
  return SetFieldValues(message_data, field_path, merged);
}

absl::StatusOr<kavemi::FieldData> MergeMessages(const kavemi::FieldData& base,
                                                const kavemi::FieldData& over) {
  // Unset data on either side yields the other side unchanged; mismatched value kinds or message
  // type URLs are rejected.
  if (over.value_case() == kavemi::FieldData::VALUE_NOT_SET) return base;
  if (base.value_case() == kavemi::FieldData::VALUE_NOT_SET) return over;
  if (base.value_case() != over.value_case()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Cannot merge field data with data types: ",
        static_cast<int>(base.value_case()), ", ",
        static_cast<int>(over.value_case())));
  }
  if (base.message_value().type_url() != over.message_value().type_url()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Cannot merge field data with message types: ",
        base.message_value().type_url(), ", ",
        over.message_value().type_url()));
  }
  // Parsing concatenated messages merges them.
  kavemi::FieldData result;
  result.mutable_message_value()->set_type_url(base.message_value().type_url());
  // In protobuf wire format, parsing two serialized messages back to back merges them, with later
  // scalars winning and repeated fields appended, so concatenation needs no schema.
  result.mutable_message_value()->set_value(
      absl::StrCat(base.message_value().value(), over.message_value().value()));
  return result;
}

kavemi::FieldData AsFieldData(const google::protobuf::MessageLite& message) {
  kavemi::FieldData result;
  result.mutable_message_value()->set_type_url(
      ProtoUtilLite::TypeUrl(message.GetTypeName()));
  // SerializePartial keeps messages that have unset required fields instead of failing.
  result.mutable_message_value()->set_value(message.SerializePartialAsString());
  return result;
}

FieldPath GetExtensionPath(const std::string& parent_type,
                           const std::string& extension_type,
                           const std::string& field_name,
                           bool is_protobuf_any) {
  // An unknown parent type or field name leaves the field null instead of failing here.
  const Descriptor* parent = OptionsRegistry::GetProtobufDescriptor(parent_type);
  const FieldDescriptor* field =
      parent != nullptr ? parent->FindFieldByName(field_name) : nullptr;
  // For an Any field, one step carries the type with index -1 so that FindExtension picks the
  // entry; otherwise the path enters the options field at index 0, and a second, unresolved step
  // names the extension.
  if (is_protobuf_any) return {{field, -1, extension_type}};
  return {{field, 0, ""}, {nullptr, -1, extension_type}};
}

namespace {

// The option message of a node or graph in `options`, else in the repeated
// Any field `any_field_name`.
absl::StatusOr<kavemi::FieldData> GetOptions(
    const kavemi::FieldData& message_data, const std::string& extension_type,
    const std::string& any_field_name) {
  const std::string parent_type =
      ParseTypeUrl(message_data.message_value().type_url());
  // The options field is tried first, and any failure there, including a missing extension, falls
  // back to the Any list.
  absl::StatusOr<kavemi::FieldData> result = GetField(
      message_data,
      GetExtensionPath(parent_type, extension_type, "options", false));
  if (result.ok()) return result;
  return GetField(message_data, GetExtensionPath(parent_type, extension_type,
                                                 any_field_name, true));
}

// Removes every record of field `number` from serialized `bytes`.
absl::Status RemoveField(int number, std::string* bytes) {
  int count = 0;
  // Counting first makes an absent field a no-op; replacing the range with no values deletes all
  // count records.
  RETURN_IF_ERROR(ProtoUtilLite::GetFieldCount(
      *bytes, {{number, 0}}, WireFormatLite::TYPE_MESSAGE, &count));
  if (count == 0) return absl::OkStatus();
  return ProtoUtilLite::ReplaceFieldRange(
      bytes, {{number, 0}}, count, WireFormatLite::TYPE_MESSAGE, {});
}

}  // namespace

absl::StatusOr<kavemi::FieldData> GetNodeOptions(
    const kavemi::FieldData& message_data, const std::string& extension_type) {
  return GetOptions(message_data, extension_type, "node_options");
}

absl::StatusOr<kavemi::FieldData> GetGraphOptions(
    const kavemi::FieldData& message_data, const std::string& extension_type) {
  return GetOptions(message_data, extension_type, "graph_options");
}

void SetOptionsMessage(const kavemi::FieldData& options,
                       kavemi::CalculatorGraphConfig::Node* node) {
  const std::string& type_url = options.message_value().type_url();
  google::protobuf::Any* entry = nullptr;
  // Searching from the end updates the last entry with this type URL, so an existing entry is
  // overwritten, not duplicated.
  for (int i = node->node_options_size() - 1; i >= 0; --i) {
    if (node->node_options(i).type_url() == type_url) {
      entry = node->mutable_node_options(i);
      break;
    }
  }
  if (entry == nullptr) {
    entry = node->add_node_options();
    entry->set_type_url(type_url);
  }
  entry->set_value(options.message_value().value());

  // The message now lives in node_options; an extension of the same type in
  // `options` would shadow it. Other extensions stay where they are.
  if (!node->has_options()) return;
  const std::string type = ParseTypeUrl(type_url);
  std::vector<int> numbers;
  std::vector<const FieldDescriptor*> registered;
  // Extension numbers for this message type are gathered from both the options registry and the
  // generated descriptor pool; a number found in both is removed twice, and the second pass finds
  // nothing.
  OptionsRegistry::FindAllExtensions(
      kavemi::CalculatorOptions::descriptor()->full_name(), &registered);
  for (const FieldDescriptor* extension : registered) {
    if (MessageTypeName(*extension) == type) numbers.push_back(extension->number());
  }
  std::vector<const google::protobuf::FieldDescriptor*> linked;
  google::protobuf::DescriptorPool::generated_pool()->FindAllExtensions(
      kavemi::CalculatorOptions::descriptor(), &linked);
  for (const google::protobuf::FieldDescriptor* extension : linked) {
    if (extension->message_type() != nullptr &&
        extension->message_type()->full_name() == type) {
      numbers.push_back(extension->number());
    }
  }
  // The options are edited as bytes and parsed back, so extensions of other types are kept; an
  // options message left with no bytes is cleared, so has_options becomes false.
  std::string bytes = node->options().SerializePartialAsString();
  for (int number : numbers) {
    // Records of a message field always parse; a failure leaves them.
    RemoveField(number, &bytes).IgnoreError();
  }
  if (bytes.empty()) {
    node->clear_options();
  } else {
    node->mutable_options()->ParsePartialFromString(bytes);
  }
}

}  // namespace options_field_util
}  // namespace tool
}  // namespace orvanta
