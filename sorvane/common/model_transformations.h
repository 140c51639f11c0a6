#ifndef SORVANE_COMMON_MODEL_TRANSFORMATIONS_H_
#define SORVANE_COMMON_MODEL_TRANSFORMATIONS_H_

// The rewrite pipeline run after a TFLite import, and the three passes a
// GPU back end runs before building its model.

#include "sorvane/common/model_transformer.h"

namespace sorvane {

// Runs the sixteen named passes in order; false at the first pass that
// reports INVALID (the transformer keeps its message), later passes not
// run.
bool ApplyModelTransformations(ModelTransformer* transformer);
// The same without the last seven passes (padding merges and convolution
// fusions): a graph to compare with its fused form.
bool ApplyModelTransformationsWithoutFusions(ModelTransformer* transformer);

// "add_bias", "merge_padding" and "global pooling to mean"; OK, or the
// internal error naming the pass that failed.
absl::Status ApplyBackendTransformations(ModelTransformer* transformer);

}  // namespace sorvane

#endif  // SORVANE_COMMON_MODEL_TRANSFORMATIONS_H_
