/*
 * Ties the name that the kernel text gets from GetHandle to the custom memory declared under the
 * same name, so the generated code and the bound weight image meet on one string; changing either
 * "filter" literal alone breaks that link.
 */
#include "sorvane/common/task/qcom_thin_filter_desc.h"

#include "absl/strings/str_cat.h"

namespace sorvane {

absl::Status QcomThinFilterDescriptor::PerformSelector(
    const GpuInfo& /*gpu_info*/, const std::string& selector,
    const std::vector<std::string>& args,
    const std::vector<std::string>& /*template_args*/,
    std::string* result) const {
  if (selector == "GetHandle" && args.empty()) {
    *result = "filter";
    return absl::OkStatus();
  }
  return absl::NotFoundError(absl::StrCat(
      "QcomThinFilterDescriptor don't have selector with name - ", selector));
}

GPUResources QcomThinFilterDescriptor::GetGPUResources(
    const GpuInfo& /*gpu_info*/) const {
  GPUResources resources;
  GPUCustomMemoryDescriptor filter;
  filter.type_name = "__read_only qcom_weight_image_t";
  resources.custom_memories.push_back({"filter", filter});
  return resources;
}

}  // namespace sorvane
