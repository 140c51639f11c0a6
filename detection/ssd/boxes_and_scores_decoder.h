#ifndef DETECTION_SSD_BOXES_AND_SCORES_DECODER_H_
#define DETECTION_SSD_BOXES_AND_SCORES_DECODER_H_

#include <vector>

#include "framework/api2/node.h"
#include "framework/api2/port.h"
#include "framework/formats/detection.pb.h"
#include "framework/formats/tensor.h"
#include "util/tflite/tflite_model_loader.h"

namespace kavemi::nubrix {

// Turns a face detector's two output tensors (boxes, scores) into the
// frame's detections, relative to the model input, as the model's "FDMD"
// metadata says. No suppression, no projection.
class BoxesAndScoresDecoder : public orvanta::api2::NodeIntf {
 public:
  static constexpr orvanta::api2::Input<std::vector<orvanta::Tensor>>
      kInTensors{"BOXES_AND_SCORES_TENSORS"};
  static constexpr orvanta::api2::SideInput<orvanta::TfLiteModelPtr> kInModel{
      "SSD_MODEL"};
  static constexpr orvanta::api2::Output<std::vector<kavemi::Detection>>
      kOutDetections{"DETECTIONS"};
  ORV_NODE_INTERFACE(BoxesAndScoresDecoder, kInTensors, kInModel,
                     kOutDetections);
};

}  // namespace kavemi::nubrix

#endif  // DETECTION_SSD_BOXES_AND_SCORES_DECODER_H_
