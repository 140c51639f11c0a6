#ifndef SORVANE_COMMON_TASK_GPU_OBJECT_DESC_H_
#define SORVANE_COMMON_TASK_GPU_OBJECT_DESC_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"

namespace sorvane {

// How a kernel uses an object. The values are serialized.
enum class AccessType : int32_t {
  READ = 0,
  WRITE = 1,
  READ_WRITE = 2,
};

// Where a buffer lives. The values are serialized.
enum class MemoryType : int32_t {
  GLOBAL = 0,
  CONSTANT = 1,
  LOCAL = 2,
};

struct GPUBufferDescriptor {
  DataType data_type = DataType::UNKNOWN;
  AccessType access_type = AccessType::READ;
  // Components per element: 1 for scalars, 4 for 4-vectors.
  int element_size = 0;
  MemoryType memory_type = MemoryType::GLOBAL;
  // The buffer's attributes ("kernel_global_space", ...); for a constant
  // buffer on GLSL and WebGPU the last one is its element count.
  std::vector<std::string> attributes;
};

struct GPUImage2DDescriptor {
  DataType data_type = DataType::UNKNOWN;
  // Read through normalized coordinates and stored as `normalized_type`.
  bool normalized = false;
  DataType normalized_type = DataType::UNKNOWN;
  AccessType access_type = AccessType::READ;
};

struct GPUImage2DArrayDescriptor {
  DataType data_type = DataType::UNKNOWN;
  AccessType access_type = AccessType::READ;
};

struct GPUImage3DDescriptor {
  DataType data_type = DataType::UNKNOWN;
  AccessType access_type = AccessType::READ;
};

struct GPUImageBufferDescriptor {
  DataType data_type = DataType::UNKNOWN;
  AccessType access_type = AccessType::READ;
};

struct GPUCustomMemoryDescriptor {
  // The text a backend declares the memory with.
  std::string type_name;
};

// What has to be bound for one object. Names are short ("width", "buffer");
// Arguments prefixes them with the object's name and "_".
struct GPUResources {
  // All names: the members in this order, each in list order.
  std::vector<std::string> GetNames() const;

  std::vector<std::string> ints;
  std::vector<std::string> floats;
  std::vector<std::pair<std::string, GPUBufferDescriptor>> buffers;
  std::vector<std::pair<std::string, GPUImage2DDescriptor>> images2d;
  std::vector<std::pair<std::string, GPUImage2DArrayDescriptor>>
      image2d_arrays;
  std::vector<std::pair<std::string, GPUImage3DDescriptor>> images3d;
  std::vector<std::pair<std::string, GPUImageBufferDescriptor>> image_buffers;
  std::vector<std::pair<std::string, GPUCustomMemoryDescriptor>>
      custom_memories;
};

// A kernel's GPU object: answers args.NAME::WORD (PerformConstExpr) and
// args.NAME.SELECTOR(...) (PerformSelector) with code, and names what has to
// be bound for it. Owned by the kernel's Arguments; used by one thread at a
// time.
class GPUObjectDescriptor {
 public:
  GPUObjectDescriptor() = default;
  GPUObjectDescriptor(const GPUObjectDescriptor&) = default;
  GPUObjectDescriptor& operator=(const GPUObjectDescriptor&) = default;
  GPUObjectDescriptor(GPUObjectDescriptor&& other) noexcept
      : state_vars_(std::move(other.state_vars_)),
        access_type_(other.access_type_) {}
  GPUObjectDescriptor& operator=(GPUObjectDescriptor&& other) noexcept {
    if (this != &other) {
      state_vars_ = std::move(other.state_vars_);
      access_type_ = other.access_type_;
    }
    return *this;
  }
  virtual ~GPUObjectDescriptor() = default;

  virtual absl::Status PerformConstExpr(const GpuInfo& gpu_info,
                                        const std::string& const_expr,
                                        std::string* result) const;
  virtual absl::Status PerformSelector(
      const GpuInfo& gpu_info, const std::string& selector,
      const std::vector<std::string>& args,
      const std::vector<std::string>& template_args,
      std::string* result) const;
  virtual GPUResources GetGPUResources(const GpuInfo& gpu_info) const;
  virtual uint64_t GetSizeInBytes() const { return 0; }

  void SetStateVar(const std::string& key, const std::string& value) {
    state_vars_[key] = value;
  }
  // The empty text when `key` is not set.
  std::string GetStateVar(const std::string& key) const;
  const std::map<std::string, std::string>& state_vars() const {
    return state_vars_;
  }

  void SetAccess(AccessType access_type) { access_type_ = access_type; }
  AccessType GetAccess() const { return access_type_; }

 protected:
  // Serialized with the descriptor; the base only stores, copies and moves
  // it. Mutable: selector expansion (const) records state such as a batch
  // reference.
  mutable std::map<std::string, std::string> state_vars_;
  AccessType access_type_ = AccessType::READ;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_GPU_OBJECT_DESC_H_
