/*
 * Pins the generated protocol buffers of the universe and the platform options. The tests check
 * the wire bytes of SwalbeUniverse, including platform numbers the enum does not list, and the
 * field number, name and type of each option extension on enum values. They also check the option
 * values that each listed platform carries. Descriptors are read from the generated pool, so the
 * tests check what is compiled in, and both proto files must be marked "latest" for vetting.
 */
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "identity/swalbe/proto/platform_options.pb.h"
#include "identity/swalbe/proto/universe.pb.h"
#include "proto2/testing/extension_table.h"
#include "proto2/testing/wire_bytes.h"
#include "storage/polvane/annotations/proto/semantic_annotations.pb.h"

namespace swalbe {
namespace {

using ::google::protobuf::EnumValueOptions;
using ::google::protobuf::FieldDescriptor;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectExtensionsByNumber;
using ::orvanta::prototest::WireHex;

TEST(SwalbeUniverseTest, WireForm) {
  SwalbeUniverse universe;
  // Unset fields are not written, so a fresh message serializes to no bytes.
  EXPECT_EQ(WireHex(universe), "");
  universe.set_platform(DEVICE);
  universe.set_data_realm(SwalbeUniverse::TEST);
  EXPECT_EQ(WireHex(universe), "08 03 10 02");

  // Open enums: an unlisted platform is kept as it came.
  struct Case {
    const char* hex;
    int platform;
  };
  // Each case must parse, give the listed platform number, leave no unknown fields and serialize
  // back to the same bytes.
  for (const Case& c : std::vector<Case>{
           {"08 03 10 02", DEVICE},
           {"08 2a", 42},
           {"08 ff ff ff ff ff ff ff ff ff 01", -1},
       }) {
    // Names a failing case by its bytes.
    SCOPED_TRACE(c.hex);
    SwalbeUniverse parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes(c.hex)));
    EXPECT_EQ(parsed.platform(), c.platform);
    // An open enum keeps an unlisted number in the field itself, so nothing is left among the
    // unknown fields.
    EXPECT_EQ(parsed.GetReflection()->GetUnknownFields(parsed).field_count(),
              0);
    EXPECT_EQ(WireHex(parsed), c.hex);
  }
}

TEST(SwalbePlatformOptionsTest, EachIsFoundByNumberOnEnumValueOptions) {
  const auto* value = EnumValueOptions::descriptor();
  const auto kInt32 = FieldDescriptor::TYPE_INT32;
  const auto kString = FieldDescriptor::TYPE_STRING;
  // Each row gives the extended message, field number, full name and field type expected.
  ExpectExtensionsByNumber({
      {value, 301347376, "swalbe.options.payload_proto_name", kString},
      {value, 301347424, "swalbe.options.loggable_payload_proto_name", kString},
      {value, 301347512, "swalbe.options.keystore_config_id", kInt32},
      {value, 301347565, "swalbe.options.is_linked_platform",
       FieldDescriptor::TYPE_BOOL},
      {value, 521677670, "swalbe.options.primary_platforms", kInt32},
      {value, 336272391, "swalbe.options.unsigned_payload_proto_name", kString},
      {value, 336637490, "swalbe.options.loggable_unsigned_payload_proto_name",
       kString},
      {value, 374662232, "swalbe.options.max_lifetime_seconds", kInt32},
      {value, 374410703, "swalbe.options.max_extended_lifetime_seconds",
       kInt32},
      {value, 516181937, "swalbe.options.max_overall_lifetime_seconds", kInt32},
  });
  // Also looked up by name, to check the encoding of the repeated field.
  const FieldDescriptor* primary =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(
          "swalbe.options.primary_platforms");
  ASSERT_NE(primary, nullptr);
  // The repeated int32 platforms must be stored packed.
  EXPECT_TRUE(primary->is_packed());
}

