// "EnvironmentLightEstimatorCalculator": the graph it expands to.

#include <memory>
#include <string>

#include "absl/strings/substitute.h"
#include "calculators/core/run_graph_for_test.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/formats/image_opencv.h"
#include "framework/formats/rect.pb.h"
#include "framework/subgraph.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "opencv2/core.hpp"
#include "relighting/dominant_light_side.h"

namespace lumora {
namespace {

using ::orvanta::tool::EqualsProto;

// Parses a graph config from text. A parse failure is recorded as a failed expectation rather than
// an abort, so the caller still gets the partly filled config and its comparison fails too.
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
  // The context hands this node, with its options, to the subgraph's expansion.
  orvanta::SubgraphContext context(&node);
  auto config = orvanta::GraphRegistry::global_graph_registry.CreateByName(
      "", "EnvironmentLightEstimatorCalculator", &context);
  ASSERT_TRUE(config.ok()) << config.status();
  // Streams are numbered in the order the expansion makes them: the two outer inputs are 0 and 1,
  // the chain runs from 2 to 7, and the probe and side outputs are 8 and 9. Both outputs are
  // declared even though this node connects neither. The node's model_path reaches the inference
  // node unchanged, and square_long squares the face rectangle before the fixed 256 x 256 scaling.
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

// A frame whose left part (x below `split` of the width) is bright and the
// rest dark, or the mirror image.
orvanta::Packet HalfLitFrame(float split, bool mirrored) {
  // A 320 x 240 three-channel frame, so `split` maps to columns: 0.5 makes columns 0 to 159
  // bright.
  auto frame = std::make_unique<orvanta::ImageFrame>(
      kavemi::ImageFormat::SRGB, 320, 240,
      orvanta::ImageFrame::kDefaultAlignmentBoundary);
  // The view shares the frame's pixels, so the writes below change the frame that goes into the
  // packet.
  cv::Mat view = orvanta::formats::MatView(frame.get());
  view.setTo(cv::Scalar(30, 30, 30));
  // Split 0 gives an empty column range and an all-dark frame; split 1 makes all 320 columns
  // bright.
  view.colRange(0, static_cast<int>(split * 320))
      .setTo(cv::Scalar(230, 230, 230));
  // Flip code 1 mirrors around the vertical axis, which moves the bright part to the right.
  if (mirrored) cv::flip(view, view, /*flipCode=*/1);
  return orvanta::Adopt(frame.release()).At(orvanta::Timestamp(0));
}

// The CPU road runs with the stand-in model, whose probe is bright where the
// crop is: the face's brighter side wins. The face rectangle is wider than
// tall, so the square crop takes rows above and below it.
TEST(EnvironmentLightEstimatorCalculatorTest, FindsTheBrighterSide) {
  struct Case {
    float split;
    bool mirrored;
    DominantLightSide side;
  };
  // Uniform frames, all dark or all bright, have no brighter side and must give the centre.
  for (const Case& c :
       {Case{0.5f, false, kLeft}, Case{0.5f, true, kRight},
        Case{0.0f, false, kCenter}, Case{1.0f, false, kCenter}}) {
    SCOPED_TRACE(testing::Message()
                 << c.split << (c.mirrored ? " mirrored" : ""));
    // The face is 160 x 120 pixels around the frame's centre. Squared by its long side it becomes
    // 160 x 160, covering columns 80 to 239 and rows 40 to 199. With split 0.5 the bright half of
    // the crop is therefore its left one.
    orvanta::NormalizedRect face;
    face.set_x_center(0.5f);
    face.set_y_center(0.5f);
    face.set_width(0.5f);
    face.set_height(0.5f);
    orvanta::PacketsByStream inputs;
    inputs["frame"].push_back(HalfLitFrame(c.split, c.mirrored));
    inputs["face"].push_back(
        orvanta::MakePacket<orvanta::NormalizedRect>(face).At(
            orvanta::Timestamp(0)));
    // $0 becomes the ORV_LIGHT_STAND_IN_MODEL path, and both outputs are collected.
    auto out = orvanta::RunGraphForTest(
        absl::Substitute(
            R"pb(
              input_stream: "frame"
              input_stream: "face"
              node {
                calculator: "EnvironmentLightEstimatorCalculator"
                input_stream: "IMAGEFRAME:frame"
                input_stream: "NORM_RECT:face"
                output_stream: "HDR_PROBE_IMAGE:probe"
                output_stream: "DOMINANT_LIGHT_SIDE:side"
                options {
                  [kavemi.EnvironmentLightEstimatorCalculatorOptions.ext] {
                    model_path: "$0"
                  }
                }
              }
            )pb",
            ORV_LIGHT_STAND_IN_MODEL),
        inputs, {"probe", "side"});
    ASSERT_TRUE(out.ok()) << out.status();
    // One input frame at timestamp 0 must give exactly one probe and one side.
    ASSERT_EQ((*out)["probe"].size(), 1u);
    ASSERT_EQ((*out)["side"].size(), 1u);
    EXPECT_EQ((*out)["side"][0].Get<DominantLightSide>(), c.side);
  }
}

}  // namespace
}  // namespace lumora
