/*
 * Pins the wire format and generated-code behaviour of the credential protos. The tests cover
 * golden bytes in both directions, unknown enum values and fields kept as unknown, required fields
 * at nested depth, and oneof switching and merging. They also cover descriptor facts such as field
 * counts and justification options, and check that no type reachable from the Loggable twins
 * carries credential semantic types. A last test builds every top-level message on an arena. Most
 * cases are tables of a type name with text or hex, passed to shared prototest helpers.
 */
#include <set>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/authenticator.pb.h"
#include "security/credentials/proto/end_user_credentials.pb.h"
#include "security/credentials/proto/iam_request_attributes.pb.h"
#include "security/credentials/proto/justification.pb.h"
#include "storage/polvane/annotations/proto/semantic_annotations.pb.h"

namespace security::credentials {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::FieldDescriptor;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectEveryMessageBuildsOnAnArena;
using ::orvanta::prototest::ExpectInitialised;
using ::orvanta::prototest::ExpectOnlyUnknownFields;
using ::orvanta::prototest::ExpectWireBothWays;
using ::orvanta::prototest::WireHex;

// The message type of package security.credentials named `name`.
std::string CredentialType(const char* name) {
  // The helpers take full type names; nested types pass "Outer.Inner" so the result is a dotted
  // path.
  return std::string("security.credentials.") + name;
}

// Each case pairs a text-format message with its exact serialized hex, so any change in field
// numbers, wire types or write order shows up here.
TEST(CredentialWireTest, GoldenBytesBothWays) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           // sidts_cookies (6) goes last although it is declared fourth.
           {"PondraSidCookieProto",
            "sid_cookie: 'a' aux_cookies {} pondra_user_id: 1 "
            "sidts_cookies {} sid_cookie_3p: 'b' sid_cookie_1p: 'c'",
            "0a 01 61 12 00 18 01 22 01 62 2a 01 63 32 00"},
           {"PondraServiceCookieProto",
            "service_cookie: 's' cookie_source: UNSPECIFIED_SOURCE",
            "12 01 73 30 00"},
           {"LoggableServiceControlTokenProto", "uid: 5", "b0 01 05"},
           {"LoggableServiceControlTokenProto", "managed_reauth_token {}",
            "ca 01 00"},
           {"DataAccessReason", "issuel_id: 0", "08 00"},
           {"DataAccessReason", "issuel_id: -1",
            "08 ff ff ff ff ff ff ff ff ff 01"},
           {"DataAccessReason", "lis_matter_id: -2",
            "68 fe ff ff ff ff ff ff ff ff 01"},
           {"AuthenticatorProto", "pondra_mint_wrapper: ''", "52 00"},
           {"AuthenticatorProto", "type: UNRECOGNIZED", "08 fe ff ff ff 07"},
           {"IAMRequestAttributes", "authority_selector: 's' token: 't'",
            "0a 01 74 1a 01 73"},
           {"IAMRequestAttributes", "token: ''", "0a 00"},
           {"LoggableIAMRequestAttributes", "token_present: false", "08 00"},
           // OBSOLETE_1 is declared last and written first.
           {"LoggableDataAccessTokenProto",
            "reason { manual_reason: 'r' } OBSOLETE_1: 7",
            "08 07 12 03 1a 01 72"},
           {"RequesterCredential", "", ""},
       }) {
    // The last case, an empty message, must serialize to no bytes at all.
    ExpectWireBothWays(CredentialType(c.type), c.text, c.hex);
  }
}

