/*
 * Registers one maker, which wraps the normalization task built for the node's first input shape
 * into a MadeKernel with no weights description.
 */
#include "sorvane/testing/kernel_road_fusion.h"

#include <memory>

#include "sorvane/common/tasks/mean_stddev_normalization.h"

namespace sorvane::testing {
namespace {

// The factory returns no status, so every node of this type gets a kernel.
absl::StatusOr<MadeKernel> MakeMeanStdDevNormalization(
    const KernelRequest& request) {
  return MadeKernel{std::make_unique<MeanStdDevNormalization>(
                        CreateMeanStdDevNormalization(
                            request.definition, *request.gpu_info,
                            request.input_shapes[0], 1.0e-8f,
                            /*two_step=*/true)),
                    {}};
}

}  // namespace

void AddFusionMakers(std::map<std::string, KernelMaker>* makers) {
  (*makers)["mean_stddev_normalization"] = MakeMeanStdDevNormalization;
}

}  // namespace sorvane::testing
