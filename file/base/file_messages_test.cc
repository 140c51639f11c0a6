/*
 * Checks the file library's protocol messages in their wire form and in memory. Golden cases pair
 * a text-format message with its hex bytes and are checked in both directions by shared helpers;
 * other byte strings are checked as unknown fields. Further tests cover defaults that are not
 * zero, the oneof of SetStatOptions under MergeFrom, and message-set extensions parsed from
 * hand-written bytes and found by number through the generated descriptor pool. A last test
 * requires that every message of five .proto files can be built on an arena.
 */
#include <string>
#include <vector>

#include "file/base/encryptionoptions.pb.h"
#include "file/base/fileproperties.pb.h"
#include "file/base/filesystem.pb.h"
#include "file/base/setstatoptions.pb.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "proto2/bridge/message_set.pb.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"

namespace file {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectEveryMessageBuildsOnAnArena;
using ::orvanta::prototest::ExpectOnlyUnknownFields;
using ::orvanta::prototest::ExpectWireBothWays;
using ::orvanta::prototest::WireHex;

TEST(FileMessagesWireTest, GoldenBytesBothWays) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           {"FileProperties", "ttl_seconds_from_mtime: -1",
            "10 ff ff ff ff ff ff ff ff ff 01"},
           {"FileProperties", "crc32c: 1 blob_v2_bucket { location: 'l' }",
            "0d 01 00 00 00 62 03 1a 01 6c"},
           {"SetStatOptions", "blob_v2_object { generation: 1 } mode: 420",
            "18 a4 03 72 02 08 01"},
           {"EncryptionOptions", "key_type: CLIENT_MANAGED_KEY expiry: 9",
            "30 09 40 03"},
           {"DeleteRecursed", "undeleted_dirs: 0 undeleted_files: 3",
            "08 00 10 03"},
       }) {
    // Rows hold short type names; the package "file." is prefixed here to build the full name the
    // helper looks up.
    ExpectWireBothWays(std::string("file.") + c.type, c.text, c.hex);
  }
  // Fields 1 to 16 of Options are free: a peer's values there come back.
  ExpectOnlyUnknownFields(
      "file.Options",
      "08 01 10 02 18 03 20 04 28 05 30 06 38 07 40 08 48 09 50 0a 58 0b "
      "60 0c 68 0d 70 0e 78 0f 80 01 10");
  ExpectOnlyUnknownFields("file.EncryptionOptions", "28 01");  // reserved 5
}

// The loop runs twice on one object: first when new, then after values are set and Clear() is
// called. This shows that Clear restores the -1 defaults rather than zero and drops the has-bit;
// for example, a ttl of 5 set in round one reads -1 in round two.
TEST(FileMessagesDefaultsTest, PropertiesReadMinusOneUnlessSet) {
  FileProperties properties;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new" : "cleared");
    EXPECT_EQ(properties.ttl_seconds_from_mtime(), -1);
    EXPECT_EQ(properties.gc_delay_seconds(), -1);
    EXPECT_EQ(properties.mtime_nsecs(), 0);
    // The getter answers -1 while has_ is false, so only has_ tells an explicit -1 apart from an
    // unset field.
    EXPECT_FALSE(properties.has_ttl_seconds_from_mtime());
    properties.set_ttl_seconds_from_mtime(5);
    properties.set_gc_delay_seconds(6);
    properties.set_mtime_nsecs(7);
    properties.Clear();
  }
  // SetStatOptions shares the two -1 defaults with FileProperties.
  SetStatOptions set_stat;
  EXPECT_EQ(set_stat.ttl_seconds_from_mtime(), -1);
  EXPECT_EQ(set_stat.gc_delay_seconds(), -1);

  // These defaults are not zero values: verify_authorship is true, and key_type comes from the
  // tech::file enum, not from one inside EncryptionOptions.
  EncryptionOptions encryption;
  EXPECT_TRUE(encryption.verify_authorship());
  EXPECT_EQ(encryption.key_type(), tech::file::KEYSTORE_KEY);
  EXPECT_EQ(encryption.encryption_access(), EncryptionOptions::DEFAULT_ACCESS);
}

