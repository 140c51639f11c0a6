/*
 * Makes the bias length equal the output channel count for convolution, transposed convolution,
 * depthwise convolution and both fully connected node types; any other type is skipped.
 * ApplyToNode picks the attribute struct from the operation type string. FillBiasOf fetches that
 * struct and derives the channel count from its weights' shape. FillBias then creates, keeps,
 * extends or rejects the bias.
 */
#include "sorvane/common/add_bias.h"

#include "sorvane/common/operations.h"
#include "sorvane/common/transformation_util.h"

namespace sorvane {
namespace {

TransformResult FillBias(int output_channels,
                         Tensor<Linear, DataType::FLOAT32>* bias) {
  if (bias->data.empty()) {
    *bias = MakeZeroTensor<Tensor<Linear, DataType::FLOAT32>>(
        Linear(output_channels));
    return Applied("Added bias");
  }
  // Already the right length: nothing changes, so the pass reports Skipped rather than Applied.
  if (bias->shape.v == output_channels) return Skipped();
  if (bias->shape.v > output_channels) {
    return Invalid(absl::StrCat("Bias of length ", bias->shape.v,
                                " is longer than the ", output_channels,
                                " output channels."));
  }
  // A short bias is padded with its last value: {0.5, 1} for 4 channels becomes {0.5, 1, 1, 1}.
  const float last = bias->data.back();
  bias->shape.v = output_channels;
  bias->data.resize(output_channels, last);
  return Applied("Bias extended");
}

// The attributes of type `T` of `node`, whose bias gets `channels(weights)`
// values.
template <typename T, typename Channels>
TransformResult FillBiasOf(Node* node, const char* structure,
                           Channels channels) {
  T* attr = node->operation.TryGetAttributes<T>();
  // The type string matched but the attributes hold another struct; MissingAttributes reports the
  // expected struct name.
  if (attr == nullptr) return MissingAttributes(*node, structure);
  return FillBias(channels(attr->weights.shape), &attr->bias);
}

class AddBias : public NodeTransformation {
 public:
  TransformResult ApplyToNode(Node* node, GraphFloat32* graph) final {
    const std::string& type = node->operation.type;
    auto outputs = [](const OHWI& w) { return w.o; };
    if (type == ToString(OperationType::CONVOLUTION_2D)) {
      // A convolution with a runtime input count other than one is declined instead of being sized
      // from its attribute weights.
      if (graph->FindInputs(node->id).size() != 1) {
        return Declined(
            "This transformation is only applicable to conv with one "
            "runtime input.");
      }
      return FillBiasOf<Convolution2DAttributes>(
          node, "Convolution2DAttributes", outputs);
    }
    if (type == ToString(OperationType::CONVOLUTION_TRANSPOSED)) {
      return FillBiasOf<ConvolutionTransposedAttributes>(
          node, "ConvolutionTransposedAttributes", outputs);
    }
    if (type == ToString(OperationType::DEPTHWISE_CONVOLUTION)) {
      if (graph->FindInputs(node->id).size() != 1) {
        return Declined(
            "This transformation is only applicable to depth wise conv with "
            "one runtime input.");
      }
      return FillBiasOf<DepthwiseConvolution2DAttributes>(
          node, "DepthwiseConvolution2DAttributes",
          [](const OHWI& w) { return w.o * w.i; });
    }
    if (type == ToString(OperationType::FULLY_CONNECTED)) {
      return FillBiasOf<FullyConnectedAttributes>(
          node, "FullyConnectedAttributes", outputs);
    }
    if (type == ToString(OperationType::FULLY_CONNECTED_INT8)) {
      return FillBiasOf<FullyConnectedInt8Attributes>(
          node, "FullyConnectedInt8Attributes", outputs);
    }
    return Skipped();
  }
};

}  // namespace

std::unique_ptr<NodeTransformation> NewAddBias() {
  return std::make_unique<AddBias>();
}

}  // namespace sorvane
