/*
 * Tests the floats node end to end through one-shot CPU graphs. It covers the first tensor's
 * values on FLOATS and FLOAT, the sigmoid at its extremes, each check's failure message, and the
 * config the builder helper emits. FloatTensor and Tensors build the inputs, and Convert wraps a
 * single-node graph around the chosen output tag and options.
 */
#include "calculators/tensor/tensors_to_floats_calculator.h"

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "calculators/util/cpu_graph_for_test.h"
#include "framework/packet.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Tensor FloatTensor(const Tensor::Shape& shape,
                   const std::vector<float>& values) {
  Tensor tensor(Tensor::ElementType::kFloat32, shape);
  auto view = tensor.GetCpuWriteView();
  // Copies values.size() floats; callers pass as many as the shape holds, or none at all.
  std::copy(values.begin(), values.end(), view.buffer<float>());
  return tensor;
}

// Runs one node over `tensors` with output `output_tag`; returns the output
// packets.
absl::StatusOr<std::vector<Packet>> Convert(std::vector<Tensor> tensors,
                                            const std::string& output_tag,
                                            const std::string& options = "") {
  // An empty options string gives an empty extension block, so the activation keeps its default.
  const std::string graph = absl::StrCat(
      "input_stream: \"in\" node { calculator: \"TensorsToFloatsCalculator\" "
      "input_stream: \"TENSORS:in\" output_stream: \"",
      output_tag,
      ":out\" options { [kavemi.TensorsToFloatsCalculatorOptions.ext] { ",
      options, " } } }");
  ASSIGN_OR_RETURN(
      PacketsByStream out,
      RunGraphOnce(
          graph, {{"in", MakePacket<std::vector<Tensor>>(std::move(tensors))}},
          {"out"}));
  // The packets of the single output stream, with one packet per input packet when the run
  // succeeds.
  return out["out"];
}

std::vector<Tensor> Tensors(Tensor first) {
  std::vector<Tensor> tensors;
  tensors.push_back(std::move(first));
  return tensors;
}

TEST(TensorsToFloatsTest, SendsTheFirstTensorsValues) {
  std::vector<Tensor> tensors = Tensors(FloatTensor({1, 4}, {1, 2, 3, 4}));
  // Only the first tensor is read, so 9 must not show up in the output.
  tensors.push_back(FloatTensor({1}, {9}));  // ignored
  auto out = Convert(std::move(tensors), "FLOATS");
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_THAT((*out)[0].Get<std::vector<float>>(), ElementsAre(1, 2, 3, 4));

  // A 1x1 tensor holds one value, which is what FLOAT needs.
  out = Convert(Tensors(FloatTensor({1, 1}, {7})), "FLOAT");
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Get<float>(), 7.0f);
}

TEST(TensorsToFloatsTest, Sigmoid) {
  auto out = Convert(Tensors(FloatTensor({3}, {0, -1000, 1000})), "FLOATS",
                     "activation: SIGMOID");
  ASSERT_TRUE(out.ok()) << out.status();
  // 0 gives 0.5. For -1000, exp(1000) overflows to infinity, giving 0. For 1000, exp(-1000) is
  // about 0, giving 1.
  EXPECT_THAT((*out)[0].Get<std::vector<float>>(), ElementsAre(0.5f, 0, 1));
}

TEST(TensorsToFloatsTest, Errors) {
  // Two values sent on FLOAT fail the num_values check. Each message is matched on the condition
  // text of its RET_CHECK.
  EXPECT_THAT(
      Convert(Tensors(FloatTensor({1, 2}, {1, 2})), "FLOAT").status().message(),
      HasSubstr("num_values == 1"));
  EXPECT_THAT(Convert({}, "FLOATS").status().message(),
              HasSubstr("!input_tensors.empty()"));
  // More floats than any buffer could hold: refused, not sized.
  constexpr int kMax = std::numeric_limits<int>::max();
  EXPECT_THAT(Convert(Tensors(FloatTensor({kMax, kMax}, {})), "FLOATS")
                  .status()
                  .message(),
              HasSubstr("The tensor's shape holds no element."));
  EXPECT_THAT(
      Convert(Tensors(Tensor(Tensor::ElementType::kInt32, {1})), "FLOATS")
          .status()
          .message(),
      HasSubstr("input_tensors[0].element_type() == "
                "Tensor::ElementType::kFloat32"));
  // The empty string connects no output and the other connects both. Each breaks the exactly-one
  // rule at setup, so no input packet is needed.
  for (const char* outputs :
       {"", "output_stream: \"FLOAT:a\" output_stream: \"FLOATS:b\""}) {
    SCOPED_TRACE(outputs);
    const std::string graph = absl::StrCat(
        "input_stream: \"in\" node { calculator: "
        "\"TensorsToFloatsCalculator\" input_stream: \"TENSORS:in\" ",
        outputs, " }");
    EXPECT_THAT(RunGraphOnce(graph, {}, {}).status().message(),
                HasSubstr("kOutFloat(cc).IsConnected() ^ "
                          "kOutFloats(cc).IsConnected()"));
  }
}

TEST(TensorsToFloatsTest, BuilderAddsTheNodeWithItsActivation) {
  api2::builder::Graph graph;
  auto tensors =
      graph.In("TENSORS").SetName("tensors").Cast<std::vector<Tensor>>();
  kavemi::nubrix::ConvertTensorsToFloats(
      tensors, kavemi::TensorsToFloatsCalculatorOptions::NONE, graph)
      .SetName("floats")
      .ConnectTo(graph.Out("FLOATS").Cast<std::vector<float>>());
  const kavemi::CalculatorGraphConfig config = graph.GetConfig();
  ASSERT_EQ(config.node_size(), 1);
  const auto& node = config.node(0);
  EXPECT_EQ(node.calculator(), "TensorsToFloatsCalculator");
  EXPECT_THAT(node.input_stream(), ElementsAre("TENSORS:tensors"));
  EXPECT_THAT(node.output_stream(), ElementsAre("FLOATS:floats"));
  const auto& options = node.options().GetExtension(
      kavemi::TensorsToFloatsCalculatorOptions::ext);
  // set_activation marks the field present even when the value is NONE.
  EXPECT_TRUE(options.has_activation());
}

}  // namespace
}  // namespace orvanta
