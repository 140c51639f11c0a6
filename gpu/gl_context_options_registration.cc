// Registers the GL context options schema with the options registry at load,
// so that graph configurations can address it.

#include "framework/deps/registration_token.h"
#include "framework/tool/field_data.pb.h"
#include "framework/tool/options_registry.h"
#include "google/protobuf/descriptor.pb.h"
#include "gpu/gl_context_options.pb.h"

namespace orvanta {
namespace {

kavemi::FieldData GlContextOptionsDescriptorSet() {
  google::protobuf::FileDescriptorSet set;
  kavemi::GlContextOptions::descriptor()->file()->CopyTo(set.add_file());
  kavemi::FieldData record;
  record.mutable_message_value()->set_type_url("proto2.FileDescriptorSet");
  record.mutable_message_value()->set_value(set.SerializeAsString());
  return record;
}

const RegistrationToken kGlContextOptionsRegistration =
    tool::OptionsRegistry::Register(GlContextOptionsDescriptorSet());

}  // namespace
}  // namespace orvanta
