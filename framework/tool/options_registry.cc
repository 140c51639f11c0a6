/*
 * Keeps a process-wide schema table of message descriptors, filled from serialized
 * FileDescriptorSets held as FieldData values and read back during option lookups. Reading
 * serialized descriptors itself needs descriptors, so InstallBuiltinDescriptors first seeds the
 * table with hand-written descriptors of the four descriptor messages, and GetProtobufDescriptor
 * triggers that seeding once before any lookup. Register walks the files, then their messages,
 * recursing into nested types under dotted names and filing extensions by extended message. Both
 * tables share one mutex: registrations take the writer lock, lookups the reader lock.
 */
#include "framework/tool/options_registry.h"

#include <utility>

#include "absl/base/call_once.h"
#include "absl/status/statusor.h"
#include "compat/log/check.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace tool {
namespace {

using FieldType = FieldDescriptor::FieldType;
using WireFormatLite = ProtoUtilLite::WireFormatLite;

// Named once because DescriptorProto appears both as a table entry and as the message type of its
// own nested_type field and of FileDescriptorProto's message_type.
constexpr char kDescriptorProto[] = "proto2.DescriptorProto";

// Removes one leading dot, the form protobuf uses for qualified type_name and extendee values:
// ".a.B" becomes "a.B", and any other name passes unchanged.
std::string CanonicalTypeName(std::string_view type_name) {
  if (!type_name.empty() && type_name.front() == '.') {
    type_name.remove_prefix(1);
  }
  return std::string(type_name);
}

// The descriptors of the descriptor messages themselves, with only the
// fields the registry reads.
void InstallBuiltinDescriptors() {
  // call_once makes concurrent first lookups seed the table exactly once.
  static absl::once_flag once;
  absl::call_once(once, [] {
    // Serialized registration data is decoded by field number, so the numbers and types here must
    // match those of the standard descriptor messages; only the fields the registry reads are
    // listed.
    std::vector<Descriptor> builtins = {
        Descriptor("proto2.FileDescriptorSet",
                   {FieldDescriptor("file", 1, WireFormatLite::TYPE_MESSAGE,
                                    "proto2.FileDescriptorProto")}),
        Descriptor("proto2.FileDescriptorProto",
                   {FieldDescriptor("package", 2, WireFormatLite::TYPE_STRING,
                                    ""),
                    FieldDescriptor("message_type", 4,
                                    WireFormatLite::TYPE_MESSAGE,
                                    kDescriptorProto)}),
        Descriptor(kDescriptorProto,
                   {FieldDescriptor("name", 1, WireFormatLite::TYPE_STRING, ""),
                    FieldDescriptor("field", 2, WireFormatLite::TYPE_MESSAGE,
                                    "proto2.FieldDescriptorProto"),
                    FieldDescriptor("extension", 6,
                                    WireFormatLite::TYPE_MESSAGE,
                                    "proto2.FieldDescriptorProto"),
                    FieldDescriptor("nested_type", 3,
                                    WireFormatLite::TYPE_MESSAGE,
                                    kDescriptorProto)}),
        Descriptor(
            "proto2.FieldDescriptorProto",
            {FieldDescriptor("name", 1, WireFormatLite::TYPE_STRING, ""),
             FieldDescriptor("number", 3, WireFormatLite::TYPE_INT32, ""),
             FieldDescriptor("type", 5, WireFormatLite::TYPE_ENUM, ""),
             FieldDescriptor("type_name", 6, WireFormatLite::TYPE_STRING, ""),
             FieldDescriptor("extendee", 2, WireFormatLite::TYPE_STRING, "")}),
    };
    // The writer lock is taken only after the vectors are built. insert_or_assign replaces any
    // entry already stored under the same name.
    absl::MutexLock lock(&OptionsRegistry::mutex());
    for (Descriptor& descriptor : builtins) {
      // The key is copied into a local first so it does not refer into the descriptor that is
      // being moved into the map.
      std::string name = descriptor.full_name();
      OptionsRegistry::descriptors().insert_or_assign(std::move(name),
                                                      std::move(descriptor));
    }
  });
}

// All values of the field named `field_name` of a message value, read
// through the registry's descriptor of the message's type.
absl::StatusOr<std::vector<kavemi::FieldData>> GetFieldValues(
    const kavemi::FieldData& message, const std::string& field_name) {
  // The message's own type comes from its type URL; that type must already be registered, or
  // RET_CHECK returns an error status.
  const Descriptor* descriptor = OptionsRegistry::GetProtobufDescriptor(
      ProtoUtilLite::ParseTypeUrl(message.message_value().type_url()));
  RET_CHECK(descriptor != nullptr);
  std::vector<kavemi::FieldData> result;
  const FieldDescriptor* field = descriptor->FindFieldByName(field_name);
  // An unknown field name is not an error: it yields an empty list, which callers treat as an
  // absent field.
  if (field == nullptr) return result;

  const std::string& bytes = message.message_value().value();
  // A one-step path to the field, used first to count its values and then to read that many.
  ProtoUtilLite::ProtoPath path = {{field->number(), 0}};
  int count = 0;
  RETURN_IF_ERROR(
      ProtoUtilLite::GetFieldCount(bytes, path, field->type(), &count));
  std::vector<std::string> values;
  RETURN_IF_ERROR(ProtoUtilLite::GetFieldRange(bytes, path, count,
                                               field->type(), &values));
  const Descriptor* message_type = field->message_type();
  // A message-typed field passes its registered type's full name to ReadValue; scalar and enum
  // fields, and message fields whose type is not registered, pass an empty name.
  const std::string type_name =
      message_type != nullptr ? message_type->full_name() : "";
  for (const std::string& value : values) {
    kavemi::FieldData data;
    RETURN_IF_ERROR(
        ProtoUtilLite::ReadValue(value, field->type(), type_name, &data));
    result.push_back(std::move(data));
  }
  return result;
}

// Registration data is built into the library: unreadable data is a broken
// build, not an input error.
std::vector<kavemi::FieldData> GetFieldValuesOrDie(
    const kavemi::FieldData& message, const std::string& field_name) {
  absl::StatusOr<std::vector<kavemi::FieldData>> values =
      GetFieldValues(message, field_name);
  // Any error status ends the process here instead of reaching the registration code.
  CHECK_OK(values.status());
  return *std::move(values);
}

// The first value of a field as a string; empty when absent or not a string.
std::string GetFieldString(const kavemi::FieldData& message,
                           const std::string& field_name) {
  std::vector<kavemi::FieldData> values =
      GetFieldValuesOrDie(message, field_name);
  // Only the first value counts. A file without a package, for example, yields "", which Register
  // then treats as having no parent name.
  if (values.empty() || !values.front().has_string_value()) return "";
  return values.front().string_value();
}

}  // namespace

