/*
 * Reads and edits fields inside serialized protobuf bytes by splitting a message into the values
 * of one field number and all its other records, through FieldAccess. A ProtoPath is walked one
 * step at a time: each value picked along the way is parsed as the next nested message, the last
 * step's value list is read or edited in place, and with rewriting each level is serialized back
 * into its parent on the way out. Map steps pick an entry by comparing the serialized bytes of its
 * key record with the bytes given in the path. Separate helpers turn text or FieldData into
 * field-value bytes, and field-value bytes back into FieldData, using the type-URL helpers for
 * message values.
 */
#include "framework/tool/proto_util_lite.h"

#include <cstring>
#include <optional>
#include <type_traits>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/match.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "util/task/status_macros.h"
#include "framework/type_map.h"

namespace orvanta {
namespace tool {
namespace {

using ::google::protobuf::io::ArrayInputStream;
using ::google::protobuf::io::CodedInputStream;
using ::google::protobuf::io::CodedOutputStream;
using ::google::protobuf::io::StringOutputStream;
using FieldType = ProtoUtilLite::FieldType;
using ProtoPath = ProtoUtilLite::ProtoPath;
using ProtoPathEntry = ProtoUtilLite::ProtoPathEntry;
using FieldAccess = ProtoUtilLite::FieldAccess;
using WireFormatLite = ProtoUtilLite::WireFormatLite;

// Prefix that TypeUrl adds and ParseTypeUrl strips; ParseTypeUrl leaves any other text as it is.
constexpr absl::string_view kTypeUrlPrefix = "type.googleapis.com/";

// Debian's Abseil keeps its own string_view type.
absl::string_view AsAbsl(std::string_view text) {
  return absl::string_view(text.data(), text.size());
}

// Scalar fields that a writer may have stored in packed form.
bool IsPackable(FieldType type) {
  // Only varint and fixed-width wire types can be packed; length-delimited types (string, bytes,
  // message) and groups fall to false.
  switch (WireFormatLite::WireTypeForFieldType(type)) {
    case WireFormatLite::WIRETYPE_VARINT:
    case WireFormatLite::WIRETYPE_FIXED32:
    case WireFormatLite::WIRETYPE_FIXED64:
      return true;
    default:
      return false;
  }
}

// Splits a packed payload into element values. False on a truncated payload.
bool UnpackValues(const std::string& payload, WireFormatLite::WireType wire_type,
                  std::vector<std::string>* values) {
  // Each element is cut by its wire type's width: 4 or 8 bytes for fixed types, and for varints up
  // to and including the first byte whose high bit is clear.
  size_t pos = 0;
  while (pos < payload.size()) {
    size_t size;
    if (wire_type == WireFormatLite::WIRETYPE_FIXED32) {
      size = 4;
    } else if (wire_type == WireFormatLite::WIRETYPE_FIXED64) {
      size = 8;
    } else {
      size_t end = pos;
      while (end < payload.size() && (payload[end] & 0x80) != 0) ++end;
      if (end == payload.size()) return false;  // The varint does not end.
      size = end - pos + 1;
      // A 64-bit varint takes at most 10 bytes, so a longer run cannot be one element.
      if (size > 10) return false;
    }
    // A fixed payload whose length is not a multiple of the width ends here, e.g. 6 bytes of
    // fixed32 leave a 2-byte tail after the first element.
    if (pos + size > payload.size()) return false;
    values->push_back(payload.substr(pos, size));
    pos += size;
  }
  return true;
}

// Reads the value of the record whose tag was just read.
absl::Status ReadFieldValue(uint32_t tag, CodedInputStream* in,
                            std::string* result) {
  if (WireFormatLite::GetTagWireType(tag) ==
      WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
    uint32_t length;
    // The value is exactly `length` bytes after the prefix, so the prefix itself is not part of
    // the result.
    RET_CHECK(in->ReadVarint32(&length)).DisableLogging();
    RET_CHECK(in->ReadString(result, length)).DisableLogging();
  } else {
    std::string field_data;
    {
      // The copy holds the tag and the value; only the value is kept.
      StringOutputStream sos(&field_data);
      // The inner braces destroy the CodedOutputStream before `field_data` is read, which flushes
      // the copied bytes into the string.
      CodedOutputStream cos(&sos);
      RET_CHECK(WireFormatLite::SkipField(in, tag, &cos)).DisableLogging();
    }
    *result = field_data.substr(CodedOutputStream::VarintSize32(tag));
  }
  return absl::OkStatus();
}

// Splits `in` into the values of field `field_id` and every other record,
// which is copied to `out`.
absl::Status GetFieldValues(uint32_t field_id, CodedInputStream* in,
                            CodedOutputStream* out,
                            std::vector<std::string>* field_values,
                            std::vector<uint32_t>* value_tags) {
  uint32_t tag;
  // ReadTag returns 0 at the end of the input, which ends the loop.
  while ((tag = in->ReadTag()) != 0) {
    if (static_cast<uint32_t>(WireFormatLite::GetTagFieldNumber(tag)) ==
        field_id) {
      std::string value;
      RETURN_IF_ERROR(ReadFieldValue(tag, in, &value));
      field_values->push_back(std::move(value));
      // Tags are kept in step with the values so SetMessage can tell a packed record from a plain
      // one.
      value_tags->push_back(tag);
    } else {
      // Every other record is copied to `out` unchanged and in its original order.
      RET_CHECK(WireFormatLite::SkipField(in, tag, out)).DisableLogging();
    }
  }
  return absl::OkStatus();
}

// Writes one record per value, or one packed record holding them all.
void SetFieldValues(uint32_t field_id, WireFormatLite::WireType wire_type,
                    bool packed, const std::vector<std::string>& field_values,
                    CodedOutputStream* out) {
  if (packed) {
    // No elements produce no record at all, rather than a packed record of length 0.
    if (field_values.empty()) return;
    // The length prefix is the sum of the element sizes, e.g. three 4-byte fixed32 elements give
    // one record of length 12.
    size_t size = 0;
    for (const std::string& value : field_values) size += value.size();
    out->WriteTag(WireFormatLite::MakeTag(
        field_id, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    out->WriteVarint32(static_cast<uint32_t>(size));
    for (const std::string& value : field_values) out->WriteString(value);
    return;
  }
  for (const std::string& value : field_values) {
    out->WriteTag(WireFormatLite::MakeTag(field_id, wire_type));
    // Only length-delimited values need their length written back, because the values hold their
    // bytes without the prefix.
    if (wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      out->WriteVarint32(static_cast<uint32_t>(value.size()));
    }
    out->WriteString(value);
  }
}

// Resolves one path step: the split message and the index of the selected
// value. A field step's index is returned unchecked.
absl::StatusOr<std::pair<FieldAccess, int>> AccessField(
    const ProtoPathEntry& entry, FieldType field_type,
    const std::string& message) {
  // A field step is tried first; when its index lies below the value count, the map fields of the
  // entry are not looked at.
  FieldAccess access(entry.field_id, field_type);
  if (entry.field_id >= 0) {
    RETURN_IF_ERROR(access.SetMessage(message));
    if (entry.index < static_cast<int>(access.mutable_field_values()->size())) {
      return std::make_pair(std::move(access), entry.index);
    }
  }
  // Map keys are compared as serialized field values, so `key_value` must already be in the
  // encoding of `key_type`; e.g. a TYPE_SINT64 key of 1 is stored as the zigzag varint byte 0x02.
  if (entry.map_id >= 0) {
    FieldAccess map_access(entry.map_id, WireFormatLite::TYPE_MESSAGE);
    RETURN_IF_ERROR(map_access.SetMessage(message));
    const std::vector<std::string>& entries = *map_access.mutable_field_values();
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
      FieldAccess key_access(entry.key_id, entry.key_type);
      RETURN_IF_ERROR(key_access.SetMessage(entries[i]));
      // An entry without a key record cannot match any key.
      const std::vector<std::string>& keys = *key_access.mutable_field_values();
      if (!keys.empty() && keys.front() == entry.key_value) {
        // The returned access splits the map field itself, so the index selects the whole entry
        // message rather than its value.
        return std::make_pair(std::move(map_access), i);
      }
    }
  }
  // A field step whose index is not below the count is still returned; callers range-check it,
  // which lets an index equal to the count append.
  if (entry.field_id >= 0) {
    return std::make_pair(std::move(access), entry.index);
  }
  // Reached when there is no field step and no map entry with a matching key.
  return absl::InvalidArgumentError(absl::StrCat(
      "ProtoPath field missing, field-id: ", entry.field_id,
      ", map-id: ", entry.map_id, ", key: ", entry.key_value,
      " key_type: ", static_cast<int>(entry.key_type)));
}

// The range checks compare signed indexes with container sizes; their texts
// are the messages callers see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"

// Walks `path` from `step` on and calls `at_last(values, index)` on the
// field of the last step. With `rewrite`, every level is re-serialized into
// `message` on the way back.
template <typename AtLast>
absl::Status WalkPath(std::string* message, const ProtoPath& path, size_t step,
                      FieldType field_type, bool rewrite, AtLast&& at_last) {
  // Only the last step uses the caller's field type; every earlier step is parsed as an embedded
  // message.
  const bool last = step + 1 == path.size();
  ASSIGN_OR_RETURN(
      auto access_index,
      AccessField(path[step], last ? field_type : WireFormatLite::TYPE_MESSAGE,
                  *message));
  FieldAccess& access = access_index.first;
  const int index = access_index.second;
  std::vector<std::string>& v = *access.mutable_field_values();
  if (!last) {
    // An intermediate step must name an existing value, since that value is parsed as the next
    // level.
    RET_CHECK(index >= 0 && index < v.size()).DisableLogging();
    RETURN_IF_ERROR(
        WalkPath(&v[index], path, step + 1, field_type, rewrite, at_last));
  } else {
    RETURN_IF_ERROR(at_last(v, index));
  }
  // Without `rewrite`, edits stay in the split values and `message` keeps its bytes.
  if (rewrite) access.GetMessage(message);
  return absl::OkStatus();
}

// Both ends of the range must lie within [0, size]; e.g. with 3 values, index 3 and length 0 is an
// empty range at the end, which lets a replace append.
absl::Status CheckRange(const std::vector<std::string>& v, int index,
                        int length) {
  RET_CHECK(index >= 0 && index <= v.size()).DisableLogging();
  RET_CHECK(index + length >= 0 && index + length <= v.size()).DisableLogging();
  return absl::OkStatus();
}

#pragma GCC diagnostic pop

absl::Status CheckPath(const ProtoPath& path) {
  // WalkPath indexes path[0], so an empty path must be rejected before the walk.
  RET_CHECK(!path.empty()).DisableLogging() << "empty ProtoPath";
  return absl::OkStatus();
}

template <typename T>
absl::Status SyntaxStatus(std::string_view text) {
  return absl::InvalidArgumentError(
      absl::StrCat("Syntax error: \"", AsAbsl(text),
                   "\" for type: ", KavemiTypeStringOrDemangled<T>(), "."));
}

template <typename T>
absl::Status BadValueStatus() {
  return absl::InvalidArgumentError(absl::StrCat(
      "Bad serialized value: ", KavemiTypeStringOrDemangled<T>(), "."));
}

// Parses base-10 integers, floating-point numbers and booleans as Abseil's
// Simple* functions do.
template <typename T>
absl::StatusOr<T> ParseValue(std::string_view text) {
  // `result` starts value-initialized, so the out-parameter of the Simple* call always points to a
  // defined value.
  T result{};
  bool ok;
  if constexpr (std::is_same_v<T, double>) {
    ok = absl::SimpleAtod(AsAbsl(text), &result);
  } else if constexpr (std::is_same_v<T, float>) {
    ok = absl::SimpleAtof(AsAbsl(text), &result);
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = absl::SimpleAtob(AsAbsl(text), &result);
  } else {
    // SimpleAtoi fails on text out of range for T, e.g. "4294967296" for uint32_t, which then
    // yields a syntax error.
    ok = absl::SimpleAtoi(AsAbsl(text), &result);
  }
  if (!ok) return SyntaxStatus<T>(text);
  return result;
}

void WriteVarint(uint64_t value, std::string* out) {
  // Ten bytes hold the longest varint of a 64-bit value.
  uint8_t buffer[10];
  uint8_t* end = CodedOutputStream::WriteVarint64ToArray(value, buffer);
  out->append(reinterpret_cast<const char*>(buffer), end - buffer);
}

// Writes the value's bytes little-endian.
template <typename T>
void WriteFixed(T value, std::string* out) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  U bits;
  // Same-width types copy their bit pattern, so a float or double keeps its IEEE bits instead of
  // being converted to an integer.
  if constexpr (sizeof(T) == sizeof(U)) {
    std::memcpy(&bits, &value, sizeof(bits));
  } else {
    // Narrower types (bool) widen by value; copying 8 bytes would over-read.
    bits = static_cast<U>(value);
  }
  // Bytes are emitted lowest first whatever the host order, e.g. 0x01020304 as uint32 gives 04 03
  // 02 01.
  for (size_t i = 0; i < sizeof(bits); ++i) {
    out->push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
}

// Writes `value` in the encoding of `field_type`.
template <typename T>
void WritePrimitive(FieldType field_type, T value, std::string* out) {
  switch (field_type) {
    case WireFormatLite::TYPE_DOUBLE:
    case WireFormatLite::TYPE_FLOAT:
    case WireFormatLite::TYPE_FIXED64:
    case WireFormatLite::TYPE_FIXED32:
    case WireFormatLite::TYPE_SFIXED32:
    case WireFormatLite::TYPE_SFIXED64:
      WriteFixed(value, out);
      return;
    case WireFormatLite::TYPE_SINT32:
      // ZigZag maps small negative numbers to small varints, e.g. -1 to 1 and 1 to 2.
      WriteVarint(WireFormatLite::ZigZagEncode32(static_cast<int32_t>(value)),
                  out);
      return;
    case WireFormatLite::TYPE_SINT64:
      WriteVarint(WireFormatLite::ZigZagEncode64(static_cast<int64_t>(value)),
                  out);
      return;
    default:
      // Signed values are sign-extended to 64 bits.
      if constexpr (std::is_signed_v<T>) {
        // This covers int32, int64, uint32, uint64, bool and enum; an int32 of -1 becomes the
        // ten-byte varint of 2^64-1, the same bytes an int64 -1 gives.
        WriteVarint(static_cast<uint64_t>(static_cast<int64_t>(value)), out);
      } else {
        WriteVarint(static_cast<uint64_t>(value), out);
      }
      return;
  }
}

template <typename T>
absl::Status ParseAndWrite(std::string_view text, FieldType field_type,
                           std::string* out) {
  ASSIGN_OR_RETURN(T value, ParseValue<T>(text));
  WritePrimitive(field_type, value, out);
  return absl::OkStatus();
}

absl::Status SerializeValue(const std::string& text, FieldType field_type,
                            std::string* result) {
  // Each field type picks the C++ type its text is parsed as, so range limits follow that type,
  // e.g. a sint32 field rejects text above 2147483647.
  switch (field_type) {
    case WireFormatLite::TYPE_DOUBLE:
      return ParseAndWrite<double>(text, field_type, result);
    case WireFormatLite::TYPE_FLOAT:
      return ParseAndWrite<float>(text, field_type, result);
    case WireFormatLite::TYPE_INT64:
    case WireFormatLite::TYPE_SFIXED64:
    case WireFormatLite::TYPE_SINT64:
      return ParseAndWrite<int64_t>(text, field_type, result);
    case WireFormatLite::TYPE_UINT64:
    case WireFormatLite::TYPE_FIXED64:
      return ParseAndWrite<uint64_t>(text, field_type, result);
    case WireFormatLite::TYPE_INT32:
    case WireFormatLite::TYPE_ENUM:
    case WireFormatLite::TYPE_SFIXED32:
    case WireFormatLite::TYPE_SINT32:
      return ParseAndWrite<int32_t>(text, field_type, result);
    case WireFormatLite::TYPE_UINT32:
    case WireFormatLite::TYPE_FIXED32:
      return ParseAndWrite<uint32_t>(text, field_type, result);
    case WireFormatLite::TYPE_BOOL:
      return ParseAndWrite<bool>(text, field_type, result);
    case WireFormatLite::TYPE_STRING:
    case WireFormatLite::TYPE_BYTES:
      // String and bytes text is the field value itself; it is appended with no length prefix.
      result->append(text);
      return absl::OkStatus();
    case WireFormatLite::TYPE_GROUP:
    case WireFormatLite::TYPE_MESSAGE:
      return absl::UnimplementedError(
          "SerializeValue cannot serialize a Message.");
  }
  // Reached only for numbers outside the enumerated field types.
  return absl::UnimplementedError("SerializeValue unimplemented type.");
}

// Reads a varint from the start of `bytes`; T names the value type in the
// error message.
template <typename T>
absl::StatusOr<uint64_t> ReadVarint(std::string_view bytes) {
  // Only the first varint of `bytes` is read; any bytes after it are ignored.
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  uint64_t value;
  if (!in.ReadVarint64(&value)) return BadValueStatus<T>();
  return value;
}

template <typename T>
absl::StatusOr<T> ReadFixed(std::string_view bytes) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  // Too few bytes fail; bytes beyond the first 4 or 8 are ignored.
  if (bytes.size() < sizeof(U)) return BadValueStatus<T>();
  U bits = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    bits |= static_cast<U>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  }
  T value;
  // The assembled little-endian bits are copied into T unchanged, mirroring WriteFixed.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The FieldData member that a value of `field_type` is written from.
std::optional<kavemi::FieldData::ValueCase> MemberWritten(FieldType type) {
  // SINT32 and SINT64 share the members of INT32 and INT64, because only the wire encoding
  // differs.
  switch (type) {
    case WireFormatLite::TYPE_DOUBLE:
      return kavemi::FieldData::kDoubleValue;
    case WireFormatLite::TYPE_FLOAT:
      return kavemi::FieldData::kFloatValue;
    case WireFormatLite::TYPE_INT64:
    case WireFormatLite::TYPE_SINT64:
      return kavemi::FieldData::kInt64Value;
    case WireFormatLite::TYPE_UINT64:
      return kavemi::FieldData::kUint64Value;
    case WireFormatLite::TYPE_INT32:
    case WireFormatLite::TYPE_SINT32:
      return kavemi::FieldData::kInt32Value;
    case WireFormatLite::TYPE_BOOL:
      return kavemi::FieldData::kBoolValue;
    case WireFormatLite::TYPE_STRING:
      return kavemi::FieldData::kStringValue;
    case WireFormatLite::TYPE_MESSAGE:
      return kavemi::FieldData::kMessageValue;
    case WireFormatLite::TYPE_UINT32:
      return kavemi::FieldData::kUint32Value;
    case WireFormatLite::TYPE_ENUM:
      return kavemi::FieldData::kEnumValue;
    // Fixed-width, sfixed, bytes and group types have no member here, so WriteValue refuses them.
    default:
      return std::nullopt;
  }
}

}  // namespace

// The field id and type stay fixed for the object; SetMessage may be called again to split another
// message.
ProtoUtilLite::FieldAccess::FieldAccess(uint32_t field_id,
                                        FieldType field_type)
    : field_id_(field_id), field_type_(field_type) {}

absl::Status ProtoUtilLite::FieldAccess::SetMessage(
    const std::string& message) {
  // The records of the field are split out of `message`; the other records go to `rest`.
  ArrayInputStream ais(message.data(), static_cast<int>(message.size()));
  CodedInputStream in(&ais);
  std::string rest;
  std::vector<std::string> values;
  std::vector<uint32_t> tags;
  {
    // Scoped so the CodedOutputStream flushes into `rest` before `rest` is moved into message_.
    StringOutputStream sos(&rest);
    CodedOutputStream out(&sos);
    RETURN_IF_ERROR(GetFieldValues(field_id_, &in, &out, &values, &tags));
  }
  // A scalar field may arrive packed: one length-delimited record of
  // elements. Its elements become separate values, written back packed.
  field_values_.clear();
  packed_ = false;
  const auto wire_type = WireFormatLite::WireTypeForFieldType(field_type_);
  for (size_t i = 0; i < values.size(); ++i) {
    if (IsPackable(field_type_) &&
        WireFormatLite::GetTagWireType(tags[i]) ==
            WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      // The elements are appended in record order, mixed with any plain records, e.g. a packed
      // record [1, 2] followed by a plain record 3 gives three values.
      RET_CHECK(UnpackValues(values[i], wire_type, &field_values_))
              .DisableLogging()
          << "malformed packed field " << field_id_;
      // One packed record is enough to make GetMessage write all values back as a single packed
      // record.
      packed_ = true;
    } else {
      field_values_.push_back(std::move(values[i]));
    }
  }
  message_ = std::move(rest);
  return absl::OkStatus();
}

void ProtoUtilLite::FieldAccess::GetMessage(std::string* result) const {
  *result = message_;
  // The stream appends after the copied records, and the destructor of `out` at the end of the
  // call flushes the field's records into `result`.
  StringOutputStream sos(result);
  CodedOutputStream out(&sos);
  SetFieldValues(field_id_, WireFormatLite::WireTypeForFieldType(field_type_),
                 packed_, field_values_, &out);
}

absl::Status ProtoUtilLite::ReplaceFieldRange(
    std::string* message, ProtoPath proto_path, int length,
    FieldType field_type, const std::vector<std::string>& field_values) {
  RETURN_IF_ERROR(CheckPath(proto_path));
  // The walk edits a copy, which is swapped in only after every level has been rewritten.
  std::string result = *message;
  RETURN_IF_ERROR(WalkPath(
      &result, proto_path, 0, field_type, /*rewrite=*/true,
      [&](std::vector<std::string>& v, int index) -> absl::Status {
        RETURN_IF_ERROR(CheckRange(v, index, length));
        // Erase and insert together replace the range, e.g. {a, b, c} with index 1, length 1 and
        // values {x, y} becomes {a, x, y, c}.
        v.erase(v.begin() + index, v.begin() + index + length);
        v.insert(v.begin() + index, field_values.begin(), field_values.end());
        return absl::OkStatus();
      }));
  *message = std::move(result);
  return absl::OkStatus();
}

absl::Status ProtoUtilLite::GetFieldRange(
    const std::string& message, ProtoPath proto_path, int length,
    FieldType field_type, std::vector<std::string>* field_values) {
  RETURN_IF_ERROR(CheckPath(proto_path));
  // WalkPath needs a mutable message, but with rewriting off the copy is never serialized back.
  std::string copy = message;
  return WalkPath(
      &copy, proto_path, 0, field_type, /*rewrite=*/false,
      [&](std::vector<std::string>& v, int index) -> absl::Status {
        // The length parameter itself is changed to reach the end, e.g. 5 values from index 2 give
        // length 3.
        if (length == -1) length = static_cast<int>(v.size()) - index;
        RETURN_IF_ERROR(CheckRange(v, index, length));
        // New values go in front of anything already in `field_values`, which stays after them.
        field_values->insert(field_values->begin(), v.begin() + index,
                             v.begin() + index + length);
        return absl::OkStatus();
      });
}

absl::Status ProtoUtilLite::GetFieldCount(const std::string& message,
                                          ProtoPath proto_path,
                                          FieldType field_type,
                                          int* field_count) {
  RETURN_IF_ERROR(CheckPath(proto_path));
  // The last step's index is ignored here, though it must still resolve; packed elements are
  // counted one by one.
  std::string copy = message;
  return WalkPath(&copy, proto_path, 0, field_type, /*rewrite=*/false,
                  [&](std::vector<std::string>& v, int) -> absl::Status {
                    *field_count = static_cast<int>(v.size());
                    return absl::OkStatus();
                  });
}

absl::Status ProtoUtilLite::Serialize(
    const std::vector<std::string>& text_values, FieldType field_type,
    std::vector<std::string>* result) {
  // The reserve matches the output count, since each text value yields exactly one field value or
  // the call fails.
  result->clear();
  result->reserve(text_values.size());
  for (const std::string& text : text_values) {
    std::string field_value;
    // Each value is built in a fresh string because SerializeValue appends to its output.
    RETURN_IF_ERROR(SerializeValue(text, field_type, &field_value));
    result->push_back(std::move(field_value));
  }
  return absl::OkStatus();
}

absl::Status ProtoUtilLite::WriteValue(const kavemi::FieldData& value,
                                       FieldType field_type,
                                       std::string* field_bytes) {
  // The member check below makes the switch's default branch reachable only for types refused by
  // MemberWritten.
  const std::optional<kavemi::FieldData::ValueCase> member =
      MemberWritten(field_type);
  if (!member.has_value()) {
    return absl::UnimplementedError(
        absl::StrCat("Cannot write type: ", static_cast<int>(field_type)));
  }
  // Writing another kind of value would silently store a zero.
  if (value.value_case() != *member) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot write field data of kind ",
                     static_cast<int>(value.value_case()),
                     " as type: ", static_cast<int>(field_type)));
  }
  switch (field_type) {
    case WireFormatLite::TYPE_DOUBLE:
      // WritePrimitive chooses fixed, zigzag or plain varint encoding from `field_type`, so SINT
      // cases share the INT member but encode differently.
      WritePrimitive(field_type, value.double_value(), field_bytes);
      break;
    case WireFormatLite::TYPE_FLOAT:
      WritePrimitive(field_type, value.float_value(), field_bytes);
      break;
    case WireFormatLite::TYPE_INT64:
    case WireFormatLite::TYPE_SINT64:
      WritePrimitive(field_type, value.int64_value(), field_bytes);
      break;
    case WireFormatLite::TYPE_UINT64:
      WritePrimitive(field_type, value.uint64_value(), field_bytes);
      break;
    case WireFormatLite::TYPE_INT32:
    case WireFormatLite::TYPE_SINT32:
      WritePrimitive(field_type, value.int32_value(), field_bytes);
      break;
    case WireFormatLite::TYPE_BOOL:
      WritePrimitive(field_type, value.bool_value(), field_bytes);
      break;
    case WireFormatLite::TYPE_STRING:
      field_bytes->append(value.string_value());
      break;
    case WireFormatLite::TYPE_MESSAGE:
      // A message value is appended as its serialized bytes; its type URL is not written.
      field_bytes->append(value.message_value().value());
      break;
    case WireFormatLite::TYPE_UINT32:
      WritePrimitive(field_type, value.uint32_value(), field_bytes);
      break;
    case WireFormatLite::TYPE_ENUM:
      WritePrimitive(field_type, value.enum_value(), field_bytes);
      break;
    default:
      break;
  }
  return absl::OkStatus();
}

