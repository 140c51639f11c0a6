#ifndef RELIGHTING_NORMALS_POSTPROCESSING_CALCULATOR_H_
#define RELIGHTING_NORMALS_POSTPROCESSING_CALCULATOR_H_

#include <utility>
#include <vector>

#include "framework/api2/builder.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_buffer.h"

namespace kavemi::nubrix {

// Turns the output tensor of a normals or albedo model (one float tensor
// [1, height, width, 1 or 3]) into an RGBA half-float image: rgb are the
// tensor's channels (the missing ones 0), alpha is 1. The image has the
// size of OUTPUT_SIZE (width, height) when connected, else the options'
// output_width / output_height where set, else the tensor's.
class NormalsPostProcessing : public orvanta::api2::NodeIntf {
 public:
  // Optional only so that the contract can name it when missing.
  static constexpr orvanta::api2::Input<std::vector<orvanta::Tensor>>::Optional
      kInputTensors{"TENSORS"};
  static constexpr orvanta::api2::Input<std::pair<int, int>>::Optional
      kInputOutputSize{"OUTPUT_SIZE"};
  static constexpr orvanta::api2::Output<orvanta::GpuBuffer> kOutput{"OUTPUT"};
  ORV_NODE_INTERFACE(::kavemi::nubrix::NormalsPostProcessing, kInputTensors,
                     kInputOutputSize, kOutput);
};

// Adds a NormalsPostProcessing node on `tensors` with the output `size`;
// returns its image.
orvanta::api2::builder::Source<orvanta::GpuBuffer> RunNormalsPostprocessing(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    orvanta::api2::builder::Source<std::pair<int, int>> size,
    orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // RELIGHTING_NORMALS_POSTPROCESSING_CALCULATOR_H_
