/*
 * Supplies the default behaviour of a GPU object descriptor and lists the names of what has to be
 * bound for an object. The base descriptor produces no code and needs no resources, and it only
 * stores state variables and access.
 */
#include "sorvane/common/task/gpu_object_desc.h"

#include <string>
#include <vector>

namespace sorvane {

// Starts from a copy of the plain int names and then appends the floats. The paired lists each
// contribute only their names, in the order of the header. Duplicates are kept.
std::vector<std::string> GPUResources::GetNames() const {
  std::vector<std::string> names = ints;
  names.insert(names.end(), floats.begin(), floats.end());
  auto append = [&names](const auto& list) {
    for (const auto& entry : list) names.push_back(entry.first);
  };
  append(buffers);
  append(images2d);
  append(image2d_arrays);
  append(images3d);
  append(image_buffers);
  append(custom_memories);
  return names;
}

absl::Status GPUObjectDescriptor::PerformConstExpr(
    const GpuInfo& /*gpu_info*/, const std::string& /*const_expr*/,
    std::string* /*result*/) const {
  // The result is left untouched on this error.
  return absl::UnimplementedError(
      "No implementation of perform const expression");
}

absl::Status GPUObjectDescriptor::PerformSelector(
    const GpuInfo& /*gpu_info*/, const std::string& /*selector*/,
    const std::vector<std::string>& /*args*/,
    const std::vector<std::string>& /*template_args*/,
    std::string* /*result*/) const {
  return absl::UnimplementedError("No implementation of perform selector");
}

GPUResources GPUObjectDescriptor::GetGPUResources(
    const GpuInfo& /*gpu_info*/) const {
  // The object has nothing to bind, so GetNames gives an empty list.
  return GPUResources();
}

std::string GPUObjectDescriptor::GetStateVar(const std::string& key) const {
  // Looking up with find rather than operator[] keeps a read of an unset key from inserting an
  // empty entry into the mutable map.
  auto it = state_vars_.find(key);
  return it == state_vars_.end() ? "" : it->second;
}

}  // namespace sorvane
