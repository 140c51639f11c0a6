/*
 * Checks the generated messages of tech/file/proto/types.proto in four ways: exact wire bytes in
 * both directions, unassigned numbers and enum values that must stay unknown, schema defaults that
 * read back without presence, and oneof behavior across set, merge and parse. A descriptor test
 * then pins the file's shape: its message and enum counts, the order of its dependencies and enum
 * values, a field option, and exactly which fields declare a default. Each table-driven test names
 * its message by its short name and prefixes the tech.file package before passing it to the shared
 * checks.
 */
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "frameworks/testing/callecho/processors/callecho_field_option.pb.h"
#include "google/protobuf/descriptor.h"
#include "gtest/gtest.h"
#include "proto2/testing/message_checks.h"
#include "proto2/testing/wire_bytes.h"
#include "tech/file/proto/types.pb.h"

namespace tech::file {
namespace {

using ::google::protobuf::Descriptor;
using ::google::protobuf::FieldDescriptor;
using ::orvanta::prototest::Bytes;
using ::orvanta::prototest::ExpectEveryMessageBuildsOnAnArena;
using ::orvanta::prototest::ExpectOnlyUnknownFields;
using ::orvanta::prototest::ExpectWireBothWays;
using ::orvanta::prototest::WireHex;

// Each case pairs one message in text format with the hex it must encode to, so a renumbered field
// or enum value changes the bytes and fails here.
TEST(FileTypesWireTest, GoldenBytesBothWays) {
  struct Case {
    const char* type;
    const char* text;
    const char* hex;
  };
  // Fields are written in field-number order, so the hex order can differ from the text order. A
  // varint carries seven bits per byte: 2147483647 needs 31 bits and 4294967295 needs 32, so both
  // take five bytes.
  for (const Case& c : std::vector<Case>{
           {"StatProto", "fifo: true file_type: DIRECTORY length: 5",
            "10 05 20 02 d0 01 01"},
           // 29 is declared before 28 and goes out after it.
           {"StatProto", "expiration_time_secs: 7 already_encrypted: true",
            "e0 01 01 e8 01 07"},
           {"StatProto", "crc32c: 0x12345678 mode: 438",
            "50 b6 03 5d 78 56 34 12"},
           {"StatProto", "blob_v2_object { object_state: CURRENT }",
            "ba 01 02 28 02"},
           {"Unsigned128", "low_bits: 0 high_bits: 1", "08 00 10 01"},
           {"EncryptionProperties", "crc32c: 0x12345678", "65 78 56 34 12"},
           {"EncryptionProperties", "key_type: 11", "58 0b"},
           {"EncryptionProperties", "encryption_mode: AES_GCM owner: 'o'",
            "3a 01 6f 68 03"},
           // Outside the oneof, after it on the wire.
           {"EncryptionKey", "serialized_keyset: 'k' crc32c: 1",
            "15 01 00 00 00 1a 01 6b"},
           {"NetworkBucket", "traffic_class: AF1", "08 01"},
           {"OpenOptions", "verify_authorship: false", "48 00"},
           {"OpenOptions", "integrity_mode: INTEGRITY_UNKNOWN", "78 00"},
           {"OpenOptions",
            "integrity_mode: INTEGRITY_GUARANTEED extended_options { "
            "type_url: 't' }",
            "6a 03 0a 01 74 78 02"},
           {"StatOptions", "statmask: 2147483647", "08 ff ff ff ff 07"},
           {"WriteOptions", "data_crc: 4294967295", "10 ff ff ff ff 0f"},
           {"FlushOptions", "flush_type: FROM_MACHINE", "08 02"},
       }) {
    // Builds the full name, for example tech.file.StatProto, from the package and the short name.
    ExpectWireBothWays(std::string("tech.file.") + c.type, c.text, c.hex);
  }
}

// Each payload uses a field number the schema leaves unassigned or reserved, or a value its closed
// enum lacks. Either way it must be kept as an unknown field and not set on the message.
TEST(FileTypesWireTest, UnassignedNumbersAndValuesStayUnknown) {
  struct Case {
    const char* type;
    const char* hex;
  };
  for (const Case& c : std::vector<Case>{
           {"StatProto", "18 05"},                // field 3 is unassigned
           {"StatProto", "20 00"},                // FileType has no 0
           {"EncryptionProperties", "4a 01 61"},  // reserved 9
           {"EncryptionProperties", "68 01"},     // EncryptionMode has no 1
           {"OpenOptions", "60 01"},              // reserved 12
           {"OpenOptions", "72 01 61"},           // reserved 14
           {"SnapshotOptions", "30 01"},          // reserved 6
           {"FlushOptions", "08 00"},             // FlushType has no 0
       }) {
    ExpectOnlyUnknownFields(std::string("tech.file.") + c.type, c.hex);
  }
  // A value outside a closed enum leaves the field unset, so the getter returns the schema
  // default, FROM_PROCESS, and not the 0 that was read.
  FlushOptions flush;
  ASSERT_TRUE(flush.ParseFromString(Bytes("08 00")));
  EXPECT_EQ(flush.flush_type(), FlushOptions::FROM_PROCESS);
}

TEST(FileTypesDefaultsTest, DeclaredDefaultsReadWithoutPresence) {
  StatProto stat;
  // file_type reads its declared default without presence, and Clear must bring back both the
  // value and the absence.
  EXPECT_EQ(stat.file_type(), FILE);
  EXPECT_FALSE(stat.has_file_type());
  stat.set_file_type(DIRECTORY);
  stat.Clear();
  EXPECT_EQ(stat.file_type(), FILE);
  EXPECT_FALSE(stat.has_file_type());

  NetworkBucket network;
  EXPECT_EQ(network.traffic_class(), net_base::qos::BE1);
  EXPECT_FALSE(network.has_traffic_class());
  EncryptionProperties encryption;
  EXPECT_EQ(encryption.encryption_mode(), UNKNOWN_ENCRYPTION_MODE);
  EXPECT_FALSE(encryption.has_encryption_mode());
  DiskTimeBucket disk_time;
  EXPECT_EQ(disk_time.priority(), DiskTimeBucket::UNSPECIFIED);
  EXPECT_FALSE(disk_time.has_priority());

  // Zero bytes, yet two defaults that are not zero: after construction,
  // after Clear and after parsing the zero bytes.
  OpenOptions open;
  EXPECT_EQ(WireHex(open), "");
  OpenOptions parsed;
  parsed.set_verify_authorship(false);
  parsed.set_integrity_mode(INTEGRITY_GUARANTEED);
  // Parsing discards everything set before, so neither setter above may survive parsing empty
  // input.
  ASSERT_TRUE(parsed.ParseFromString(""));
  OpenOptions cleared;
  cleared.set_verify_authorship(false);
  cleared.set_integrity_mode(INTEGRITY_UNKNOWN);
  cleared.Clear();
  for (const OpenOptions* options : {&open, &parsed, &cleared}) {
    EXPECT_TRUE(options->verify_authorship());
    EXPECT_EQ(options->integrity_mode(), INTEGRITY_BEST_EFFORT);
    EXPECT_FALSE(options->has_verify_authorship());
    EXPECT_FALSE(options->has_integrity_mode());
  }
  // Setting false gives the field presence, so it is serialized and still reports presence after
  // the round trip.
  parsed.set_verify_authorship(false);
  ASSERT_TRUE(parsed.ParseFromString(parsed.SerializeAsString()));
  EXPECT_TRUE(parsed.has_verify_authorship());
  EXPECT_FALSE(parsed.verify_authorship());

  StatOptions stat_options;
  // The unset default is the all-ones uint64 and not STAT_ALL. Parsing STAT_ALL must give exactly
  // 2^31-1, and Clear must restore all-ones.
  EXPECT_EQ(stat_options.statmask(), std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(stat_options.ParseFromString(Bytes("08 ff ff ff ff 07")));
  EXPECT_EQ(stat_options.statmask(), uint64_t{STAT_ALL});
  stat_options.Clear();
  EXPECT_EQ(stat_options.statmask(), std::numeric_limits<uint64_t>::max());

  SnapshotOptions snapshot;
  snapshot.set_dir_mask(0);
  snapshot.Clear();
  // Clear brings back the schema default of 146 for both masks, not zero, and leaves neither
  // present.
  EXPECT_EQ(snapshot.dir_mask(), 146);
  EXPECT_EQ(snapshot.file_mask(), 146);
  EXPECT_FALSE(snapshot.has_dir_mask());
  EXPECT_FALSE(snapshot.has_file_mask());

  VerificationOptions verification;
  verification.set_verify_authorship(false);
  verification.Clear();
  EXPECT_TRUE(verification.verify_authorship());
}

TEST(FileTypesOneofTest, OneMemberAtATime) {
  StatProto stat;
  stat.mutable_blob_v2_bucket()->set_location("l");
  // Setting a second member of the fs oneof clears the first. The cleared member loses presence,
  // and its getter falls back to the default instance, whose location is empty.
  stat.mutable_blob_v2_object()->set_generation(1);
  EXPECT_EQ(stat.fs_case(), StatProto::kBlobV2Object);
  EXPECT_FALSE(stat.has_blob_v2_bucket());
  EXPECT_EQ(stat.blob_v2_bucket().location(), "");
  // With no member set, nothing is serialized.
  stat.clear_fs();
  EXPECT_EQ(stat.fs_case(), StatProto::FS_NOT_SET);
  EXPECT_EQ(WireHex(stat), "");

  EncryptionKey key;
  // crc32c lies outside key_data, so switching members and merging never touch it.
  key.set_crc32c(7);
  key.set_key("k");
  key.set_serialized_keyset("s");
  EXPECT_EQ(key.key_data_case(), EncryptionKey::kSerializedKeyset);
  EXPECT_FALSE(key.has_key());
  EXPECT_EQ(key.crc32c(), 7u);

  // A source that holds the other member replaces; the same member
  // overwrites.
  EncryptionKey source;
  source.set_key("raw");
  key.MergeFrom(source);
  EXPECT_EQ(key.key_data_case(), EncryptionKey::kKey);
  EXPECT_EQ(key.key(), "raw");
  EXPECT_FALSE(key.has_serialized_keyset());
  EXPECT_EQ(key.crc32c(), 7u);
  source.set_key("new");
  key.MergeFrom(source);
  EXPECT_EQ(key.key(), "new");
  // An empty source carries no member, so merging it keeps the current one.
  EncryptionKey empty;
  key.MergeFrom(empty);
  EXPECT_EQ(key.key(), "new");

  // On the wire the last member read wins.
  ASSERT_TRUE(key.ParseFromString(Bytes("0a 01 61 1a 01 62")));
  EXPECT_EQ(key.key_data_case(), EncryptionKey::kSerializedKeyset);
  // Serializing again writes only the winning member; the earlier key is gone.
  EXPECT_EQ(WireHex(key), "1a 01 62");
}

TEST(FileTypesMaskTest, BitsSelectTheirFields) {
  EXPECT_EQ(STAT_OWNER | STAT_MODE, 320);
  EXPECT_EQ(STAT_ALL, 0x7FFFFFFF);
  // Each named bit stands alone and lies below STAT_ALL.
  const google::protobuf::EnumDescriptor* mask = StatMask_descriptor();
  uint32_t seen = 0;
  for (int i = 0; i < mask->value_count(); ++i) {
    const uint32_t bit = static_cast<uint32_t>(mask->value(i)->number());
    // 0 and STAT_ALL are combinations, not single bits, so they are skipped.
    if (bit == 0 || bit == STAT_ALL) continue;
    SCOPED_TRACE(mask->value(i)->name());
    // Only a power of two loses its only bit when the lowest bit is cleared. For example, 64 & 63
    // is 0, while 320 & 319 is 256.
    EXPECT_EQ(bit & (bit - 1), 0u);
    EXPECT_EQ(seen & bit, 0u);
    seen |= bit;
  }
  // The named bits together must fill every bit up to STAT_QUOTA_ACCOUNTING. If that bit were 256,
  // seen would have to be 511, so no bit is missing and none lies above it.
  EXPECT_EQ(seen, uint32_t{STAT_QUOTA_ACCOUNTING} * 2 - 1);
}

// Field names with a default written in the schema, per message.
TEST(FileTypesDescriptorTest, FileShapeAndDeclaredDefaults) {
  const google::protobuf::FileDescriptor* file =
      StatProto::descriptor()->file();
  // Adding or removing a message or enum in the schema changes these counts.
  EXPECT_EQ(file->message_type_count(), 27);
  EXPECT_EQ(file->enum_type_count(), 8);
  // ASSERT, because reading dependency(5) from a file with fewer dependencies would be out of
  // range.
  ASSERT_EQ(file->dependency_count(), 6);
  EXPECT_EQ(
      file->dependency(0)->name(),
      "frameworks/testing/callecho/processors/callecho_field_option.proto");
  EXPECT_EQ(file->dependency(1)->name(), "google/protobuf/any.proto");
  EXPECT_EQ(file->dependency(2)->name(), "net/base/qos.proto");
  EXPECT_EQ(file->dependency(3)->name(),
            "security/kelpar/proto/core/kelpar_core.proto");
  EXPECT_EQ(file->dependency(4)->name(),
            "storage/polvane/annotations/proto/semantic_annotations.proto");
  EXPECT_EQ(file->dependency(5)->name(), "tech/file/proto/blob_types.proto");

  std::vector<std::string> wrapped;
  // Values come back in declaration order, so this pins the order as well as the set.
  for (int i = 0; i < WrappedKeyType_descriptor()->value_count(); ++i) {
    wrapped.push_back(WrappedKeyType_descriptor()->value(i)->name());
  }
  EXPECT_EQ(wrapped, (std::vector<std::string>{
                         "KEYSTORE_KEY", "EPHEMERAL_KEY", "CLAVREN_KEY",
                         "CLIENT_MANAGED_CLAVREN_KEYSET", "SHARED_KEY",
                         "CLIENT_MANAGED_KEY", "GRINDEL_KEY"}));

  const FieldDescriptor* mtime =
      StatProto::descriptor()->FindFieldByName("mtime_nsecs");
  EXPECT_EQ(mtime->options().GetExtension(callecho::processing).rewrite_time(),
            callecho::NANOSECONDS);

  struct Case {
    const Descriptor* type;
    std::set<std::string> declared;
  };
  for (const Case& c : std::vector<Case>{
           {StatProto::descriptor(), {"file_type"}},
           {OpenOptions::descriptor(),
            {"fail_if_exists", "require_write_checksum", "direct_io",
             "access_pattern", "cache_policy", "noatime", "encryption_access",
             "verify_authorship", "allow_stale_metadata", "integrity_mode"}},
           {ReadOptions::descriptor(), {"allow_partial_reads"}},
           {WriteOptions::descriptor(), {"allow_partial_writes"}},
           {CloseOptions::descriptor(), {"omit_flush"}},
           {FlushOptions::descriptor(), {"flush_type", "force_flush"}},
           {MatchOptions::descriptor(),
            {"match_dot", "match_recovery_entries", "match_strict"}},
           {StatOptions::descriptor(),
            {"statmask", "local_info_only", "allow_stale_metadata"}},
           {DeleteOptions::descriptor(), {}},
           {RenameOptions::descriptor(), {"overwrite"}},
           {CreateDirOptions::descriptor(), {}},
           {SnapshotOptions::descriptor(), {"dir_mask", "file_mask"}},
           {SetStatOptions::descriptor(), {}},
           {VerificationOptions::descriptor(), {"verify_authorship"}},
       }) {
    SCOPED_TRACE(c.type->name());
    // has_default_value is true only for a default written in the schema, so fields with an
    // implicit default are left out; an empty set means no field declares one.
    std::set<std::string> declared;
    for (int i = 0; i < c.type->field_count(); ++i) {
      if (c.type->field(i)->has_default_value()) {
        declared.insert(c.type->field(i)->name());
      }
    }
    EXPECT_EQ(declared, c.declared);
  }
  ExpectEveryMessageBuildsOnAnArena("tech/file/proto/types.proto");
}

}  // namespace
}  // namespace tech::file
