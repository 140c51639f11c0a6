#ifndef SORVANE_COMMON_FUSE_MUL_TO_CONV_H_
#define SORVANE_COMMON_FUSE_MUL_TO_CONV_H_

// Constant multiplications folded into the weights of the convolution-like
// node before or after them. The arithmetic takes the multiplication's
// param as a linear float tensor (one factor per channel, long enough) or
// a float scalar; the passes check that before calling it.

#include <memory>

#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operations.h"

namespace sorvane {

// A multiplication after the node scales output channel k by p(k).
void FuseConvolution2DWithMultiply(const ElementwiseAttributes& mul_attr,
                                   Convolution2DAttributes* attr);
void FuseConvolutionTransposedWithMultiply(
    const ElementwiseAttributes& mul_attr,
    ConvolutionTransposedAttributes* attr);
void FuseDepthwiseConvolution2DWithMultiply(
    const ElementwiseAttributes& mul_attr,
    DepthwiseConvolution2DAttributes* attr);
void FuseFullyConnectedWithMultiply(const ElementwiseAttributes& mul_attr,
                                    FullyConnectedAttributes* attr);

// A multiplication before the node scales input channel c by p(c).
void FuseMultiplyWithConvolution2D(const ElementwiseAttributes& mul_attr,
                                   Convolution2DAttributes* attr);
void FuseMultiplyWithConvolutionTransposed(
    const ElementwiseAttributes& mul_attr,
    ConvolutionTransposedAttributes* attr);
void FuseMultiplyWithDepthwiseConvolution2D(
    const ElementwiseAttributes& mul_attr,
    DepthwiseConvolution2DAttributes* attr);
void FuseMultiplyWithFullyConnected(const ElementwiseAttributes& mul_attr,
                                    FullyConnectedAttributes* attr);

std::unique_ptr<SequenceTransformation> NewMergeConvolutionWithMul();
std::unique_ptr<SequenceTransformation> NewMergeMulWithConvolution();

namespace fusion_internal {

// p(k) of a linear tensor or float scalar param.
float ParamAt(const TensorOrScalar& param, int k);
// A linear float tensor or a float scalar.
bool IsLinearOrFloatScalar(const TensorOrScalar& param);
// True when a linear param holds at least `channels` values (a scalar
// always does).
bool CoversChannels(const TensorOrScalar& param, int channels);

inline constexpr char kTooShort[] =
    "The constant holds fewer values than the channels it scales.";

// The first checks of every fold of the element-wise node `elementwise`
// (of `type`) into `conv`: the constant to fold, or null with `*result`
// the result to give. Without attributes the node is a product of two
// runtime values when `attributes_optional` (SKIPPED), else malformed.
const ElementwiseAttributes* FoldableConstant(
    GraphFloat32* graph, const Node& conv, const Node& elementwise,
    OperationType type, bool attributes_optional, const char* forms_message,
    TransformResult* result);

}  // namespace fusion_internal
}  // namespace sorvane

#endif  // SORVANE_COMMON_FUSE_MUL_TO_CONV_H_
