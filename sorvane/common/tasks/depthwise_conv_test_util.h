#ifndef SORVANE_COMMON_TASKS_DEPTHWISE_CONV_TEST_UTIL_H_
#define SORVANE_COMMON_TASKS_DEPTHWISE_CONV_TEST_UTIL_H_

// What the depthwise kernels' tests share: seeded layers, a direct
// computation with its error bound, and every kernel form made and run.

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/pelkar/single_op_runner.h"

namespace sorvane::depthwise_test {

using S = TensorStorageType;
using P = CalculationsPrecision;

// A GPU description for the vendor the name gives, with 2D limits.
GpuInfo DwGpu(const std::string& name, GpuApi api = GpuApi::kVulkan);

// The source's shape and the attributes of one depthwise layer; the
// weights and bias are seeded values in [-1, 1].
struct Layer {
  BHWC src;
  int m = 1, kh = 3, kw = 3;
  HW stride = HW(1, 1), dilation = HW(1, 1);
  HW pad_before = HW(1, 1), pad_after = HW(1, 1);
  int bias_size = -1;  // -1: one per output channel
};

DepthwiseConvolution2DAttributes Attributes(const Layer& l);
BHWC OutShape(const Layer& l);
// HWC tensors, BHWC for batches; with run-time weights a 1 x H x W x C
// second source.
OperationDef Definition(P precision, S storage, const Layer& l,
                        bool runtime_weights = false);
std::vector<float> SourceValues(const BHWC& shape);
// The layer in double precision, taps outside the source skipped; `scale`
// gets the sum of |product| and |bias| per output, for the error bound.
std::vector<double> Reference(const Layer& l,
                              const DepthwiseConvolution2DAttributes& attr,
                              const std::vector<float>& src,
                              std::vector<double>* scale);
// Rounding of inputs, weights, products and sums, and of the output: at most
// (taps + 6) u of the absolute sum, u = 2^-24 for F32 and 2^-11 otherwise.
void ExpectMatches(const Layer& l, const DepthwiseConvolution2DAttributes& attr,
                   P precision, const std::vector<float>& src,
                   const std::vector<float>& got);

// The machine's device classified as another vendor: the factories take
// that vendor's branches, the device runs them.
GpuInfo AsVendor(const GpuInfo& device, const std::string& name);

enum class Form {
  kGenericTexture,
  kGenericBuffer,
  kGenericCaches,
  kRuntime,
  k3x3Texture,
  k3x3Buffer,
  k3x3Local,
  kH2Texture,
  kH2Buffer,
  kH2Local,
  kTiledTexture,
  kTiledBuffer,
};

struct FormCase {
  const char* name;
  Form form;
  const char* vendor;
  Layer layer;
};

// Every form once, with the vendor that takes it.
std::vector<FormCase> FormCases();
absl::StatusOr<std::unique_ptr<GPUOperation>> MakeForm(
    Form form, const GpuInfo& gpu, const OperationDef& def,
    const DepthwiseConvolution2DAttributes& attr);
// The text each form must contain, so that a run checks what it names.
const char* FormMarker(Form form);
// Makes the form for `runner`'s device at `precision` on `storage`, runs it
// and compares it with the direct computation.
void RunForm(pelkar::SingleOpRunner& runner, P precision, S storage,
             const FormCase& c);

}  // namespace sorvane::depthwise_test

#endif  // SORVANE_COMMON_TASKS_DEPTHWISE_CONV_TEST_UTIL_H_