absl::Status ProtoUtilLite::ReadValue(std::string_view field_bytes,
                                      FieldType field_type,
                                      std::string_view message_type,
                                      kavemi::FieldData* result) {
  // Clearing first means a failed read leaves an empty FieldData rather than an older value.
  result->Clear();
  switch (field_type) {
    case WireFormatLite::TYPE_DOUBLE: {
      ASSIGN_OR_RETURN(double v, ReadFixed<double>(field_bytes));
      result->set_double_value(v);
      break;
    }
    case WireFormatLite::TYPE_FLOAT: {
      ASSIGN_OR_RETURN(float v, ReadFixed<float>(field_bytes));
      result->set_float_value(v);
      break;
    }
    case WireFormatLite::TYPE_INT64: {
      // The varint is read as 64 bits and then narrowed; a sign-extended int32 -1 in ten bytes
      // narrows back to -1.
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<int64_t>(field_bytes));
      result->set_int64_value(static_cast<int64_t>(v));
      break;
    }
    case WireFormatLite::TYPE_UINT64: {
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<uint64_t>(field_bytes));
      result->set_uint64_value(v);
      break;
    }
    case WireFormatLite::TYPE_INT32: {
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<int32_t>(field_bytes));
      result->set_int32_value(static_cast<int32_t>(v));
      break;
    }
    case WireFormatLite::TYPE_BOOL: {
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<bool>(field_bytes));
      result->set_bool_value(v != 0);
      break;
    }
    case WireFormatLite::TYPE_STRING:
      result->set_string_value(std::string(field_bytes));
      break;
    case WireFormatLite::TYPE_MESSAGE:
      result->mutable_message_value()->set_value(std::string(field_bytes));
      // The type URL is built from `message_type` alone, since the serialized bytes carry no type
      // name.
      result->mutable_message_value()->set_type_url(TypeUrl(message_type));
      break;
    case WireFormatLite::TYPE_UINT32: {
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<uint32_t>(field_bytes));
      result->set_uint32_value(static_cast<uint32_t>(v));
      break;
    }
    case WireFormatLite::TYPE_ENUM: {
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<int32_t>(field_bytes));
      result->set_enum_value(static_cast<int32_t>(v));
      break;
    }
    case WireFormatLite::TYPE_SINT32: {
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<int32_t>(field_bytes));
      // SINT32 is stored in the int32 member, matching the member WriteValue reads for SINT32, so
      // values round-trip.
      result->set_int32_value(
          WireFormatLite::ZigZagDecode32(static_cast<uint32_t>(v)));
      break;
    }
    case WireFormatLite::TYPE_SINT64: {
      ASSIGN_OR_RETURN(uint64_t v, ReadVarint<int64_t>(field_bytes));
      result->set_int64_value(WireFormatLite::ZigZagDecode64(v));
      break;
    }
    default:
      // Fixed-width, sfixed, bytes and group values are not decoded.
      return absl::UnimplementedError(
          absl::StrCat("Cannot read type: ", static_cast<int>(field_type)));
  }
  return absl::OkStatus();
}

std::string ProtoUtilLite::TypeUrl(std::string_view type_name) {
  // E.g. type name "a.B" gives the prefix followed by "a.B".
  return absl::StrCat(kTypeUrlPrefix, AsAbsl(type_name));
}

std::string ProtoUtilLite::ParseTypeUrl(std::string_view type_url) {
  if (absl::StartsWith(AsAbsl(type_url), kTypeUrlPrefix)) {
    // Only the exact prefix is removed; the rest of the text is returned as it is.
    return std::string(type_url.substr(kTypeUrlPrefix.size()));
  }
  return std::string(type_url);
}

}  // namespace tool
}  // namespace orvanta
