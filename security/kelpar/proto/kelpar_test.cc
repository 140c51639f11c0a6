/*
 * Pins the wire and validity rules of the kelpar protos. Revocation ids are written as one record
 * per value yet parse from either form. A description is initialised only when each delegate is.
 * MintResponse codes are valid from 0 through 9.
 */
#include <cstdint>
#include <vector>

#include "gtest/gtest.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"
#include "security/kelpar/proto/kelpar.pb.h"

namespace kelpar {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::WireHex;

TEST(KelparDescriptionTest, RevocationIdsAreOneRecordEach) {
  KelparDescription description;
  description.add_revocation_id(5);
  description.add_revocation_id(300);
  EXPECT_EQ(WireHex(description), "38 05 38 ac 02");

  // Both inputs must give the same ids, 5 and 300, in that order.
  for (const char* hex : {"38 05 38 ac 02", "3a 03 05 ac 02"}) {
    SCOPED_TRACE(hex);
    KelparDescription parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes(hex)));
    EXPECT_EQ(std::vector<uint64_t>(parsed.revocation_id().begin(),
                                    parsed.revocation_id().end()),
              (std::vector<uint64_t>{5, 300}));
  }
}

TEST(KelparDescriptionTest, InitialisedWhenEveryDelegateIs) {
  struct Case {
    const char* hex;
    bool initialised;
  };
  // Only the case whose second delegate holds an empty pondra_user is uninitialised; empty message
  // sets do not count against it.
  for (const Case& c : std::vector<Case>{
           {"", true},
           {"0a 02 08 01", true},               // delegate {scope: 1}
           {"0a 02 08 01 0a 02 12 00", false},  // then an empty pondra_user
           {"2a 00 32 00", true},               // empty message sets
       }) {
    orvanta::prototest::ExpectInitialised("kelpar.KelparDescription", c.hex,
                                          c.initialised);
  }
}

TEST(MintResponseTest, CodesRunFromZeroToNine) {
  EXPECT_TRUE(MintResponse_Code_IsValid(0));
  EXPECT_TRUE(MintResponse_Code_IsValid(9));
  // Values just past each end are refused, so adding a code moves this bound.
  EXPECT_FALSE(MintResponse_Code_IsValid(10));
  EXPECT_FALSE(MintResponse_Code_IsValid(-1));
}

}  // namespace
}  // namespace kelpar
