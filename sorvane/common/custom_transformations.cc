/*
 * Runs four rewriting passes over a model through one ModelTransformer, each built fresh by the
 * Run template and handed to Apply under its name. The calls are joined with &&, so a pass runs
 * only when every earlier Apply returned true.
 */
#include "sorvane/common/custom_transformations.h"

#include <memory>

#include "sorvane/common/tavoro/landmarks_to_transform_matrix.h"
#include "sorvane/common/tavoro/roi_to_transform_matrix.h"
#include "sorvane/common/tavoro/transform_landmarks.h"
#include "sorvane/common/tavoro/transform_tensor_bilinear.h"

namespace sorvane {
namespace {

template <typename Pass>
bool Run(ModelTransformer* transformer, const char* name) {
  // Each pass lives only for its own run.
  auto pass = std::make_unique<Pass>();
  // The pass is destroyed when Run returns, so Apply must not keep the pointer past this call.
  return transformer->Apply(name, pass.get());
}

}  // namespace

bool ApplyCustomTransformations(ModelTransformer* transformer) {
  return Run<TransformLandmarksV2ToV1>(transformer,
                                       "transform_landmarks_v2_to_v1") &&
         Run<RoIToTransformMatrixV2ToV1>(transformer, "roi_v2_to_v1") &&
         Run<TransformTensorBilinearV2ToV1>(
             transformer, "transform_tensor_bilinear_v2_to_v1") &&
         Run<LandmarksToTransformMatrixV2ToV2WithMul>(
             transformer, "landmarks_to_transform_matrix_v2_with_mul");
}

}  // namespace sorvane
