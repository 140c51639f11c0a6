/*
 * Checks that the loopback and image-size helpers add the expected nodes and wiring. Each test
 * builds a graph, names the streams it wants to see, and compares GetConfig against a text
 * configuration parsed by ParseNodesConfig. The expected text lists graph ports first, ordered by
 * tag, then the nodes in the order they were added.
 */
#include <functional>
#include <string>
#include <utility>

#include "framework/api2/builder.h"
#include "framework/api2/image_size.h"
#include "framework/api2/loopback.h"
#include "framework/calculator.pb.h"
#include "framework/formats/image_frame.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gpu/gpu_buffer.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace api2 {
namespace {

using ::orvanta::tool::EqualsProto;

// A parse failure fails the test without aborting it; the config is returned either way.
kavemi::CalculatorGraphConfig ParseNodesConfig(const std::string& text) {
  kavemi::CalculatorGraphConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &config));
  return config;
}

TEST(BuilderNodesTest, LoopbackFeedsTheLoopedValueBack) {
  builder::Graph graph;
  builder::Source<GpuBuffer> image =
      graph.In("IMAGE").SetName("image").Cast<GpuBuffer>();
  // GetLoopbackData adds the loopback node now, so it precedes MaskCalculator in the node list.
  // connect_loop is kept for later because the value to loop back does not exist yet.
  auto [previous, connect_loop] =
      builder::GetLoopbackData<ImageFrame>(image, graph);
  builder::NodeBase& mask = graph.AddNode("MaskCalculator");
  image.ConnectTo(mask.In("IMAGE"));
  previous.SetName("previous").ConnectTo(mask.In("PREVIOUS"));
  builder::Source<ImageFrame> out =
      mask.Out("MASK").SetName("mask").Cast<ImageFrame>();
  // The loop can close only here, once the mask output exists. The same source then also feeds the
  // graph output.
  connect_loop(out);
  out.ConnectTo(graph.Out("MASK"));

  // Ports are kept in maps ordered by tag, so LOOP is listed before MAIN even though MAIN was
  // connected first.
  EXPECT_THAT(graph.GetConfig(), EqualsProto(ParseNodesConfig(R"pb(
                input_stream: "IMAGE:image"
                output_stream: "MASK:mask"
                node {
                  calculator: "PreviousLoopbackCalculator"
                  input_stream: "LOOP:mask"
                  input_stream: "MAIN:image"
                  output_stream: "PREV_LOOP:previous"
                }
                node {
                  calculator: "MaskCalculator"
                  input_stream: "IMAGE:image"
                  input_stream: "PREVIOUS:previous"
                  output_stream: "MASK:mask"
                }
              )pb")));
}

TEST(BuilderNodesTest, ImageSizeTagFollowsTheImageType) {
  builder::Graph graph;
  // GPU is added first, yet the expected config lists CPU first, because graph ports are ordered
  // by tag while nodes keep insertion order. T is GpuBuffer here, so the node reads at IMAGE_GPU;
  // ImageFrame below gives IMAGE.
  builder::GetImageSize(graph.In("GPU").SetName("gpu").Cast<GpuBuffer>(), graph)
      .SetName("gpu_size");
  builder::GetImageSize(graph.In("CPU").SetName("cpu").Cast<ImageFrame>(),
                        graph)
      .SetName("cpu_size");
  EXPECT_THAT(graph.GetConfig(), EqualsProto(ParseNodesConfig(R"pb(
                input_stream: "CPU:cpu"
                input_stream: "GPU:gpu"
                node {
                  calculator: "ImagePropertiesCalculator"
                  input_stream: "IMAGE_GPU:gpu"
                  output_stream: "SIZE:gpu_size"
                }
                node {
                  calculator: "ImagePropertiesCalculator"
                  input_stream: "IMAGE:cpu"
                  output_stream: "SIZE:cpu_size"
                }
              )pb")));
}

}  // namespace
}  // namespace api2
}  // namespace orvanta