// Each hex holds a value or field number the schema does not list; it must parse, but only as
// unknown data.
TEST(CredentialWireTest, UnlistedValuesAndFieldsStayUnknown) {
  struct Case {
    const char* type;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           {"PondraAuxCookiesProto", "08 02"},    // cookie_origin 2
           {"EndUserCredentialsProto", "18 04"},  // access_assertion
           {"AuthenticatorProto", "08 11"},       // type 17
           {"LoggableSwalbeProto.LoggableSwalbeUniverse", "08 0a"},
           {"LoggableSwalbeProto.LoggableSwalbeUniverse", "10 04"},
           {"EndUserCredentialsProto", "3a 00"},          // field 7
           {"LoggableEndUserCredentialsProto", "3a 00"},  // field 7
           {"LoggableAuthenticatorProto", "62 00"},       // field 12
           {"TessimRoleProto", "08 01 12 01 78 1d 01 02 03 04"},
           {"LoggableSimpleSecretProto", "0a 00"},
       }) {
    ExpectOnlyUnknownFields(CredentialType(c.type), c.hex);
  }
  // Holding only an unknown field does not make a message fail the required-field check.
  EndUserCredentialsProto with_field_7;
  ASSERT_TRUE(with_field_7.ParseFromString(Bytes("3a 00")));
  EXPECT_TRUE(with_field_7.IsInitialized());

  // The schema's own fields come first; field 5 is kept after them.
  DelegauthRequestProto request;
  ASSERT_TRUE(
      request.ParseFromString(Bytes("28 01 0a 01 47 12 01 75 1a 01 68")));
  // Only field 5 is unknown here; the other three bytes groups parse as known fields.
  EXPECT_EQ(request.unknown_fields().field_count(), 1);
  // Because of this reordering, a parse-and-reserialize round trip can change the byte order even
  // with nothing lost.
  EXPECT_EQ(WireHex(request), "0a 01 47 12 01 75 1a 01 68 28 01");
}

TEST(DataAccessTokenLoggingParamsTest, UsageStartsAtOneAndListsSevenBeforeSix) {
  DataAccessTokenLoggingParams params;
  EXPECT_FALSE(params.has_usage());
  EXPECT_EQ(params.usage(), DataAccessTokenLoggingParams::UNSPECIFIED);
  // With usage unset, the getter returns the enum's first value, which is 1 here, not 0.
  EXPECT_EQ(static_cast<int>(params.usage()), 1);
  // An empty params message is not initialized, so it has at least one required field.
  EXPECT_FALSE(params.IsInitialized());
  EXPECT_EQ(RequesterCredential().dat_usage(),
            DataAccessTokenLoggingParams::UNSPECIFIED);
  // value(5) is the sixth declared value, and its number is 7, so 7 is declared before 6.
  EXPECT_EQ(
      DataAccessTokenLoggingParams::Usage_descriptor()->value(5)->number(), 7);

  struct Case {
    const char* hex;  // requester {}, usage
    int usage;        // 0: unset, kept unknown
  };
  // The first two usages are not enum values, so they stay unknown and has_usage stays false.
  for (const Case& c : std::vector<Case>{
           {"1a 00 20 00", 0},
           {"1a 00 20 09", 0},
           {"1a 00 20 06", DataAccessTokenLoggingParams::TRANSACTION},
           {"1a 00 20 07", DataAccessTokenLoggingParams::LOAD_TEST},
       }) {
    SCOPED_TRACE(c.hex);
    ASSERT_TRUE(params.ParseFromString(Bytes(c.hex)));
    EXPECT_EQ(params.has_usage(), c.usage != 0);
    // An unset usage reads back as the default 1.
    EXPECT_EQ(params.usage(), c.usage != 0 ? c.usage : 1);
    // Each round trip gives back the input bytes, whether the usage was kept as known or as
    // unknown.
    EXPECT_EQ(WireHex(params), c.hex);
  }
}

