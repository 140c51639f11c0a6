/*
 * Checks how two object-store stat messages look on the wire and in their descriptors. It covers
 * golden bytes in both directions, an unlisted enum value kept as unknown fields, and map entries
 * written in key order with empty keys and values kept. It also checks declaration order against
 * wire order and where the semantic annotation sits, then that the messages of the proto file
 * build on an arena.
 */
#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"
#include "storage/polvane/annotations/proto/semantic_annotations.pb.h"
#include "tech/file/proto/blob_types.pb.h"

namespace tech::file {
namespace {

using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectEveryMessageBuildsOnAnArena;
using ::orvanta::prototest::ExpectOnlyUnknownFields;
using ::orvanta::prototest::ExpectWireBothWays;
using ::orvanta::prototest::WireHex;

TEST(ObjectStoreWireTest, GoldenBytesBothWays) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           {"BlobV2ObjectStat", "object_state: CURRENT", "28 02"},
           // Present but empty still goes out, with length 0.
           {"BlobV2BucketStat", "custom_placement_config {}", "3a 00"},
           // Declared before storage_class (4), written after it.
           {"BlobV2BucketStat",
            "custom_placement_config { data_locations: 'a' data_locations: "
            "'b' } storage_class: 's'",
            "22 01 73 3a 06 0a 01 61 0a 01 62"},
           {"BlobV2BucketStat",
            "metadata_generation: 1 project: 'p' location: 'l' "
            "encryption_config { default_kms_key_name: 'k' }",
            "08 01 12 01 70 1a 01 6c 2a 03 0a 01 6b"},
           {"BlobV2ObjectStat",
            "generation: -1 md5_hash: 'm' kms_key_name: 'k' "
            "custom_time_nano: 7 storage_class: 's'",
            "08 ff ff ff ff ff ff ff ff ff 01 1a 01 6d 32 01 6b 38 07 42 01 "
            "73"},
       }) {
    // The case names are unqualified, so the package prefix is added here.
    ExpectWireBothWays(std::string("tech.file.") + c.type, c.text, c.hex);
  }
}

TEST(ObjectStoreWireTest, UnlistedObjectStateStaysUnknown) {
  BlobV2ObjectStat stat;
  EXPECT_FALSE(stat.has_object_state());
  EXPECT_EQ(stat.object_state(), BlobV2ObjectStat::OBJECT_STATE_UNSPECIFIED);
  // The same field key as the CURRENT case above, but with a value the enum does not list.
  ExpectOnlyUnknownFields("tech.file.BlobV2ObjectStat", "28 07");
}

TEST(ObjectStoreWireTest, CustomMetadataGoesOutInKeyOrder) {
  BlobV2ObjectStat stat;
  auto& metadata = *stat.mutable_custom_metadata();
  metadata["b"] = "2";
  metadata["c"] = "3";
  metadata["a"] = "1";
  // The entries were inserted as b, c, a but come out as a, b, c, one record each.
  EXPECT_EQ(WireHex(stat),
            "22 06 0a 01 61 12 01 31 "
            "22 06 0a 01 62 12 01 32 "
            "22 06 0a 01 63 12 01 33");

  // An entry with an empty key and one with an empty value are entries all
  // the same; an entry that omits both reads as the empty key.
  stat.Clear();
  // metadata still refers to stat's map, which Clear emptied in place.
  metadata[""] = "v";
  metadata["k"] = "";
  BlobV2ObjectStat parsed;
  ASSERT_TRUE(parsed.ParseFromString(stat.SerializeAsString()));
  EXPECT_EQ(parsed.custom_metadata().size(), 2u);
  EXPECT_EQ(parsed.custom_metadata().at(""), "v");
  EXPECT_EQ(parsed.custom_metadata().at("k"), "");
  // ParseFromString discards the two entries parsed before, so only the one from these bytes
  // remains.
  ASSERT_TRUE(parsed.ParseFromString(Bytes("22 00")));
  EXPECT_EQ(parsed.custom_metadata().size(), 1u);
  EXPECT_EQ(parsed.custom_metadata().at(""), "");
}

TEST(ObjectStoreDescriptorTest, DeclarationOrderAndAnnotations) {
  const google::protobuf::Descriptor* bucket = BlobV2BucketStat::descriptor();
  // Descriptor indexes follow declaration order, so custom_placement_config is field 3 even though
  // its bytes come after storage_class in the golden case.
  EXPECT_EQ(bucket->field(3)->name(), "custom_placement_config");
  EXPECT_EQ(bucket->field(4)->name(), "storage_class");

  // The annotation sits on the map field, not on its entry.
  const google::protobuf::FieldDescriptor* metadata =
      BlobV2ObjectStat::descriptor()->FindFieldByName("custom_metadata");
  ASSERT_TRUE(metadata->is_map());
  EXPECT_EQ(metadata->options().GetExtension(polvane::semantic_type),
            polvane::ST_USER_CONTENT);
  const google::protobuf::Descriptor* entry = metadata->message_type();
  // Neither the key nor the value field of the generated entry message carries the annotation.
  for (int i = 0; i < entry->field_count(); ++i) {
    EXPECT_FALSE(
        entry->field(i)->options().HasExtension(polvane::semantic_type));
  }
  EXPECT_EQ(bucket->FindFieldByName("project")->options().GetExtension(
                polvane::semantic_type),
            polvane::ST_TAVORO_RELATIONSHIP_ID);
  ExpectEveryMessageBuildsOnAnArena("tech/file/proto/blob_types.proto");
}

}  // namespace
}  // namespace tech::file
