// The status messages keep every field, presence and extension through text
// and binary form, and the message set uses its own wire format.

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "proto2/bridge/message_set.pb.h"
#include "rpc/status.pb.h"
#include "util/task/codes.pb.h"
#include "util/task/error_space_payload.pb.h"
#include "util/task/non_message_set_payload.pb.h"
#include "util/task/stack_trace.pb.h"
#include "util/task/status.pb.h"

namespace util {
namespace {

using ::google::protobuf::Message;
using ::google::protobuf::TextFormat;
using ::google::protobuf::util::MessageDifferencer;

// Each case is parsed from text, written to binary and parsed back, then printed to text and
// parsed again. All three messages must compare equal, and both binary forms must be the same
// bytes. The cases cover fields set to their defaults, a negative code, the largest 64-bit address
// (2^64 - 1), empty sub-messages, escaped bytes, nested message sets and repeated details.
TEST(StatusMessagesTest, RoundTripTextAndBinary) {
  struct Case {
    // Held by reference because default_instance() returns a static object that outlives the loop.
    const Message& prototype;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {util::ErrorSpacePayload::default_instance(), "code: 0 space: \"\""},
           {util::ErrorSpacePayload::default_instance(),
            "code: -3 space: \"util::PosixErrorSpace\""},
           {StackTraces::default_instance(),
            "traces { addresses: 1 addresses: 18446744073709551615 } "
            "traces { }"},
           {NonMessageSetPayload::default_instance(),
            "payloads { type_url: \"t/a\" value: \"\\001\\000\" } payloads { }"},
           {StatusProto::default_instance(),
            "code: 0 space: \"\" message: \"\" canonical_code: 0 "
            "message_set { }"},
           {StatusProto::default_instance(),
            "code: 2 space: \"s\" message: \"m\" canonical_code: 13 "
            "message_set { "
            "[util.StatusProto.message_set_extension] { code: 1 } "
            "[util.StackTraces.message_set_extension] { traces { "
            "addresses: 7 } } "
            "[util.NonMessageSetPayload.message_set_extension] { payloads { "
            "type_url: \"u\" } } }"},
           {proto2::bridge::MessageSet::default_instance(),
            "[util.StatusProto.message_set_extension] { message_set { "
            "[util.StatusProto.message_set_extension] { message: \"deep\" } "
            "} }"},
           {tavoro::rpc::Status::default_instance(),
            "code: 13 message: \"m\" details { type_url: "
            "\"type.googleapis.com/util.ErrorSpacePayload\" value: "
            "\"\\010\\003\" } details { }"},
       }) {
    SCOPED_TRACE(c.text);
    // New() gives an empty message of the prototype's concrete type, so one loop body serves every
    // message type in the table.
    std::unique_ptr<Message> from_text(c.prototype.New());
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, from_text.get()));
    std::unique_ptr<Message> from_binary(c.prototype.New());
    // Parsing from the text message's own bytes tests the binary path apart from the text parser.
    ASSERT_TRUE(from_binary->ParseFromString(from_text->SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(*from_text, *from_binary));
    std::string printed;
    // Printing from the binary copy makes the printed text depend on what survived the wire.
    ASSERT_TRUE(TextFormat::PrintToString(*from_binary, &printed));
    std::unique_ptr<Message> reparsed(c.prototype.New());
    ASSERT_TRUE(TextFormat::ParseFromString(printed, reparsed.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*from_text, *reparsed));
    // Comparing bytes also catches differences that MessageDifferencer::Equals could let through.
    EXPECT_EQ(from_binary->SerializeAsString(), from_text->SerializeAsString());
  }
}

// Proto2 presence is kept on the wire: a field set to its default of 0 is still written, and an
// empty sub-message created through mutable_ is still present after parsing. Fields never set stay
// absent.
TEST(StatusMessagesTest, PresenceSurvivesBinaryForm) {
  util::ErrorSpacePayload payload;
  payload.set_code(0);
  util::ErrorSpacePayload parsed;
  ASSERT_TRUE(parsed.ParseFromString(payload.SerializeAsString()));
  EXPECT_TRUE(parsed.has_code());
  EXPECT_FALSE(parsed.has_space());

  StatusProto status;
  status.mutable_message_set();
  StatusProto parsed_status;
  ASSERT_TRUE(parsed_status.ParseFromString(status.SerializeAsString()));
  EXPECT_TRUE(parsed_status.has_message_set());
  EXPECT_FALSE(parsed_status.has_canonical_code());
}

TEST(StatusMessagesTest, MessageSetUsesItemGroups) {
  proto2::bridge::MessageSet message_set;
  message_set.MutableExtension(StatusProto::message_set_extension)
      ->set_code(1);
  // Item group start (field 1), type_id 10071 (field 2), message (field 3),
  // group end.
  EXPECT_EQ(message_set.SerializeAsString(),
            std::string("\x0b\x10\xd7\x4e\x1a\x02\x08\x01\x0c"));
  // The descriptor must show exactly two extension ranges that meet end to end. Range ends are
  // exclusive, so the two ranges together cover 4 up to 2147483647.
  const auto* descriptor = proto2::bridge::MessageSet::descriptor();
  ASSERT_EQ(descriptor->extension_range_count(), 2);
  EXPECT_EQ(descriptor->extension_range(0)->start, 4);
  EXPECT_EQ(descriptor->extension_range(0)->end, 525000000);
  EXPECT_EQ(descriptor->extension_range(1)->start, 525000000);
  EXPECT_EQ(descriptor->extension_range(1)->end, 2147483647);
}

// Only 0 through 16 and 20 are valid. The loop also probes -1, 17 to 19 and 21, which must be
// rejected.
TEST(StatusMessagesTest, CodeEnumValidity) {
  for (int v = -1; v <= 21; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(error::Code_IsValid(v), (v >= 0 && v <= 16) || v == 20);
  }
}

}  // namespace
}  // namespace util
