/*
 * Tests FileStat defaults, copying and the status conversions, mostly as case tables run in loops
 * under SCOPED_TRACE. Each conversion test starts from a fresh StatProto, sets only the fields a
 * case needs, and compares the resulting record or properties. The tables mark absent inputs with
 * 0, -1 or null.
 */
#include "file/base/filestat.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/numeric/int128.h"
#include "gtest/gtest.h"
#include "tech/file/proto/types.pb.h"

namespace file {
namespace {

using tech::file::StatProto;

// Every field gets a non-default value first, so Clear visibly resets each one.
TEST(FileStatTest, DefaultsAndClear) {
  FileStat record;
  record.length = 5;
  record.mtime = 6;
  record.mode = 0x41ED;
  record.owner = "o";
  record.reserved = 7;
  record.write_quantum = 8;
  record.version = 9;
  record.properties.set_partition("p");
  record.Clear();
  EXPECT_EQ(record.length, -1);
  EXPECT_EQ(record.mtime, 0);
  EXPECT_EQ(record.attributes, 0);
  EXPECT_EQ(record.mode, 0u);
  EXPECT_EQ(record.owner, "");
  EXPECT_EQ(record.reserved, -1);
  EXPECT_EQ(record.write_quantum, 1);
  EXPECT_EQ(record.version, 0);
  EXPECT_FALSE(record.properties.has_partition());
}

TEST(FileStatTest, CopyAndMoveKeepEveryField) {
  FileStat record;
  record.owner = "alice";
  record.reserved = 3;
  record.version = absl::MakeInt128(1, 2);
  record.properties.set_locality("here");
  FileStat copy = record;
  EXPECT_EQ(copy.owner, "alice");
  EXPECT_EQ(copy.reserved, 3);
  EXPECT_EQ(copy.properties.locality(), "here");
  // Only the moved-to record is checked; the moved-from one is left unread.
  FileStat moved = std::move(record);
  EXPECT_EQ(moved.version, absl::MakeInt128(1, 2));
  EXPECT_EQ(moved.properties.locality(), "here");
}

TEST(FileStatTest, ModeTypeBitsReplaceThoseOfTheStatus) {
  struct Case {
    const char* name;
    int file_type;  // 0: absent
    int fifo;       // -1: absent
    uint32_t mode;
    uint32_t expected;
    bool directory;
  };
  // Traced: "file fifo" keeps 0644 = 0x1A4 and adds the fifo bits 0x1000, giving 0x11A4; "absent
  // type, directory bits" strips 0x4000 to 0 and adds the file bits, giving 0x8000.
  for (const Case& c : std::vector<Case>{
           {"file fifo", tech::file::FILE, 1, 0644, 0x11A4, false},
           {"file", tech::file::FILE, 0, 0644, 0x81A4, false},
           {"directory", tech::file::DIRECTORY, -1, 0755, 0x41ED, true},
           {"absent type", 0, -1, 0644, 0x81A4, false},
           // Type bits already in the mode are replaced, not OR-ed into a
           // socket-like 0xC000.
           {"absent type, directory bits", 0, -1, 0x4000, 0x8000, false},
           {"directory, file bits", tech::file::DIRECTORY, -1, 0x81ED, 0x41ED,
            true},
       }) {
    SCOPED_TRACE(c.name);
    StatProto stat;
    if (c.file_type != 0) {
      stat.set_file_type(static_cast<tech::file::FileType>(c.file_type));
    }
    if (c.fifo >= 0) stat.set_fifo(c.fifo == 1);
    stat.set_mode(c.mode);
    FileStat record;
    ConvertStatProtoToFileStat(stat, &record);
    EXPECT_EQ(record.mode, c.expected);
    EXPECT_EQ(record.IsDirectory(), c.directory);
  }
}

TEST(FileStatTest, ConvertsScalarsKeepingUnknownsUnknown) {
  FileStat record;
  // The nonzero reserved value shows that conversion resets a field no status field fills.
  record.reserved = 12;
  ConvertStatProtoToFileStat(StatProto(), &record);
  EXPECT_EQ(record.length, -1);  // absent: unknown, not 0
  EXPECT_EQ(record.write_quantum, 1);
  EXPECT_EQ(record.attributes, ATTR_DEFAULT);
  EXPECT_EQ(record.reserved, -1);

  StatProto stat;
  stat.set_length(0);
  stat.set_write_quantum(4096);
  stat.set_owner("alice");
  stat.set_group("staff");
  stat.set_encoding("gzip");
  // target_encoding goes only to the properties, so record.encoding must show the plain encoding
  // "gzip".
  stat.set_target_encoding("zstd");
  ConvertStatProtoToFileStat(stat, &record);
  // A present length of 0 stays 0, unlike the absent case above.
  EXPECT_EQ(record.length, 0);
  EXPECT_EQ(record.write_quantum, 4096);
  EXPECT_EQ(record.owner, "alice");
  EXPECT_EQ(record.group, "staff");
  EXPECT_EQ(record.encoding, "gzip");

  ConvertStatProtoToFileStat(stat, nullptr);  // does nothing
}

TEST(FileStatTest, MtimeRoundsTowardsNegativeInfinity) {
  struct Case {
    int64_t nanos;
    time_t seconds;
  };
  // Each row pairs nanoseconds with floored seconds: -1000000000 is exactly -1 s, and one
  // nanosecond less gives -2.
  for (const Case& c : std::vector<Case>{{1500000000, 1},
                                         {-1, -1},
                                         {-1000000000, -1},
                                         {-1000000001, -2},
                                         {2000000000, 2}}) {
    SCOPED_TRACE(c.nanos);
    StatProto stat;
    stat.set_mtime_nsecs(c.nanos);
    FileStat record;
    ConvertStatProtoToFileStat(stat, &record);
    EXPECT_EQ(record.mtime, c.seconds);
    // The properties keep the exact nanoseconds, not the rounded seconds.
    EXPECT_EQ(record.properties.mtime_nsecs(), c.nanos);
  }
}

TEST(FileStatTest, VersionParsedAs128BitDecimal) {
  // 10^30 - 1, thirty nines: too long for 64 bits.
  const absl::int128 thirty_digits =
      absl::MakeInt128(54210108624, 5076944270305263615u);
  struct Case {
    const char* text;  // null: absent
    absl::int128 version;
  };
  // The starting value 77 is overwritten in every row: unparsable text, empty text and an absent
  // field all end at 0 through Clear.
  for (const Case& c : std::vector<Case>{
           {"999999999999999999999999999999", thirty_digits},
           {"-42", -42},
           {"12a", 0},
           {"", 0},
           {nullptr, 0},
       }) {
    SCOPED_TRACE(c.text ? c.text : "absent");
    StatProto stat;
    if (c.text != nullptr) stat.set_version(c.text);
    FileStat record;
    record.version = 77;
    ConvertStatProtoToFileStat(stat, &record);
    EXPECT_EQ(record.version, c.version);
  }
}

TEST(FileStatTest, AttributesFromAndToStatus) {
  StatProto stat;
  EXPECT_EQ(AttributesFromStatProto(stat), ATTR_DEFAULT);
  stat.set_sticky(true);
  EXPECT_EQ(AttributesFromStatProto(stat), ATTR_STICKY);
  stat.set_immutable(false);  // present but false adds nothing
  EXPECT_EQ(AttributesFromStatProto(stat), 32);

  // Bit 1 is outside the three handled bits and is dropped; the two false flags are still written
  // as present.
  SetStatProtoAttributes(ATTR_IMMUTABLE | 1, &stat);
  EXPECT_TRUE(stat.has_immutable() && stat.immutable());
  EXPECT_TRUE(stat.has_protected_() && !stat.protected_());
  EXPECT_TRUE(stat.has_sticky() && !stat.sticky());
  EXPECT_EQ(AttributesFromStatProto(stat), 8);

  SetStatProtoAttributes(ATTR_DEFAULT, &stat);
  EXPECT_FALSE(stat.has_immutable());
  EXPECT_FALSE(stat.has_protected_());
  EXPECT_FALSE(stat.has_sticky());
}

TEST(FileStatTest, NormalizeAttributes) {
  struct Case {
    Attr_t in, out;
  };
  for (const Case& c : std::vector<Case>{
           {7, 2}, {ATTR_DEFAULT, ATTR_DEFAULT}, {-1, 42}, {42, 42}, {0, 0}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeAttributes(c.in), c.out);
  }
}

TEST(FileStatTest, PropertiesTakeWhatTheStatusCarries) {
  FileProperties properties;
  // Even an empty status makes mtime_nsecs present, at 0.
  ConvertStatProtoToFileProperties(StatProto(), &properties);
  EXPECT_TRUE(properties.has_mtime_nsecs());
  EXPECT_EQ(properties.mtime_nsecs(), 0);
  EXPECT_FALSE(properties.has_crc32c());
  EXPECT_EQ(properties.ttl_seconds_from_mtime(), -1);  // untouched default

  // The pre-filled fields show what the conversion replaces and what it keeps. The bucket gives
  // way to the object and the two extended attributes to one, while partition, absent from the
  // status, stays.
  properties.mutable_blob_v2_bucket()->set_location("eu");
  properties.set_partition("kept");
  properties.add_extended_attributes()->set_type_url("old/a");
  properties.add_extended_attributes()->set_type_url("old/b");
  StatProto stat;
  stat.mutable_blob_v2_object()->set_generation(5);
  stat.set_ttl_secs(60);
  stat.set_crc32c(0xabcd);
  stat.add_extended_attributes()->set_type_url("new");
  stat.mutable_content_properties()->set_content_type("text/plain");
  ConvertStatProtoToFileProperties(stat, &properties);
  EXPECT_FALSE(properties.has_blob_v2_bucket());
  EXPECT_EQ(properties.blob_v2_object().generation(), 5);
  EXPECT_EQ(properties.partition(), "kept");
  EXPECT_EQ(properties.ttl_seconds_from_mtime(), 60);
  EXPECT_EQ(properties.crc32c(), 0xabcdu);
  ASSERT_EQ(properties.extended_attributes_size(), 1);
  EXPECT_EQ(properties.extended_attributes(0).type_url(), "new");
  EXPECT_EQ(properties.content_properties().content_type(), "text/plain");
}

}  // namespace
}  // namespace file
