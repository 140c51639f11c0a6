#ifndef DELEGATES_GPU_VULKAN_OBJECT_H_
#define DELEGATES_GPU_VULKAN_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "compat/tflite/gpu/data_type.h"
#include "compat/tflite/gpu/types.h"

namespace tflite {
namespace gpu {
namespace vulkan {

enum class ObjectType : int32_t {
  // Decided by the compiler.
  UNKNOWN = 0,
  TEXTURE = 1,
  BUFFER = 2,
};

// The delegate's own access kinds; never mixed with the engine's enumeration
// of the same name, whose values differ.
enum class AccessType : int32_t {
  READ = 0,
  WRITE = 1,
  READ_WRITE = 2,
};

// Constant contents, stored in the object's `data_type`.
using ObjectData = std::vector<uint8_t>;

// The id of the graph value whose storage the object is.
using ObjectRef = uint32_t;

// A linear element count, or a 2-D or 3-D size. A tensor is
// (width, height, ceil(channels / 4) * batch); one element is four
// components.
using ObjectSize = std::variant<size_t, Vec2<uint32_t>, Vec3<uint32_t>>;

// One GPU object a shader uses.
struct Object {
  AccessType access = AccessType::READ;
  // Element type as stored on the GPU.
  DataType data_type = DataType::UNKNOWN;
  ObjectType object_type = ObjectType::UNKNOWN;
  // Descriptor binding inside its shader; set by the compiler.
  uint32_t binding = 0;
  ObjectSize size;
  std::variant<ObjectData, ObjectRef> object;
};

// Turns a FLOAT32 object into FLOAT16: constant data is narrowed in place to
// half its bytes, a reference only changes type. Returns false and changes
// nothing for any other type, or for data whose size is not a multiple of 4.
bool MaybeConvertToFloat16(Object* object);

namespace internal_object {

// The bytes of `data`, zero-padded to a multiple of `alignment` bytes.
ObjectData ToBytesVector(const std::vector<float>& data, size_t alignment);

}  // namespace internal_object

// A read-only FLOAT32 constant of node shaders, its bytes padded to whole
// vec4s. The first form is linear, one element per four floats.
Object MakeReadonlyObject(const std::vector<float>& data);
Object MakeReadonlyObject(const ObjectSize& size,
                          const std::vector<float>& data);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_OBJECT_H_