// Each case checks whether a missing required field, possibly inside nested messages, makes the
// whole message uninitialized.
TEST(CredentialInitialisationTest, RequiredFieldsAtAnyDepth) {
  struct Case {
    const char* type;
    const char* hex;
    bool initialised;
  };
  for (const Case& c : std::vector<Case>{
           {"PondraSidCookieProto", "18 01", false},
           {"PondraSidCookieProto", "0a 00", true},
           {"PondraOsidCookieProto", "1a 00", false},
           {"PondraOsidCookieProto", "0a 01 6f", true},
           {"PondraServiceCookieProto", "08 01", false},
           {"DelegauthRequestProto", "0a 01 47 12 01 75", false},
           {"DelegauthRequestProto", "0a 01 47 12 01 75 1a 00 32 01 61", true},
           {"LoggableInternalSsoTicketProto", "4a 02 10 01", false},
           {"LoggableInternalSsoTicketProto", "4a 02 0a 00", true},
           {"DataAccessTokenLoggingParams", "", false},
           {"DataAccessTokenLoggingParams", "1a 02 12 00", false},
           {"DataAccessTokenProto", "", false},
           {"LoggableDataAccessTokenProto", "5a 02 12 00", false},  // requester
           {"LoggableDataAccessTokenProto", "52 02 12 00", false},  // delegate
           {"LoggablePondraMintProto", "2a 04 1a 02 12 00", false},
           {"SimpleSecretProto", "12 01 00", false},
           {"SimpleSecretProto", "0a 00", true},
           // attribute: an item of type id 16225877 without requester.
           {"TestingAuthenticatorProto", "12 09 0b 10 d5 ac de 07 1a 00 0c",
            false},
           // attribute: an item of a type id that nothing claims.
           {"TestingAuthenticatorProto", "12 06 0b 10 04 1a 00 0c", true},
           {"TestingAuthenticatorProto", "1a 04 12 02 12 00", false},
           // A cookie without sid_cookie inside each envelope.
           {"AuthenticatorProto", "1a 02 18 01", false},
           {"AuthenticatorProto", "62 04 1a 02 18 01", false},
           {"AuthenticatorProto", "5a 00", true},  // cap_token
           {"LoggableAuthenticatorProto", "22 00", false},
           {"LoggableAuthenticatorProto", "12 00", true},
           {"EndUserCredentialsProto", "0a 04 1a 02 18 01", false},
           {"EndUserCredentialsProto", "32 04 0a 02 12 00", false},
           {"EndUserCredentialsProto", "12 04 0a 02 12 00", false},
       }) {
    // The expected flag is compared with the parsed message's initialization state.
    ExpectInitialised(CredentialType(c.type), c.hex, c.initialised);
  }
}

TEST(DataAccessReasonTest, OneMemberAtATime) {
  DataAccessReason reason;
  // Both setters write into the same oneof, so the second replaces the first.
  reason.set_issuel_id(5);
  reason.set_salesforce_id("s");
  // A oneof case value equals the field number of the member that is set, so this pins that
  // number.
  EXPECT_EQ(static_cast<int>(reason.reason_case()), 23);
  EXPECT_FALSE(reason.has_issuel_id());
  EXPECT_EQ(WireHex(reason), "ba 01 01 73");

  // The last member on the wire wins.
  ASSERT_TRUE(reason.ParseFromString(Bytes("1a 01 78 08 01")));
  EXPECT_EQ(reason.reason_case(), DataAccessReason::kIssuelId);
  EXPECT_EQ(reason.issuel_id(), 1);

  DataAccessReason lis;
  lis.set_lis_matter_id(-7);
  DataAccessReason manual;
  manual.set_manual_reason("m");
  // Merging from a message with a different member replaces the manual reason.
  manual.MergeFrom(lis);
  EXPECT_EQ(manual.reason_case(), DataAccessReason::kLisMatterId);
  EXPECT_EQ(manual.lis_matter_id(), -7);
  // Clear resets the oneof to no member.
  manual.Clear();
  EXPECT_EQ(manual.reason_case(), DataAccessReason::REASON_NOT_SET);
}

