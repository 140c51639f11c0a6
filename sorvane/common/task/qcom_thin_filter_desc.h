#ifndef SORVANE_COMMON_TASK_QCOM_THIN_FILTER_DESC_H_
#define SORVANE_COMMON_TASK_QCOM_THIN_FILTER_DESC_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/types.h"

namespace sorvane {

// One channel's depthwise filter as a weight image for the hardware
// convolution of Adreno's accelerated image operations (OpenCL only). The
// backend creates the image from `kernel_size` and `data`; the kernel
// text names it through "GetHandle".
class QcomThinFilterDescriptor : public GPUObjectDescriptor {
 public:
  // "GetHandle" without arguments gives "filter"; anything else is
  // NotFound.
  absl::Status PerformSelector(const GpuInfo& gpu_info,
                               const std::string& selector,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& template_args,
                               std::string* result) const override;
  // One custom memory "filter" of type "__read_only qcom_weight_image_t".
  GPUResources GetGPUResources(const GpuInfo& gpu_info) const override;

  // x = kernel width, y = kernel height.
  Vec2<int> kernel_size = Vec2<int>(0, 0);
  // kernel_size.y * kernel_size.x float16 values, row-major.
  std::vector<uint8_t> data;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_QCOM_THIN_FILTER_DESC_H_
