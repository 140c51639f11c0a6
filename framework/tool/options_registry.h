#ifndef FRAMEWORK_TOOL_OPTIONS_REGISTRY_H_
#define FRAMEWORK_TOOL_OPTIONS_REGISTRY_H_

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "framework/deps/registration_token.h"
#include "framework/tool/field_data.pb.h"
#include "framework/tool/proto_util_lite.h"

namespace orvanta {
namespace tool {

class Descriptor;

// One field of a registered message type. The field's message type is held
// by name and looked up in the registry at each message_type() call.
class FieldDescriptor {
 public:
  using FieldType = ProtoUtilLite::FieldType;

  FieldDescriptor(std::string name, int number, FieldType type,
                  std::string message_type);
  // From a serialized FieldDescriptorProto; registration data only.
  explicit FieldDescriptor(const kavemi::FieldData& field_proto);

  const std::string& name() const { return name_; }
  int number() const { return number_; }
  FieldType type() const { return type_; }
  // The registered descriptor of the field's message type, or null for
  // scalar and enum fields and unregistered types.
  const Descriptor* message_type() const;

 private:
  std::string name_;
  int number_;
  FieldType type_;
  std::string message_type_;
};

// One registered message type: its fields by name.
class Descriptor {
 public:
  Descriptor(std::string full_name, const std::vector<FieldDescriptor>& fields);
  // From a serialized DescriptorProto; registration data only.
  Descriptor(std::string full_name, const kavemi::FieldData& descriptor_proto);

  const std::string& full_name() const { return full_name_; }
  const FieldDescriptor* FindFieldByName(std::string_view name) const;

 private:
  std::string full_name_;
  absl::flat_hash_map<std::string, FieldDescriptor> fields_;
};

// Process-wide table of option message descriptors, filled at load from
// serialized FileDescriptorSets and read while graphs are configured.
// Entries are never removed, so descriptors returned by lookups stay valid.
// Thread-safe: lookups take the reader lock, registrations the writer lock.
class OptionsRegistry {
 public:
  // Registers every message (with nested messages and extensions) of a
  // FieldData message value of type "proto2.FileDescriptorSet". The data is
  // built into the library; unreadable data is fatal.
  static RegistrationToken Register(const kavemi::FieldData& file_descriptor_set);
  // Registers one serialized DescriptorProto under `parent_name`.
  static void Register(const kavemi::FieldData& message_type,
                       const std::string& parent_name);

  // The descriptor of a full message name (one leading "." is ignored).
  static const Descriptor* GetProtobufDescriptor(const std::string& type_name);

  // Replaces `result` with the extensions registered for `extendee`, in
  // registration order.
  static void FindAllExtensions(std::string_view extendee,
                                std::vector<const FieldDescriptor*>* result);

  // The registry's process-wide objects, never destroyed. The two tables are
  // guarded by mutex(). Their node-based containers keep the addresses of
  // entries handed out by lookups stable while registrations add entries.
  static absl::Mutex& mutex();
  static absl::node_hash_map<std::string, Descriptor>& descriptors();
  static absl::node_hash_map<std::string, std::deque<FieldDescriptor>>&
  extensions();
};

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_OPTIONS_REGISTRY_H_
