/*
 * Tests ProtoUtilLite, which counts, reads and rewrites fields inside serialized protobuf bytes
 * without a schema, addressing them by a ProtoPath of (field, index) steps or map-key steps. The
 * helpers build wire-format records by hand so that every expectation spells out exact bytes:
 * Varint does base-128 encoding, and Rec adds a tag plus, for wire type 2, a length. The tests
 * cover range reads and replacements with their failure statuses, nested and map paths, packed
 * fields, groups, text serialization, typed round trips and type URLs. They also pin down that
 * rewritten fields move behind the other records and that a failed call leaves its outputs
 * untouched.
 */
#include "framework/tool/proto_util_lite.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace tool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using FieldType = ProtoUtilLite::FieldType;
using WFL = ProtoUtilLite::WireFormatLite;
using ProtoPath = ProtoUtilLite::ProtoPath;

// Emits 7 bits at a time, low bits first, and sets the high bit while more bits remain. For
// example, 300 gives 300 & 0x7f = 0x2c, then 300 >> 7 = 2 is nonzero, so the first byte becomes
// 0xac; the second byte is 0x02. Because the loop is do-while, 0 still yields the single byte
// 0x00.
std::string Varint(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

// One record: tag, then the payload (length-prefixed for wire type 2).
std::string Rec(int field, int wire_type, const std::string& payload) {
  // The tag packs the field number above three wire-type bits. For example, field 3 with wire type
  // 2 gives 26, a single byte.
  std::string out = Varint((field << 3) | wire_type);
  // Only wire type 2 gets a length. A wire type 0 payload is already a varint, types 1 and 5 carry
  // their fixed bytes as given, and for type 3 the caller appends the group's end tag itself.
  if (wire_type == 2) out += Varint(payload.size());
  return out + payload;
}
std::string Str(int field, const std::string& text) { return Rec(field, 2, text); }
std::string Int(int field, uint64_t value) { return Rec(field, 0, Varint(value)); }

// Field 1 once, field 3 twice (a, b).
const std::string kFlat = Int(1, 7) + Str(3, "a") + Str(3, "b");

TEST(ProtoUtilLiteTest, CountsAndReadsRanges) {
  int count = 0;
  // Field 3 occurs in two records, so the count is 2.
  ASSERT_TRUE(ProtoUtilLite::GetFieldCount(kFlat, {{3, 0}}, WFL::TYPE_STRING,
                                           &count)
                  .ok());
  EXPECT_EQ(count, 2);

  // The range goes in front of what the list already holds.
  std::vector<std::string> values = {"old"};
  // A length of -1 reads from the index to the end, which here is both values of field 3.
  ASSERT_TRUE(ProtoUtilLite::GetFieldRange(kFlat, {{3, 0}}, -1,
                                           WFL::TYPE_STRING, &values)
                  .ok());
  EXPECT_THAT(values, ElementsAre("a", "b", "old"));

  values.clear();
  // Integer values come back as their raw varint bytes, not as decoded numbers, so 7 appears as
  // the single byte 0x07.
  ASSERT_TRUE(ProtoUtilLite::GetFieldRange(kFlat, {{1, 0}}, 1,
                                           WFL::TYPE_INT64, &values)
                  .ok());
  EXPECT_THAT(values, ElementsAre("\x07"));

  // An absent field has no values.
  ASSERT_TRUE(ProtoUtilLite::GetFieldCount(kFlat, {{9, 0}}, WFL::TYPE_STRING,
                                           &count)
                  .ok());
  // A missing field is not an error; the count is simply 0.
  EXPECT_EQ(count, 0);

  values = {"kept"};
  // Index 1 plus length 2 reaches 3, but field 3 holds only two values, so the bounds check fails
  // with kInternal.
  absl::Status status = ProtoUtilLite::GetFieldRange(
      kFlat, {{3, 1}}, 2, WFL::TYPE_STRING, &values);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(),
              HasSubstr("index + length >= 0 && index + length <= v.size()"));
  // On failure the output list keeps what it held before the call.
  EXPECT_THAT(values, ElementsAre("kept"));
}

