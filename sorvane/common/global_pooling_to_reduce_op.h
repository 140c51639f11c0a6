#ifndef SORVANE_COMMON_GLOBAL_POOLING_TO_REDUCE_OP_H_
#define SORVANE_COMMON_GLOBAL_POOLING_TO_REDUCE_OP_H_

#include <memory>

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// An average pooling over the whole height and width becomes "mean".
std::unique_ptr<NodeTransformation> NewGlobalPoolingToReduceOp();

}  // namespace sorvane

#endif  // SORVANE_COMMON_GLOBAL_POOLING_TO_REDUCE_OP_H_
