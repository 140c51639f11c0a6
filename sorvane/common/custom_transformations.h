#ifndef SORVANE_COMMON_CUSTOM_TRANSFORMATIONS_H_
#define SORVANE_COMMON_CUSTOM_TRANSFORMATIONS_H_

// The first rewrites after import: version 2 forms of the custom operations
// to the forms the back end builds.

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// Runs "transform_landmarks_v2_to_v1", "roi_v2_to_v1",
// "transform_tensor_bilinear_v2_to_v1" and
// "landmarks_to_transform_matrix_v2_with_mul" in this order; false, and no
// later pass, when a pass reports INVALID.
bool ApplyCustomTransformations(ModelTransformer* transformer);

}  // namespace sorvane

#endif  // SORVANE_COMMON_CUSTOM_TRANSFORMATIONS_H_
