#ifndef SORVANE_COMMON_SELECTORS_SIMPLE_SELECTORS_H_
#define SORVANE_COMMON_SELECTORS_SIMPLE_SELECTORS_H_

// One selector per kernel family: the kernel from its factory, at times
// after a small choice of variant. An error is the factory's refusal or the
// selector's own check; nothing is changed on failure.

#include <memory>
#include <set>
#include <vector>

#include "absl/status/statusor.h"
#include "sorvane/common/gpu_info.h"
#include "sorvane/common/gpu_model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/shape.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/common/task/tensor_desc.h"
#include "sorvane/common/task/weights_layout.h"
#include "sorvane/common/tasks/softmax.h"

namespace sorvane {

using SelectedOperation = absl::StatusOr<std::unique_ptr<GPUOperation>>;

SelectedOperation SelectLSTM(const OperationDef& op_def,
                             const GpuInfo& gpu_info);
SelectedOperation SelectReLU(const ReLUAttributes& attr,
                             const OperationDef& op_def);
SelectedOperation SelectPReLU(const PReLUAttributes& attr,
                              const GpuInfo& gpu_info,
                              const OperationDef& op_def);
SelectedOperation SelectPooling(const Pooling2DAttributes& attr,
                                const GpuInfo& gpu_info,
                                const OperationDef& op_def);
SelectedOperation SelectMaxUnpooling(const MaxUnpooling2DAttributes& attr,
                                     const GpuInfo& gpu_info,
                                     const OperationDef& op_def);
SelectedOperation SelectAdd(const OperationDef& op_def,
                            const std::vector<int>& channels,
                            int dst_channels);
// Unimplemented for any axis but width.
SelectedOperation SelectGather(const GatherAttributes& attr,
                               const OperationDef& op_def);
SelectedOperation SelectResampler(const OperationDef& op_def,
                                  const GpuInfo& gpu_info);
SelectedOperation SelectResize(const Resize2DAttributes& attr,
                               const OperationDef& op_def);
// Along channels, or along height, width, batch or depth; Unimplemented
// for any other axis.
SelectedOperation SelectConcat(const ConcatAttributes& attr,
                               const std::vector<int>& channels,
                               const OperationDef& op_def,
                               const GpuInfo& gpu_info);
SelectedOperation SelectDWConvolutionDynamicWeights(
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def);
// The 4-channel reshape when both channel counts are multiples of 4.
SelectedOperation SelectReshape(int src_channels, int dst_channels,
                                const OperationDef& op_def);
SelectedOperation SelectSpaceToDepth(const SpaceToDepthAttributes& attr,
                                     const OperationDef& op_def);
SelectedOperation SelectDepthToSpace(const SpaceToDepthAttributes& attr,
                                     const OperationDef& op_def);
SelectedOperation SelectSplit(const SplitAttributes& attr,
                              const GpuInfo& gpu_info,
                              const std::vector<int>& channels,
                              const OperationDef& op_def);
SelectedOperation SelectPadding(const PadAttributes& attr,
                                const OperationDef& op_def);
SelectedOperation SelectStridedSlice(const SliceAttributes& attr,
                                     const OperationDef& op_def);
SelectedOperation SelectReduce(const std::set<Axis>& axes,
                               const BHWC& src_shape, OperationType op_type,
                               const OperationDef& op_def,
                               const GpuInfo& gpu_info);
// The one-work-item-per-pixel kernel for few pixels (t = w * b * h <= 31,
// and below 8 with 8192 channels or more), else the general one.
SelectedOperation SelectSoftmax(const GpuInfo& gpu_info, const BHWC& src_shape,
                                const OperationDef& op_def,
                                const SoftmaxRuntimeCheckDesc& check);
SelectedOperation SelectTile(const OperationDef& op_def, const BHWC& src_shape);
SelectedOperation SelectTranspose(const TransposeAttributes& attr,
                                  const OperationDef& op_def);
// The 4x4-to-36 transforms on Apple and AMD with tile 6, else the tiled
// ones.
SelectedOperation SelectWinograd3x3Forward(const GpuInfo& gpu_info,
                                           const Padding2D& padding,
                                           const OperationDef& op_def,
                                           int tile);
SelectedOperation SelectWinograd3x3Backward(
    const GpuInfo& gpu_info, const OperationDef& op_def, int tile,
    const Tensor<Linear, DataType::FLOAT32>& bias);
SelectedOperation SelectQuantizeAndDequantize(
    const QuantizeAndDequantizeAttributes& attr, const OperationDef& op_def);
SelectedOperation SelectCast(const OperationDef& op_def,
                             const GpuInfo& gpu_info);
SelectedOperation SelectCumsum(const OperationDef& op_def,
                               const CumsumAttributes& attr);
SelectedOperation SelectOneHot(const OperationDef& op_def,
                               const OneHotAttributes& attr);
SelectedOperation SelectSelectV2(const OperationDef& op_def,
                                 const SelectV2Attributes& attr);
// `hints` are not read.
SelectedOperation SelectConverterToConvWeights(
    const OHWI& weights_shape, const WeightsDescription& weights_desc,
    const OperationDef& op_def, const ModelHints& hints, Layout input_layout);

}  // namespace sorvane

#endif  // SORVANE_COMMON_SELECTORS_SIMPLE_SELECTORS_H_
