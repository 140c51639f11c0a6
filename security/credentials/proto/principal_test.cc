/*
 * Exercises the principal schemas by type name through prototest helpers: golden text-to-wire
 * cases, enum numbers that must fall into unknown fields, and required-field cases that decide
 * whether a message is initialised. Separate tests pin how UserProto's detail oneof behaves on
 * set, clear, merge and parse, and how semantic annotations are read back from field and file
 * options. PrincipalType turns a short schema name into the full name the helpers look up.
 */
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/arena.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/principal.pb.h"
#include "storage/polvane/annotations/proto/semantic_annotations.pb.h"

namespace security::credentials {
namespace {

using ::google::protobuf::Message;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectEveryMessageBuildsOnAnArena;
using ::orvanta::prototest::ExpectInitialised;
using ::orvanta::prototest::ExpectOnlyUnknownFields;
using ::orvanta::prototest::ExpectWireBothWays;
using ::orvanta::prototest::NewGeneratedMessage;
using ::orvanta::prototest::WireHex;

// The message type of the principal schema named `name`.
std::string PrincipalType(const char* name) {
  // Every schema tested here is in the security.credentials package, so a plain prefix is enough.
  return std::string("security.credentials.") + name;
}

TEST(PrincipalWireTest, GoldenBytesBothWays) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  // Some layouts worth noting. user_id -1 is sign-extended to ten varint bytes. crumlet_session_id
  // uses tag 0x11 (wire type 1), so it is eight little-endian bytes. An explicitly empty user_name
  // or label {} is still written as tag plus length 0, so these members have presence. Empty text
  // against empty hex means a message with nothing set writes no bytes. crumlet_session in
  // PrincipalProto takes the two-byte tag ca 01, which is field 25.
  for (const Case& c : std::vector<Case>{
           {"PondraUserProto", "user_id: 5", "08 05"},
           {"PondraUserProto", "user_id: -1",
            "08 ff ff ff ff ff ff ff ff ff 01"},
           {"MaildraxUserProto", "maildrax_user_id: 1", "40 01"},
           {"CrumletSessionProto", "crumlet_session_id: 1",
            "11 01 00 00 00 00 00 00 00"},
           {"CrumletSessionProto", "", ""},
           {"LdapUserProto", "user_name: ''", "0a 00"},
           {"ContactGroupProto", "owner_pondra_id: 1 group_id: 2",
            "08 01 10 02"},
           // Set out of order: fields go out by number, role_id (3) first.
           {"ResourceRoleProto",
            "role_id: 7 object_part: 'c' object_id: 'b' application_id: 'a'",
            "0a 01 61 12 01 62 18 07 22 01 63"},
           {"SquareProto", "member_type: -1",
            "10 ff ff ff ff ff ff ff ff ff 01"},
           {"SimpleSecretLabelProto", "invite_id: 42 type: INVITE",
            "08 02 10 2a"},
           {"SimpleSecretLabelProto", "generic_label: '\\000\\377'",
            "1a 02 00 ff"},
           {"SimpleSecretHolderProto", "label {}", "0a 00"},
           {"PrincipalProto", "scope: PONDRA_USER pondra_user { user_id: 5 }",
            "08 01 12 02 08 05"},
           {"UserProto", "scope: PONDRA_USER pondra_user { user_id: 5 }",
            "08 01 12 02 08 05"},
           {"PrincipalProto",
            "scope: ALL_AUTHENTICATED_USERS all_authenticated_users {}",
            "08 0b 62 00"},
           {"PrincipalProto", "crumlet_session { crumlet_session_id: 1 }",
            "ca 01 09 11 01 00 00 00 00 00 00 00"},
           {"UserPrincipalProto",
            "internal_use_only { scope: PONDRA_USER pondra_user { user_id: 5 "
            "} }",
            "0a 06 08 01 12 02 08 05"},
           {"PrincipalExpressionProto", "", ""},
       }) {
    // PrincipalProto and UserProto use the same numbers for scope and pondra_user, so the same
    // text gives the same bytes. ALL_AUTHENTICATED_USERS is 11 (0x0b), and its empty member is
    // field 12 (0x62).
    ExpectWireBothWays(PrincipalType(c.type), c.text, c.hex);
  }
}

TEST(PrincipalWireTest, UnlistedEnumNumbersStayUnknownAndGoBackOut) {
  struct Case {
    const char* type;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           {"SimpleSecretLabelProto", "08 06"},
           {"PrincipalProto", "08 18"},  // 24: no such scope
           {"PrincipalProto", "08 1d"},  // 29
           {"UserProto", "08 06"},       // GRELM_GROUP: not a user scope
           {"AllAuthenticatedUsersProto", "08 01 1a 01 78"},
       }) {
    // Each byte string is checked to land entirely in unknown fields.
    ExpectOnlyUnknownFields(PrincipalType(c.type), c.hex);
  }

