#ifndef SORVANE_COMMON_TASKS_TAVORO_CONV_TRANSPOSED_UPDATE_CONST_H_
#define SORVANE_COMMON_TASKS_TAVORO_CONV_TRANSPOSED_UPDATE_CONST_H_

// Stride-2 transposed convolutions for Adreno 6xx and later on OpenCL. A
// work item computes a 2x2 block of outputs of one destination slice from a
// few source pixels. Per source slice each sub-group copies the weights of
// that slice for its output slice into its own slot of the constant buffer
// "xmem" (by physical sub-group id), in batches, and its work items read
// them uniformly from there. Units are 16 bytes (one float4 or half8); a
// tap's 4x4 block is e units for e-byte weights.

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "sorvane/common/data_type.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/precision.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/weights_layout.h"

namespace sorvane {

// What the three kernels share: skeleton, source forms, batches, grid and
// work groups. The kernel's form is data (TransposedSchedule); the text is
// printed from it, and a CPU walk can read the uploaded weights with it.
class ConvolutionTransposedUpdateConst : public GPUOperation {
 public:
  struct Tap {
    // Output of the 2x2 block: 0 (0, 0), 1 (1, 0), 2 (0, 1), 3 (1, 1).
    int accumulator = 0;
    // Source pixel, numbered as offset (a, b) from the source base: a + 2b.
    int source = 0;
  };
  struct Batch {
    // Taps of the tap list, in cache order (the k-th reads block k).
    std::vector<int> taps;
    // Sources read just before the batch's copy.
    std::vector<int> reads;
  };
  struct Schedule {
    int kernel_size = 2;
    // 16-byte units of one tap's block: the weights' byte size.
    int units_per_tap = 4;
    // The taps in stored order, and each one's kernel position.
    std::vector<Tap> taps;
    std::vector<int> remap;
    std::vector<Batch> batches;
    // Source base = (X + source_shift.x, Y + source_shift.y); output base =
    // (2X + output_shift.x, 2Y + output_shift.y).
    Vec2<int> source_shift = Vec2<int>(0, 0);
    Vec2<int> output_shift = Vec2<int>(0, 0);
    // Work items along X: ceil(W / 2), plus one with the extra block.
    bool extra_block = false;
    // Units of one sub-group's slot: the largest batch.
    int SlotUnits() const;
    int CopyUnits(const Batch& batch) const {
      return static_cast<int>(batch.taps.size()) * units_per_tap;
    }
  };

  ConvolutionTransposedUpdateConst(ConvolutionTransposedUpdateConst&&) =
      default;
  ConvolutionTransposedUpdateConst& operator=(
      ConvolutionTransposedUpdateConst&&) = default;

  // "filter_offset" = the bound source's slices * e * taps.
  absl::Status BindArguments(ArgumentsBinder* args) override;
  Vec3<int> GetGridSize() const override;
  void GetPossibleKernelWorkGroups(
      TuningType tuning_type, const GpuInfo& gpu_info,
      const KernelInfo& kernel_info,
      std::vector<Vec3<int>>* work_groups) const override;

  const Schedule& schedule() const { return schedule_; }
  std::vector<int> GetSpatialWeightsRemap() const { return schedule_.remap; }
  DataType weights_data_type() const { return weights_data_type_; }
  // What run-time weights must be converted into.
  WeightsDescription GetWeightsDescription() const;

  absl::Status UploadWeights(const Tensor<OHWI, DataType::FLOAT32>& weights);
  void AllocateConstMemoryBuffer(const GpuInfo& gpu_info);

  // One tap of `precision`: `r` += `src` times block `k` of the cache.
  static std::string GenerateConv(CalculationsPrecision precision,
                                  const std::string& r, const std::string& src,
                                  int k);

 protected:
  // Arguments, text, work group and compiler options from the schedule;
  // a definition with two sources takes the second as run-time weights.
  ConvolutionTransposedUpdateConst(const OperationDef& definition,
                                   const GpuInfo& gpu_info,
                                   Schedule schedule);

 private:
  std::string GenerateCode(const OperationDef& definition,
                           const GpuInfo& gpu_info) const;

  DataType weights_data_type_ = DataType::FLOAT32;
  Schedule schedule_;
};

class ConvolutionTransposedUpdateConst2x2
    : public ConvolutionTransposedUpdateConst {
 public:
  ConvolutionTransposedUpdateConst2x2(const OperationDef& definition,
                                      const GpuInfo& gpu_info);
};

class ConvolutionTransposedUpdateConst3x3
    : public ConvolutionTransposedUpdateConst {
 public:
  // `padding` is the prepended padding (x width, y height); its parities
  // choose the taps.
  ConvolutionTransposedUpdateConst3x3(const OperationDef& definition,
                                      const Vec2<int>& padding,
                                      const GpuInfo& gpu_info);
};

class ConvolutionTransposedUpdateConst4x4
    : public ConvolutionTransposedUpdateConst {
 public:
  ConvolutionTransposedUpdateConst4x4(const OperationDef& definition,
                                      const GpuInfo& gpu_info);
};

bool IsConvolutionTransposedUpdateConst2x2Supported(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
bool IsConvolutionTransposedUpdateConst3x3Supported(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
bool IsConvolutionTransposedUpdateConst4x4Supported(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

// The factories refuse what CheckConvolutionTransposed refuses and
// attributes their predicate rejects (InvalidArgument).
absl::StatusOr<ConvolutionTransposedUpdateConst2x2>
CreateConvolutionTransposedUpdateConst2x2(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposedUpdateConst2x2>
CreateConvolutionTransposedUpdateConst2x2DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposedUpdateConst3x3>
CreateConvolutionTransposedUpdateConst3x3(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposedUpdateConst3x3>
CreateConvolutionTransposedUpdateConst3x3DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposedUpdateConst4x4>
CreateConvolutionTransposedUpdateConst4x4(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);
absl::StatusOr<ConvolutionTransposedUpdateConst4x4>
CreateConvolutionTransposedUpdateConst4x4DynamicWeights(
    const GpuInfo& gpu_info, const OperationDef& definition,
    const ConvolutionTransposedAttributes& attr);

}  // namespace sorvane

#endif  // SORVANE_COMMON_TASKS_TAVORO_CONV_TRANSPOSED_UPDATE_CONST_H_
