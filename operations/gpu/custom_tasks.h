#ifndef OPERATIONS_GPU_CUSTOM_TASKS_H_
#define OPERATIONS_GPU_CUSTOM_TASKS_H_

// The TFLite GPU names of the custom operations' GPU engine tasks and of
// their selector: aliases, one implementation under two names.

#include "sorvane/common/selectors/tavoro/default_selector.h"
#include "sorvane/common/tasks/tavoro/custom/keep_if_max_2d.h"
#include "sorvane/common/tasks/tavoro/custom/landmarks_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/roi_to_transform_matrix.h"
#include "sorvane/common/tasks/tavoro/custom/transform_landmarks.h"
#include "sorvane/common/tasks/tavoro/custom/transform_tensor_bilinear.h"

namespace tflite {
namespace gpu {

using ::sorvane::CreateKeepIfMax2dPt2;
using ::sorvane::CreateKeepIfMax2dPt2FromNode;
using ::sorvane::CreateLandmarksToTransformMatrixFromNode;
using ::sorvane::CreateLandmarksToTransformMatrixV1;
using ::sorvane::CreateLandmarksToTransformMatrixV2;
using ::sorvane::CreateRoIToTransformMatrix;
using ::sorvane::CreateRoIToTransformMatrixFromNode;
using ::sorvane::CreateTransformLandmarks;
using ::sorvane::CreateTransformLandmarksFromNode;
using ::sorvane::CreateTransformTensorBilinear;
using ::sorvane::CreateTransformTensorBilinearFromNode;
using ::sorvane::SelectDefault;

}  // namespace gpu
}  // namespace tflite

#endif  // OPERATIONS_GPU_CUSTOM_TASKS_H_
