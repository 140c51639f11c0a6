/*
 * Pins how the oneof in RpcAuthorityProto behaves, using hand-written wire bytes. It covers which
 * member survives parsing, how MergeFrom treats the same and a different member, how an
 * uninitialised nested credential blocks full parsing, and placement on an arena.
 */
#include "google/protobuf/arena.h"
#include "gtest/gtest.h"
#include "net/rpc/rpc-authority.pb.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"

namespace rpc {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::WireHex;

TEST(RpcAuthorityTest, OneAuthorityTheLastOnTheWire) {
  RpcAuthorityProto authority;
  EXPECT_EQ(authority.authority_case(), RpcAuthorityProto::AUTHORITY_NOT_SET);
  EXPECT_EQ(WireHex(authority), "");
  authority.mutable_from_context();
  // An empty submessage still sets the case, and it is serialized as its tag with zero length.
  EXPECT_EQ(WireHex(authority), "12 00");

  ASSERT_TRUE(authority.ParseFromString(Bytes("12 00")));
  // Generated case values equal field numbers, so 2 is from_context's field number.
  EXPECT_EQ(static_cast<int>(authority.authority_case()), 2);

  // self {reason {issuel_id: 1}}, then legacy {call_site: "x"}.
  ASSERT_TRUE(
      authority.ParseFromString(Bytes("0a 04 0a 02 08 01 22 03 0a 01 78")));
  // With two members on the wire, the later one wins and clears the earlier.
  EXPECT_EQ(static_cast<int>(authority.authority_case()), 4);
  EXPECT_EQ(authority.legacy().call_site(), "x");
  EXPECT_FALSE(authority.has_self());
  // Re-serializing writes only the surviving member.
  EXPECT_EQ(WireHex(authority), "22 03 0a 01 78");
}

TEST(RpcAuthorityTest, MergeReplacesAnotherMemberAndMergesTheSame) {
  RpcAuthorityProto legacy;
  legacy.mutable_legacy()->set_call_site("x");
  RpcAuthorityProto from_context;
  from_context.mutable_from_context();
  // A different member in the source replaces the target's member.
  legacy.MergeFrom(from_context);
  EXPECT_EQ(legacy.authority_case(), RpcAuthorityProto::kFromContext);
  EXPECT_FALSE(legacy.has_legacy());

  RpcAuthorityProto first;
  first.mutable_self()->add_reason()->set_issuel_id(1);
  RpcAuthorityProto second;
  second.mutable_self()->add_reason()->set_issuel_id(2);
  second.mutable_self()->mutable_iam_attributes()->set_authority_selector("s");
  // The same member merges field by field: repeated reasons append in order, and the selector set
  // only in the source is copied.
  first.MergeFrom(second);
  ASSERT_EQ(first.self().reason_size(), 2);
  EXPECT_EQ(first.self().reason(0).issuel_id(), 1);
  EXPECT_EQ(first.self().reason(1).issuel_id(), 2);
  EXPECT_EQ(first.self().iam_attributes().authority_selector(), "s");

  // Merging an empty message appends nothing.
  first.MergeFrom(RpcAuthorityProto());
  EXPECT_EQ(first.self().reason_size(), 2);
}

TEST(RpcAuthorityTest, AnUninitialisedCookieReachesTheAuthority) {
  RpcAuthorityProto authority;
  security::credentials::AuthenticatorProto* credential =
      authority.mutable_end_user_creds()->add_credential();
  credential->mutable_pondra_sid_cookie()->set_pondra_user_id(1);
  EXPECT_FALSE(credential->IsInitialized());
  EXPECT_FALSE(authority.end_user_creds().IsInitialized());
  EXPECT_FALSE(authority.IsInitialized());
  RpcAuthorityProto parsed;
  // Full parsing checks required fields, so the partial serialization is refused.
  EXPECT_FALSE(parsed.ParseFromString(authority.SerializePartialAsString()));

  // Switching the oneof to legacy drops end_user_creds along with its incomplete credential, which
  // makes the message initialised.
  authority.mutable_legacy();
  EXPECT_TRUE(authority.IsInitialized());
  EXPECT_TRUE(parsed.ParseFromString(authority.SerializeAsString()));
}

TEST(RpcAuthorityTest, BuildsOnAnArena) {
  google::protobuf::Arena arena;
  auto* authority =
      google::protobuf::Arena::CreateMessage<RpcAuthorityProto>(&arena);
  authority->mutable_self()->add_reason()->set_manual_reason("r");
  // A submessage made through a mutable accessor lives on its parent's arena.
  EXPECT_EQ(authority->self().GetArena(), &arena);
  EXPECT_EQ(
      google::protobuf::Arena::CreateMessage<AuthorityFromEnvironment>(&arena)
          ->GetArena(),
      &arena);
}

TEST(AuthorityFromEnvironmentTest, EnvVarsRunFromOneToFive) {
  EXPECT_FALSE(AuthorityFromEnvironment::EnvVars_IsValid(0));
  EXPECT_TRUE(AuthorityFromEnvironment::EnvVars_IsValid(1));
  EXPECT_TRUE(AuthorityFromEnvironment::EnvVars_IsValid(5));
  EXPECT_FALSE(AuthorityFromEnvironment::EnvVars_IsValid(6));
}

}  // namespace
}  // namespace rpc
