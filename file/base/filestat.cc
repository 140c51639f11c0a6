/*
 * Converts the stat message that file systems answer with into a FileStat record and a
 * FileProperties message. It also maps the three attribute flags between Attr_t bits and that
 * message. ConvertStatProtoToFileStat clears the record, fills its scalar fields, then hands the
 * properties to ConvertStatProtoToFileProperties, which sets only what the message carries.
 * ATTR_DEFAULT stands for "no attribute field present" in both directions.
 */
#include "file/base/filestat.h"

#include "absl/strings/numbers.h"

namespace {

// 2 | 8 | 32 = 42: the bits NormalizeAttributes keeps.
constexpr Attr_t kSupportedAttributes =
    ATTR_PROTECTED | ATTR_IMMUTABLE | ATTR_STICKY;
constexpr std::uint32_t kFileTypeMask = 0xF000;
constexpr std::uint32_t kRegularFile = 0x8000;
constexpr std::uint32_t kDirectory = 0x4000;
constexpr std::uint32_t kFifo = 0x1000;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Division rounding towards negative infinity.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Truncating division rounds towards zero, so a nonzero remainder with opposite signs steps down
  // one: -1000000001 / 1000000000 gives q = -1, remainder -1, result -2.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Matches the member initializers, properties included, so converting into a reused record leaves
// no stale value.
void FileStat::Clear() {
  length = -1;
  mtime = 0;
  attributes = 0;
  mode = 0;
  owner.clear();
  group.clear();
  reserved = -1;
  encoding.clear();
  write_quantum = 1;
  version = 0;
  properties.Clear();
}

namespace file {

void ConvertStatProtoToFileStat(const tech::file::StatProto& stat,
                                FileStat* record) {
  if (record == nullptr) return;
  // Clearing first makes absent fields read as unknown: a missing length gives -1 even if the
  // record held 0.
  record->Clear();
  if (stat.has_length()) record->length = stat.length();
  // Floor, so -1 ns, just before the epoch, becomes second -1 rather than 0.
  record->mtime = FloorDiv(stat.mtime_nsecs(), kNanosPerSecond);
  record->attributes = AttributesFromStatProto(stat);
  if (stat.has_write_quantum()) record->write_quantum = stat.write_quantum();
  // An absent file type reads as FILE, its default.
  const std::uint32_t type = stat.file_type() == tech::file::DIRECTORY
                                 ? kDirectory
                                 : (stat.fifo() ? kFifo : kRegularFile);
  // Directory outranks fifo. A plain file with mode 0644 (0x1A4) gives 0x1A4 | 0x8000 = 0x81A4;
  // type bits already in the mode are masked off first.
  record->mode = (stat.mode() & ~kFileTypeMask) | type;
  record->owner = stat.owner();
  record->group = stat.group();
  record->encoding = stat.encoding();
  if (stat.has_version()) {
    absl::int128 version;
    // A failed parse leaves the 0 set by Clear.
    if (absl::SimpleAtoi(stat.version(), &version)) record->version = version;
  }
  // The properties were cleared above, so afterwards they hold only what the status carries.
  ConvertStatProtoToFileProperties(stat, &record->properties);
}

void ConvertStatProtoToFileProperties(const tech::file::StatProto& stat,
                                      FileProperties* properties) {
  properties->set_mtime_nsecs(stat.mtime_nsecs());
  if (stat.has_crc32c()) properties->set_crc32c(stat.crc32c());
  if (stat.has_ttl_secs()) {
    properties->set_ttl_seconds_from_mtime(stat.ttl_secs());
  }
  if (stat.has_expiration_time_secs()) {
    properties->set_expiration_time_secs(stat.expiration_time_secs());
  }
  if (stat.has_gc_delay_secs()) {
    properties->set_gc_delay_seconds(stat.gc_delay_secs());
  }
  if (stat.has_target_encoding()) {
    properties->set_target_encoding(stat.target_encoding());
  }
  if (stat.has_partition()) properties->set_partition(stat.partition());
  if (stat.has_encryption_properties()) {
    properties->mutable_encryption_properties()->CopyFrom(
        stat.encryption_properties());
  }
  if (stat.has_content_properties()) {
    properties->mutable_content_properties()->CopyFrom(
        stat.content_properties());
  }
  if (stat.has_space_used()) {
    properties->mutable_space_used()->CopyFrom(stat.space_used());
  }
  // Taking the mutable member clears the oneof's other one.
  if (stat.has_blob_v2_object()) {
    properties->mutable_blob_v2_object()->CopyFrom(stat.blob_v2_object());
  } else if (stat.has_blob_v2_bucket()) {
    properties->mutable_blob_v2_bucket()->CopyFrom(stat.blob_v2_bucket());
  }
  if (stat.has_locality()) properties->set_locality(stat.locality());
  if (stat.has_fifo()) properties->set_fifo(stat.fifo());
  // Repeated fields are replaced whole only when the status has at least one element; otherwise
  // the old elements stay.
  if (stat.extended_attributes_size() > 0) {
    *properties->mutable_extended_attributes() = stat.extended_attributes();
  }
  if (stat.extended_results_size() > 0) {
    *properties->mutable_extended_results() = stat.extended_results();
  }
  if (stat.has_already_encrypted()) {
    properties->set_already_encrypted(stat.already_encrypted());
  }
  if (stat.has_quota_accounting()) {
    properties->mutable_quota_accounting()->CopyFrom(stat.quota_accounting());
  }
}

Attr_t AttributesFromStatProto(const tech::file::StatProto& stat) {
  // Presence, not value, decides: one present field set to false already gives 0 instead of
  // ATTR_DEFAULT.
  if (!stat.has_immutable() && !stat.has_protected_() && !stat.has_sticky()) {
    return ATTR_DEFAULT;
  }
  Attr_t attributes = 0;
  if (stat.protected_()) attributes |= ATTR_PROTECTED;
  if (stat.immutable()) attributes |= ATTR_IMMUTABLE;
  if (stat.sticky()) attributes |= ATTR_STICKY;
  return attributes;
}

void SetStatProtoAttributes(Attr_t attributes, tech::file::StatProto* stat) {
  if (attributes == ATTR_DEFAULT) {
    stat->clear_protected_();
    stat->clear_immutable();
    stat->clear_sticky();
    return;
  }
  // All three become present, so reading back gives the bits, possibly 0, never ATTR_DEFAULT.
  stat->set_protected_((attributes & ATTR_PROTECTED) != 0);
  stat->set_immutable((attributes & ATTR_IMMUTABLE) != 0);
  stat->set_sticky((attributes & ATTR_STICKY) != 0);
}

Attr_t NormalizeAttributes(Attr_t attributes) {
  if (attributes == ATTR_DEFAULT) return attributes;
  return attributes & kSupportedAttributes;
}

}  // namespace file
