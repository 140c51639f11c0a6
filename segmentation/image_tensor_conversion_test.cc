/*
 * Checks the graph configs that the two ConvertImageToTensor forms write. Each test builds graph
 * inputs, calls the builder, names the returned streams and compares the whole config against a
 * text proto, so a change to a calculator name, tag, option or connection in the header shows up
 * here as a mismatch.
 */
#include "segmentation/image_tensor_conversion.h"

#include <string>

#include "framework/formats/image.h"
#include "framework/formats/image_frame.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"

namespace kavemi::nubrix {
namespace {

namespace builder = ::orvanta::api2::builder;
using ::orvanta::tool::EqualsProto;

// Parses a text-format graph config. A parse error fails the test through EXPECT_TRUE but still
// returns the partly filled config, so the comparison that follows fails too.
kavemi::CalculatorGraphConfig ParseConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// Declares a graph input stream whose tag and name are both `name`, typed as T, which is why the
// expected configs read "gpu:gpu" and so on.
template <typename T>
builder::Source<T> Input(builder::Graph& graph, const std::string& name) {
  return graph.In(name).SetName(name).Cast<T>();
}

// Three region calls on one graph, one per image type, each adding its own node in call order.
TEST(ConvertImageToTensorTest, RegionFormPicksTagAndBorderPerCall) {
  builder::Graph graph;
  // A GpuBuffer input picks the IMAGE_GPU tag, and with no roi the node gets no NORM_RECT input.
  TensorsAndMatrix gpu = ConvertImageToTensor(
      Input<orvanta::GpuBuffer>(graph, "gpu"), std::nullopt, {257, 144},
      {0.0f, 1.0f}, Border::kReplicate, false, graph);
  gpu.tensors.SetName("gpu_tensors");
  gpu.matrix.SetName("gpu_matrix");
  // Image is not a GpuBuffer, so it goes to IMAGE; the roi connects to NORM_RECT and kZero maps to
  // BORDER_ZERO.
  TensorsAndMatrix image = ConvertImageToTensor(
      Input<orvanta::Image>(graph, "image"),
      Input<orvanta::NormalizedRect>(graph, "roi"), {128, 128}, {-1.0f, 1.0f},
      Border::kZero, true, graph);
  image.tensors.SetName("image_tensors");
  image.matrix.SetName("image_matrix");
  // A Border value outside the enum matches no switch case, so border_mode stays unset and is
  // absent from the third node's options. Its matrix is never named, so the builder gives it the
  // generated name __stream_0.
  ConvertImageToTensor(Input<orvanta::ImageFrame>(graph, "cpu"), std::nullopt,
                       {8, 8}, {0.0f, 255.0f}, static_cast<Border>(7), false,
                       graph)
      .tensors.SetName("cpu_tensors");

  EXPECT_THAT(graph.GetConfig(), EqualsProto(ParseConfig(R"pb(
                input_stream: "cpu:cpu"
                input_stream: "gpu:gpu"
                input_stream: "image:image"
                input_stream: "roi:roi"
                node {
                  calculator: "ImageToTensorCalculator"
                  input_stream: "IMAGE_GPU:gpu"
                  output_stream: "MATRIX:gpu_matrix"
                  output_stream: "TENSORS:gpu_tensors"
                  options {
                    [kavemi.ImageToTensorCalculatorOptions.ext] {
                      output_tensor_width: 257
                      output_tensor_height: 144
                      keep_aspect_ratio: false
                      output_tensor_float_range { min: 0 max: 1 }
                      border_mode: BORDER_REPLICATE
                    }
                  }
                }
                node {
                  calculator: "ImageToTensorCalculator"
                  input_stream: "IMAGE:image"
                  input_stream: "NORM_RECT:roi"
                  output_stream: "MATRIX:image_matrix"
                  output_stream: "TENSORS:image_tensors"
                  options {
                    [kavemi.ImageToTensorCalculatorOptions.ext] {
                      output_tensor_width: 128
                      output_tensor_height: 128
                      keep_aspect_ratio: true
                      output_tensor_float_range { min: -1 max: 1 }
                      border_mode: BORDER_ZERO
                    }
                  }
                }
                node {
                  calculator: "ImageToTensorCalculator"
                  input_stream: "IMAGE:cpu"
                  output_stream: "MATRIX:__stream_0"
                  output_stream: "TENSORS:cpu_tensors"
                  options {
                    [kavemi.ImageToTensorCalculatorOptions.ext] {
                      output_tensor_width: 8
                      output_tensor_height: 8
                      keep_aspect_ratio: false
                      output_tensor_float_range { min: 0 max: 255 }
                    }
                  }
                }
              )pb")));
}

// The channel form has no matrix output and no size, aspect or border options. Only
// max_num_channels and the range are set, and the tag still follows the image type.
TEST(ConvertImageToTensorTest, ChannelFormPicksTagByImageType) {
  builder::Graph graph;
  ConvertImageToTensor(Input<orvanta::GpuBuffer>(graph, "gpu"), 4, {0.0f, 1.0f},
                       graph)
      .SetName("gpu_tensors");
  ConvertImageToTensor(Input<orvanta::ImageFrame>(graph, "cpu"), 3,
                       {-1.0f, 1.0f}, graph)
      .SetName("cpu_tensors");
  EXPECT_THAT(graph.GetConfig(), EqualsProto(ParseConfig(R"pb(
                input_stream: "cpu:cpu"
                input_stream: "gpu:gpu"
                node {
                  calculator: "TensorConverterCalculator"
                  input_stream: "IMAGE_GPU:gpu"
                  output_stream: "TENSORS:gpu_tensors"
                  options {
                    [kavemi.TensorConverterCalculatorOptions.ext] {
                      max_num_channels: 4
                      output_tensor_float_range { min: 0 max: 1 }
                    }
                  }
                }
                node {
                  calculator: "TensorConverterCalculator"
                  input_stream: "IMAGE:cpu"
                  output_stream: "TENSORS:cpu_tensors"
                  options {
                    [kavemi.TensorConverterCalculatorOptions.ext] {
                      max_num_channels: 3
                      output_tensor_float_range { min: -1 max: 1 }
                    }
                  }
                }
              )pb")));
}

}  // namespace
}  // namespace kavemi::nubrix
