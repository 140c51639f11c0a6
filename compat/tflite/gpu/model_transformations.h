#ifndef COMPAT_TFLITE_GPU_MODEL_TRANSFORMATIONS_H_
#define COMPAT_TFLITE_GPU_MODEL_TRANSFORMATIONS_H_

// The TFLite GPU names of the engine's rewrite passes and LSTM parser: the
// same functions and types under a second name.

#include "sorvane/common/add_bias.h"
#include "sorvane/common/add_quant_adjustments.h"
#include "sorvane/common/fuse_add_to_conv.h"
#include "sorvane/common/fuse_mul_to_conv.h"
#include "sorvane/common/global_pooling_to_reduce_op.h"
#include "sorvane/common/lstm_parser.h"
#include "sorvane/common/make_fully_connected.h"
#include "sorvane/common/make_padding.h"
#include "sorvane/common/merge_densify.h"
#include "sorvane/common/merge_padding_with.h"
#include "sorvane/common/model_transformations.h"
#include "sorvane/common/remove_noop.h"

namespace tflite {
namespace gpu {

using ::sorvane::ApplyModelTransformations;
using ::sorvane::LSTMOperationParser;
using ::sorvane::NewAddBias;
using ::sorvane::NewAddQuantAdjustments;
using ::sorvane::NewGlobalPoolingToReduceOp;
using ::sorvane::NewMakeFullyConnectedFromConvolution;
using ::sorvane::NewMakePaddingFromConcat;
using ::sorvane::NewMergeAddWithConvolution;
using ::sorvane::NewMergeConvolutionWithAdd;
using ::sorvane::NewMergeConvolutionWithMul;
using ::sorvane::NewMergeDensify;
using ::sorvane::NewMergeMulWithConvolution;
using ::sorvane::NewMergePaddingWithAdd;
using ::sorvane::NewMergePaddingWithConvolution2D;
using ::sorvane::NewMergePaddingWithDepthwiseConvolution;
using ::sorvane::NewMergePaddingWithPooling;
using ::sorvane::NewRemoveDegenerateUpsampling;
using ::sorvane::NewRemoveIdentityReshape;
using ::sorvane::NewRemoveIdentityStridedSlice;
using ::sorvane::NewRemoveSingleInputAdd;
using ::sorvane::NewRemoveSingleInputConcat;
using ::sorvane::SequenceTransformation;

}  // namespace gpu
}  // namespace tflite

#endif  // COMPAT_TFLITE_GPU_MODEL_TRANSFORMATIONS_H_
