/*
 * Maps each kernel family to the factory call that builds its GPU operation, and returns the
 * result as a SelectedOperation, which is a status or an owned pointer. The factory's result
 * reaches that type through Own or OwnedValue from owned_operation.h. Most selectors pass their
 * arguments on unchanged, often in a different order from the one the factory takes. A few pick a
 * variant: concat by axis, reshape and tile by whether channels divide by 4, softmax by pixel and
 * channel counts, and the Winograd transforms by GPU vendor and tile size. Gather and Concat can
 * refuse before any factory runs.
 */
#include "sorvane/common/selectors/simple_selectors.h"

#include "sorvane/common/selectors/owned_operation.h"
#include "sorvane/common/tasks/add.h"
#include "sorvane/common/tasks/cast.h"
#include "sorvane/common/tasks/concat.h"
#include "sorvane/common/tasks/conv_weights_converter.h"
#include "sorvane/common/tasks/cumsum.h"
#include "sorvane/common/tasks/depthwise_conv.h"
#include "sorvane/common/tasks/gather.h"
#include "sorvane/common/tasks/lstm.h"
#include "sorvane/common/tasks/one_hot.h"
#include "sorvane/common/tasks/padding.h"
#include "sorvane/common/tasks/pooling.h"
#include "sorvane/common/tasks/prelu.h"
#include "sorvane/common/tasks/quantize_and_dequantize.h"
#include "sorvane/common/tasks/reduce.h"
#include "sorvane/common/tasks/relu.h"
#include "sorvane/common/tasks/resampler.h"
#include "sorvane/common/tasks/reshape.h"
#include "sorvane/common/tasks/resize.h"
#include "sorvane/common/tasks/select_v2.h"
#include "sorvane/common/tasks/space_to_depth.h"
#include "sorvane/common/tasks/split.h"
#include "sorvane/common/tasks/strided_slice.h"
#include "sorvane/common/tasks/tile.h"
#include "sorvane/common/tasks/transpose.h"
#include "sorvane/common/tasks/winograd.h"
#include "sorvane/common/tasks/winograd_tiled.h"

