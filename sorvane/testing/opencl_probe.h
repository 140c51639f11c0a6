#ifndef SORVANE_TESTING_OPENCL_PROBE_H_
#define SORVANE_TESTING_OPENCL_PROBE_H_

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {
namespace testing {

// Builds the OpenCL text of an assembled operation (GPUOperation::
// AssembleCode with an OpenCL GpuInfo) on the machine's OpenCL platform, a
// CPU runtime. The vendor's sub-group built-ins the Adreno kernels call are
// stubbed with their signatures, so the text is type-checked but not run.
// Without float16 support on the device the half types become float types:
// the text is checked, not half arithmetic. For tests only.
class OpenClProbe {
 public:
  // Fails when no OpenCL platform or device is found, naming the packages
  // that provide one.
  static absl::StatusOr<std::unique_ptr<OpenClProbe>> Create();
  ~OpenClProbe();
  OpenClProbe(const OpenClProbe&) = delete;
  OpenClProbe& operator=(const OpenClProbe&) = delete;

  // The whole program text of `operation`: prelude, stubs and the kernel
  // with its parameters (the active scalars, then each object's resources,
  // named as Arguments::ResolveArgsPass leaves them).
  static std::string ProgramSource(const GPUOperation& operation,
                                   const GpuInfo& gpu_info, bool device_fp16);

  // Builds the program; the error carries the build log and the text.
  absl::Status Build(const GPUOperation& operation, const GpuInfo& gpu_info);
  // Builds an already complete program text.
  absl::Status BuildSource(const std::string& source);

  bool device_fp16() const { return device_fp16_; }

 private:
  OpenClProbe() = default;

  // Opaque handles of the ICD loader, kept out of the header.
  struct Handles;
  std::unique_ptr<Handles> handles_;
  bool device_fp16_ = false;
};

}  // namespace testing
}  // namespace sorvane

#endif  // SORVANE_TESTING_OPENCL_PROBE_H_
