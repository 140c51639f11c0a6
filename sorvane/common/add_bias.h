#ifndef SORVANE_COMMON_ADD_BIAS_H_
#define SORVANE_COMMON_ADD_BIAS_H_

#include <memory>

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// Gives every convolution-like node a bias of its output channel count:
// zeros when it has none, its last value repeated when it is shorter. A
// longer bias is INVALID: cutting it would drop values silently.
std::unique_ptr<NodeTransformation> NewAddBias();

}  // namespace sorvane

#endif  // SORVANE_COMMON_ADD_BIAS_H_
