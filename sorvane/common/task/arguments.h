#ifndef SORVANE_COMMON_TASK_ARGUMENTS_H_
#define SORVANE_COMMON_TASK_ARGUMENTS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_object_desc.h"
#include "sorvane/common/types.h"

namespace sorvane {

using GPUObjectDescriptorPtr = std::unique_ptr<GPUObjectDescriptor>;

// Sets a kernel's scalar arguments by name, per dispatch.
class ArgumentsBinder {
 public:
  virtual absl::Status SetInt(const std::string& name, int value) = 0;
  virtual absl::Status SetUint(const std::string& name, uint32_t value) = 0;
  virtual absl::Status SetFloat(const std::string& name, float value) = 0;
  virtual absl::Status SetHalf(const std::string& name, half value) = 0;
  virtual ~ArgumentsBinder() = default;
};

// A kernel's named arguments: scalars and GPU objects, the latter owned.
// Filled while the kernel text is written, merged when operations are fused,
// compiled once against the final text, then read by the backend, which
// resolves the references and releases the set. Every map is ordered by the
// bytes of the names, and every pass walks it in that order. Move-only; used
// by one thread at a time.
class Arguments : public ArgumentsBinder {
 public:
  static constexpr char kArgsPrefix[] = "args.";

  struct IntValue {
    int value = 0;
    // The final kernel text refers to it; only active scalars are bound.
    bool active = false;
  };
  struct UintValue {
    uint32_t value = 0;
    bool active = false;
  };
  struct FloatValue {
    float value = 0.0f;
    bool active = false;
  };
  struct HalfValue {
    half value;
    bool active = false;
  };

  Arguments() = default;
  Arguments(Arguments&& other) noexcept;
  Arguments& operator=(Arguments&& other) noexcept;
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() override = default;

  // Insert the scalar, or overwrite the value of an entry of that name (its
  // `active` flag stays).
  void AddInt(const std::string& name, int value = 0);
  void AddUint(const std::string& name, uint32_t value = 0);
  void AddFloat(const std::string& name, float value = 0.0f);
  // To `half_values` for float16 (rounded to nearest, ties to even), to
  // `float_values` for float32; any other type adds nothing.
  void AddFloat(const std::string& name, float value, DataType data_type);

  // An object bound from outside the operation (its tensors); replaces and
  // deletes an object stored under that name.
  void AddObjectRef(const std::string& name, AccessType access_type,
                    GPUObjectDescriptorPtr descriptor);
  // An object of the operation itself (weights, constant tables), read-only.
  void AddObject(const std::string& name, GPUObjectDescriptorPtr descriptor);

  absl::Status SetInt(const std::string& name, int value) override;
  absl::Status SetUint(const std::string& name, uint32_t value) override;
  absl::Status SetFloat(const std::string& name, float value) override;
  absl::Status SetHalf(const std::string& name, half value) override;

  // Object references first, then objects. The descriptor stays owned here.
  absl::Status GetDescriptor(const std::string& name,
                             GPUObjectDescriptor** descriptor) const;

  // "args.WORD" becomes "args.WORD`postfix`" throughout `code`.
  void RenameArgs(const std::string& postfix, std::string* code) const;

  // Moves `args`' entries here, each name given `postfix`; object references
  // named in `exception_names` stay behind. Entries moved before a name
  // collision stay moved.
  absl::Status Merge(Arguments&& args, const std::string& postfix,
                     const std::vector<std::string>& exception_names = {});

  // Marks the scalars `code` refers to as active, the others inactive.
  void GetActiveArguments(const std::string& code);

  // Adds the objects' scalar resources, marks the active scalars and inlines
  // "kernel_global_space" constant buffers into `code`.
  absl::Status Compile(const GpuInfo& gpu_info, std::string* code);
  absl::Status AddObjectsScalarArgs(const GpuInfo& gpu_info);
  absl::Status ResolveKernelGlobalSpaceBuffers(const GpuInfo& gpu_info,
                                               std::string* code);

  // "args.WORD" becomes "WORD" throughout `code`.
  void ResolveArgsPass(std::string* code) const;

  // Empties every map, deleting the descriptors.
  void ReleaseCPURepresentation();

  // Replace every scalar of one kind, active flags included, as a stored
  // kernel's arguments come back.
  void SetIntValues(std::map<std::string, IntValue> values) {
    int_values_ = std::move(values);
  }
  void SetFloatValues(std::map<std::string, FloatValue> values) {
    float_values_ = std::move(values);
  }
  void SetHalfValues(std::map<std::string, HalfValue> values) {
    half_values_ = std::move(values);
  }

  const std::map<std::string, IntValue>& int_values() const {
    return int_values_;
  }
  const std::map<std::string, UintValue>& uint_values() const {
    return uint_values_;
  }
  const std::map<std::string, FloatValue>& float_values() const {
    return float_values_;
  }
  const std::map<std::string, HalfValue>& half_values() const {
    return half_values_;
  }
  const std::map<std::string, GPUObjectDescriptorPtr>& object_refs() const {
    return object_refs_;
  }
  const std::map<std::string, GPUObjectDescriptorPtr>& objects() const {
    return objects_;
  }

 private:
  std::map<std::string, IntValue> int_values_;
  std::map<std::string, UintValue> uint_values_;
  std::map<std::string, FloatValue> float_values_;
  std::map<std::string, HalfValue> half_values_;
  std::map<std::string, GPUObjectDescriptorPtr> object_refs_;
  std::map<std::string, GPUObjectDescriptorPtr> objects_;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_ARGUMENTS_H_