TEST(DataAccessReasonTest, ReasonsFileKeepsEmptyReasonsInOrder) {
  DataAccessReasonsFile file;
  // Three repeated entries, the outer two empty, must all be kept in order and written back byte
  // for byte.
  ASSERT_TRUE(file.ParseFromString(Bytes("0a 00 0a 02 08 01 0a 00")));
  ASSERT_EQ(file.reason_size(), 3);
  EXPECT_EQ(file.reason(0).reason_case(), DataAccessReason::REASON_NOT_SET);
  EXPECT_EQ(file.reason(1).issuel_id(), 1);
  EXPECT_EQ(WireHex(file), "0a 00 0a 02 08 01 0a 00");
}

TEST(AuthenticatorProtoTest, SettingAMemberReleasesTheOneBefore) {
  AuthenticatorProto authenticator;
  // A 64-character value is set and then released when cap_token takes the oneof.
  authenticator.set_swalbe(std::string(64, 'x'));
  authenticator.mutable_cap_token();
  EXPECT_EQ(static_cast<int>(authenticator.authenticator_case()), 11);
  EXPECT_FALSE(authenticator.has_swalbe());
  // A released string member reads back as empty.
  EXPECT_EQ(authenticator.swalbe(), "");

  // Setting an empty string still selects the member; has_ is true even though the value is empty.
  authenticator.set_pondra_mint_wrapper("");
  EXPECT_EQ(static_cast<int>(authenticator.authenticator_case()), 10);
  EXPECT_TRUE(authenticator.has_pondra_mint_wrapper());

  authenticator.set_type(AuthenticatorProto::PONDRA_SID_COOKIE);
  // type lies outside the oneof, so clearing the oneof leaves it set.
  authenticator.clear_authenticator();
  EXPECT_EQ(authenticator.authenticator_case(),
            AuthenticatorProto::AUTHENTICATOR_NOT_SET);
  EXPECT_TRUE(authenticator.has_type());
}

TEST(AuthenticatorProtoTest, MergeMergesTheSameMemberAndReplacesAnother) {
  AuthenticatorProto hsid;
  hsid.mutable_pondra_sid_cookie()->mutable_aux_cookies()->set_hsid_cookie("h");
  AuthenticatorProto ssid;
  ssid.mutable_pondra_sid_cookie()->mutable_aux_cookies()->set_ssid_cookie("s");
  // Both sides hold the same member, so the nested messages merge field by field and both cookies
  // survive.
  ssid.MergeFrom(hsid);
  EXPECT_EQ(ssid.pondra_sid_cookie().aux_cookies().hsid_cookie(), "h");
  EXPECT_EQ(ssid.pondra_sid_cookie().aux_cookies().ssid_cookie(), "s");

  AuthenticatorProto service;
  service.mutable_pondra_service_cookie()->set_service_cookie("c");
  // A different member on the source side replaces the service cookie instead of merging.
  service.MergeFrom(hsid);
  EXPECT_FALSE(service.has_pondra_service_cookie());
  EXPECT_EQ(service.pondra_sid_cookie().aux_cookies().hsid_cookie(), "h");

  LoggableAuthenticatorProto loggable;
  loggable.mutable_loggable_pondra_sid_cookie()->set_pondra_user_id(1);
  LoggableAuthenticatorProto other;
  other.mutable_loggable_pondra_osid_cookie()->set_pondra_user_id(2);
  loggable.MergeFrom(other);
  // The Loggable twin follows the same rule: after the merge, the source's member and value win.
  EXPECT_EQ(static_cast<int>(loggable.authenticator_case()), 11);
  EXPECT_EQ(loggable.loggable_pondra_osid_cookie().pondra_user_id(), 2);
}