  PrincipalProto principal;
  // 23 is still a listed value, though deprecated, so it parses to a named scope instead of going
  // to unknown fields.
  ASSERT_TRUE(principal.ParseFromString(Bytes("08 17")));
  EXPECT_EQ(PrincipalProto::PrincipalScope_Name(principal.scope()),
            "UNUSED_CRUMLET_SESSION");
  EXPECT_TRUE(PrincipalProto::PrincipalScope_descriptor()
                  ->FindValueByNumber(23)
                  ->options()
                  .deprecated());
}

TEST(PrincipalInitialisationTest, RequiredFieldsDecideFullAndPartialParse) {
  struct Case {
    const char* type;
    const char* hex;
    bool initialised;
  };
  // These cases show which members are required. GrelmUserProto needs field 1 but not pondra_id,
  // SigningKeyPossessorProto needs field 2, and HostProto and SimpleSecretHolderProto fail when
  // empty. A PrincipalProto with only a scope passes, but an empty pondra_user or ldap_user fails,
  // so nested messages are checked too, while an empty crumlet_session passes.
  for (const Case& c : std::vector<Case>{
           {"HostProto", "", false},
           {"CloudPrincipalProto", "", true},
           {"AllAuthenticatedUsersProto", "", true},
           {"GrelmUserProto", "10 05", false},  // only pondra_id
           {"GrelmUserProto", "0a 01 67", true},
           {"ContactGroupProto", "10 02", false},  // only group_id
           {"CircleProto", "10 02", true},         // only circle_id
           {"SigningKeyPossessorProto", "08 01 12 00", true},
           {"SigningKeyPossessorProto", "08 01", false},
           {"SimpleSecretHolderProto", "", false},
           {"PrincipalProto", "", true},
           {"PrincipalProto", "08 01", true},  // a scope needs no details
           {"PrincipalProto", "08 01 12 00", false},  // empty pondra_user
           {"UserProto", "22 00", false},             // empty ldap_user
           {"UserProto", "ca 01 00", true},           // empty crumlet_session
           {"UserPrincipalProto", "0a 02 12 00", false},
           // Clauses {scope: PONDRA_USER} and {{}, {pondra_user {}}}.
           {"PrincipalExpressionProto",
            "0a 04 0a 02 08 01 0a 06 0a 00 0a 02 12 00", false},
           // Clauses {scope: PONDRA_USER} and {{}}, then an empty clause.
           {"PrincipalExpressionProto", "0a 04 0a 02 08 01 0a 02 0a 00 0a 00",
            true},
       }) {
    // In PrincipalExpressionProto, one clause holding an empty pondra_user fails the whole
    // expression, while empty principals and an empty clause pass. The check therefore reaches
    // every principal in every clause.
    ExpectInitialised(PrincipalType(c.type), c.hex, c.initialised);
  }
}

TEST(UserProtoTest, SettingAMemberReplacesTheOneBefore) {
  UserProto user;
  user.mutable_pondra_user()->set_user_id(5);
  user.mutable_ldap_user()->set_user_name("u");
  // Setting ldap_user switched the oneof away from pondra_user. kLdapUser is 4, which matches
  // ldap_user's field number.
  EXPECT_EQ(user.detail_case(), UserProto::kLdapUser);
  EXPECT_EQ(static_cast<int>(user.detail_case()), 4);
  EXPECT_FALSE(user.has_pondra_user());
  // The displaced member reads back as its default, id 0.
  EXPECT_EQ(user.pondra_user().user_id(), 0);

  user.set_scope(UserProto::LDAP_USER);
  // clear_detail empties only the oneof; scope sits outside it and survives until Clear.
  user.clear_detail();
  EXPECT_EQ(user.detail_case(), UserProto::DETAIL_NOT_SET);
  EXPECT_TRUE(user.has_scope());
  user.Clear();
  EXPECT_FALSE(user.has_scope());
}

