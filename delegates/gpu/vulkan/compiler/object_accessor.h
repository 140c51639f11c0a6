#ifndef DELEGATES_GPU_VULKAN_COMPILER_OBJECT_ACCESSOR_H_
#define DELEGATES_GPU_VULKAN_COMPILER_OBJECT_ACCESSOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/strings/string_view.h"
#include "delegates/gpu/vulkan/compiler/preprocessor.h"
#include "delegates/gpu/vulkan/compiler/variable_accessor.h"
#include "delegates/gpu/vulkan/object.h"

namespace tflite {
namespace gpu {
namespace vulkan {

namespace object_accessor_internal {

// An object element: name "[" indices "]". Views into the parsed text; an
// empty name means it is not one.
struct ParsedElement {
  absl::string_view name;
  // Exactly as written, spaces included.
  absl::InlinedVector<absl::string_view, 4> indices;
};

// The name is the text before the first "[", the indices the pieces between
// it and the final "]" split at every ","; pieces that are empty or white
// space only are dropped. A text without "[" or not ending in "]" gives an
// empty name.
ParsedElement ParseElement(absl::string_view input);

// Splits a placeholder's inside at its first "=" into a location and, for a
// write, a value, both stripped of white space. A piece that is empty or
// white space only is dropped, so a lone piece is the location. False when
// nothing is left.
bool SplitAccess(absl::string_view input, absl::string_view* location,
                 absl::string_view* value);

}  // namespace object_accessor_internal

// Whether GLSL has a type for the object's data type in its kind: textures
// hold 16- and 32-bit floats and integers and bool, buffers every type but
// the 64-bit integers. The declarations of other objects carry marker names
// that no GLSL compiler accepts.
bool HasGlslType(const Object& object);

// Turns object placeholders of a shader body ("$input_data_0[gid.x, gid.y,
// gid.z]$", "$output_data_0[x, y, z] = value$") into buffer and image
// accesses, and declares the shader's objects. Multi-dimensional buffers are
// addressed through size parameters (name + "_w", name + "_h"), which it
// registers with the variable accessor; their placeholders are left for the
// variable pass. A float16 buffer element is a uvec2 of two packed pairs of
// halves, converted on every access. One per shader, on one thread.
class ObjectAccessor : public InlineRewrite {
 public:
  // `mali_gpu` drops the readonly qualifier of read-only buffers;
  // `sampler_textures` declares read-only textures as samplers. `variables`
  // is not owned. `half_precision` (the shader declares RoundToHalf) gives
  // float32 buffer reads at half precision, as a value in a float16 object
  // would read; and it rounds values stored to float16 images with
  // RoundToHalf first, as buffer stores and fused code round them: the
  // device's own conversion rounds by its own rule, and one value held two
  // ways would be two numbers (x^2 - x^2 below zero under a square root).
  ObjectAccessor(bool mali_gpu, bool sampler_textures,
                 VariableAccessor* variables, bool half_precision = false);

  RewriteResult Rewrite(absl::string_view input, std::string* output) final;
  RewriteResult RewriteRead(absl::string_view location, std::string* output);
  RewriteResult RewriteWrite(absl::string_view location,
                             absl::string_view value, std::string* output);

  // False, storing nothing, for an UNKNOWN object type or a name already
  // registered.
  bool AddObject(const std::string& name, Object object);

  // Every write to the float object `name` at (x, y, slice) stores zero in
  // the lanes of the last slice past `channels`, whatever the value (a
  // selection, not arithmetic, so Inf and NaN vanish too): padding lanes
  // stay zero for every writer, so later reductions and convolutions never
  // see them.
  void MaskPaddingLanes(const std::string& name, int32_t channels);

  // In ascending byte order of the names.
  std::string GetObjectDeclarations() const;
  // The float16 buffer conversion macros, when a float16 buffer exists.
  std::string GetFunctionsDeclarations() const;
  // In ascending byte order of the names.
  std::vector<Object> GetObjects() const;

 private:
  // The registered object the location names, or null.
  const Object* FindElement(
      absl::string_view location,
      object_accessor_internal::ParsedElement* element) const;
  // `value` as a write to `element` of `object` stores it: with the padding
  // lanes cleared when the object's are masked.
  std::string Masked(const object_accessor_internal::ParsedElement& element,
                     const Object& object, absl::string_view value) const;
  // Registers the sizes a multi-index buffer address refers to.
  void AddSizeParameters(const object_accessor_internal::ParsedElement& element,
                         const Object& object);

  // Ordered by name: the declarations and the bound objects follow it.
  std::map<std::string, Object, std::less<>> objects_by_name_;
  // The channel count of the objects whose padding lanes writes clear.
  std::map<std::string, int32_t, std::less<>> masked_channels_;
  const bool mali_gpu_;
  const bool sampler_textures_;
  VariableAccessor* const variables_;
  const bool half_precision_;
};

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_OBJECT_ACCESSOR_H_