TEST(SwalbePlatformOptionsTest, PlatformsCarryTheirTables) {
  // One row per platform; an option that a platform does not set is expected at its default: an
  // empty string, 0, false or an empty list.
  struct Case {
    SwalbePlatform platform;
    const char* payload;
    const char* loggable_payload;
    const char* unsigned_payload;
    const char* loggable_unsigned_payload;
    int keystore;
    bool linked;
    std::vector<int> primary;
    int lifetime;
    int extended_lifetime;
    int overall_lifetime;
  };
  for (const Case& c : std::vector<Case>{
           {PLATFORM_UNSPECIFIED, "", "", "", "", 0, false, {}, 0, 0, 0},
           {SANDBOX,
            "swalbe.sandbox.SandboxSwalbePayload",
            "swalbe.sandbox.SandboxSwalbeLoggablePayload",
            "swalbe.sandbox.SandboxSwalbeUnsignedPayload",
            "swalbe.sandbox.SandboxSwalbeLoggableUnsignedPayload",
            74713,
            false,
            {},
            900,
            1209600,
            0},
           {CLOUD,
            "swalbe.cloud.CloudSwalbePayload",
            "swalbe.cloud.loggable.CloudSwalbeLoggablePayload",
            "",
            "",
            0,
            false,
            {},
            0,
            1209600,
            0},
           {TIDEFORT,
            "swalbe.tidefort.TidefortSwalbePayload",
            "swalbe.tidefort.TidefortSwalbeLoggablePayload",
            "",
            "",
            0,
            true,
            {SANDBOX},
            0,
            0,
            0},
           {HIVEL_NOTARY_APPROVAL,
            "hivel.gateway.NotaryApprovalSignedPayload",
            "hivel.gateway.NotaryApprovalLoggablePayload",
            "",
            "",
            0,
            true,
            {HIVEL_NOTARY_ATTESTATION},
            2592000,
            0,
            2592000},
       }) {
    SCOPED_TRACE(SwalbePlatform_Name(c.platform));
    // Every case is a listed value, so FindValueByNumber finds it.
    const EnumValueOptions& o =
        SwalbePlatform_descriptor()->FindValueByNumber(c.platform)->options();
    EXPECT_EQ(o.GetExtension(options::payload_proto_name), c.payload);
    EXPECT_EQ(o.GetExtension(options::loggable_payload_proto_name),
              c.loggable_payload);
    EXPECT_EQ(o.GetExtension(options::unsigned_payload_proto_name),
              c.unsigned_payload);
    EXPECT_EQ(o.GetExtension(options::loggable_unsigned_payload_proto_name),
              c.loggable_unsigned_payload);
    EXPECT_EQ(o.GetExtension(options::keystore_config_id), c.keystore);
    EXPECT_EQ(o.GetExtension(options::is_linked_platform), c.linked);
    std::vector<int> primary;
    // A repeated extension is read element by element, up to ExtensionSize.
    for (int i = 0; i < o.ExtensionSize(options::primary_platforms); ++i) {
      primary.push_back(o.GetExtension(options::primary_platforms, i));
    }
    EXPECT_EQ(primary, c.primary);
    EXPECT_EQ(o.GetExtension(options::max_lifetime_seconds), c.lifetime);
    EXPECT_EQ(o.GetExtension(options::max_extended_lifetime_seconds),
              c.extended_lifetime);
    EXPECT_EQ(o.GetExtension(options::max_overall_lifetime_seconds),
              c.overall_lifetime);
    // The unspecified platform sets no option at all, so its options serialize to nothing.
    if (c.platform == PLATFORM_UNSPECIFIED) {
      EXPECT_EQ(o.ByteSizeLong(), 0u);
    }
  }
  // The table covers five of the enum's ten values.
  EXPECT_EQ(SwalbePlatform_descriptor()->value_count(), 10);
  // Checks the file that defines SwalbeUniverse and the options file found by path; a path missing
  // from the generated pool gives null, which the ASSERT stops.
  for (const auto* file :
       {SwalbeUniverse::descriptor()->file(),
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
            "identity/swalbe/proto/platform_options.proto")}) {
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->options().GetExtension(polvane::file_vetting_status),
              "latest")
        << file->name();
  }
}

}  // namespace
}  // namespace swalbe