TEST(ProtoUtilLiteTest, ReplacesRanges) {
  // One ReplaceFieldRange call on a fresh copy of kFlat: replace `length` values from the path's
  // index with `values`.
  struct Case {
    const char* name;
    ProtoPath path;
    int length;
    std::vector<std::string> values;
    std::string expected;  // Empty: the call fails with `error`.
    const char* error;
  };
  // Index equal to the size appends, while an index past the size fails. Unlike GetFieldRange, a
  // length of -1 is checked as a plain number, so 0 + -1 fails the range check. A step of {-1, -1}
  // names no field at all.
  const std::vector<Case> cases = {
      {"replace second", {{3, 1}}, 1, {"c"}, Int(1, 7) + Str(3, "a") + Str(3, "c"), ""},
      {"append", {{3, 2}}, 0, {"d"},
       Int(1, 7) + Str(3, "a") + Str(3, "b") + Str(3, "d"), ""},
      {"insert two at front", {{3, 0}}, 0, {"x", "y"},
       Int(1, 7) + Str(3, "x") + Str(3, "y") + Str(3, "a") + Str(3, "b"), ""},
      {"remove all", {{3, 0}}, 2, {}, Int(1, 7), ""},
      {"new field", {{5, 0}}, 0, {"n"}, kFlat + Str(5, "n"), ""},
      {"past the end", {{3, 3}}, 0, {"e"}, "", "index >= 0 && index <= v.size()"},
      {"length past the end", {{3, 1}}, 2, {"e"}, "",
       "index + length >= 0 && index + length <= v.size()"},
      {"length -1 is not special", {{3, 0}}, -1, {"e"}, "",
       "index + length >= 0 && index + length <= v.size()"},
      {"no step", {{-1, -1}}, 0, {"e"}, "",
       "ProtoPath field missing, field-id: -1, map-id: -1, key:  key_type: 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original bytes, so one case's rewrite never leaks into the next.
    std::string message = kFlat;
    absl::Status status = ProtoUtilLite::ReplaceFieldRange(
        &message, c.path, c.length, WFL::TYPE_STRING, c.values);
    // An empty `expected` marks a case that must fail.
    if (c.expected.empty()) {
      EXPECT_FALSE(status.ok());
      EXPECT_THAT(status.message(), HasSubstr(c.error));
      EXPECT_EQ(message, kFlat);  // Unchanged on error.
    } else {
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(message, c.expected);
    }
  }
}

TEST(ProtoUtilLiteTest, RewritesNestedMessagesAlongThePath) {
  // Field 2 holds two nested messages; the second holds field 5 = 1.
  const std::string inner0 = Str(4, "keep");
  const std::string inner1 = Int(5, 1) + Str(4, "x");
  // Two field-2 records, each holding one nested message, followed by field 9.
  const std::string message = Str(2, inner0) + Str(2, inner1) + Int(9, 3);

  std::string rewritten = message;
  // The path selects the second field-2 message, then its first field-5 value. The new value is
  // passed as raw varint bytes, in the same form that reads return.
  ASSERT_TRUE(ProtoUtilLite::ReplaceFieldRange(&rewritten, {{2, 1}, {5, 0}}, 1,
                                               WFL::TYPE_INT32, {Varint(42)})
                  .ok());
  // Each rewritten field moves behind the other records of its message.
  EXPECT_EQ(rewritten,
            Int(9, 3) + Str(2, inner0) + Str(2, Str(4, "x") + Int(5, 42)));

  std::string unchanged = message;
  // There are only two field-2 messages, so index 2 fails. A step that leads into a message needs
  // index < size, which is stricter than the last step, where index == size appends.
  absl::Status status = ProtoUtilLite::ReplaceFieldRange(
      &unchanged, {{2, 2}, {5, 0}}, 1, WFL::TYPE_INT32, {Varint(42)});
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("index >= 0 && index < v.size()"));
  EXPECT_EQ(unchanged, message);
}

