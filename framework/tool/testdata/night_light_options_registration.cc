// Registers the test option types with the options registry at load, as an
// options library of the product does with its schema.

#include "framework/deps/registration_token.h"
#include "framework/tool/field_data.pb.h"
#include "framework/tool/options_registry.h"
#include "framework/tool/testdata/night_light_options.pb.h"
#include "google/protobuf/descriptor.pb.h"

namespace orvanta {
namespace tool {
namespace {

kavemi::FieldData NightLightDescriptorSet() {
  google::protobuf::FileDescriptorSet set;
  kavemi::test::NightLightCalculatorOptions::descriptor()->file()->CopyTo(
      set.add_file());
  kavemi::FieldData record;
  record.mutable_message_value()->set_type_url("proto2.FileDescriptorSet");
  record.mutable_message_value()->set_value(set.SerializeAsString());
  return record;
}

const RegistrationToken kNightLightRegistration =
    OptionsRegistry::Register(NightLightDescriptorSet());

}  // namespace
}  // namespace tool
}  // namespace orvanta
