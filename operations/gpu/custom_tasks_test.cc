// The TFLite GPU names of the custom tasks are the engine's functions.

#include "operations/gpu/custom_tasks.h"

#include <type_traits>

#include "gtest/gtest.h"

namespace {

// True only for one and the same function.
template <auto F, auto G>
struct Same : std::false_type {};
// The partial specialization matches only when both template arguments are the same value, so two
// distinct functions, even with identical signatures and bodies, fall through to the false
// primary.
template <auto F>
struct Same<F, F> : std::true_type {};

// Each check takes the address of the tflite::gpu name and of the sorvane function; the build
// fails if the name ever resolves to a different function, such as a wrapper.
static_assert(Same<&tflite::gpu::CreateKeepIfMax2dPt2,
                   &sorvane::CreateKeepIfMax2dPt2>::value);
static_assert(Same<&tflite::gpu::CreateKeepIfMax2dPt2FromNode,
                   &sorvane::CreateKeepIfMax2dPt2FromNode>::value);
static_assert(Same<&tflite::gpu::CreateLandmarksToTransformMatrixV1,
                   &sorvane::CreateLandmarksToTransformMatrixV1>::value);
static_assert(Same<&tflite::gpu::CreateLandmarksToTransformMatrixV2,
                   &sorvane::CreateLandmarksToTransformMatrixV2>::value);
static_assert(Same<&tflite::gpu::CreateLandmarksToTransformMatrixFromNode,
                   &sorvane::CreateLandmarksToTransformMatrixFromNode>::value);
static_assert(Same<&tflite::gpu::CreateRoIToTransformMatrix,
                   &sorvane::CreateRoIToTransformMatrix>::value);
static_assert(Same<&tflite::gpu::CreateRoIToTransformMatrixFromNode,
                   &sorvane::CreateRoIToTransformMatrixFromNode>::value);
static_assert(Same<&tflite::gpu::CreateTransformLandmarks,
                   &sorvane::CreateTransformLandmarks>::value);
static_assert(Same<&tflite::gpu::CreateTransformLandmarksFromNode,
                   &sorvane::CreateTransformLandmarksFromNode>::value);
static_assert(Same<&tflite::gpu::CreateTransformTensorBilinear,
                   &sorvane::CreateTransformTensorBilinear>::value);
static_assert(Same<&tflite::gpu::CreateTransformTensorBilinearFromNode,
                   &sorvane::CreateTransformTensorBilinearFromNode>::value);
// Together the twelve checks cover every name custom_tasks.h declares; a name added there has no
// check until one is added here.
static_assert(
    Same<&tflite::gpu::SelectDefault, &sorvane::SelectDefault>::value);

}  // namespace
