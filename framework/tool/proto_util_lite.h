#ifndef FRAMEWORK_TOOL_PROTO_UTIL_LITE_H_
#define FRAMEWORK_TOOL_PROTO_UTIL_LITE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "framework/tool/field_data.pb.h"
#include "google/protobuf/wire_format_lite.h"

namespace orvanta {
namespace tool {

// Reads and rewrites fields of protobuf messages held only as serialized
// bytes, without generated classes or descriptors. A field value is the bytes
// a record carries after its tag (and after the length prefix for
// length-delimited records).
class ProtoUtilLite {
 public:
  // Field types in the protobuf numbering (1 double ... 18 sint64).
  using FieldType = google::protobuf::internal::WireFormatLite::FieldType;
  using WireFormatLite = google::protobuf::internal::WireFormatLite;

  // One step of a path: a field step (field_id, index) or a map step
  // (map_id, key_id, key_type, key_value) selecting the entry whose key
  // record holds key_value.
  struct ProtoPathEntry {
    ProtoPathEntry(int id, int index) : field_id(id), index(index) {}
    ProtoPathEntry(int map_id, int key_id, FieldType key_type,
                   std::string key_value)
        : map_id(map_id),
          key_id(key_id),
          key_type(key_type),
          key_value(std::move(key_value)) {}
    bool operator==(const ProtoPathEntry&) const = default;

    int field_id = -1;
    int index = -1;
    int map_id = -1;
    int key_id = -1;
    FieldType key_type = WireFormatLite::TYPE_SINT64;
    std::string key_value;
  };
  using ProtoPath = std::vector<ProtoPathEntry>;

  // One field of one serialized message split out: the other records (in
  // their order) and the field's values (in record order). Packed records of
  // scalar fields are split into their elements and written back packed.
  class FieldAccess {
   public:
    FieldAccess(uint32_t field_id, FieldType field_type);

    absl::Status SetMessage(const std::string& message);
    // The other records followed by the field's records, so a rewritten
    // field moves behind the other fields of its message.
    void GetMessage(std::string* result) const;
    std::vector<std::string>* mutable_field_values() { return &field_values_; }

   private:
    uint32_t field_id_;
    FieldType field_type_;
    std::string message_;
    std::vector<std::string> field_values_;
    bool packed_ = false;
  };

  // Replaces `length` values from the index of the path's last step by
  // `field_values`. An index equal to the value count with length 0 appends.
  // On error `message` is unchanged.
  static absl::Status ReplaceFieldRange(
      std::string* message, ProtoPath proto_path, int length,
      FieldType field_type, const std::vector<std::string>& field_values);

  // Inserts `length` values (-1: up to the end) from the index of the path's
  // last step at the front of `field_values`.
  static absl::Status GetFieldRange(const std::string& message,
                                    ProtoPath proto_path, int length,
                                    FieldType field_type,
                                    std::vector<std::string>* field_values);

  // The number of values of the field of the path's last step.
  static absl::Status GetFieldCount(const std::string& message,
                                    ProtoPath proto_path, FieldType field_type,
                                    int* field_count);

  // One field value per text value; `result` is cleared first.
  static absl::Status Serialize(const std::vector<std::string>& text_values,
                                FieldType field_type,
                                std::vector<std::string>* result);

  // Appends the field value of `value`, which must hold the member that
  // `field_type` is written from.
  static absl::Status WriteValue(const kavemi::FieldData& value,
                                 FieldType field_type, std::string* field_bytes);

  // Decodes the start of `field_bytes`; `message_type` names the type of a
  // TYPE_MESSAGE value. `result` is cleared first.
  static absl::Status ReadValue(std::string_view field_bytes,
                                FieldType field_type,
                                std::string_view message_type,
                                kavemi::FieldData* result);

  static std::string TypeUrl(std::string_view type_name);
  // The type name of a type URL with the standard prefix; other text is
  // returned unchanged.
  static std::string ParseTypeUrl(std::string_view type_url);
};

}  // namespace tool
}  // namespace orvanta

#endif  // FRAMEWORK_TOOL_PROTO_UTIL_LITE_H_