namespace sorvane {

SelectedOperation SelectLSTM(const OperationDef& op_def,
                             const GpuInfo& gpu_info) {
  // The LSTM factory gets only the definition and the GPU info; no attributes are passed.
  return Own(CreateLSTM(op_def, gpu_info));
}

SelectedOperation SelectReLU(const ReLUAttributes& attr,
                             const OperationDef& op_def) {
  return OwnedValue(CreateReLU(op_def, attr));
}

SelectedOperation SelectPReLU(const PReLUAttributes& attr,
                              const GpuInfo& gpu_info,
                              const OperationDef& op_def) {
  return Own(CreatePReLU(gpu_info, op_def, attr));
}

SelectedOperation SelectPooling(const Pooling2DAttributes& attr,
                                const GpuInfo& gpu_info,
                                const OperationDef& op_def) {
  return Own(CreatePooling(op_def, gpu_info, attr));
}

SelectedOperation SelectMaxUnpooling(const MaxUnpooling2DAttributes& attr,
                                     const GpuInfo& gpu_info,
                                     const OperationDef& op_def) {
  return Own(CreateMaxUnpooling(gpu_info, op_def, attr));
}

SelectedOperation SelectAdd(const OperationDef& op_def,
                            const std::vector<int>& channels,
                            int dst_channels) {
  return Own(CreateAdd(op_def, channels, dst_channels));
}

SelectedOperation SelectGather(const GatherAttributes& attr,
                               const OperationDef& op_def) {
  // A non-width axis, such as HEIGHT or CHANNELS, returns the error here, and CreateGather is
  // never called.
  if (attr.axis != Axis::WIDTH) {
    return absl::UnimplementedError(
        "No gather for this axis. Only Width axis supported.");
  }
  return Own(CreateGather(op_def, attr));
}

SelectedOperation SelectResampler(const OperationDef& op_def,
                                  const GpuInfo& gpu_info) {
  return Own(CreateResampler(gpu_info, op_def));
}

SelectedOperation SelectResize(const Resize2DAttributes& attr,
                               const OperationDef& op_def) {
  return OwnedValue(CreateResize(op_def, attr));
}

SelectedOperation SelectConcat(const ConcatAttributes& attr,
                               const std::vector<int>& channels,
                               const OperationDef& op_def,
                               const GpuInfo& gpu_info) {
  // Only concatenation along channels uses `channels` and `gpu_info`. The four batch and spatial
  // axes share one XY kernel built from the definition and attributes, so those two arguments are
  // ignored there.
  switch (attr.axis) {
    case Axis::CHANNELS:
      return Own(CreateConcatZ(op_def, channels, gpu_info));
    case Axis::BATCH:
    case Axis::DEPTH:
    case Axis::HEIGHT:
    case Axis::WIDTH:
      return OwnedValue(CreateConcatXY(op_def, attr));
    default:
      // Reached for any axis value outside the five listed. An axis added to the enum fails at
      // selection until it gets a case here.
      return absl::UnimplementedError("No concat for this axis.");
  }
}

SelectedOperation SelectDWConvolutionDynamicWeights(
    const DepthwiseConvolution2DAttributes& attr, const GpuInfo& gpu_info,
    const OperationDef& op_def) {
  return Own(CreateDepthwiseConvolution2DDynamicWeights(gpu_info, op_def, attr));
}

SelectedOperation SelectReshape(int src_channels, int dst_channels,
                                const OperationDef& op_def) {
  // Both counts must divide by 4 for the x4 variant. For example, 8 to 12 channels qualifies,
  // while 8 to 6 falls to the general reshape because 6 % 4 is 2. A count of 0 also passes, since
  // 0 % 4 is 0.
  if (src_channels % 4 == 0 && dst_channels % 4 == 0) {
    return OwnedValue(CreateReshapex4(op_def));
  }
  return OwnedValue(CreateReshape(op_def));
}

SelectedOperation SelectSpaceToDepth(const SpaceToDepthAttributes& attr,
                                     const OperationDef& op_def) {
  return OwnedValue(CreateSpaceToDepth(op_def, attr));
}

SelectedOperation SelectDepthToSpace(const SpaceToDepthAttributes& attr,
                                     const OperationDef& op_def) {
  // Takes the same SpaceToDepthAttributes type as SelectSpaceToDepth; only the factory differs.
  return OwnedValue(CreateDepthToSpace(op_def, attr));
}

SelectedOperation SelectSplit(const SplitAttributes& attr,
                              const GpuInfo& gpu_info,
                              const std::vector<int>& channels,
                              const OperationDef& op_def) {
  return Own(CreateSplit(gpu_info, op_def, attr, channels));
}

SelectedOperation SelectPadding(const PadAttributes& attr,
                                const OperationDef& op_def) {
  return OwnedValue(CreatePadding(op_def, attr));
}

SelectedOperation SelectStridedSlice(const SliceAttributes& attr,
                                     const OperationDef& op_def) {
  return OwnedValue(CreateStridedSlice(op_def, attr));
}

SelectedOperation SelectReduce(const std::set<Axis>& axes,
                               const BHWC& src_shape, OperationType op_type,
                               const OperationDef& op_def,
                               const GpuInfo& gpu_info) {
  return OwnedValue(CreateReduce(axes, src_shape, op_type, op_def, gpu_info));
}

SelectedOperation SelectSoftmax(const GpuInfo& gpu_info, const BHWC& src_shape,
                                const OperationDef& op_def,
                                const SoftmaxRuntimeCheckDesc& check) {
  // Batch, height and width are folded into one pixel count, and channels are judged separately.
  const int pixels = src_shape.w * src_shape.b * src_shape.h;
  // The general kernel is chosen for more than 31 pixels, or for 8 to 31 pixels with at least 8192
  // channels; all other shapes get the 1x1 kernel. For example, 1x4x4 gives 16 pixels: with 8192
  // channels it takes the general kernel, and with 1000 channels the 1x1 one. A 1x2x2 shape gives
  // 4 pixels and takes the 1x1 kernel at any channel count.
  if (pixels > 31 || (pixels >= 8 && src_shape.c >= 8192)) {
    return OwnedValue(CreateSoftmax(op_def, gpu_info, src_shape, check));
  }
  return OwnedValue(CreateSoftmax1x1(op_def, gpu_info, src_shape, check));
}

SelectedOperation SelectTile(const OperationDef& op_def,
                             const BHWC& src_shape) {
  // Only the first source and first destination descriptors are read, so the definition must hold
  // at least one of each. The flag is true when the channel count divides by 4: 12 channels gives
  // true, and 6 gives false.
  return OwnedValue(CreateTile(op_def.src_tensors[0], op_def.dst_tensors[0],
                               src_shape.c % 4 == 0));
}

SelectedOperation SelectTranspose(const TransposeAttributes& attr,
                                  const OperationDef& op_def) {
  return OwnedValue(CreateTranspose(op_def, attr));
}

SelectedOperation SelectWinograd3x3Forward(const GpuInfo& gpu_info,
                                           const Padding2D& padding,
                                           const OperationDef& op_def,
                                           int tile) {
  // This is the same test as in SelectWinograd3x3Backward, so for one GPU and tile both directions
  // come from the same family. The 4x4-to-36 factory is not given `tile`. Any other tile size or
  // vendor gets the tiled kernel, which is given the tile size.
  if ((gpu_info.IsApple() || gpu_info.IsAMD()) && tile == 6) {
    return Own(CreateWinograd4x4To36(op_def, padding, gpu_info));
  }
  return Own(CreateWinograd3x3TiledXForward(gpu_info, op_def, padding, tile));
}

SelectedOperation SelectWinograd3x3Backward(
    const GpuInfo& gpu_info, const OperationDef& op_def, int tile,
    const Tensor<Linear, DataType::FLOAT32>& bias) {
  if ((gpu_info.IsApple() || gpu_info.IsAMD()) && tile == 6) {
    // The 36-to-4x4 factory gets only the definition and the bias, not `gpu_info` or `tile`.
    return Own(CreateWinograd36To4x4(op_def, bias));
  }
  return Own(CreateWinograd3x3TiledXBackward(gpu_info, op_def, bias, tile));
}

SelectedOperation SelectQuantizeAndDequantize(
    const QuantizeAndDequantizeAttributes& attr, const OperationDef& op_def) {
  return Own(CreateQuantizeAndDequantize(op_def, attr));
}

SelectedOperation SelectCast(const OperationDef& op_def,
                             const GpuInfo& gpu_info) {
  return Own(CreateCast(op_def, gpu_info));
}

SelectedOperation SelectCumsum(const OperationDef& op_def,
                               const CumsumAttributes& attr) {
  return OwnedValue(CreateCumsum(op_def, attr));
}

SelectedOperation SelectOneHot(const OperationDef& op_def,
                               const OneHotAttributes& attr) {
  return Own(CreateOneHot(op_def, attr));
}

SelectedOperation SelectSelectV2(const OperationDef& op_def,
                                 const SelectV2Attributes& attr) {
  return Own(CreateSelectV2(op_def, attr));
}

SelectedOperation SelectConverterToConvWeights(
    const OHWI& weights_shape, const WeightsDescription& weights_desc,
    const OperationDef& op_def, const ModelHints& /*hints*/,
    Layout input_layout) {
  // The factory takes the definition first, then the shape, description and input layout, which
  // differs from this selector's parameter order.
  return Own(CreateConverterToConvWeights(op_def, weights_shape, weights_desc,
                                          input_layout));
}

}  // namespace sorvane
