#ifndef SORVANE_COMMON_TASK_BOUND_FOR_TEST_H_
#define SORVANE_COMMON_TASK_BOUND_FOR_TEST_H_

// Stand-ins for what a back end binds to a kernel, for tests that read the
// arguments a kernel computes from its tensors' sizes without a device.

#include <map>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/arguments.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {

// A bound tensor of a given shape (depth 1), as the back end's tensors
// answer.
class BoundShapeForTest : public GpuSpatialTensor {
 public:
  explicit BoundShapeForTest(const BHWC& shape,
                             TensorDescriptor desc = TensorDescriptor())
      : shape_(shape), desc_(std::move(desc)) {}
  int Width() const override { return shape_.w; }
  int Height() const override { return shape_.h; }
  int Depth() const override { return 1; }
  int Channels() const override { return shape_.c; }
  int Slices() const override { return (shape_.c + 3) / 4; }
  int Batch() const override { return shape_.b; }
  const TensorDescriptor& GetDescriptor() const override { return desc_; }

 private:
  BHWC shape_;
  TensorDescriptor desc_;
};

// Keeps the integer arguments a kernel binds; takes the others and drops
// them.
class BoundIntsForTest : public ArgumentsBinder {
 public:
  absl::Status SetInt(const std::string& name, int value) override {
    ints[name] = value;
    return absl::OkStatus();
  }
  absl::Status SetUint(const std::string&, uint32_t) override {
    return absl::OkStatus();
  }
  absl::Status SetFloat(const std::string&, float) override {
    return absl::OkStatus();
  }
  absl::Status SetHalf(const std::string&, half) override {
    return absl::OkStatus();
  }
  std::map<std::string, int> ints;
};

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASK_BOUND_FOR_TEST_H_