FieldDescriptor::FieldDescriptor(std::string name, int number, FieldType type,
                                 std::string message_type)
    : name_(std::move(name)),
      number_(number),
      type_(type),
      message_type_(std::move(message_type)) {}

// A missing number or type becomes 0. type_name loses its leading dot so message_type() can look
// it up by full name: ".a.B" is stored as "a.B".
FieldDescriptor::FieldDescriptor(const kavemi::FieldData& field_proto) {
  name_ = GetFieldString(field_proto, "name");
  std::vector<kavemi::FieldData> numbers =
      GetFieldValuesOrDie(field_proto, "number");
  number_ = numbers.empty() ? 0 : numbers.front().int32_value();
  std::vector<kavemi::FieldData> types =
      GetFieldValuesOrDie(field_proto, "type");
  type_ = static_cast<FieldType>(types.empty() ? 0
                                               : types.front().enum_value());
  message_type_ = CanonicalTypeName(GetFieldString(field_proto, "type_name"));
}

// The type is resolved at each call rather than stored, so a field may name a type registered
// after it, as a self-referential or later nested message does.
const Descriptor* FieldDescriptor::message_type() const {
  if (message_type_.empty()) return nullptr;
  return OptionsRegistry::GetProtobufDescriptor(message_type_);
}

Descriptor::Descriptor(std::string full_name,
                       const std::vector<FieldDescriptor>& fields)
    : full_name_(std::move(full_name)) {
  for (const FieldDescriptor& field : fields) {
    // A later field with the same name replaces an earlier one.
    fields_.insert_or_assign(field.name(), field);
  }
}

Descriptor::Descriptor(std::string full_name,
                       const kavemi::FieldData& descriptor_proto)
    : full_name_(std::move(full_name)) {
  // Only "field" entries become fields; extensions declared inside the message are filed
  // separately by Register.
  for (const kavemi::FieldData& field :
       GetFieldValuesOrDie(descriptor_proto, "field")) {
    FieldDescriptor descriptor(field);
    fields_.insert_or_assign(descriptor.name(), std::move(descriptor));
  }
}

