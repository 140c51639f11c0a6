/*
 * Checks the logs annotation schema through its generated descriptors: the declaration order and
 * wire numbers of the IdentifierType enum, the extension numbers and types on three option
 * messages, how an id_type number with no declared value is kept, and which MessageDetails entries
 * count as initialised. The byte-level checks go through the prototest helpers Bytes, WireHex and
 * ExpectInitialised.
 */
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "gtest/gtest.h"
#include "logs/proto/logs_annotations/logs_annotations.pb.h"
#include "proto2/testing/extension_table.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"

namespace logs_proto {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectExtensionsByNumber;
using ::orvanta::prototest::WireHex;

TEST(IdentifierTypeTest, KeepsDeclarationOrderLeftColumnFirst) {
  const auto* type = IdentifierType_descriptor();
  // Pins the count, so that an added or removed value fails here before the index checks below
  // shift under it.
  ASSERT_EQ(type->value_count(), 45);
  struct Case {
    int index;
    const char* name;
    int number;
  };
  // Index is the declaration position and number is the wire value; they part from index 6 on,
  // where the value carries 15, and index 22 carries 207 between the 24 at index 21 and the 31 at
  // index 24.
  for (const Case& c : std::vector<Case>{
           {0, "LOGSID_NONE", 0},
           {5, "LOGSID_SENSITIVE_LOCATION", 5},
           {6, "LOGSID_APPROXIMATE_LOCATION", 15},
           {21, "LOGSID_PHONE_NUMBER", 24},
           {22, "LOGSID_PONDRA_ID_PUBLIC", 207},
           {24, "LOGSID_OTHER_UNAUTHENTICATED_ID", 31},
           {25, "LOGSID_PARTNER_OR_CUSTOMER_ID", 32},
           {26, "LOGSID_PUBLISHER_ID", 35},
           {27, "LOGSID_DOMRA_ID", 33},
           {44, "LOGSID_HTTPHEADER", 206},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(type->value(c.index)->name(), c.name);
    EXPECT_EQ(type->value(c.index)->number(), c.number);
  }
}

TEST(LogsExtensionsTest, EachIsFoundByNumberOnItsExtendee) {
  const auto* field = google::protobuf::FieldOptions::descriptor();
  const auto* message = google::protobuf::MessageOptions::descriptor();
  const auto* file = google::protobuf::FileOptions::descriptor();
  const auto kBool = FieldDescriptor::TYPE_BOOL;
  const auto kEnum = FieldDescriptor::TYPE_ENUM;
  const auto kString = FieldDescriptor::TYPE_STRING;
  // Extension numbers are scoped by extendee, so one number can name different extensions:
  // 21596320 appears on FieldOptions, MessageOptions and FileOptions alike, and 26652850 is a bool
  // on fields but a string on messages.
  ExpectExtensionsByNumber({
      {field, 21713708, "logs_proto.id_type", kEnum},
      {field, 21623477, "logs_proto.temp_logs_only", kBool},
      {field, 23459630, "logs_proto.is_private_log", kBool},
      {field, 21596320, "logs_proto.not_logged_in_logmere", kBool},
      {field, 26652850, "logs_proto.is_encrypted", kBool},
      {field, 53697879, "logs_proto.max_recursion_depth",
       FieldDescriptor::TYPE_INT32},
      {field, 56871503,
       "logs_proto.logmere_filter_override_approved_by_logs_access", kString},
      {message, 21713708, "logs_proto.msg_id_type", kEnum},
      {message, 21623477, "logs_proto.msg_temp_logs_only", kBool},
      {message, 21596320, "logs_proto.msg_not_logged_in_logmere", kBool},
      {message, 21467048, "logs_proto.msg_details",
       FieldDescriptor::TYPE_MESSAGE},
      {message, 26652850, "logs_proto.field_encryption_key_name", kString},
      {file, 21596320, "logs_proto.file_not_used_for_logging_except_enums",
       kBool},
      {file, 28993747, "logs_proto.file_vetted_for_logs_annotations", kBool},
  });
}

TEST(LogsAnnotationsTest, IdTypeWithoutAValueGoesToUnknownFields) {
  google::protobuf::FieldOptions options;
  // The enum is treated as closed: a number it does not declare is not stored in the extension, so
  // the parser keeps the bytes as one unknown field, the extension reads as its default, and the
  // message reserializes to the same bytes.
  ASSERT_TRUE(options.ParseFromString(Bytes("e0 b2 ea 52 11")));  // 17
  EXPECT_FALSE(options.HasExtension(id_type));
  EXPECT_EQ(options.GetExtension(id_type), LOGSID_NONE);
  EXPECT_EQ(options.unknown_fields().field_count(), 1);
  EXPECT_EQ(WireHex(options), "e0 b2 ea 52 11");

  // Same field with a declared number, so this time the extension is set.
  ASSERT_TRUE(options.ParseFromString(Bytes("e0 b2 ea 52 15")));  // 21
  EXPECT_EQ(options.GetExtension(id_type), LOGSID_PONDRA_ID);
}

TEST(MessageDetailsTest, AnEntryNeedsBothSourceAndLogType) {
  struct Case {
    const char* hex;
    bool initialised;
  };
  // An empty input parses to a message with no entries, so nothing required can be missing.
  for (const Case& c : std::vector<Case>{
           {"0a 06 0a 01 73 12 01 6c", true},  // source "s", log "l"
           {"0a 03 12 01 6c", false},          // no source_type
           {"0a 03 0a 01 73", false},          // no log_type
           {"", true},
       }) {
    orvanta::prototest::ExpectInitialised("logs_proto.MessageDetails", c.hex,
                                          c.initialised);
  }
}

}  // namespace
}  // namespace logs_proto
