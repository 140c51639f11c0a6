#ifndef SORVANE_COMMON_TASK_BUFFER_DESC_H_
#define SORVANE_COMMON_TASK_BUFFER_DESC_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_object_desc.h"

namespace sorvane {

// A plain GPU buffer a kernel reads or writes through the selectors Read,
// Write, GetPtr and ReadVec16AsVec4x4; often a kernel's constant weights,
// whose bytes it carries. In the code the selectors produce, "buffer" is the
// resource name, which the kernel assembly qualifies with the object's name.
class BufferDescriptor : public GPUObjectDescriptor {
 public:
  BufferDescriptor() = default;
  BufferDescriptor(const BufferDescriptor&) = default;
  BufferDescriptor& operator=(const BufferDescriptor&) = default;
  BufferDescriptor(BufferDescriptor&& other) noexcept;
  BufferDescriptor& operator=(BufferDescriptor&& other) noexcept;

  absl::Status PerformSelector(const GpuInfo& gpu_info,
                               const std::string& selector,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& template_args,
                               std::string* result) const override;
  GPUResources GetGPUResources(const GpuInfo& gpu_info) const override;
  // The bytes carried, not `size`.
  uint64_t GetSizeInBytes() const override { return data.size(); }

  DataType element_type = DataType::UNKNOWN;
  // `element_type` values per buffer element (4 for a 4-vector).
  int element_size = 0;
  MemoryType memory_type = MemoryType::GLOBAL;
  // "kernel_global_space": the kernel arguments write the contents into the
  // kernel text as a constant array, read by plain indexing.
  std::vector<std::string> attributes;
  // Bytes of the buffer on the GPU.
  int size = 0;
  // The contents to upload; empty for a buffer filled on the GPU.
  std::vector<uint8_t> data;

  // The kernel arguments write this buffer into the kernel text instead of
  // binding it (on the interfaces that inline): "kernel_global_space" on a
  // constant buffer of single float16 or float32 values.
  bool IsInlinedConstant() const;

 private:
  absl::Status PerformReadSelector(const GpuInfo& gpu_info,
                                   const std::vector<std::string>& args,
                                   std::string* result) const;
  absl::Status PerformWriteSelector(const GpuInfo& gpu_info,
                                    const std::vector<std::string>& args,
                                    std::string* result) const;
  absl::Status PerformGetPtrSelector(
      const std::vector<std::string>& args,
      const std::vector<std::string>& template_args,
      std::string* result) const;
  absl::Status PerformReadVec16AsVec4x4Selector(
      const GpuInfo& gpu_info, const std::vector<std::string>& args,
      const std::vector<std::string>& template_args,
      std::string* result) const;
  bool HasAttribute(const std::string& attribute) const;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_BUFFER_DESC_H_
