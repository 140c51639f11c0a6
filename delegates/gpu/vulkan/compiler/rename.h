#ifndef DELEGATES_GPU_VULKAN_COMPILER_RENAME_H_
#define DELEGATES_GPU_VULKAN_COMPILER_RENAME_H_

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "delegates/gpu/vulkan/node_shader.h"

namespace tflite {
namespace gpu {
namespace vulkan {

// Maps an old name to its new one; may return it unchanged.
using NameFunctionT = std::function<std::string(absl::string_view name)>;

// Gives every parameter and object of `code` its new name and rewrites the
// placeholders of its source to match; shared variables and the other fields
// stay. A placeholder is a parameter when its name is one of the code's
// parameters and an object element otherwise; one that names neither passes
// through when it has the element shape and fails otherwise. On failure the
// code is half renamed: callers discard it.
absl::Status Rename(const NameFunctionT& name_function, GeneratedCode* code);

}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite

#endif  // DELEGATES_GPU_VULKAN_COMPILER_RENAME_H_