TEST(FileMessagesOneofTest, SetStatHoldsOneObjectStoreStatus) {
  // Setting the object after the bucket switches the oneof case and clears the bucket, so the last
  // member set wins.
  SetStatOptions options;
  options.mutable_blob_v2_bucket()->set_location("l");
  options.mutable_blob_v2_object()->set_generation(1);
  EXPECT_EQ(options.fs_case(), SetStatOptions::kBlobV2Object);
  EXPECT_FALSE(options.has_blob_v2_bucket());

  // A source with the other member replaces the target's with a copy.
  SetStatOptions bucket;
  bucket.mutable_blob_v2_bucket()->set_project("p");
  // A source holding the other member switches the target's case, dropping the object the target
  // held.
  options.MergeFrom(bucket);
  EXPECT_EQ(options.fs_case(), SetStatOptions::kBlobV2Bucket);
  EXPECT_EQ(options.blob_v2_bucket().project(), "p");
  EXPECT_FALSE(options.has_blob_v2_object());

  // The same member merges field by field.
  SetStatOptions more;
  more.mutable_blob_v2_bucket()->set_location("m");
  options.MergeFrom(more);
  EXPECT_EQ(options.blob_v2_bucket().project(), "p");
  EXPECT_EQ(options.blob_v2_bucket().location(), "m");
  // Serialising after both merges pins the exact bytes of the merged message.
  EXPECT_EQ(WireHex(options), "6a 06 12 01 70 1a 01 6d");

  FileProperties properties;
  // The mutable accessor alone selects the oneof member, so an empty submessage is still written.
  properties.mutable_blob_v2_object();
  EXPECT_EQ(WireHex(properties), "6a 00");  // 13 here, 14 in SetStatOptions
}

// Message-set items written by hand: the type id, then the payload as
// length-delimited bytes.
TEST(FileMessagesMessageSetTest, RecursedOutcomesParseIntoTheirPayloads) {
  proto2::bridge::MessageSet set;
  // Parsing must route the item into the DeleteRecursed extension: undeleted_files reads 3, while
  // undeleted_dirs stays unset.
  ASSERT_TRUE(set.ParseFromString(Bytes("0b 10 a8 e0 d4 48 1a 02 10 03 0c")));
  ASSERT_TRUE(set.HasExtension(DeleteRecursed::message_set_extension));
  const DeleteRecursed& deleted =
      set.GetExtension(DeleteRecursed::message_set_extension);
  EXPECT_EQ(deleted.undeleted_files(), 3);
  EXPECT_FALSE(deleted.has_undeleted_dirs());
  // No unknown fields are left, so the type id was matched to a registered extension instead of
  // being kept as raw bytes.
  EXPECT_EQ(set.unknown_fields().field_count(), 0);

  // ParseFromString replaces the whole set, so the earlier DeleteRecursed item is gone and only
  // CreateDirRecursed is present.
  ASSERT_TRUE(set.ParseFromString(Bytes("0b 10 e9 90 ba 1a 1a 00 0c")));
  EXPECT_TRUE(set.HasExtension(CreateDirRecursed::message_set_extension));
  EXPECT_FALSE(set.HasExtension(DeleteRecursed::message_set_extension));

  // The expected bytes begin with the item just parsed and append the new DeleteRecursed item
  // after it.
  set.MutableExtension(DeleteRecursed::message_set_extension)
      ->set_undeleted_dirs(1);
  EXPECT_EQ(WireHex(set),
            "0b 10 e9 90 ba 1a 1a 00 0c 0b 10 a8 e0 d4 48 1a 02 08 01 0c");

  // Found by number on the message set, as a consumer with only
  // descriptors would.
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  // Each number must resolve to an extension of MessageSet named message_set_extension. Equal
  // extension_scope and message_type mean the extension is declared inside the very message it
  // carries.
  for (int number : {55478377, 152383528}) {
    const google::protobuf::FieldDescriptor* extension =
        pool->FindExtensionByNumber(proto2::bridge::MessageSet::descriptor(),
                                    number);
    ASSERT_NE(extension, nullptr) << number;
    EXPECT_EQ(extension->name(), "message_set_extension");
    EXPECT_EQ(extension->extension_scope(), extension->message_type());
  }
}

TEST(FileMessagesArenaTest, EveryMessageBuildsOnAnArena) {
  for (const char* file :
       {"file/base/options.proto", "file/base/encryptionoptions.proto",
        "file/base/fileproperties.proto", "file/base/setstatoptions.proto",
        "file/base/filesystem.proto"}) {
    // The helper takes a .proto path, so messages in files not listed here are not checked.
    ExpectEveryMessageBuildsOnAnArena(file);
  }
}

}  // namespace
}  // namespace file
