#ifndef SORVANE_COMMON_MERGE_PADDING_WITH_H_
#define SORVANE_COMMON_MERGE_PADDING_WITH_H_

// Zero padding folded into the operation after it.

#include <memory>

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// A zero "pad" of height and width in front of a convolution or depthwise
// convolution becomes part of that operation's padding. In front of a
// pooling it is declined: pooling ignores padded cells (average) or never
// picks them (max), a zero cell would change the border results.
std::unique_ptr<SequenceTransformation> NewMergePaddingWithConvolution2D();
std::unique_ptr<SequenceTransformation> NewMergePaddingWithPooling();
std::unique_ptr<SequenceTransformation>
NewMergePaddingWithDepthwiseConvolution();

// A zero channel padding in front of an addition without constant operand
// is removed: the addition then combines values of different channel
// counts.
std::unique_ptr<NodeTransformation> NewMergePaddingWithAdd();

}  // namespace sorvane

#endif  // SORVANE_COMMON_MERGE_PADDING_WITH_H_
