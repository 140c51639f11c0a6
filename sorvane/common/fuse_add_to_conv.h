#ifndef SORVANE_COMMON_FUSE_ADD_TO_CONV_H_
#define SORVANE_COMMON_FUSE_ADD_TO_CONV_H_

// Constant additions folded into the bias of the convolution-like node
// before or after them.

#include <memory>

#include "sorvane/common/model_transformer.h"
#include "sorvane/common/operations.h"

namespace sorvane {

// bias[k] += p(k) for k < channels; an empty bias starts as zeros.
void FuseBiasWithAddAttributes(const ElementwiseAttributes& add_attr,
                               int channels,
                               Tensor<Linear, DataType::FLOAT32>* bias);

// An addition before an ungrouped, unpadded convolution: bias[k] grows by
// the sum over c, y, x of p(c) * W[k][y][x][c].
void FuseAddWithConvolution2D(const ElementwiseAttributes& add_attr,
                              Convolution2DAttributes* attr);

std::unique_ptr<SequenceTransformation> NewMergeConvolutionWithAdd();
std::unique_ptr<SequenceTransformation> NewMergeAddWithConvolution();

}  // namespace sorvane

#endif  // SORVANE_COMMON_FUSE_ADD_TO_CONV_H_
