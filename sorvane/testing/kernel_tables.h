#ifndef SORVANE_TESTING_KERNEL_TABLES_H_
#define SORVANE_TESTING_KERNEL_TABLES_H_

// Kernel cases every back end runs: the elementwise table (fragments,
// broadcasts, fusions, linked chains and a chained reorder, each with its
// CPU computation) and the constant-buffer reads. Both single-operation
// runners (Vulkan and GLES) read them.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/task/buffer_desc.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"

namespace sorvane {
namespace testing {

enum class TablePrecision { kF32, kExplicitF16, kPackedF16 };

struct TableShapes {
  BHWC src;
  BHWC dst;
};

// A kernel under test and its CPU computation.
struct TableKernel {
  std::string name;
  // Builds the operation for `def`; shapes as in `shapes`.
  std::function<absl::StatusOr<GPUOperation>(
      const OperationDef &, const GpuInfo &, const TableShapes &)>
      make;
  // Number of inputs; a second input has the shape `second` gives.
  int inputs = 1;
  std::function<BHWC(const BHWC &)> second;
  // Output value at (b, y, x, c) from the inputs.
  std::function<float(const std::vector<std::vector<float>> &, const BHWC &,
                      const BHWC &, int, int, int, int)>
      expected;
  // Whether zero inputs give zero: then padding lanes stay zero.
  bool zero_keeps_zero = true;
  // Shape of the output from the input's.
  std::function<BHWC(const BHWC &)> dst_shape = [](const BHWC &s) { return s; };
};

// The table's rows.
std::vector<TableKernel> ElementwiseKernels();

// The value at (b, y, x, c) of dense BHWC `values`.
float At(const std::vector<float> &values, const BHWC &shape, int b, int y,
         int x, int c);
DataType TypeOf(TablePrecision precision);
// An operation definition over tensors of `storage` in BHWC layout; a
// second source when `second` is not null.
OperationDef Def(TensorStorageType storage, TablePrecision precision,
                 const BHWC &src, const BHWC *second, const BHWC &dst);
// A one-input elementwise operation of `code`.
GPUOperation Fragment(const OperationDef &def, const std::string &code);
// Deterministic values in [-5, 5] in steps of 0.25 (exact in float16).
std::vector<float> Values(const BHWC &shape, int seed);
// The lanes of the last slice past the channel count hold zero.
void ExpectZeroPadding(const TensorDescriptor &out, bool zero_keeps_zero);

// One row of the table for one storage, channel count and batch: its
// definition, operation and inputs.
struct TableCase {
  BHWC src;
  BHWC dst;
  BHWC second;
  OperationDef def;
  std::vector<std::vector<float>> values;
};
absl::StatusOr<TableCase> MakeTableCase(const TableKernel &kernel,
                                        TensorStorageType storage,
                                        TablePrecision precision, int channels,
                                        int batch, const GpuInfo &gpu_info,
                                        GPUOperation *op);
// Checks one run of `c` against the CPU computation, padding included.
void CheckTableCase(const TableKernel &kernel, const TableCase &c,
                    TablePrecision precision, const std::vector<float> &out,
                    const TensorDescriptor &read_back);

// Runs every kernel of the table on `runner` (either back end's
// single-operation runner) over the storages, channel counts and batches.
template <typename Runner>
void RunElementwiseTable(Runner *runner, TablePrecision precision,
                         const std::vector<TensorStorageType> &storages,
                         const std::vector<int> &channels,
                         const std::vector<int> &batches) {
  for (const TableKernel &kernel : ElementwiseKernels()) {
    double compile_ms = 0;
    int runs = 0;
    for (TensorStorageType storage : storages) {
      for (int c : channels) {
        for (int b : batches) {
          SCOPED_TRACE(absl::StrCat(
              kernel.name, ", storage ", static_cast<int>(storage), ", C ", c,
              ", B ", b, ", precision ", static_cast<int>(precision)));
          GPUOperation op;
          absl::StatusOr<TableCase> table_case = MakeTableCase(
              kernel, storage, precision, c, b, runner->gpu_info(), &op);
          ASSERT_TRUE(table_case.ok()) << table_case.status();
          std::vector<typename Runner::Input> inputs;
          for (int i = 0; i < kernel.inputs; ++i) {
            inputs.push_back(
                {table_case->def.src_tensors[i], table_case->values[i]});
          }
          absl::StatusOr<std::vector<std::vector<float>>> out =
              runner->Run(std::move(op), inputs, table_case->def.dst_tensors);
          ASSERT_TRUE(out.ok()) << out.status();
          compile_ms += runner->last_timings().compile_ms;
          ++runs;
          CheckTableCase(kernel, *table_case, precision, (*out)[0],
                         runner->last_outputs()[0]);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
    std::printf("[ compile ] %s, precision %d: %.1f ms per kernel\n",
                kernel.name.c_str(), static_cast<int>(precision),
                compile_ms / std::max(runs, 1));
  }
}

// The bytes of `values` stored as `type` (float32 or float16).
std::vector<uint8_t> StoredBytes(DataType type,
                                 const std::vector<float> &values);

// Reads elements 0, 1 and `last` of the constant buffer "weights" into
// pixels 0, 1 and 2 of a float32 destination.
GPUOperation ReadConstantBuffer(BufferDescriptor buffer, int last,
                                const TensorDescriptor &dst);

// A constant buffer of values exact in float16 (an odd count: the last
// element sits alone in its 16-byte vector) and the 3x4 floats
// ReadConstantBuffer gives for it.
struct ConstantBufferCase {
  ConstantBufferCase(DataType type, int element_size, bool global_space);
  BufferDescriptor buffer;
  int last = 0;
  std::vector<float> expected = std::vector<float>(12, 0.0f);
};

// The sum over the x axis of the first channel of `src`, written to element
// 0 of `dst` by one work group of 8 through local memory.
std::unique_ptr<GPUOperation> LocalSumReduction(const TensorDescriptor &src,
                                                const TensorDescriptor &dst);

}  // namespace testing
}  // namespace sorvane

#endif  // SORVANE_TESTING_KERNEL_TABLES_H_