TEST(ProtoUtilLiteTest, MapStepsSelectEntriesByKey) {
  // Map field 6 of entries {1: key, 2: value}; the last entry has no key.
  auto entry = [](const std::string& key, const std::string& value) {
    return Str(6, Str(1, key) + Str(2, value));
  };
  const std::string message =
      entry("alpha", "1") + entry("beta", "2") + Str(6, Str(2, "nokey"));
  // A map step selects the entry of map field 6 whose field 1, read as a string, equals "beta".
  // The next step then addresses fields inside that entry.
  const ProtoUtilLite::ProtoPathEntry beta(6, 1, WFL::TYPE_STRING, "beta");

  std::vector<std::string> values;
  // The path first selects the entry keyed "beta", then reads that entry's value field 2.
  ASSERT_TRUE(ProtoUtilLite::GetFieldRange(message, {beta, {2, 0}}, 1,
                                           WFL::TYPE_STRING, &values)
                  .ok());
  EXPECT_THAT(values, ElementsAre("2"));

  std::string rewritten = message;
  // Only the value inside the matching entry changes. The other entries, including the one without
  // a key, keep their order and bytes.
  ASSERT_TRUE(ProtoUtilLite::ReplaceFieldRange(&rewritten, {beta, {2, 0}}, 1,
                                               WFL::TYPE_STRING, {"22"})
                  .ok());
  EXPECT_EQ(rewritten, entry("alpha", "1") + entry("beta", "22") +
                           Str(6, Str(2, "nokey")));

  // A key prefix is no match.
  const ProtoUtilLite::ProtoPathEntry bet(6, 1, WFL::TYPE_STRING, "bet");
  // Keys must match in full. A missing key is reported as kInvalidArgument, not as the kInternal
  // status of an index out of range.
  absl::Status status = ProtoUtilLite::GetFieldRange(
      message, {bet, {2, 0}}, 1, WFL::TYPE_STRING, &values);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "ProtoPath field missing, field-id: -1, map-id: 6, key: bet "
            "key_type: 9");
}

TEST(ProtoUtilLiteTest, PackedFieldsAreUnpackedAndRepacked) {
  // Field 4 packed varints [1, 300, 2]; field 7 packed fixed32 [1, 2].
  const std::string packed_ints = Rec(4, 2, "\x01\xac\x02\x02");
  // Fixed32 elements are four little-endian bytes each, so the payload is 8 bytes with embedded
  // zeros. That is why it is built with an explicit length.
  const std::string packed_fixed =
      Rec(7, 2, std::string("\x01\0\0\0\x02\0\0\0", 8));
  const std::string message = packed_ints + Int(1, 7) + packed_fixed;

  int count = 0;
  // The count is taken over the elements inside the packed payload, not over records, so it is 3.
  ASSERT_TRUE(ProtoUtilLite::GetFieldCount(message, {{4, 0}}, WFL::TYPE_INT32,
                                           &count)
                  .ok());
  EXPECT_EQ(count, 3);
  std::vector<std::string> values;
  ASSERT_TRUE(ProtoUtilLite::GetFieldRange(message, {{4, 0}}, -1,
                                           WFL::TYPE_INT32, &values)
                  .ok());
  // Each element is returned as its own varint bytes; for example, 300 is 0xac 0x02.
  EXPECT_THAT(values, ElementsAre("\x01", "\xac\x02", "\x02"));
  kavemi::FieldData data;
  ASSERT_TRUE(
      ProtoUtilLite::ReadValue(values[1], WFL::TYPE_INT32, "", &data).ok());
  EXPECT_EQ(data.int32_value(), 300);

  std::string rewritten = message;
  // Replacing one element rewrites the whole field as a single packed record. That record goes
  // behind field 1 and field 7.
  ASSERT_TRUE(ProtoUtilLite::ReplaceFieldRange(&rewritten, {{4, 1}}, 1,
                                               WFL::TYPE_INT32, {"\x05"})
                  .ok());
  EXPECT_EQ(rewritten, Int(1, 7) + packed_fixed + Rec(4, 2, "\x01\x05\x02"));

  values.clear();
  ASSERT_TRUE(ProtoUtilLite::GetFieldRange(message, {{7, 0}}, -1,
                                           WFL::TYPE_FIXED32, &values)
                  .ok());
  EXPECT_THAT(values, ElementsAre(std::string("\x01\0\0\0", 4),
                                  std::string("\x02\0\0\0", 4)));

  // Packed and unpacked records of one field are one list, written packed.
  rewritten = Int(4, 9) + packed_ints;
  ASSERT_TRUE(ProtoUtilLite::ReplaceFieldRange(&rewritten, {{4, 4}}, 0,
                                               WFL::TYPE_INT32, {"\x03"})
                  .ok());
  // The unpacked 9 comes first, then the three packed elements, so the list has four entries.
  // Index 4 is then an append of 3.
  EXPECT_EQ(rewritten, Rec(4, 2, "\x09\x01\xac\x02\x02\x03"));

  // Removing every element leaves no empty packed record.
  rewritten = message;
  // Removing all three elements drops field 4 entirely; the other fields keep their order.
  ASSERT_TRUE(ProtoUtilLite::ReplaceFieldRange(&rewritten, {{4, 0}}, 3,
                                               WFL::TYPE_INT32, {})
                  .ok());
  EXPECT_EQ(rewritten, Int(1, 7) + packed_fixed);

  // A truncated packed payload is an error, not a value.
  absl::Status status = ProtoUtilLite::GetFieldCount(
      Rec(4, 2, "\x01\x80"), {{4, 0}}, WFL::TYPE_INT32, &count);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
}

