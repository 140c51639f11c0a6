// "EnvironmentLightEstimatorCalculator": the graph it expands to.

#include "framework/calculator.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"

namespace lumora {
namespace {

using ::orvanta::tool::EqualsProto;

kavemi::CalculatorGraphConfig ParseConfig(const char* text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

// The node connects neither output: all eight nodes are there anyway.
TEST(EnvironmentLightEstimatorCalculatorTest, ExpandsToTheCpuRoad) {
  kavemi::CalculatorGraphConfig::Node node;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        calculator: "EnvironmentLightEstimatorCalculator"
        input_stream: "IMAGEFRAME:frame"
        input_stream: "NORM_RECT:face"
        options {
          [kavemi.EnvironmentLightEstimatorCalculatorOptions.ext] {
            model_path: "light.tflite"
          }
        }
      )pb",
      &node));
  orvanta::SubgraphContext context(&node);
  auto config = orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "EnvironmentLightEstimatorCalculator", &context);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_THAT(*config, EqualsProto(ParseConfig(R"pb(
    input_stream: "IMAGEFRAME:__stream_0"
    input_stream: "NORM_RECT:__stream_1"
    output_stream: "DOMINANT_LIGHT_SIDE:__stream_9"
    output_stream: "HDR_PROBE_IMAGE:__stream_8"
    node {
      calculator: "ImagePropertiesCalculator"
      input_stream: "IMAGE_CPU:__stream_0"
      output_stream: "SIZE:__stream_2"
    }
    node {
      calculator: "RectTransformationCalculator"
      input_stream: "IMAGE_SIZE:__stream_2"
      input_stream: "NORM_RECT:__stream_1"
      output_stream: "__stream_3"
      options {
        [kavemi.RectTransformationCalculatorOptions.ext] { square_long: true }
      }
    }
    node {
      calculator: "ImageCroppingCalculator"
      input_stream: "IMAGE:__stream_0"
      input_stream: "NORM_RECT:__stream_3"
      output_stream: "IMAGE:__stream_4"
    }
    node {
      calculator: "ScaleImageCalculator"
      input_stream: "__stream_4"
      output_stream: "__stream_5"
      options {
        [kavemi.ScaleImageCalculatorOptions.ext] {
          target_width: 256
          target_height: 256
          preserve_aspect_ratio: false
          algorithm: LANCZOS
        }
      }
    }
    node {
      calculator: "TfLiteConverterCalculator"
      input_stream: "IMAGE:__stream_5"
      output_stream: "TENSORS:__stream_6"
      options {
        [kavemi.TfLiteConverterCalculatorOptions.ext] {
          output_tensor_float_range { min: -0.5 max: 0.5 }
        }
      }
    }
    node {
      calculator: "TfLiteInferenceCalculator"
      input_stream: "TENSORS:__stream_6"
      output_stream: "TENSORS:__stream_7"
      options {
        [kavemi.TfLiteInferenceCalculatorOptions.ext] {
          model_path: "light.tflite"
        }
      }
    }
    node {
      calculator: "EnvironmentLightTensorCalculator"
      input_stream: "TENSORS:__stream_7"
      output_stream: "HDR_PROBE_IMAGE:__stream_8"
    }
    node {
      calculator: "DominantLightSideCalculator"
      input_stream: "HDR_PROBE_IMAGE:__stream_8"
      output_stream: "DOMINANT_LIGHT_SIDE:__stream_9"
    }
  )pb")));
}

}  // namespace
}  // namespace lumora
