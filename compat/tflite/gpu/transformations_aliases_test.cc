/*
 * Checks that the TFLite GPU names refer to the engine's own types and pass factories, not
 * separate copies. The static_asserts compare types at compile time, and the test compares
 * function addresses at run time.
 */
#include <type_traits>

#include "compat/tflite/gpu/model_transformations.h"
#include "gtest/gtest.h"

namespace {

static_assert(std::is_same_v<tflite::gpu::LSTMOperationParser,
                             sorvane::LSTMOperationParser>);
static_assert(std::is_same_v<tflite::gpu::SequenceTransformation,
                             sorvane::SequenceTransformation>);

TEST(TfliteGpuAliasesTest, RewritePassesAreTheEnginesOwn) {
  // The explicit function-pointer type pins down which signature the address is taken from, so
  // both sides of the comparison name the same function.
  bool (*apply)(sorvane::ModelTransformer*) =
      &tflite::gpu::ApplyModelTransformations;
  EXPECT_EQ(apply, static_cast<bool (*)(sorvane::ModelTransformer*)>(
                       &sorvane::ApplyModelTransformations));
  EXPECT_EQ(&tflite::gpu::NewAddBias, &sorvane::NewAddBias);
  EXPECT_EQ(&tflite::gpu::NewMergePaddingWithAdd,
            &sorvane::NewMergePaddingWithAdd);
  EXPECT_EQ(&tflite::gpu::NewGlobalPoolingToReduceOp,
            &sorvane::NewGlobalPoolingToReduceOp);
  EXPECT_EQ(&tflite::gpu::NewMergeConvolutionWithMul,
            &sorvane::NewMergeConvolutionWithMul);
}

}  // namespace