TEST(AuthenticatorProtoTest, TypeMaskHoldsTheUserTypes) {
  std::set<int> bits;
  // Stops at bit 30, because 1 << 31 would overflow int.
  for (int bit = 0; bit < 31; ++bit) {
    if (AuthenticatorProto::USER_TYPE_MASK & (1 << bit)) bits.insert(bit);
  }
  std::set<int> expected;
  // The mask is expected to hold exactly the bits whose index is an enum value in this range, less
  // the three values removed below.
  for (int type = AuthenticatorProto::PONDRA_SERVICE_COOKIE;
       type <= AuthenticatorProto::CROSS_UNIVERSE_DATA_ACCESS_TOKEN_PLACEHOLDER;
       ++type) {
    expected.insert(type);
  }
  for (int left_out :
       {AuthenticatorProto::SIMPLE_SECRET, AuthenticatorProto::CAP_TOKEN,
        AuthenticatorProto::SERVICE_CONTROL_TOKEN}) {
    expected.erase(left_out);
  }
  EXPECT_EQ(bits, expected);
}

TEST(DataAccessReasonDescriptorTest, MembersUseEachNumberOnce) {
  const Descriptor* reason = DataAccessReason::descriptor();
  // All 41 fields sit in the single oneof.
  ASSERT_EQ(reason->field_count(), 41);
  ASSERT_EQ(reason->oneof_decl_count(), 1);
  EXPECT_EQ(reason->oneof_decl(0)->field_count(), 41);
  std::set<int> numbers;
  for (int i = 0; i < reason->field_count(); ++i) {
    numbers.insert(reason->field(i)->number());
  }
  // 41 distinct numbers from 1 to 41 must be exactly 1..41, so no number is skipped or reused.
  EXPECT_EQ(numbers.size(), 41u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 41);
  // field(i) follows declaration order, so this pins the first and last declared members.
  EXPECT_EQ(reason->field(0)->name(), "manual_reason");
  EXPECT_EQ(reason->field(40)->name(), "mirrel_task_id");
}

TEST(DataAccessReasonDescriptorTest, MembersCarryTheirJustificationOptions) {
  using google::protobuf::FieldOptions;
  // The options as text, compared as messages.
  struct Case {
    const char* field;
    const char* options;
  };
  for (const Case& c : std::vector<Case>{
           {"issuel_id",
            "[security.credentials.justification_types]: [BUG_ID, "
            "STRUCTURED_JUSTIFICATION] "
            "[security.credentials.reason_format_validator] { min_value {} } "
            "[security.credentials.reason_slash_prefixes]: ['b', 'issuel']"},
           {"quidd_id",
            "deprecated: true "
            "[security.credentials.justification_types]: "
            "STRUCTURED_JUSTIFICATION "
            "[security.credentials.reason_format_validator] { description: "
            "'Quidd is never a valid justification.' min_value { value: 1 } "
            "max_value { value: -1 } }"},
           {"halvek_id",
            "[security.credentials.justification_types]: "
            "STRUCTURED_JUSTIFICATION "
            "[security.credentials.reason_format_validator] { min_value {} } "
            "[security.credentials.reason_slash_prefixes]: ['halvek', "
            "'halvekv3', 't', 'tick', 'chg']"},
           {"nevrat_task_id",
            "[security.credentials.justification_types]: "
            "STRUCTURED_JUSTIFICATION "
            "[security.credentials.reason_format_validator] { description: "
            "'Must be two capital letters, followed by at least 5 "
            "period-separated fields.' regex: '^[A-Z]{2}(?:\\\\.[^.]*){6,}$' "
            "}"},
           {"vector_case_number",
            "[security.credentials.justification_types]: "
            "STRUCTURED_JUSTIFICATION "
            "[security.credentials.reason_format_validator] { description: "
            "'Must be a positive number no longer than 8 digits.' min_value {} "
            "max_value { value: 99999999 } } "
            "[security.credentials.reason_slash_prefixes]: 'vector'"},
           {"manual_reason",
            "[polvane.semantic_type]: ST_IDENTIFYING_ID "
            "[security.credentials.justification_types]: MANUAL_STRING "
            "[security.credentials.reason_format_validator] { regex: "
            "'^(?s:.)*$' }"},
       }) {
    // Each case is one field's full options as text, extensions included.
    SCOPED_TRACE(c.field);
    const FieldDescriptor* field =
        DataAccessReason::descriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    FieldOptions expected;
    // Parsing the text into a message and comparing with MessageDifferencer makes the order of
    // options in the text irrelevant.
    ASSERT_TRUE(
        google::protobuf::TextFormat::ParseFromString(c.options, &expected));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
        field->options(), expected))
        << field->options().ShortDebugString();
  }
  // The max_value of quidd_id is the ten-byte -1.
  const auto& quidd =
      DataAccessReason::descriptor()->FindFieldByName("quidd_id")->options();
  // The negative max_value is written as a ten-byte varint.
  EXPECT_EQ(WireHex(quidd.GetExtension(reason_format_validator).max_value()),
            "08 ff ff ff ff ff ff ff ff ff 01");
}

