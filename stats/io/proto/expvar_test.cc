/*
 * Checks the wire bytes of the exported-variable protos against hex written by hand. It covers map
 * entries encoded as groups, golden cases in both directions, string fields that take bytes which
 * are not valid UTF-8, and which partial messages count as initialised because of their required
 * fields. Hex goes to bytes through Bytes and comes back through WireHex. The table tests pass a
 * message type name with each case.
 */
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"
#include "stats/io/proto/expvar.pb.h"
#include "stats/io/proto/expvar_typed.pb.h"

namespace expvar {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectEveryMessageBuildsOnAnArena;
using ::orvanta::prototest::ExpectInitialised;
using ::orvanta::prototest::ExpectWireBothWays;
using ::orvanta::prototest::WireHex;

// Each entry between a start-group (13) and an end-group (14) tag of field 2:
// the delimited encoding, as written by hand.
constexpr char kTwoEntriesHex[] =
    "0a 01 6d "                                   // key_description "m"
    "13 1a 01 61 20 01 14 "                       // {key "a" value_int 1}
    "13 1a 01 62 29 00 00 00 00 00 00 f8 3f 14";  // {key "b" value_float 1.5}

// Entries are added in order, and the serialised bytes must equal the hand-written hex exactly, so
// field order and the group encoding both matter.
TEST(ExpvarWireTest, MapEntriesAreGroups) {
  MapProto map;
  map.set_key_description("m");
  MapProto_Pairs* a = map.add_pairs();
  a->set_key("a");
  a->set_value_int(1);
  MapProto_Pairs* b = map.add_pairs();
  b->set_key("b");
  b->set_value_float(1.5);
  EXPECT_EQ(WireHex(map), kTwoEntriesHex);
  // 3 for the description, 2 tags and 5 bytes of fields, 2 tags and 12.
  EXPECT_EQ(map.ByteSizeLong(), 3u + 2 + 5 + 2 + 12);
  // The size computed without serialising must match the length of the hand-written bytes.
  EXPECT_EQ(map.ByteSizeLong(), Bytes(kTwoEntriesHex).size());

  MapProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes(kTwoEntriesHex)));
  ASSERT_EQ(parsed.pairs_size(), 2);
  EXPECT_EQ(parsed.pairs(0).value_int(), 1);
  // 1.5 is exact in binary, so comparing the double with EXPECT_EQ is exact.
  EXPECT_EQ(parsed.pairs(1).value_float(), 1.5);
  // A length-delimited field 2 is not an entry.
  ASSERT_TRUE(parsed.ParseFromString(Bytes("0a 01 6d 12 03 1a 01 61")));
  // ParseFromString clears the message first, so the two entries from the earlier parse are gone
  // and the non-group field 2 adds none.
  EXPECT_EQ(parsed.pairs_size(), 0);
}

TEST(ExpvarWireTest, GoldenBytesBothWays) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  // Each case names the message type, its text form and its expected hex.
  for (const Case& c : std::vector<Case>{
           // Independent value fields, not a oneof: both stay.
           {"expvar.VariableProto",
            "name: 'n' value_int: 7 value_string: 's' docstring: 'd'",
            "0a 01 6e 10 07 22 01 73 32 01 64"},
           {"expvar.ListProto",
            "pair { name: 'n' value_map { key_description: 'k' Pairs { key: "
            "'' } } }",
            "0a 0c 0a 01 6e 2a 07 0a 01 6b 13 1a 00 14"},
           {"EV_KeyValueList",
            "pair { name: 'n' value: 'v' } pair { name: '' value: '' "
            "docstring: 'd' }",
            "0a 06 0a 01 6e 12 01 76 0a 07 0a 00 12 00 1a 01 64"},
       }) {
    ExpectWireBothWays(c.type, c.text, c.hex);
  }
}

TEST(ExpvarWireTest, StringsAreNotCheckedAsUtf8) {
  EV_KeyValuePair pair;
  // Both the name and the value hold bytes that are not valid UTF-8, yet parsing succeeds.
  ASSERT_TRUE(pair.ParseFromString(Bytes("0a 02 ff fe 12 01 c3")));
  EXPECT_EQ(pair.name(), "\xff\xfe");
  VariableProto variable;
  ASSERT_TRUE(variable.ParseFromString(Bytes("0a 01 c3 22 01 80")));
  EXPECT_EQ(variable.value_string(), "\x80");
  MapProto map;
  ASSERT_TRUE(map.ParseFromString(Bytes("0a 01 ff 13 1a 01 ff 14")));
  EXPECT_EQ(map.pairs(0).key(), "\xff");
  // Serialising writes the invalid bytes back unchanged.
  EXPECT_EQ(WireHex(map), "0a 01 ff 13 1a 01 ff 14");
}

TEST(ExpvarInitialisationTest, RequiredFieldsDecideFullAndPartialParse) {
  struct Case {
    const char* type;
    const char* hex;
    bool initialised;
  };
  // The expected flag tells whether the parsed message counts as initialised.
  for (const Case& c : std::vector<Case>{
           {"EV_KeyValuePair", "0a 01 6e 12 00", true},
           {"EV_KeyValuePair", "0a 01 6e", false},  // no value
           {"EV_KeyValuePair", "12 01 76", false},  // no name
           {"EV_KeyValueList", "0a 02 0a 00", false},
           {"expvar.VariableProto", "10 01", false},
           // The map lacks its description.
           {"expvar.VariableProto", "0a 00 2a 00", false},
           {"expvar.MapProto", "13 14", false},
           // The entry lacks its key.
           {"expvar.MapProto", "0a 00 13 20 01 14", false},
           {"expvar.MapProto", "0a 00 13 1a 00 14", true},
           {"expvar.ListProto", "0a 02 10 01", false},
           {"expvar.ListProto", "", true},
       }) {
    ExpectInitialised(c.type, c.hex, c.initialised);
  }
  // Checks every message in both proto files by file path, not only the types listed above.
  ExpectEveryMessageBuildsOnAnArena("stats/io/proto/expvar.proto");
  ExpectEveryMessageBuildsOnAnArena("stats/io/proto/expvar_typed.proto");
}

}  // namespace
}  // namespace expvar
