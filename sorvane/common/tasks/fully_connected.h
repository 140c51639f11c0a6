#ifndef SORVANE_COMMON_TASKS_FULLY_CONNECTED_H_
#define SORVANE_COMMON_TASKS_FULLY_CONNECTED_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tensor.h"
#include "sorvane/common/types.h"

namespace sorvane {

// A fully connected layer over a source of few positions (batch x height x
// width). One work item computes one destination slice for every position
// at once, reading each 4x4 weight block once for all of them; a work group
// with more than one row splits the source slices over its rows and adds
// the partial sums in local memory. The positions are written into the
// text, so the operation runs only on sources of the shape it was made for.
// 8-bit weights (one scale and zero point for the tensor) are stored as
// bytes shifted by 128 and turned back into floats in the kernel.
class FullyConnected : public GPUOperation {
 public:
  struct ConvParams {
    // float16 or float32 for float weights, int8 for 8-bit ones.
    DataType weights_data_type = DataType::UNKNOWN;
    // The source the text is written for.
    BHWC src_shape;
    // x = 0: none.
    Vec3<int> work_group_size_override = Vec3<int>(0, 0, 0);
  };

  FullyConnected(FullyConnected&&) = default;
  FullyConnected& operator=(FullyConnected&&) = default;

  // FailedPrecondition when the bound source's batch, height or width
  // differ from those the text was written for, or the bound tensors' slices
  // from the weights' (the kernel would read past them).
  absl::Status BindArguments(ArgumentsBinder* args) override;
  // (destination slices, 1, 1).
  Vec3<int> GetGridSize() const override;
  // The chosen work group only: tuning never changes it.
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  bool use_local_reduction() const { return use_local_reduction_; }
  const ConvParams& conv_params() const { return conv_params_; }

 private:
  friend absl::StatusOr<FullyConnected> CreateFullyConnected(
      const GpuInfo&, const OperationDef&, const FullyConnectedAttributes&,
      const BHWC*, const Vec3<int>*);
  friend absl::StatusOr<FullyConnected> CreateFullyConnected(
      const GpuInfo&, const OperationDef&, const FullyConnectedInt8Attributes&,
      const BHWC*, const Vec3<int>*);

  FullyConnected(const OperationDef& definition, const GpuInfo& gpu_info,
                 const OHWI& weights_shape, const WeightsDescription& desc,
                 const ConvParams& params);
  std::string GetFullyConnectedKernelCode(const OperationDef& definition,
                                          const GpuInfo& gpu_info,
                                          const WeightsDescription& desc) const;
  absl::Status UploadWeights(const GpuInfo& gpu_info,
                             const Tensor<OHWI, DataType::FLOAT32>& weights,
                             const WeightsDescription& desc);
  absl::Status ConvertQuantizedInt8Weights(
      const GpuInfo& gpu_info, const WeightsDescription& desc,
      const Tensor<OHWI, DataType::INT8>& weights);
  // Adds the re-laid `bytes` as "weights" or "weights0" to "weights3".
  absl::Status AddWeights(const GpuInfo& gpu_info,
                          const WeightsDescription& desc, const OHWI& shape,
                          std::vector<uint8_t> bytes);

  bool use_local_reduction_ = false;
  // Half tensors summed in float (a CPU device at F16).
  bool half_sums_in_float_ = false;
  ConvParams conv_params_;
  // The weights' slices: the bound tensors must have these.
  int src_slices_ = 0;
  int dst_slices_ = 0;
};

// Refused (InvalidArgument): weights whose data does not fill their shape,
// a source shape without positive dimensions, a source of several batches
// whose descriptors have no batch axis, 8-bit weights over more than 64
// positions (the text grows per position), weights past 2^31 - 1 bytes and
// textures past the GPU's 2D limits (ResourceExhausted). The source shape
// defaults to one position of O channels; the source slices always come
// from the weights' I. A bias shorter than O is padded with zeros.
absl::StatusOr<FullyConnected> CreateFullyConnected(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedAttributes& attr, const BHWC* src_shape = nullptr,
    const Vec3<int>* work_group_size = nullptr);
absl::StatusOr<FullyConnected> CreateFullyConnected(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const FullyConnectedInt8Attributes& attr, const BHWC* src_shape = nullptr,
    const Vec3<int>* work_group_size = nullptr);

// The most positions for which the selectors use this kernel with float
// weights: 16 at F16 and 8 otherwise, halved on Mali, 16 on Adreno 7xx.
int GetRecommendedMaxTotalSpatialSize(const GpuInfo& gpu_info,
                                      CalculationsPrecision precision);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_FULLY_CONNECTED_H_