const FieldDescriptor* Descriptor::FindFieldByName(
    std::string_view name) const {
  // The key is converted to absl::string_view for lookup without building a std::string.
  auto it = fields_.find(absl::string_view(name.data(), name.size()));
  return it == fields_.end() ? nullptr : &it->second;
}

RegistrationToken OptionsRegistry::Register(
    const kavemi::FieldData& file_descriptor_set) {
  for (const kavemi::FieldData& file :
       GetFieldValuesOrDie(file_descriptor_set, "file")) {
    const std::string package = GetFieldString(file, "package");
    for (const kavemi::FieldData& message_type :
         GetFieldValuesOrDie(file, "message_type")) {
      // Each top-level message is named under its file's package.
      Register(message_type, package);
    }
  }
  // Registrations are never undone.
  return RegistrationToken([] {});
}

void OptionsRegistry::Register(const kavemi::FieldData& message_type,
                               const std::string& parent_name) {
  // Files without a package hold top-level names.
  const std::string name = GetFieldString(message_type, "name");
  // For example, package "a" and message "B" give "a.B", and a message "C" nested in it becomes
  // "a.B.C" through the recursive call below.
  const std::string full_name =
      parent_name.empty() ? name : parent_name + "." + name;
  // Built before the lock is taken: reading its fields goes through GetProtobufDescriptor, which
  // takes the reader lock on the same mutex and would block behind a writer lock held here.
  Descriptor descriptor(full_name, message_type);
  {
    absl::MutexLock lock(&mutex());
    descriptors().insert_or_assign(full_name, std::move(descriptor));
  }
  for (const kavemi::FieldData& nested :
       GetFieldValuesOrDie(message_type, "nested_type")) {
    Register(nested, full_name);
  }
  for (const kavemi::FieldData& extension :
       GetFieldValuesOrDie(message_type, "extension")) {
    // Like the descriptor above, the field is decoded before locking for the same reason.
    FieldDescriptor field(extension);
    const std::string extendee =
        CanonicalTypeName(GetFieldString(extension, "extendee"));
    absl::MutexLock lock(&mutex());
    // Extensions are appended per extended name in registration order; the deque keeps earlier
    // entries at fixed addresses as new ones arrive, so pointers handed out by FindAllExtensions
    // stay valid.
    extensions()[extendee].push_back(std::move(field));
  }
}

const Descriptor* OptionsRegistry::GetProtobufDescriptor(
    const std::string& type_name) {
  // Seeding runs before the reader lock is taken, because the seeding itself takes the writer lock
  // on this mutex.
  InstallBuiltinDescriptors();
  absl::ReaderMutexLock lock(&mutex());
  // Thanks to CanonicalTypeName, ".a.B" and "a.B" find the same entry, while a name without its
  // package finds nothing.
  auto it = descriptors().find(CanonicalTypeName(type_name));
  return it == descriptors().end() ? nullptr : &it->second;
}

void OptionsRegistry::FindAllExtensions(
    std::string_view extendee, std::vector<const FieldDescriptor*>* result) {
  absl::ReaderMutexLock lock(&mutex());
  result->clear();
  // Unlike GetProtobufDescriptor, the extended name is matched exactly as given, without removing
  // a leading dot.
  auto it = extensions().find(absl::string_view(extendee.data(), extendee.size()));
  if (it == extensions().end()) return;
  // Pointers into the deque stay valid after the lock is released because entries are never
  // removed.
  for (const FieldDescriptor& field : it->second) result->push_back(&field);
}

absl::Mutex& OptionsRegistry::mutex() {
  // Allocated once and never deleted, so it is never destroyed while code, even code run at exit,
  // may still use it; the two tables below follow the same rule.
  static absl::Mutex* mutex = new absl::Mutex;
  return *mutex;
}

absl::node_hash_map<std::string, Descriptor>& OptionsRegistry::descriptors() {
  static auto* descriptors = new absl::node_hash_map<std::string, Descriptor>;
  return *descriptors;
}

absl::node_hash_map<std::string, std::deque<FieldDescriptor>>&
OptionsRegistry::extensions() {
  static auto* extensions =
      new absl::node_hash_map<std::string, std::deque<FieldDescriptor>>;
  return *extensions;
}

}  // namespace tool
}  // namespace orvanta
