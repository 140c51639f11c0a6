/*
 * Fills a makers map with window-style kernels: resize, 2D pooling, max unpooling, softmax and
 * five reduce types, keyed by operation type. Each maker except softmax reads its node's
 * attributes through WindowAttributes, which fails with InvalidArgument when they are absent, so
 * the row fails rather than being refused. Errors from the pooling and max-unpooling creators are
 * turned into Unimplemented refusals by Refused. The resize, softmax and reduce creators return
 * their operations directly.
 */
#include "sorvane/testing/kernel_road_window.h"

#include <memory>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/tasks/pooling.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/resize.h"
#include "sorvane/common/tasks/softmax.h"
#include "util/task/status_macros.h"

namespace sorvane::testing {
namespace {

// T must match the attribute type the node was imported with; a mismatch yields null here and so
// an InvalidArgument error.
template <typename T>
absl::StatusOr<const T*> WindowAttributes(const KernelRequest& request) {
  const T* attr = request.node->operation.TryGetAttributes<T>();
  if (attr == nullptr) {
    return absl::InvalidArgumentError(absl::StrCat(
        request.node->operation.type, ": the node carries no attributes"));
  }
  return attr;
}

// Keeps only the message of `status`, whatever its code, and prefixes the operation type, so the
// result reads "pooling_2d: <message>".
absl::StatusOr<MadeKernel> Refused(const KernelRequest& request,
                                   const absl::Status& status) {
  return absl::UnimplementedError(
      absl::StrCat(request.node->operation.type, ": ", status.message()));
}

absl::StatusOr<MadeKernel> MakeResize(const KernelRequest& request) {
  ASSIGN_OR_RETURN(const Resize2DAttributes* attr,
                   WindowAttributes<Resize2DAttributes>(request));
  return MadeKernel{
      std::make_unique<Resize>(CreateResize(request.definition, *attr)), {}};
}

absl::StatusOr<MadeKernel> MakePooling(const KernelRequest& request) {
  ASSIGN_OR_RETURN(const Pooling2DAttributes* attr,
                   WindowAttributes<Pooling2DAttributes>(request));
  absl::StatusOr<GPUOperation> op =
      CreatePooling(request.definition, *request.gpu_info, *attr);
  if (!op.ok()) return Refused(request, op.status());
  return MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}};
}

absl::StatusOr<MadeKernel> MakeMaxUnpooling(const KernelRequest& request) {
  ASSIGN_OR_RETURN(const MaxUnpooling2DAttributes* attr,
                   WindowAttributes<MaxUnpooling2DAttributes>(request));
  absl::StatusOr<GPUOperation> op =
      CreateMaxUnpooling(*request.gpu_info, request.definition, *attr);
  if (!op.ok()) return Refused(request, op.status());
  return MadeKernel{std::make_unique<GPUOperation>(std::move(*op)), {}};
}

// Reads no attributes: UseGeneralSoftmax on the first input's shape chooses between the general
// kernel and the 1×1 variant.
absl::StatusOr<MadeKernel> MakeSoftmax(const KernelRequest& request) {
  const BHWC& shape = request.input_shapes[0];
  if (UseGeneralSoftmax(shape)) {
    return MadeKernel{std::make_unique<Softmax>(CreateSoftmax(
                          request.definition, *request.gpu_info, shape, {})),
                      {}};
  }
  return MadeKernel{std::make_unique<Softmax1x1>(CreateSoftmax1x1(
                        request.definition, *request.gpu_info, shape, {})),
                    {}};
}

absl::StatusOr<MadeKernel> MakeReduce(const KernelRequest& request) {
  // "mean" reads MeanAttributes; every other type sent here reads ReduceAttributes. The type
  // string also picks the reduce operation through OperationTypeFromString.
  const std::string& type = request.node->operation.type;
  std::set<Axis> axes;
  if (type == "mean") {
    ASSIGN_OR_RETURN(const MeanAttributes* attr,
                     WindowAttributes<MeanAttributes>(request));
    axes = attr->dims;
  } else {
    ASSIGN_OR_RETURN(const ReduceAttributes* attr,
                     WindowAttributes<ReduceAttributes>(request));
    axes = attr->dims;
  }
  // The first input only: the axes came from the second at import.
  OperationDef definition = request.definition;
  // Dropping the other sources leaves the reduce definition with one source tensor to match the
  // single shape passed to CreateReduce.
  definition.src_tensors.resize(1);
  return MadeKernel{
      std::make_unique<Reduce>(CreateReduce(axes, request.input_shapes[0],
                                            OperationTypeFromString(type),
                                            definition, *request.gpu_info)),
      {}};
}

}  // namespace

// Assignment replaces any maker already in the map under these keys. All five reduce types share
// MakeReduce, which tells them apart by the node's type.
void AddWindowMakers(std::map<std::string, KernelMaker>* makers) {
  (*makers)["resize"] = MakeResize;
  (*makers)["pooling_2d"] = MakePooling;
  (*makers)["max_unpooling"] = MakeMaxUnpooling;
  (*makers)["softmax"] = MakeSoftmax;
  for (const char* type : {"mean", "reduce_sum", "reduce_product",
                           "reduce_maximum", "reduce_minimum"}) {
    (*makers)[type] = MakeReduce;
  }
}

}  // namespace sorvane::testing
