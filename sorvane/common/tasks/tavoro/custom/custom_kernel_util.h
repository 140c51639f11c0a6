#ifndef SORVANE_COMMON_TASKS_TAVORO_CUSTOM_CUSTOM_KERNEL_UTIL_H_
#define SORVANE_COMMON_TASKS_TAVORO_CUSTOM_CUSTOM_KERNEL_UTIL_H_

// What the custom operations' kernels share: the two kernel shapes (a
// writer of a 4x4 matrix per batch element, and a per-element reader of
// one) and the read of a landmark by its flat element index.

#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/model.h"
#include "sorvane/common/task/gpu_operation.h"

namespace sorvane {

// InvalidArgument naming `operation` unless `definition` has `sources`
// sources and a destination.
absl::Status CheckCustomDefinition(const OperationDef& definition, int sources,
                                   const std::string& operation);

// The head of a matrix writer: one work item per batch element, "B" set
// and the batch references taken where the tensors have the axis.
std::string MatrixWriterHead(const OperationDef& definition);

// Writes the rows r0 to r3 (declared as "Type") and closes the kernel, sets
// the grid and 1x1x1 work groups and replaces "Type" by the definition's
// 4-vector type.
void FinishMatrixWriter(const OperationDef& definition, std::string code,
                        GPUOperation* op);

// The head of a per-element matrix reader over the destination, with
// X, Y, Z and the batch references of "dst_tensor", "matrix_transform" and
// "src_tensor"; rows 0 and 1 of the matrix as "first_line" and
// "second_line" (float4).
std::string MatrixReaderHead(const OperationDef& definition);

// Declares float `name` and assigns it element `index` (an int expression)
// of one batch element of "src_tensor", counted over height, width and
// channels, so that [1, 1, 1, K] and [1, 1, N, 3] hold the same landmarks.
// Indices outside the tensor read its nearest element.
std::string ReadFlatElementCode(const std::string& name,
                                const std::string& index);

// Declares float2 `name` as landmark `index` (an int expression) of
// `dimensions` coordinates: its first two elements.
std::string ReadLandmarkCode(const std::string& name, const std::string& index,
                             int dimensions);

// The task of `node` built by `build` from its record of type `Attr`, into
// `gpu_op`. A node without the record is refused with `missing`, one whose
// record's version is not 1 with `version_message` (unless empty); both
// InvalidArgument, and `gpu_op` is kept on any refusal.
template <typename Attr, typename Build>
absl::Status StoreTaskOfNode(const Node& node, const std::string& missing,
                             const std::string& version_message, Build build,
                             std::unique_ptr<GPUOperation>* gpu_op) {
  const Attr* attr = node.operation.TryGetAttributes<Attr>();
  if (attr == nullptr) return absl::InvalidArgumentError(missing);
  if constexpr (requires { attr->version; }) {
    if (!version_message.empty() && attr->version != 1) {
      return absl::InvalidArgumentError(version_message);
    }
  }
  absl::StatusOr<GPUOperation> op = build(*attr);
  if (!op.ok()) return op.status();
  *gpu_op = std::make_unique<GPUOperation>(std::move(*op));
  return absl::OkStatus();
}

// "MAT_MUL_3x3(R0, R1, R2, A0, A1, A2, B0, B1, B2)": R = A * B, each 3x3
// matrix given as three float3 columns.
std::string MatMul3x3Macro();

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CUSTOM_CUSTOM_KERNEL_UTIL_H_
