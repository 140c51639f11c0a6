/*
 * Checks the justification options that extend FieldOptions: each is registered under its number
 * and field type, justification_types is packed yet still accepts the unpacked form, an unlisted
 * justification number is kept as an unknown field, and repeated strings keep their order. The
 * last two tests cover DataAccessReasonFormatValidator, whose bounds are wrapper messages so that
 * a zero bound is still present, and whose strings are rejected when they are not UTF-8.
 */
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "proto2/testing/extension_table.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/justification.pb.h"

namespace security::credentials {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::google::protobuf::FieldOptions;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectExtensionsByNumber;
using ::orvanta::prototest::WireHex;

TEST(JustificationOptionsTest, EachIsFoundByNumberOnFieldOptions) {
  const auto* field = FieldOptions::descriptor();
  // Each row names the extended message, the extension number, the full name and the field type.
  ExpectExtensionsByNumber({
      {field, 191443353, "security.credentials.reason_format_validator",
       FieldDescriptor::TYPE_MESSAGE},
      {field, 166197237, "security.credentials.justification_types",
       FieldDescriptor::TYPE_ENUM},
      {field, 276221109, "security.credentials.reason_slash_prefixes",
       FieldDescriptor::TYPE_STRING},
  });
  const FieldDescriptor* types =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByName(
          "security.credentials.justification_types");
  ASSERT_NE(types, nullptr);
  // Packing is why the two values in the next test share one length-delimited record.
  EXPECT_TRUE(types->is_packed());
}

TEST(JustificationOptionsTest, TypesAreOnePackedRecordAndReadUnpackedToo) {
  FieldOptions options;
  options.AddExtension(justification_types, Justifications::BUG_ID);
  options.AddExtension(justification_types,
                       Justifications::STRUCTURED_JUSTIFICATION);
  // The five-byte tag ends in wire type 2. It is followed by a length of 2 and the two enum values
  // 2 and 3 as one-byte varints.
  EXPECT_EQ(WireHex(options), "aa ff fe f9 04 02 02 03");

  for (const char* hex :
       {"aa ff fe f9 04 02 02 03", "a8 ff fe f9 04 02 a8 ff fe f9 04 03"}) {
    SCOPED_TRACE(hex);
    FieldOptions parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes(hex)));
    ASSERT_EQ(parsed.ExtensionSize(justification_types), 2);
    EXPECT_EQ(parsed.GetExtension(justification_types, 0),
              Justifications::BUG_ID);
    EXPECT_EQ(parsed.GetExtension(justification_types, 1),
              Justifications::STRUCTURED_JUSTIFICATION);
    EXPECT_EQ(WireHex(parsed), "aa ff fe f9 04 02 02 03");
  }
}

TEST(JustificationOptionsTest, UnlistedTypeGoesToUnknownFields) {
  // 5 is a listed type and 6 is not. The 7 parsed below is also unlisted, as the unknown-field
  // checks show.
  EXPECT_TRUE(Justifications_JustificationType_IsValid(5));
  EXPECT_FALSE(Justifications_JustificationType_IsValid(6));
  FieldOptions options;
  ASSERT_TRUE(options.ParseFromString(Bytes("aa ff fe f9 04 02 02 07")));
  ASSERT_EQ(options.ExtensionSize(justification_types), 1);
  EXPECT_EQ(options.GetExtension(justification_types, 0),
            Justifications::BUG_ID);
  // The unlisted 7 is kept as a varint unknown field under the extension's own number rather than
  // dropped.
  ASSERT_EQ(options.unknown_fields().field_count(), 1);
  EXPECT_EQ(options.unknown_fields().field(0).number(), 166197237);
  EXPECT_EQ(options.unknown_fields().field(0).varint(), 7u);
  // The known element stays packed; the kept one is written back after it.
  EXPECT_EQ(WireHex(options), "aa ff fe f9 04 01 02 a8 ff fe f9 04 07");
}

TEST(JustificationOptionsTest, SlashPrefixesAreOneRecordEachInOrder) {
  FieldOptions options;
  // Strings are not packed, so each prefix is its own record, and parsing keeps them in insertion
  // order.
  options.AddExtension(reason_slash_prefixes, "b");
  options.AddExtension(reason_slash_prefixes, "bugs");
  FieldOptions parsed;
  ASSERT_TRUE(parsed.ParseFromString(options.SerializeAsString()));
  ASSERT_EQ(parsed.ExtensionSize(reason_slash_prefixes), 2);
  EXPECT_EQ(parsed.GetExtension(reason_slash_prefixes, 0), "b");
  EXPECT_EQ(parsed.GetExtension(reason_slash_prefixes, 1), "bugs");
}

TEST(DataAccessReasonFormatValidatorTest, WrappersGiveBoundsPresence) {
  DataAccessReasonFormatValidator validator;
  EXPECT_EQ(WireHex(validator), "");
  validator.mutable_min_value()->set_value(0);
  // With a wrapper, a bound of 0 is still written: 0x1a is field 3 with an empty body, because the
  // inner value 0 emits nothing.
  EXPECT_EQ(WireHex(validator), "1a 00");

  DataAccessReasonFormatValidator parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes("1a 00")));
  // The empty body still sets presence, so a minimum of 0 is distinguishable from no minimum.
  EXPECT_TRUE(parsed.has_min_value());
  EXPECT_EQ(parsed.min_value().value(), 0);
  EXPECT_FALSE(parsed.has_max_value());

  // max_value -1: a ten-byte varint inside the wrapper.
  ASSERT_TRUE(
      parsed.ParseFromString(Bytes("22 0b 08 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_EQ(parsed.max_value().value(), -1);
}

TEST(DataAccessReasonFormatValidatorTest, StringsMustBeUtf8) {
  DataAccessReasonFormatValidator validator;
  // The lone 0xff byte is not valid UTF-8, so the whole parse fails. The two-byte body below
  // parses into regex.
  EXPECT_FALSE(validator.ParseFromString(Bytes("12 01 ff")));
  EXPECT_TRUE(validator.ParseFromString(Bytes("12 02 5e 62")));
  EXPECT_EQ(validator.regex(), "^b");
}

}  // namespace
}  // namespace security::credentials
