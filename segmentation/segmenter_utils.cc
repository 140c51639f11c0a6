/*
 * Reads a segmentation model's layout from a TFLite flatbuffer. The byte overload verifies the
 * buffer into a model and hands it to the model overload. That overload loads the segmenter
 * metadata under the "SEMD" identifier, checks the layer count, output layer and alpha layer, then
 * reads the primary subgraph's sole input and output shapes. Last, it maps the output layer's
 * activation code to an ActivationFn. The first failed check returns its error status and no spec;
 * an activation code outside 0 to 3 returns Unimplemented.
 */
#include "segmentation/segmenter_utils.h"

#include "segmentation/metadata_utils.h"
#include "segmentation/segmenter_metadata_generated.h"
#include "segmentation/tflite_flatbuffer_utils.h"
#include "util/task/status_macros.h"

namespace research::nubrix::api {

absl::StatusOr<SegmentationSpecV0> ReadSegmentationSpec(
    absl::Span<const char> model_data) {
  // A verification error is returned as it is, so the model overload only ever sees a model that
  // passed verification.
  ASSIGN_OR_RETURN(const tflite::Model* model, VerifyAndGetModel(model_data));
  return ReadSegmentationSpec(*model);
}

absl::StatusOr<SegmentationSpecV0> ReadSegmentationSpec(
    const tflite::Model& model) {
  ASSIGN_OR_RETURN(const fb::SegmenterMetadata* metadata_fb,
                   VerifyAndLoadMetadata<fb::SegmenterMetadata>(
                       model, fb::SegmenterMetadataIdentifier()));
  // Checks run metadata first, then tensor shapes, then activation, so a model with several faults
  // reports only the earliest one.
  RET_CHECK(metadata_fb->number_of_layers() == 1 ||
            metadata_fb->number_of_layers() == 2)
      << "Only one or two layers segmentation is supported right now.";
  // Absent output layers count as none.
  RET_CHECK(metadata_fb->output_layers() != nullptr &&
            metadata_fb->output_layers()->size() == 1)
      << "Exactly one output layer is supported right now.";
  // Get(0) is reached only after the size check above has confirmed exactly one entry.
  const fb::OutputLayer& output_layer = *metadata_fb->output_layers()->Get(0);

  SegmentationSpecV0 spec;
  const int32_t output_layer_index = output_layer.layer_index();
  spec.output_layer_index = output_layer_index;
  // A negative value such as -1 or -7 turns the feedback off. Any other value must equal the
  // output layer's index, so alpha 1 with layer 1 is accepted and alpha 1 with layer 0 fails. When
  // the field is absent, its schema default is read, and with output layer 0 the tests expect
  // alpha on.
  if (metadata_fb->layer_to_set_as_alpha() < 0) {
    spec.set_previous_mask_as_alpha = false;
  } else {
    RET_CHECK(output_layer_index == metadata_fb->layer_to_set_as_alpha())
        << "Only support single output layer as previous frame alpha.";
    spec.set_previous_mask_as_alpha = true;
  }

  ASSIGN_OR_RETURN(const tflite::SubGraph* primary_subgraph,
                   GetPrimarySubgraph(model));
  ASSIGN_OR_RETURN(spec.input_shape,
                   ReadSoleTensorShape(*primary_subgraph, TensorRole::kInput));
  const int32_t input_channels = spec.input_shape.channels;
  RET_CHECK(input_channels == 3 || input_channels == 4)
      << "Model input has to be 3 or 4 channels input.";

  ASSIGN_OR_RETURN(spec.output_shape,
                   ReadSoleTensorShape(*primary_subgraph, TensorRole::kOutput));
  const int32_t output_channels = spec.output_shape.channels;
  RET_CHECK(output_channels == 1 || output_channels == 2)
      << "Model output has to be 1 or 2 channels output.";

  // Code 0 is read as softmax and so needs 2 channels, like code 3. Code 1 adds no check of its
  // own, so it passes with either 1 or 2 channels. For example, code 2 with 2 output channels
  // fails here.
  switch (output_layer.activation()) {
    case 0:
      RET_CHECK(output_channels == 2)
          << "Incorrect output number of channels for UNKNOWN (SOFTMAX) "
             "post-processing activation function.";
      spec.activation = kActivationSoftmax;
      break;
    case 1:
      spec.activation = kActivationNone;
      break;
    case 2:
      RET_CHECK(output_channels == 1)
          << "Expected 1 output channel for SIGMOID, but got "
          << output_channels << " channels instead.";
      spec.activation = kActivationSigmoid;
      break;
    case 3:
      RET_CHECK(output_channels == 2)
          << "Expected 2 output channels for SOFTMAX, but got "
          << output_channels << " channels instead.";
      spec.activation = kActivationSoftmax;
      break;
    default:
      return absl::UnimplementedError("Unknown model activation function.");
  }
  return spec;
}

}  // namespace research::nubrix::api
