#ifndef TOOLS_STAND_IN_MODELS_H_
#define TOOLS_STAND_IN_MODELS_H_

// Small image-to-image models for the relighting roles that no public model
// fills, each one strided convolution. The normals and albedo stand-ins take
// a [1, 144, 256, 3] float image in [0, 1] and give a [1, 72, 128, C] image
// (2 x 2 blocks).

#include "tools/model_editor.h"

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

}  // namespace orvanta::model_tools

#endif  // TOOLS_STAND_IN_MODELS_H_
