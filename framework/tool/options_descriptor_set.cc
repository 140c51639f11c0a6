// Registers the option schema compiled into the library with the options
// registry at load.

#include <cstddef>
#include <string>

#include "framework/deps/registration_token.h"
#include "framework/tool/field_data.pb.h"
#include "framework/tool/options_registry.h"

namespace orvanta {
namespace tool {

// The FileDescriptorSet written by protoc at build time.
extern const char kOptionsDescriptorSet[];
extern const size_t kOptionsDescriptorSet_size;

namespace {

kavemi::FieldData OptionsDescriptorSet() {
  kavemi::FieldData record;
  record.mutable_message_value()->set_type_url("proto2.FileDescriptorSet");
  record.mutable_message_value()->set_value(
      std::string(kOptionsDescriptorSet, kOptionsDescriptorSet_size));
  return record;
}

const RegistrationToken kOptionsRegistration =
    OptionsRegistry::Register(OptionsDescriptorSet());

}  // namespace
}  // namespace tool
}  // namespace orvanta
