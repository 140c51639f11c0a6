/*
 * Builds shader Objects for tests. RefObject points an object at a graph value by its id.
 * ConstObject stores the float values in the object's own bytes, with access always READ.
 */
#ifndef DELEGATES_GPU_VULKAN_TESTING_OBJECTS_FOR_TEST_H_
#define DELEGATES_GPU_VULKAN_TESTING_OBJECTS_FOR_TEST_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/types.h"
#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// A shader object of a graph value.
inline Object RefObject(ObjectType type, uint32_t value_id, AccessType access,
                        ObjectSize size, uint32_t binding,
                        DataType data_type = DataType::FLOAT32) {
  Object object;
  object.object_type = type;
  object.access = access;
  object.data_type = data_type;
  object.size = size;
  object.binding = binding;
  object.object = ObjectRef{value_id};
  return object;
}

// A read-only object holding `values` as FLOAT32 or FLOAT16 bytes.
inline Object ConstObject(ObjectType type, const std::vector<float>& values,
                          ObjectSize size, uint32_t binding,
                          DataType data_type = DataType::FLOAT32) {
  Object object;
  object.object_type = type;
  object.access = AccessType::READ;
  object.data_type = data_type;
  object.size = size;
  object.binding = binding;
  ObjectData data;
  // FLOAT16 packs each value's half bits into two bytes at offset 2*i in host byte order, so 3
  // values give a 6-byte ObjectData.
  if (data_type == DataType::FLOAT16) {
    data.resize(values.size() * 2);
    for (size_t i = 0; i < values.size(); ++i) {
      const uint16_t bits = half::FloatToBits(values[i]);
      std::memcpy(data.data() + 2 * i, &bits, 2);
    }
  } else {
    // Any data type other than FLOAT16 lands here and gets the raw 4-byte float32 image of each
    // value, so 3 values give 12 bytes.
    data.resize(values.size() * 4);
    std::memcpy(data.data(), values.data(), data.size());
  }
  object.object = std::move(data);
  return object;
}

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_TESTING_OBJECTS_FOR_TEST_H_
