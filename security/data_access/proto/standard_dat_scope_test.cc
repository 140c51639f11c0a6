/*
 * Pins the wire form and parse rules of the standard DAT scope protos. API scope codes are written
 * as one packed record, while parsing also takes one record per value. The scope travels as an
 * extension of DataAccessTokenScope. An incomplete principal inside a user data scope makes the
 * whole token scope uninitialised. A user type value not listed in the enum is kept as unknown
 * bytes and is not read as a value.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto2/testing/wire_bytes.h"
#include "security/credentials/proto/data_access_token_scope.pb.h"
#include "security/data_access/proto/standard_dat_scope.pb.h"

namespace security::data_access {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::WireHex;
using ::security::credentials::DataAccessTokenScope;

TEST(StandardDatScopeTest, ApiScopeCodesAreOnePackedRecord) {
  StandardDatScopeProto scope;
  scope.add_api_scope_code(1);
  scope.add_api_scope_code(300);
  EXPECT_EQ(WireHex(scope), "2a 03 01 ac 02");

  // Both encodings must parse to the same two codes, 1 and 300, in that order.
  for (const char* hex : {"2a 03 01 ac 02", "28 01 28 ac 02"}) {
    SCOPED_TRACE(hex);
    StandardDatScopeProto parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes(hex)));
    EXPECT_EQ(std::vector<int>(parsed.api_scope_code().begin(),
                               parsed.api_scope_code().end()),
              (std::vector<int>{1, 300}));
  }

  StandardDatScopeProto negative;
  negative.add_api_scope_code(-1);
  // A negative int32 takes ten bytes inside the record, because protobuf sign-extends it to 64
  // bits.
  EXPECT_EQ(WireHex(negative), "2a 0a ff ff ff ff ff ff ff ff ff 01");
}

TEST(StandardDatScopeTest, IsAnExtensionOfTheTokenScope) {
  DataAccessTokenScope scope;
  scope.MutableExtension(StandardDatScopeProto::dat_scope_extension);
  // An extension that is set but left empty is still written, with zero length.
  EXPECT_EQ(WireHex(scope), "d2 91 ce 41 00");

  DataAccessTokenScope parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes("d2 91 ce 41 02 28 07")));
  ASSERT_TRUE(parsed.HasExtension(StandardDatScopeProto::dat_scope_extension));
  EXPECT_EQ(parsed.GetExtension(StandardDatScopeProto::dat_scope_extension)
                .api_scope_code(0),
            7);
}

TEST(StandardDatScopeTest, AnUninitialisedPrincipalMakesTheScopeSo) {
  struct Case {
    const char* what;
    const char* principal_hex;
    bool initialised;
  };
  for (const Case& c : std::vector<Case>{
           {"no principal", nullptr, true},
           {"a scope only", "08 01", true},
           {"an empty pondra_user", "12 00", false},
       }) {
    SCOPED_TRACE(c.what);
    DataAccessTokenScope scope;
    UserDataScopeProto* user =
        scope.MutableExtension(StandardDatScopeProto::dat_scope_extension)
            ->add_user_data_scope();
    // ParsePartial lets the principal be stored even when it lacks required fields, and
    // SerializePartialAsString below skips that check too, so ParseFromString is where such bytes
    // fail.
    if (c.principal_hex != nullptr) {
      ASSERT_TRUE(user->mutable_principal_id()->ParsePartialFromString(
          Bytes(c.principal_hex)));
    }
    EXPECT_EQ(scope.IsInitialized(), c.initialised);
    DataAccessTokenScope parsed;
    EXPECT_EQ(parsed.ParseFromString(scope.SerializePartialAsString()),
              c.initialised);
  }
}

TEST(StandardDatScopeTest, UnlistedProdUserTypeStaysUnknown) {
  UserDataScopeProto scope;
  // The value is not listed in the enum, so proto2 keeps it among the unknown fields: presence
  // stays false, the getter gives the default, and reserialising writes the same bytes back.
  ASSERT_TRUE(scope.ParseFromString(Bytes("30 03")));
  EXPECT_FALSE(scope.has_prod_user_type());
  EXPECT_EQ(scope.prod_user_type(), USER_TYPE_UNSPECIFIED);
  EXPECT_EQ(WireHex(scope), "30 03");
  ASSERT_TRUE(scope.ParseFromString(Bytes("30 02")));
  EXPECT_EQ(scope.prod_user_type(), USER_TYPE_NON_PERSON);
}

}  // namespace
}  // namespace security::data_access
