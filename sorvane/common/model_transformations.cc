/*
 * Builds the model rewrite pipeline out of pass runners, each of which creates its pass from a
 * factory, applies it through the transformer under its name, and then drops it. RunPipeline first
 * applies the custom transformations. It then runs a prefix of the fixed pass array in order and
 * stops at the first runner that returns false. The two model entry points differ only in how long
 * that prefix is. ApplyBackendTransformations runs three more runners one after another and turns
 * the first failure into an InternalError that names the pass.
 */
#include "sorvane/common/model_transformations.h"

#include <functional>
#include <iterator>
#include <memory>

#include "absl/status/status.h"
#include "sorvane/common/add_bias.h"
#include "sorvane/common/add_quant_adjustments.h"
#include "sorvane/common/custom_transformations.h"
#include "sorvane/common/fuse_add_to_conv.h"
#include "sorvane/common/fuse_mul_to_conv.h"
#include "sorvane/common/global_pooling_to_reduce_op.h"
#include "sorvane/common/make_fully_connected.h"
#include "sorvane/common/make_padding.h"
#include "sorvane/common/merge_densify.h"
#include "sorvane/common/merge_padding_with.h"
#include "sorvane/common/remove_noop.h"

namespace sorvane {
namespace {

// Each pass is created right before it runs and destroyed after.
using PassRunner = std::function<bool(ModelTransformer*)>;

// The factory is called on every invocation, so a runner used twice builds two separate passes.
template <typename Factory>
PassRunner Pass(const char* name, Factory factory) {
  // The pass is local to this lambda call and goes out of scope when Apply returns.
  return [name, factory](ModelTransformer* transformer) {
    auto pass = factory();
    return transformer->Apply(name, pass.get());
  };
}

// The pipeline from "merge_padding_with_convolution" on folds nodes into
// their neighbours.
constexpr int kFirstFusion = 9;

// The count depends on the order of kPipeline. Entries 0 to 8 run always, and kFirstFusion marks
// where the fusion entries begin, so any new non-fusion pass must go before index 9 and
// kFirstFusion must move with it.
bool RunPipeline(ModelTransformer* transformer, bool fusions) {
  const PassRunner kPipeline[] = {
      Pass("add_quant_adjustments", NewAddQuantAdjustments),
      Pass("remove_degenerate_upsampling", NewRemoveDegenerateUpsampling),
      Pass("remove_single_input_add", NewRemoveSingleInputAdd),
      Pass("remove_single_input_concat", NewRemoveSingleInputConcat),
      Pass("remove_identity_reshape", NewRemoveIdentityReshape),
      Pass("remove_identity_strided_slice", NewRemoveIdentityStridedSlice),
      Pass("make_padding_from_concat", NewMakePaddingFromConcat),
      Pass("make_fully_connected_from_convolution",
           NewMakeFullyConnectedFromConvolution),
      Pass("merge_densify", NewMergeDensify),
      Pass("merge_padding_with_convolution", NewMergePaddingWithConvolution2D),
      Pass("merge_padding_with_pooling", NewMergePaddingWithPooling),
      Pass("merge_padding_with_depthwise_convolution",
           NewMergePaddingWithDepthwiseConvolution),
      Pass("merge_convolution_with_mul", NewMergeConvolutionWithMul),
      Pass("merge_convolution_with_add", NewMergeConvolutionWithAdd),
      Pass("merge_add_with_convolution", NewMergeAddWithConvolution),
      Pass("merge_mul_with_convolution", NewMergeMulWithConvolution),
  };
  // The custom operations' version-2 forms become what the back end builds
  // before any other pass looks at them.
  if (!ApplyCustomTransformations(transformer)) return false;
  // With fusions the count is 16 and the last pass run is merge_mul_with_convolution. Without
  // fusions the count is 9, so indices 0 to 8 run, ending with merge_densify.
  const int count =
      fusions ? static_cast<int>(std::size(kPipeline)) : kFirstFusion;
  for (int i = 0; i < count; ++i) {
    // Later passes never see a graph that a failing pass left behind.
    if (!kPipeline[i](transformer)) return false;
  }
  return true;
}

}  // namespace

// Runs all sixteen passes, after the custom transformations.
bool ApplyModelTransformations(ModelTransformer* transformer) {
  return RunPipeline(transformer, /*fusions=*/true);
}

// Runs the custom transformations and then only the first nine passes.
bool ApplyModelTransformationsWithoutFusions(ModelTransformer* transformer) {
  return RunPipeline(transformer, /*fusions=*/false);
}

absl::Status ApplyBackendTransformations(ModelTransformer* transformer) {
  // Each runner builds and applies a single pass, and an early return keeps the later passes from
  // running.
  if (!Pass("add_bias", NewAddBias)(transformer)) {
    return absl::InternalError("Invalid add_bias transform");
  }
  if (!Pass("merge_padding", NewMergePaddingWithAdd)(transformer)) {
    return absl::InternalError("Invalid merge_padding transform");
  }
  if (!Pass("global pooling to mean",
            NewGlobalPoolingToReduceOp)(transformer)) {
    return absl::InternalError("Invalid global pooling to mean transform");
  }
  return absl::OkStatus();
}

}  // namespace sorvane
