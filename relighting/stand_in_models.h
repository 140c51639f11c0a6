#ifndef RELIGHTING_STAND_IN_MODELS_H_
#define RELIGHTING_STAND_IN_MODELS_H_

// Small image-to-image models for the relighting roles that no public model
// fills, each one strided convolution. The normals and albedo stand-ins take
// a [1, 144, 256, 3] float image in [0, 1] and give a [1, 72, 128, C] image
// (2 x 2 blocks).

#include "absl/status/statusor.h"
#include "sorvane/testing/model_editor/model_editor.h"

namespace orvanta::model_tools {

enum class StandInOutput {
  // The same value at every pixel, whatever the input.
  kConstant,
  // The mean of each 2 x 2 block of the input, so that tests can see flips
  // and channel order through the model.
  kFollowsInput,
};

// Normals (C = 3). Constant: (0.5, 0.5, 1.0), a surface facing the camera.
// Following the input: channel c is the input's channel c.
ModelEditor MakeNormalsStandIn(StandInOutput output);

// Albedo (C = 1). Constant: 1.0. Following the input: the input's red
// channel.
ModelEditor MakeAlbedoStandIn(StandInOutput output);

// Environment light: a [1, 256, 256, 3] face crop in [-0.5, 0.5] to a
// [1, 32, 32, 3] log-radiance probe, 4 times the mean of each 8 x 8 block, so
// the probe is bright where the crop is brighter than mid-grey.
ModelEditor MakeLightStandIn();

// A cheap stand-in of the image classifier `real`: the same input and output
// tensors (name, type, shape, quantization) and the same metadata, scoring
// each class as a fixed linear function of the input's channel means, so
// that scores still follow the image. For fuzzing the code around the
// classifier, where the real network's cost would leave no time to run
// inputs. `real` must have one [1, H, W, 3] input and one [1, N] output, all
// uint8 or all float.
absl::StatusOr<ModelEditor> MakeClassifierStandIn(ModelEditor& real);

}  // namespace orvanta::model_tools

#endif  // RELIGHTING_STAND_IN_MODELS_H_
