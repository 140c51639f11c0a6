/*
 * Helpers for tests: building Adreno GPU descriptions and single-input operation definitions,
 * making repeatable inputs, reading an operation's scalar and buffer arguments, and comparing
 * float vectors within a tolerance. OpenClBuildTest keeps one OpenCL probe for a whole suite. Each
 * operation is assembled before it is built, and the build is timed.
 */
#include "sorvane/common/tasks/tavoro/update_const_test_util.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "sorvane/common/data_type.h"

namespace sorvane {
namespace update_const_test {

GpuInfo Adreno(const std::string& model, int compiler_version) {
  GpuInfo gpu;
  // The prefixed text is parsed as the device name, so the model string chooses the Adreno
  // generation.
  GetGpuInfoFromDeviceDescription("Adreno (TM) " + model, GpuApi::kOpenCl,
                                  &gpu);
  gpu.adreno_info.compiler_version = compiler_version;
  // As an OpenCL backend fills it from the device.
  gpu.opencl_info.compute_units_count = gpu.adreno_info.GetComputeUnitsCount();
  return gpu;
}

OperationDef Def(CalculationsPrecision precision, TensorStorageType storage,
                 bool batch) {
  OperationDef def;
  def.precision = precision;
  const DataType type = DeduceDataTypeFromPrecision(precision);
  const Layout layout = batch ? Layout::BHWC : Layout::HWC;
  def.src_tensors = {TensorDescriptor(type, storage, layout)};
  def.dst_tensors = {TensorDescriptor(type, storage, layout)};
  return def;
}

std::vector<float> Values(int count, int seed) {
  std::vector<float> v(count);
  for (int i = 0; i < count; ++i) {
    // For non-negative i and seed, the remainder is 0 to 22, so values run from -11/11.5 to
    // 11/11.5. For example, i = 1 and seed = 0 give (14 - 11) / 11.5, about 0.26.
    v[i] = static_cast<float>(((i * 37 + seed * 11) % 23) - 11) / 11.5f;
  }
  return v;
}

int IntArg(const GPUOperation& op, const std::string& name) {
  auto it = op.args_.int_values().find(name);
  // A missing name and a stored -1 both return -1.
  return it == op.args_.int_values().end() ? -1 : it->second.value;
}

const BufferDescriptor* Buffer(const GPUOperation& op,
                               const std::string& name) {
  auto it = op.args_.objects().find(name);
  if (it == op.args_.objects().end()) return nullptr;
  // Returns null when the object exists but is not a BufferDescriptor.
  return dynamic_cast<const BufferDescriptor*>(it->second.get());
}

std::vector<float> BufferValues(const BufferDescriptor& buffer) {
  std::vector<float> values;
  // Any other element type is read as float32; trailing bytes that do not fill a whole value are
  // ignored.
  if (buffer.element_type == DataType::FLOAT16) {
    const half* h = reinterpret_cast<const half*>(buffer.data.data());
    for (size_t k = 0; k < buffer.data.size() / 2; ++k) {
      values.push_back(static_cast<float>(h[k]));
    }
  } else {
    const float* f = reinterpret_cast<const float*>(buffer.data.data());
    values.assign(f, f + buffer.data.size() / 4);
  }
  return values;
}

void ExpectNear(const std::vector<float>& got, const std::vector<float>& want,
                float tolerance) {
  // Assertions here return only from this helper, so the calling test continues after a failure.
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); ++k) {
    ASSERT_NEAR(got[k], want[k], tolerance) << "at " << k;
  }
}

testing::OpenClProbe* OpenClBuildTest::probe_ = nullptr;

void OpenClBuildTest::SetUpTestSuite() {
  // A probe left from an earlier suite is reused rather than created again.
  if (probe_ != nullptr) return;
  absl::StatusOr<std::unique_ptr<testing::OpenClProbe>> probe =
      testing::OpenClProbe::Create();
  ASSERT_TRUE(probe.ok()) << probe.status();
  // The static pointer owns the probe until TearDownTestSuite deletes it.
  probe_ = probe->release();
}

void OpenClBuildTest::TearDownTestSuite() {
  delete probe_;
  probe_ = nullptr;
}

void OpenClBuildTest::ExpectBuilds(GPUOperation& op, const GpuInfo& gpu,
                                   const std::string& label) {
  ASSERT_NE(probe_, nullptr);
  // Build is attempted only on successfully assembled code.
  const absl::Status assembled = op.AssembleCode(gpu);
  ASSERT_TRUE(assembled.ok()) << assembled;
  // The timer covers only the build, not the assembly.
  const auto start = std::chrono::steady_clock::now();
  const absl::Status built = probe_->Build(op, gpu);
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  EXPECT_TRUE(built.ok()) << built;
  // A figure for the record, not a check.
  std::cout << "[ build ] " << label << ": " << ms << " ms\n";
}

}  // namespace update_const_test
}  // namespace sorvane
