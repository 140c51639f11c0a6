/*
 * Turns a node's custom-option bytes into a FlexBuffers map that later reads cannot take outside
 * the buffer, and offers small readers over such a map. CustomOptionsMap runs three checks in
 * order: a size cap, the library verifier, then TextsEndInside, which walks every reachable key
 * and string to confirm its terminator. CheckCustomOptionsPresent puts a non-empty rule in front
 * of the same path. ForEachOption, ReadIndexPairs, ReadInt32, ReadFloat and ReadHW add no checks
 * of their own and narrow the numbers they read.
 */
#include "sorvane/common/tavoro/flex_options.h"

#include <cstring>

namespace sorvane {
namespace {

// Every refusal gives this same status, whichever check failed; the tests compare against this
// exact message.
absl::Status NotFlexBuffers() {
  return absl::InvalidArgumentError(
      "Custom options are not a valid FlexBuffers buffer.");
}

// The verifier checks where keys and strings start, not that they end: a
// key is read up to its zero byte, a string's number up to its terminator.
// Checks both for everything reachable from `r`, visiting at most
// `*budget` references (shared children would otherwise make the walk
// exponential).
bool TextsEndInside(const flexbuffers::Reference& r, const uint8_t* end,
                    size_t* budget) {
  // Running out of budget counts as failure, so a buffer with more reachable references than bytes
  // is refused rather than walked further.
  if (*budget == 0) return false;
  --*budget;
  switch (r.GetType()) {
    case flexbuffers::FBT_KEY: {
      const auto* key = reinterpret_cast<const uint8_t*>(r.AsKey());
      // The key < end test keeps memchr's length non-negative; the zero byte must lie in [key,
      // end).
      return key < end && std::memchr(key, 0, end - key) != nullptr;
    }
    case flexbuffers::FBT_STRING: {
      const flexbuffers::String text = r.AsString();
      // Reads the byte at the recorded length and requires it to be zero, so code that treats
      // c_str() as a C string stops where the length says.
      return text.c_str()[text.length()] == '\0';
    }
    case flexbuffers::FBT_MAP: {
      const flexbuffers::Map map = r.AsMap();
      // A map is a typed vector of keys plus a vector of values; the keys are walked here, and the
      // fallthrough then walks the values as an ordinary vector.
      const flexbuffers::TypedVector keys = map.Keys();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!TextsEndInside(keys[i], end, budget)) return false;
      }
      [[fallthrough]];
    }
    case flexbuffers::FBT_VECTOR: {
      const flexbuffers::Vector values = r.AsVector();
      for (size_t i = 0; i < values.size(); ++i) {
        if (!TextsEndInside(values[i], end, budget)) return false;
      }
      return true;
    }
    case flexbuffers::FBT_VECTOR_KEY:
    // Typed vectors whose elements are keys or strings; typed vectors of numbers fall to the
    // default case.
    case flexbuffers::FBT_VECTOR_STRING_DEPRECATED: {
      const flexbuffers::TypedVector keys = r.AsTypedVector();
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!TextsEndInside(keys[i], end, budget)) return false;
      }
      return true;
    }
    default:
      // Everything else, such as scalars and typed vectors of numbers, has no terminated text to
      // check.
      return true;
  }
}

}  // namespace

absl::StatusOr<flexbuffers::Map> CustomOptionsMap(const void* data,
                                                  size_t size) {
  // Absent options are not an error here: callers get an empty map, whose lookups read as zero.
  if (data == nullptr || size == 0) return flexbuffers::Map::EmptyMap();
  // The verifier asserts on sizes past its limit instead of refusing them.
  if (size >= FLATBUFFERS_MAX_BUFFER_SIZE) return NotFlexBuffers();
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!flexbuffers::VerifyBuffer(bytes, size)) return NotFlexBuffers();
  const flexbuffers::Reference root = flexbuffers::GetRoot(bytes, size);
  // The budget equals the byte count, so a 25-byte buffer allows at most 25 references visited.
  size_t budget = size;
  if (!TextsEndInside(root, bytes + size, &budget)) return NotFlexBuffers();
  // AsMap on a root that is not a map gives an empty map, which the test with a root integer 7
  // relies on.
  return root.AsMap();
}

absl::Status CheckCustomOptionsPresent(const void* data, int64_t size) {
  // Checked before the size_t cast, so a negative size never turns into a huge one.
  if (data == nullptr || size <= 0) {
    return absl::InvalidArgumentError("Custom options are empty.");
  }
  return CustomOptionsMap(data, static_cast<size_t>(size)).status();
}

absl::Status ForEachOption(
    const flexbuffers::Map& map,
    absl::FunctionRef<absl::Status(const std::string& key,
                                   const flexbuffers::Reference& value)>
        read) {
  const flexbuffers::TypedVector keys = map.Keys();
  const flexbuffers::Vector values = map.Values();
  // Keys and values of a map share indices, so keys[i] pairs with values[i].
  for (size_t i = 0; i < keys.size(); ++i) {
    const absl::Status status = read(keys[i].ToString(), values[i]);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

std::vector<std::pair<int32_t, int32_t>> ReadIndexPairs(
    const flexbuffers::Reference& list) {
  const flexbuffers::TypedVector v = list.AsTypedVector();
  const size_t n = v.size();
  std::vector<std::pair<int32_t, int32_t>> pairs;
  // The condition 2 * i + 1 < n stops before a lone last element: with n = 5 it yields (v0, v1)
  // and (v2, v3), leaving v4.
  for (size_t i = 0; 2 * i + 1 < n; ++i) {
    pairs.emplace_back(static_cast<int32_t>(v[2 * i].AsInt64()),
                       static_cast<int32_t>(v[2 * i + 1].AsInt64()));
  }
  // Continuing n = 5: v4 becomes (v4, v4), giving three pairs; n = 0 gives none.
  if (n % 2 == 1) {
    const auto last = static_cast<int32_t>(v[n - 1].AsInt64());
    pairs.emplace_back(last, last);
  }
  return pairs;
}

int32_t ReadInt32(const flexbuffers::Map& map, const char* key) {
  // A missing key gives a null reference, whose AsInt64 is 0; the cast then narrows to 32 bits.
  return static_cast<int32_t>(map[key].AsInt64());
}

float ReadFloat(const flexbuffers::Map& map, const char* key) {
  return static_cast<float>(map[key].AsDouble());
}

// A one-element vector [5] gives HW(5, 0); elements past the second are ignored.
HW ReadHW(const flexbuffers::Reference& value) {
  const flexbuffers::TypedVector v = value.AsTypedVector();
  return HW(v.size() > 0 ? static_cast<int32_t>(v[0].AsInt64()) : 0,
            v.size() > 1 ? static_cast<int32_t>(v[1].AsInt64()) : 0);
}

}  // namespace sorvane
