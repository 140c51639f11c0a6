/*
 * Prepares constant data for node-shader objects: it packs float vectors into byte arrays padded
 * to whole vec4s, and it narrows float32 objects to float16. MakeReadonlyObject builds a read-only
 * FLOAT32 object whose size is counted in four-float elements. MaybeConvertToFloat16 narrows
 * constant bytes in place and only relabels a value reference.
 */
#include "delegates/gpu/vulkan/object.h"

#include <cstring>
#include <variant>

namespace tflite {
namespace gpu {
namespace vulkan {
namespace {

struct ConverterToFloat16 {
  bool operator()(ObjectData& data) const {
    // Only whole floats can be narrowed; for example, 8 bytes give a count of 2, the two halves
    // land in bytes 0 to 3, and the vector shrinks to 4 bytes.
    if (data.size() % 4 != 0) return false;
    const size_t count = data.size() / 4;
    // Each half is written at or before the float it came from, after that
    // float was read, so the narrowing can run in place.
    for (size_t i = 0; i < count; ++i) {
      float value;
      std::memcpy(&value, data.data() + 4 * i, sizeof(value));
      const uint16_t bits = half::FloatToBits(value);
      std::memcpy(data.data() + 2 * i, &bits, sizeof(bits));
    }
    data.resize(2 * count);
    return true;
  }

  // A reference has no bytes here, so only its data_type changes.
  bool operator()(ObjectRef&) const { return true; }
};

}  // namespace

bool MaybeConvertToFloat16(Object* object) {
  if (object->data_type != DataType::FLOAT32) return false;
  if (!std::visit(ConverterToFloat16(), object->object)) return false;
  object->data_type = DataType::FLOAT16;
  return true;
}

namespace internal_object {

ObjectData ToBytesVector(const std::vector<float>& data, size_t alignment) {
  const size_t bytes = data.size() * sizeof(float);
  // For example, 5 floats are 20 bytes; with an alignment of 16 this rounds up to 32, and the 12
  // added bytes stay zero.
  const size_t padded =
      alignment == 0 ? bytes : (bytes + alignment - 1) / alignment * alignment;
  ObjectData out(padded, 0);
  if (bytes != 0) std::memcpy(out.data(), data.data(), bytes);
  return out;
}

}  // namespace internal_object

Object MakeReadonlyObject(const ObjectSize& size,
                          const std::vector<float>& data) {
  Object object;
  object.access = AccessType::READ;
  object.data_type = DataType::FLOAT32;
  object.object_type = ObjectType::UNKNOWN;
  object.binding = 0;
  object.size = size;
  object.object = internal_object::ToBytesVector(data, 16);
  return object;
}

Object MakeReadonlyObject(const std::vector<float>& data) {
  // Rounds up to whole four-float elements: 5 floats give 2 elements, and the 32 padded bytes
  // match that size.
  return MakeReadonlyObject(static_cast<size_t>((data.size() + 3) / 4), data);
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
