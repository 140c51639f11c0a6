/*
 * Reads a normals model's input and output sizes and checks its channel counts. The span overload
 * first verifies the raw bytes as a model, then hands off to the model overload. That overload
 * takes the primary subgraph's single input and single output shapes, requires 3 input channels
 * and 1 or 3 output channels, and copies the widths, heights and channels into a NormalsSpecV0.
 */
#include "segmentation/normals_utils.h"

#include "segmentation/tflite_flatbuffer_utils.h"
#include "util/task/status_macros.h"

namespace research::nubrix::api {

absl::StatusOr<NormalsSpecV0> ReadNormalsSpec(
    absl::Span<const char> model_data) {
  ASSIGN_OR_RETURN(const tflite::Model* model, VerifyAndGetModel(model_data));
  return ReadNormalsSpec(*model);
}

absl::StatusOr<NormalsSpecV0> ReadNormalsSpec(const tflite::Model& model) {
  ASSIGN_OR_RETURN(const tflite::SubGraph* primary_subgraph,
                   GetPrimarySubgraph(model));
  ASSIGN_OR_RETURN(const NhwcShape input,
                   ReadSoleTensorShape(*primary_subgraph, TensorRole::kInput));
  const int32_t input_channels = input.channels;
  // For example, an NHWC input of [1, 256, 256, 3] passes, while an RGBA input with 4 channels
  // fails here before the output is even read.
  RET_CHECK(input_channels == 3) << "Model input has to be 3 channels.";

  ASSIGN_OR_RETURN(const NhwcShape output,
                   ReadSoleTensorShape(*primary_subgraph, TensorRole::kOutput));
  const int32_t output_channels = output.channels;
  // A single-channel output is accepted next to the 3-channel one; the spec records which of the
  // two it was through output_channels.
  RET_CHECK(output_channels == 3 || output_channels == 1)
      << "Model output has to be 1 or 3 channels.";

  return NormalsSpecV0{.input_width = input.width,
                       .input_height = input.height,
                       .input_channels = input_channels,
                       .output_width = output.width,
                       .output_height = output.height,
                       .output_channels = output_channels};
}

}  // namespace research::nubrix::api
