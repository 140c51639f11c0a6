/*
 * Pins the wire layout and merge behaviour of the end-user credential messages against golden hex
 * from WireHex. The first test shows that EndUserCredentialsProto and its loggable twin carry the
 * same members under swapped field numbers. The second shows that MergeFrom appends repeated
 * credentials and reasons while merging singular submessages member by member. The third shows
 * that merging IAMRequestExtension combines two partly set peer_attributes.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/iam_request_attributes.pb.h"

namespace security::credentials {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::WireHex;

TEST(EndUserCredentialsTest, TheTwinSwapsNumbersFourAndFive) {
  EndUserCredentialsProto credentials;
  credentials.mutable_iam_attributes()->set_authority_selector("s");
  credentials.add_data_access_reason()->set_issuel_id(1);
  // 0x22 opens field 4 with a three-byte iam_attributes body whose field 3 (0x1a) is "s". Then
  // 0x2a opens field 5 with one data_access_reason, whose issuel_id 1 is field 1.
  EXPECT_EQ(WireHex(credentials), "22 03 1a 01 73 2a 02 08 01");

  LoggableEndUserCredentialsProto loggable;
  loggable.mutable_iam_attributes()->set_authority_selector("s");
  loggable.add_data_access_reason()->set_issuel_id(1);
  // The content is the same, but the twin puts data_access_reason at 4 and iam_attributes at 5.
  // Output runs in field-number order, so the two records trade places.
  EXPECT_EQ(WireHex(loggable), "22 02 08 01 2a 03 1a 01 73");

  credentials.Clear();
  credentials.set_access_assertion(EndUserCredentialsProto::ANONYMOUS);
  // Only the enum remains after Clear: tag 0x18 is field 3 as a varint, and ANONYMOUS encodes as
  // 3.
  EXPECT_EQ(WireHex(credentials), "18 03");
}

TEST(EndUserCredentialsTest, MergeAppendsListsAndMergesTheRest) {
  EndUserCredentialsProto destination;
  destination.add_credential()->set_type(AuthenticatorProto::TESTING);
  destination.add_data_access_reason()->set_issuel_id(1);
  destination.mutable_iam_attributes()->set_token("t");
  destination.mutable_internal_access()
      ->add_preferred_approver_rotation()
      ->set_name("a");

  EndUserCredentialsProto source;
  source.add_credential()->set_type(AuthenticatorProto::SWALBE);
  source.add_data_access_reason()->set_issuel_id(2);
  source.mutable_iam_attributes()->set_authority_selector("s");
  source.mutable_internal_access()->mutable_approval_store()->set_target("x");
  source.mutable_asserted_user()->mutable_internal_use_only()->set_scope(
      UserProto::LDAP_USER);

  // Repeated fields append the source after the destination, while iam_attributes and
  // internal_access merge recursively, so values set on either side survive.
  destination.MergeFrom(source);
  ASSERT_EQ(destination.credential_size(), 2);
  EXPECT_EQ(destination.credential(0).type(), AuthenticatorProto::TESTING);
  EXPECT_EQ(destination.credential(1).type(), AuthenticatorProto::SWALBE);
  ASSERT_EQ(destination.data_access_reason_size(), 2);
  EXPECT_EQ(destination.data_access_reason(0).issuel_id(), 1);
  EXPECT_EQ(destination.data_access_reason(1).issuel_id(), 2);
  EXPECT_EQ(destination.iam_attributes().token(), "t");
  EXPECT_EQ(destination.iam_attributes().authority_selector(), "s");
  EXPECT_EQ(destination.internal_access().preferred_approver_rotation(0).name(),
            "a");
  EXPECT_EQ(destination.internal_access().approval_store().target(), "x");
  EXPECT_EQ(destination.asserted_user().internal_use_only().scope(),
            UserProto::LDAP_USER);
}

TEST(IAMRequestExtensionTest, MergeCombinesPeerAttributes) {
  IAMRequestExtension token_only;
  token_only.mutable_peer_attributes()->set_token("t");
  IAMRequestExtension selector_only;
  selector_only.mutable_peer_attributes()->set_authority_selector("s");
  token_only.MergeFrom(selector_only);
  // Outer field 1 of length 6 holds token "t" as field 1 and authority_selector "s" as field 3, so
  // the merge dropped neither value.
  EXPECT_EQ(WireHex(token_only), "0a 06 0a 01 74 1a 01 73");
}

}  // namespace
}  // namespace security::credentials