TEST(ProtoUtilLiteTest, KeepsGroupsAndOtherRecordsIntact) {
  // A group (field 2), a fixed64 and a fixed32 record around field 3.
  const std::string group = Rec(2, 3, Int(1, 5)) + Varint((2 << 3) | 4);
  const std::string fixed64 = Rec(8, 1, std::string("\x01\0\0\0\0\0\0\0", 8));
  const std::string fixed32 = Rec(9, 5, std::string("\x02\0\0\0", 4));
  const std::string message = group + Str(3, "a") + fixed64 + fixed32;
  std::string rewritten = message;
  ASSERT_TRUE(ProtoUtilLite::ReplaceFieldRange(&rewritten, {{3, 0}}, 1,
                                               WFL::TYPE_STRING, {"b"})
                  .ok());
  // The group, fixed64 and fixed32 records survive byte for byte, so the rewrite has to skip each
  // record by its wire type. Only field 3 moves to the end.
  EXPECT_EQ(rewritten, group + fixed64 + fixed32 + Str(3, "b"));

  // A group value runs up to and including its end tag.
  std::vector<std::string> values;
  ASSERT_TRUE(ProtoUtilLite::GetFieldRange(message, {{2, 0}}, 1,
                                           WFL::TYPE_GROUP, &values)
                  .ok());
  EXPECT_THAT(values, ElementsAre(Int(1, 5) + Varint((2 << 3) | 4)));
}

TEST(ProtoUtilLiteTest, SerializesTextValues) {
  struct Case {
    const char* text;
    FieldType type;
    std::string expected;
  };
  // Negative int32 and enum values take ten bytes, the same as the largest uint64, so they are
  // widened to 64 bits before varint encoding. The sint types use zigzag encoding, so -1 becomes 1
  // and -2 becomes 3. Text for string types is copied as it is.
  const std::vector<Case> cases = {
      {"-1", WFL::TYPE_INT32, std::string(9, '\xff') + "\x01"},
      {"-1", WFL::TYPE_ENUM, std::string(9, '\xff') + "\x01"},
      {"-1", WFL::TYPE_SINT32, "\x01"},
      {"-2", WFL::TYPE_SINT64, "\x03"},
      {"4294967295", WFL::TYPE_UINT32, "\xff\xff\xff\xff\x0f"},
      {"300", WFL::TYPE_INT64, "\xac\x02"},
      {"18446744073709551615", WFL::TYPE_UINT64, std::string(9, '\xff') + "\x01"},
      {"-2", WFL::TYPE_SFIXED32, "\xfe\xff\xff\xff"},
      {"1", WFL::TYPE_FIXED64, std::string("\x01\0\0\0\0\0\0\0", 8)},
      {"2.5", WFL::TYPE_DOUBLE, std::string("\0\0\0\0\0\0\x04\x40", 8)},
      {"2.5", WFL::TYPE_FLOAT, std::string("\0\0\x20\x40", 4)},
      {"true", WFL::TYPE_BOOL, "\x01"},
      {"no digits", WFL::TYPE_STRING, "no digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result starts with a stale entry, and only the new value is expected. So Serialize
    // replaces the output list instead of adding to it the way GetFieldRange does.
    std::vector<std::string> result = {"stale"};
    ASSERT_TRUE(ProtoUtilLite::Serialize({c.text}, c.type, &result).ok());
    EXPECT_THAT(result, ElementsAre(c.expected));
  }

  // The first bad text ends the call; earlier values stay.
  std::vector<std::string> result;
  absl::Status status =
      ProtoUtilLite::Serialize({"1", "12x", "3"}, WFL::TYPE_INT32, &result);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Syntax error: \"12x\" for type: int.");
  EXPECT_THAT(result, ElementsAre("\x01"));

  status = ProtoUtilLite::Serialize({"x"}, WFL::TYPE_MESSAGE, &result);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "SerializeValue cannot serialize a Message.");
}

// EXPECT rather than ASSERT, so text that does not parse records a failure and the caller gets an
// empty FieldData.
kavemi::FieldData Data(const char* text) {
  kavemi::FieldData data;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &data));
  return data;
}

