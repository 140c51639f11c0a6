#ifndef SORVANE_COMMON_TASK_GLSL_FINISHING_H_
#define SORVANE_COMMON_TASK_GLSL_FINISHING_H_

// Turns an assembled kernel (GPUOperation::AssembleCode) into a complete
// GLSL compute shader: the active scalars become one block of 4-component
// vectors, every resource gets a declaration with its set and binding, local
// memory moves to global scope, and the prelude, the local size and the
// version and extension lines frame it. Pure text: the Vulkan back end and
// the GL back end take the shader and the binding numbers from here and
// create their objects from them. The only prelude of the engine.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/types.h"

namespace sorvane {

enum class GlslTarget {
  // GLSL 4.50 for Vulkan: descriptor sets, push constants, local size by
  // specialization constants 0 to 2.
  kVulkan,
  // GLSL ES 3.10: no sets, the scalars in a uniform block, the operation's
  // local size written out; explicit float16 types only where the OpenGL
  // record has both 16-bit extensions.
  kGles31,
};

// The descriptor types of the bindings; the values are Vulkan's.
enum class GlslDescriptorType : int32_t {
  kCombinedImageSampler = 1,
  kStorageImage = 3,
  kUniformTexelBuffer = 4,
  kUniformBuffer = 6,
  kStorageBuffer = 7,
};

// Set and binding numbers of one shader. Each descriptor type gets its own
// set, numbered in the order the types are first asked for; bindings count
// from 0 within a type. A plain value.
class GlslBindingLayout {
 public:
  struct Binding {
    std::string name;
    int binding = 0;
  };

  // Registers `name` with the next binding of `type` (an earlier entry of
  // the same name is replaced) and returns that binding.
  int AddBinding(GlslDescriptorType type, const std::string& name);
  // The set of `type`, registered on first request.
  int GetIndexOfSet(GlslDescriptorType type);

  // The types in set order.
  const std::vector<GlslDescriptorType>& set_types() const {
    return set_types_;
  }
  // The named bindings of `type` in binding order; empty for an unused
  // type. A binding whose name was registered again later has no entry.
  std::vector<Binding> GetBindings(GlslDescriptorType type) const;
  // All bindings of `type`, the replaced ones included.
  int BindingCount(GlslDescriptorType type) const;

 private:
  std::vector<GlslDescriptorType> set_types_;
  std::map<GlslDescriptorType, std::vector<std::string>> bindings_;
};

// The resources the objects of an argument set expose, named object "_"
// field, each map in name order.
struct GlslResources {
  // True when a resource holds float16.
  bool HasFloat16Objects() const;

  std::map<std::string, GPUBufferDescriptor> buffers;
  std::map<std::string, GPUImage2DDescriptor> images2d;
  std::map<std::string, GPUImage2DArrayDescriptor> image2d_arrays;
  std::map<std::string, GPUImage3DDescriptor> images3d;
  std::map<std::string, GPUImageBufferDescriptor> image_buffers;
};

// Objects first, then object references, each in name order.
GlslResources CollectGlslResources(const GpuInfo& gpu_info,
                                   const Arguments& args);

// The active scalars packed into vectors: floats and halves share vectors,
// signed and unsigned integers start new ones.
struct GlslScalarBlock {
  enum class Kind { kFloat, kHalf, kInt, kUint };
  struct Slot {
    std::string name;
    Kind kind = Kind::kFloat;
    // Byte offset in the block; slot k is component k % 4 of vector k / 4.
    uint32_t offset = 0;
  };

  // "layout(push_constant) uniform PushConstantsBlock {...} pcb;" for
  // Vulkan, "layout(std140, binding = B) uniform PushConstantsBlock {...}
  // pcb;" for GLES; empty without active scalars.
  std::string Declaration(GlslTarget target, int gles_binding) const;
  // The bytes of the block with the arguments' current values, in host
  // order; 16 per vector.
  std::vector<uint8_t> Bytes(const Arguments& args) const;

  // "  vec4 cmp_float4_0;\n", ... in vector order.
  std::string members;
  std::vector<Slot> slots;
  uint32_t size_in_bytes = 0;
};

// Packs the active scalars of `args` and rewrites each whole-word reference
// "args.NAME" in `code` to its member ("pcb.cmp_float4_0.y"); half scalars
// read as "float16_t(...)" with `explicit_fp16`. `code` may be null.
GlslScalarBlock ScalarArgumentsToStructWithVec4Fields(const Arguments& args,
                                                      bool explicit_fp16,
                                                      std::string* code);

// One declaration per resource with its set and binding, registered in
// `layout`. Written 2D images, arrays and 3D images; buffers (uniform blocks
// for constant memory, storage blocks otherwise); read images; read image
// buffers. Resources of other accesses are left out.
absl::StatusOr<std::string> ToGlslArguments(const GlslResources& resources,
                                            GlslTarget target,
                                            bool explicit_fp16,
                                            GlslBindingLayout* layout);

// Moves each "__local TYPE NAME;" inside the kernel to a "shared TYPE NAME;"
// line before "MAIN_FUNCTION($0)".
absl::Status MoveLocalMemToGlobalScope(std::string* code);

// The definitions that map the dialect onto GLSL.
std::string GetGlslPrelude(bool explicit_fp16);

// A finished shader and what binding it needs.
struct GlslShader {
  std::string text;
  GlslBindingLayout layout;
  GlslScalarBlock scalars;
  // GLES: the uniform block binding of the scalars; -1 without scalars.
  int scalar_block_binding = -1;
  bool has_float16_objects = false;
};

// Finishes an assembled kernel for `target`. Explicit float16 types are used
// when the target's record (Vulkan or OpenGL) supports them; `work_group_size` is written into the
// GLES text. Arguments::Compile must have marked the active scalars.
absl::StatusOr<GlslShader> FinishGlslShader(const GpuInfo& gpu_info,
                                            GlslTarget target,
                                            const Arguments& args,
                                            const Vec3<int>& work_group_size,
                                            std::string kernel_code);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_GLSL_FINISHING_H_