// Visits `type` and every message type reachable through its fields.
void CollectReachable(const Descriptor* type,
                      std::set<const Descriptor*>* seen) {
  // A type already seen is skipped, which ends cycles between messages that refer to each other.
  if (!seen->insert(type).second) return;
  for (int i = 0; i < type->field_count(); ++i) {
    // Only message-typed fields lead further; scalar and enum fields are leaves.
    if (type->field(i)->message_type() != nullptr) {
      CollectReachable(type->field(i)->message_type(), seen);
    }
  }
  // Nested types are visited even when no field uses them.
  for (int i = 0; i < type->nested_type_count(); ++i) {
    CollectReachable(type->nested_type(i), seen);
  }
}

TEST(LoggableTwinTest, NoFieldAtAnyDepthIsACredential) {
  std::set<const Descriptor*> reachable;
  int twins = 0;
  // Only top-level messages of these three files are scanned for the Loggable prefix.
  for (const google::protobuf::FileDescriptor* file :
       {AuthenticatorProto::descriptor()->file(),
        EndUserCredentialsProto::descriptor()->file(),
        IAMRequestAttributes::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* type = file->message_type(i);
      // rfind with position 0 is a prefix test: it matches only at the start of the name.
      if (type->name().rfind("Loggable", 0) == 0) {
        ++twins;
        CollectReachable(type, &reachable);
      }
    }
  }
  // The count guards the walk: a renamed or removed twin would be left out without anyone
  // noticing.
  EXPECT_EQ(twins, 19);
  for (const Descriptor* type : reachable) {
    for (int i = 0; i < type->field_count(); ++i) {
      // Every field of every reachable type is checked, including types nested inside the twins.
      polvane::SemanticType semantic_type =
          type->field(i)->options().GetExtension(polvane::semantic_type);
      EXPECT_NE(semantic_type, polvane::ST_ACCOUNT_CREDENTIAL)
          << type->field(i)->full_name();
      EXPECT_NE(semantic_type, polvane::ST_SECURITY_MATERIAL)
          << type->field(i)->full_name();
    }
  }
  // The walk did reach the credential-free twins' embedded messages.
  EXPECT_TRUE(reachable.count(TestingAuthenticatorProto::descriptor()));
  EXPECT_TRUE(reachable.count(PrincipalProto::descriptor()));
}

// The message count of authenticator.proto is pinned, so a new top-level message makes this test
// fail until it is counted.
TEST(CredentialArenaTest, EveryTopLevelMessageBuildsOnAnArena) {
  EXPECT_EQ(AuthenticatorProto::descriptor()->file()->message_type_count(), 35);
  for (const char* file : {
           "security/credentials/proto/authenticator.proto",
           "security/credentials/proto/end_user_credentials.proto",
           "security/credentials/proto/iam_request_attributes.proto",
           "security/credentials/proto/data_access_token_scope.proto",
           "security/data_access/proto/standard_dat_scope.proto",
           "security/kelpar/proto/kelpar.proto",
       }) {
    // Each file is checked as a whole by the shared helper, one call per file.
    ExpectEveryMessageBuildsOnAnArena(file);
  }
}

}  // namespace
}  // namespace security::credentials
