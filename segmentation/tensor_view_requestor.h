#ifndef SEGMENTATION_TENSOR_VIEW_REQUESTOR_H_
#define SEGMENTATION_TENSOR_VIEW_REQUESTOR_H_

#include <vector>

#include "framework/api2/builder.h"
#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/formats/tensor.h"

namespace kavemi::nubrix {

// Passes tensor vectors on unchanged (moved, not copied) once every tensor
// has its data on the side the options name, CPU memory or a GL buffer, so
// that the next node finds it there. Needs the GPU service.
class TensorViewRequestor : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<orvanta::Tensor>>
      kInTensors{"TENSORS"};
  static constexpr orvanta::api2::Output<std::vector<orvanta::Tensor>>
      kOutTensors{"TENSORS"};
  ORV_NODE_INTERFACE(::kavemi::nubrix::TensorViewRequestor, kInTensors,
                     kOutTensors);
};

enum class TensorViewType { kCpu = 0, kGpu = 1 };

// Adds a TensorViewRequestor for `view` on `tensors`; returns its output.
orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> RequestTensorView(
    orvanta::api2::builder::Source<std::vector<orvanta::Tensor>> tensors,
    TensorViewType view, orvanta::api2::builder::Graph& graph);

}  // namespace kavemi::nubrix

#endif  // SEGMENTATION_TENSOR_VIEW_REQUESTOR_H_
