#ifndef SORVANE_COMMON_TASKS_TAVORO_UPDATE_CONST_TEST_UTIL_H_
#define SORVANE_COMMON_TASKS_TAVORO_UPDATE_CONST_TEST_UTIL_H_

// What the tests of the constant-memory Adreno kernels share.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/bound_for_test.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/testing/opencl_probe.h"

namespace sorvane {
namespace update_const_test {

// An OpenCL Adreno of `model` ("640", "740") with that compiler version.
GpuInfo Adreno(const std::string& model, int compiler_version = 40);

// One source and one destination of `storage`; HWC, or BHWC with `batch`.
OperationDef Def(CalculationsPrecision precision, TensorStorageType storage,
                 bool batch = false);

// Deterministic values in [-1, 1).
std::vector<float> Values(int count, int seed);

// The scalar `name`, -1 when there is none.
int IntArg(const GPUOperation& op, const std::string& name);
// The owned buffer `name`, null when there is none.
const BufferDescriptor* Buffer(const GPUOperation& op,
                               const std::string& name);
// The stored values of a float32 or float16 buffer, as floats.
std::vector<float> BufferValues(const BufferDescriptor& buffer);

// A runtime tensor of fixed sizes, as a backend binds it.
using SizedTensor = BoundShapeForTest;

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want,
                float tolerance = 1e-4f);

// Assembles operations for OpenCL and builds them on the machine's OpenCL
// runtime; one probe for the suite.
class OpenClBuildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Assembles `op` for `gpu` and builds it; reports the build time.
  void ExpectBuilds(GPUOperation& op, const GpuInfo& gpu,
                    const std::string& label);
  static testing::OpenClProbe* probe_;
};

}  // namespace update_const_test
}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_UPDATE_CONST_TEST_UTIL_H_
