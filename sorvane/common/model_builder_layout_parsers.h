#ifndef SORVANE_COMMON_MODEL_BUILDER_LAYOUT_PARSERS_H_
#define SORVANE_COMMON_MODEL_BUILDER_LAYOUT_PARSERS_H_

// Parsers of the reduction, reshaping, activation, quantization, resize,
// transposed-convolution, slicing, padding, permutation and selection
// operators.

#include <memory>

#include "sorvane/common/operation_parser.h"
#include "sorvane/common/operations.h"

namespace sorvane {

// Reductions and regrouping.
std::unique_ptr<TFLiteOperationParser> NewMeanParser();
// `type` is one of reduce_sum, reduce_product, reduce_maximum,
// reduce_minimum.
std::unique_ptr<TFLiteOperationParser> NewReduceParser(OperationType type);
std::unique_ptr<TFLiteOperationParser> NewReshapeParser();
std::unique_ptr<TFLiteOperationParser> NewPackParser();
std::unique_ptr<TFLiteOperationParser> NewUnpackParser();
std::unique_ptr<TFLiteOperationParser> NewSplitParser();
std::unique_ptr<TFLiteOperationParser> NewSplitVParser();
std::unique_ptr<TFLiteOperationParser> NewTileParser();
std::unique_ptr<TFLiteOperationParser> NewSpaceToDepthParser();

// Activations, quantization, resize and transposed convolutions.
std::unique_ptr<TFLiteOperationParser> NewHardSwishParser();
// The clips are (0, 0) for RELU and LEAKY_RELU, (-1, 1), (0, 6).
std::unique_ptr<TFLiteOperationParser> NewReLUParser(int clip_min,
                                                     int clip_max);
std::unique_ptr<TFLiteOperationParser> NewPReLUParser();
std::unique_ptr<TFLiteOperationParser> NewQuantizeParser();
std::unique_ptr<TFLiteOperationParser> NewSoftmaxParser();
std::unique_ptr<TFLiteOperationParser> NewResize2DParser(SamplingType type);
std::unique_ptr<TFLiteOperationParser> NewTransposeConvBuiltinParser();
// The custom "Convolution2DTransposeBias", "MaxUnpooling2D", "Resampler".
std::unique_ptr<TFLiteOperationParser> NewTransposeConvCustomParser();
std::unique_ptr<TFLiteOperationParser> NewUnpooling2DParser();
std::unique_ptr<TFLiteOperationParser> NewResamplerParser();

// Slicing, padding, permutation and selection.
std::unique_ptr<TFLiteOperationParser> NewSliceParser();
std::unique_ptr<TFLiteOperationParser> NewStridedSliceParser();
std::unique_ptr<TFLiteOperationParser> NewPadParser(bool mirror);
std::unique_ptr<TFLiteOperationParser> NewTransposeParser();
std::unique_ptr<TFLiteOperationParser> NewOneHotParser();
std::unique_ptr<TFLiteOperationParser> NewSelectV2Parser();

}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_BUILDER_LAYOUT_PARSERS_H_
