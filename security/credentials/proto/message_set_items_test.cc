// Every credential schema that travels in a message set resolves there by
// its type id and goes back out in message-set form.

#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"
#include "proto2/bridge/message_set.pb.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/data_access_token_scope.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/iam_request_attributes.pb.h"
#include "security/data_access/proto/standard_dat_scope.pb.h"
#include "security/kelpar/proto/kelpar.pb.h"

namespace security::credentials {
namespace {

using ::google::protobuf::FieldDescriptor;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::Hex;
using ::orvanta::prototest::WireHex;

// Wraps each payload in a hand-built message-set item. It then checks that the item resolves to
// the named extension type and round-trips byte for byte.
TEST(MessageSetItemTest, EachTypeIdResolvesToItsMessage) {
  struct Case {
    const char* type;
    const char* type_id_hex;  // the varint of the type id
    const char* payload_hex;
  };
  for (const Case& c : std::vector<Case>{
           // A standard scope as its extension.
           {"security.credentials.DataAccessTokenScope", "ed c8 c8 07",
            "d2 91 ce 41 00"},
           // mint { one_hop_message: "x" }
           {"kelpar.KelparArgs", "ff c3 e5 07", "0a 03 12 01 78"},
           // peer_attributes { authority_selector: "s" }
           {"security.credentials.IAMRequestExtension", "92 97 a5 1c",
            "0a 03 1a 01 73"},
           {"security.credentials.EndUserCredentialsProto", "e4 d3 c0 08",
            "18 03"},
           {"security.credentials.LoggableEndUserCredentialsProto",
            "d3 89 c2 08", "18 03"},
           // requester { scope: PONDRA_USER }
           {"security.credentials.DataAccessTokenLoggingParams", "d5 ac de 07",
            "1a 02 08 01"},
       }) {
    SCOPED_TRACE(c.type);
    const std::string payload = Bytes(c.payload_hex);
    // In the item, 0x0b opens group 1, 0x10 introduces the type id as field 2, 0x1a introduces the
    // payload as field 3, and 0x0c closes the group. The length is one byte cast from
    // payload.size(), which is a valid varint only below 128, so every payload here must stay
    // shorter than that.
    const std::string item =
        "0b 10 " + std::string(c.type_id_hex) + " 1a " +
        Hex(std::string(1, static_cast<char>(payload.size()))) + " " +
        c.payload_hex + " 0c";
    proto2::bridge::MessageSet set;
    ASSERT_TRUE(set.ParseFromString(Bytes(item)));
    // No unknown fields means the type id matched a registered extension instead of being kept
    // raw.
    EXPECT_EQ(set.unknown_fields().field_count(), 0);

    std::vector<const FieldDescriptor*> fields;
    set.GetReflection()->ListFields(set, &fields);
    ASSERT_EQ(fields.size(), 1u);
    // Each type joins the set through an extension named message_set_extension that it declares
    // itself.
    EXPECT_EQ(fields[0]->name(), "message_set_extension");
    EXPECT_EQ(fields[0]->message_type()->full_name(), c.type);
    const google::protobuf::Message& typed =
        set.GetReflection()->GetMessage(set, fields[0]);
    EXPECT_EQ(WireHex(typed), c.payload_hex);
    EXPECT_TRUE(typed.IsInitialized());
    // Reserialising gives back the exact input, so the group framing and type id are rewritten,
    // not flattened into plain fields.
    EXPECT_EQ(WireHex(set), item);
  }

  proto2::bridge::MessageSet set;
  // Building through the typed extension gives the same bytes as the parsed kelpar case, with the
  // length 05 filled in.
  set.MutableExtension(kelpar::KelparArgs::message_set_extension)
      ->add_mint()
      ->set_one_hop_message("x");
  EXPECT_EQ(WireHex(set), "0b 10 ff c3 e5 07 1a 05 0a 03 12 01 78 0c");
}

}  // namespace
}  // namespace security::credentials