TEST(UserProtoTest, MergeReplacesAnotherMemberAndMergesTheSameOne) {
  UserProto pondra;
  pondra.mutable_pondra_user()->set_user_id(1);
  UserProto ldap;
  ldap.set_scope(UserProto::LDAP_USER);
  ldap.mutable_ldap_user()->set_user_name("u");

  UserProto merged = pondra;
  // A source holding a different oneof member replaces the destination's member outright.
  merged.MergeFrom(ldap);
  EXPECT_FALSE(merged.has_pondra_user());
  EXPECT_EQ(merged.ldap_user().user_name(), "u");
  EXPECT_EQ(merged.scope(), UserProto::LDAP_USER);

  struct Case {
    const char* what;
    bool source_sets_id;
    int64_t id;
  };
  for (const Case& c : std::vector<Case>{
           {"the source's id wins", true, 2},
           {"an unset id leaves the destination's", false, 1},
       }) {
    SCOPED_TRACE(c.what);
    UserProto source;
    // Calling mutable_pondra_user alone selects the member, so the source carries pondra_user even
    // with no id and takes the same-member merge path.
    source.mutable_pondra_user();
    if (c.source_sets_id) source.mutable_pondra_user()->set_user_id(2);
    UserProto destination = pondra;
    // With the same member on both sides, merging goes field by field: a set id 2 overwrites, and
    // an unset one leaves 1.
    destination.MergeFrom(source);
    EXPECT_EQ(destination.detail_case(), UserProto::kPondraUser);
    EXPECT_EQ(destination.pondra_user().user_id(), c.id);
  }

  UserProto untouched = pondra;
  UserProto scope_only;
  scope_only.set_scope(UserProto::PONDRA_USER);
  // A source with no detail leaves the destination's member alone and copies only scope.
  untouched.MergeFrom(scope_only);
  EXPECT_EQ(untouched.pondra_user().user_id(), 1);
  EXPECT_EQ(untouched.scope(), UserProto::PONDRA_USER);
}

TEST(UserProtoTest, KeepsTheLastMemberOfAPrincipalsDetails) {
  PrincipalProto principal;
  principal.mutable_pondra_user()->set_user_id(5);
  principal.mutable_ldap_user()->set_user_name("u");
  EXPECT_TRUE(principal.has_pondra_user());
  EXPECT_TRUE(principal.has_ldap_user());

  UserProto user;
  // Both members go out in field order, pondra_user (2) then ldap_user (4). Parsing into
  // UserProto's oneof lets the later one replace the earlier.
  ASSERT_TRUE(user.ParseFromString(principal.SerializeAsString()));
  EXPECT_EQ(user.detail_case(), UserProto::kLdapUser);
  EXPECT_EQ(user.ldap_user().user_name(), "u");
}

TEST(PrincipalDescriptorTest, AnnotationsReadThroughFieldOptions) {
  struct Case {
    const char* type;
    const char* field;
    polvane::SemanticType semantic_type;
  };
  // Each row reads the semantic_type extension from one field's options. role_id and user_name
  // must read ST_NOT_SPECIFIED.
  for (const Case& c : std::vector<Case>{
           {"PondraUserProto", "user_id", polvane::ST_PONDRA_ID},
           {"CrumletSessionProto", "crumlet_session_id",
            polvane::ST_CRUMLET_ID},
           {"EmailOwnerProto", "email", polvane::ST_EMAIL_ID},
           {"CloudPrincipalProto", "id", polvane::ST_CLOUD_PRINCIPAL_ID},
           {"ResourceRoleProto", "application_id", polvane::ST_KEY},
           {"ResourceRoleProto", "role_id", polvane::ST_NOT_SPECIFIED},
           {"LdapUserProto", "user_name", polvane::ST_NOT_SPECIFIED},
       }) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    std::unique_ptr<Message> message =
        NewGeneratedMessage(PrincipalType(c.type));
    ASSERT_NE(message, nullptr);
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->options().GetExtension(polvane::semantic_type),
              c.semantic_type);
  }

  const auto& pondra_id =
      GrelmUserProto::descriptor()->FindFieldByName("pondra_id")->options();
  EXPECT_TRUE(pondra_id.GetExtension(polvane::qualifier).is_tavoro());
  const auto& object_id =
      ResourceRoleProto::descriptor()->FindFieldByName("object_id")->options();
  EXPECT_EQ(object_id.GetExtension(polvane::qualifier).related_field(), 1);
  ASSERT_EQ(object_id.GetExtension(polvane::field_details).semantic_type_size(),
            1);
  EXPECT_EQ(object_id.GetExtension(polvane::field_details).semantic_type(0),
            polvane::ST_IDENTIFYING_ID);
  EXPECT_TRUE(RbacRoleProto::descriptor()
                  ->FindFieldByName("object_id")
                  ->options()
                  .deprecated());
  // File-level options carry the vetting status string, reachable through any message descriptor
  // in the file.
  EXPECT_EQ(PrincipalProto::descriptor()->file()->options().GetExtension(
                polvane::file_vetting_status),
            "latest");
}

TEST(PrincipalDescriptorTest, EveryMessageLivesOnAnArena) {
  // message_type_count counts top-level messages only, so this 31 changes whenever one is added to
  // or removed from principal.proto.
  EXPECT_EQ(PrincipalProto::descriptor()->file()->message_type_count(), 31);
  ExpectEveryMessageBuildsOnAnArena(
      "security/credentials/proto/principal.proto");
  google::protobuf::Arena arena;
  auto* host = google::protobuf::Arena::CreateMessage<HostProto>(&arena);
  host->set_host_name("h");
  // A message created on an arena reports that arena as its owner.
  EXPECT_EQ(host->GetArena(), &arena);
}

}  // namespace
}  // namespace security::credentials