TEST(ProtoUtilLiteTest, TypedValuesRoundTrip) {
  struct Case {
    const char* data;
    FieldType type;
  };
  // int32_value -7 appears twice: once for INT32 and once for SINT32. The same FieldData slot
  // round-trips under both encodings. The message case relies on ReadValue getting "a.B" so that
  // it rebuilds the same type_url.
  const std::vector<Case> cases = {
      {"double_value: 2.5", WFL::TYPE_DOUBLE},
      {"float_value: -0.25", WFL::TYPE_FLOAT},
      {"int64_value: -5000000000", WFL::TYPE_INT64},
      {"uint64_value: 8589934593", WFL::TYPE_UINT64},
      {"int32_value: -7", WFL::TYPE_INT32},
      {"int32_value: -7", WFL::TYPE_SINT32},
      {"int64_value: -9223372036854775808", WFL::TYPE_SINT64},
      {"uint32_value: 4294967295", WFL::TYPE_UINT32},
      {"enum_value: -1", WFL::TYPE_ENUM},
      {"bool_value: true", WFL::TYPE_BOOL},
      {"string_value: \"text\"", WFL::TYPE_STRING},
      {"message_value { type_url: \"type.googleapis.com/a.B\" value: \"\\010\\001\" }",
       WFL::TYPE_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const kavemi::FieldData data = Data(c.data);
    // The prefix shows that WriteValue appends to the string instead of overwriting it.
    std::string bytes = "prefix";
    ASSERT_TRUE(ProtoUtilLite::WriteValue(data, c.type, &bytes).ok());
    ASSERT_EQ(bytes.substr(0, 6), "prefix");
    kavemi::FieldData read;
    ASSERT_TRUE(
        ProtoUtilLite::ReadValue(bytes.substr(6), c.type, "a.B", &read).ok());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(read, data))
        << read.DebugString();
  }
}

TEST(ProtoUtilLiteTest, RejectsValuesOfTheWrongKindOrType) {
  std::string bytes;
  // A FieldData of another kind would otherwise be written as zero.
  absl::Status status =
      ProtoUtilLite::WriteValue(Data("string_value: \"7\""), WFL::TYPE_INT32, &bytes);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  // A FieldData with no value set is rejected as well.
  status = ProtoUtilLite::WriteValue(kavemi::FieldData(), WFL::TYPE_STRING, &bytes);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  // Neither failed write appended anything.
  EXPECT_EQ(bytes, "");

  // WriteValue has no fixed32 case, even though Serialize handles fixed-width types from text.
  status = ProtoUtilLite::WriteValue(Data("uint32_value: 1"), WFL::TYPE_FIXED32,
                                     &bytes);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "Cannot write type: 7");

  kavemi::FieldData read = Data("bool_value: true");
  // An empty input cannot hold the four bytes a float needs.
  status = ProtoUtilLite::ReadValue("", WFL::TYPE_FLOAT, "", &read);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "Bad serialized value: float.");
  // Two continuation bytes with no final byte make an incomplete varint.
  status = ProtoUtilLite::ReadValue("\x80\x80", WFL::TYPE_UINT64, "", &read);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(status.message(), HasSubstr("Bad serialized value: "));
  status = ProtoUtilLite::ReadValue("\x01", WFL::TYPE_BYTES, "", &read);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(status.message(), "Cannot read type: 12");

  // Empty bytes are a valid empty string.
  ASSERT_TRUE(ProtoUtilLite::ReadValue("", WFL::TYPE_STRING, "", &read).ok());
  EXPECT_TRUE(read.has_string_value());
  EXPECT_EQ(read.string_value(), "");
}

TEST(ProtoUtilLiteTest, TypeUrls) {
  EXPECT_EQ(ProtoUtilLite::TypeUrl("kavemi.X"), "type.googleapis.com/kavemi.X");
  // An empty name still gets the prefix.
  EXPECT_EQ(ProtoUtilLite::TypeUrl(""), "type.googleapis.com/");
  EXPECT_EQ(ProtoUtilLite::ParseTypeUrl("type.googleapis.com/kavemi.X"),
            "kavemi.X");
  // Text without the prefix is returned unchanged.
  EXPECT_EQ(ProtoUtilLite::ParseTypeUrl("proto2.FileDescriptorSet"),
            "proto2.FileDescriptorSet");
  // Only the exact type.googleapis.com/ prefix is stripped; another host is left in place.
  EXPECT_EQ(ProtoUtilLite::ParseTypeUrl("example.com/kavemi.X"),
            "example.com/kavemi.X");
}

}  // namespace
}  // namespace tool
}  // namespace orvanta
