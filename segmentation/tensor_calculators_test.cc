// The tensor size calculator and the tensor view requestor in graphs with
// GPU resources on llvmpipe.

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "framework/calculator_base.h"
#include "framework/calculator_context.h"
#include "framework/calculator_contract.h"
#include "framework/formats/tensor.h"
#include "framework/tool/testdata/equals_proto.h"
#include "gmock/gmock.h"
#include "gpu/gl_base.h"
#include "gpu/gl_calculator_helper.h"
#include "gpu/gl_graph_for_test.h"
#include "gtest/gtest.h"
#include "segmentation/tensor_size_calculator.h"
#include "segmentation/tensor_view_requestor.h"
#include "util/task/status_macros.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::Packet;
using ::orvanta::Tensor;
using ::orvanta::Timestamp;
using ::orvanta::tool::EqualsProto;
using ::testing::HasSubstr;

// Four floats exactly fill a [1, 2, 2, 1] tensor, so the CPU checks compare every element.
constexpr float kValues[] = {1, 2, 3, 4};

// For each "TICK" packet k, sends one float tensor [1, 2, 2, 1] holding
// kValues: written on the CPU for even k, into a GL buffer for odd k.
class TestTensorSourceCalculator : public orvanta::CalculatorBase {
 public:
  // The contract is passed through the GL helper so that Open and RunInGlContext have the GPU
  // resources they use.
  static absl::Status GetContract(orvanta::CalculatorContract* cc) {
    cc->Inputs().Get("TICK", 0).Set<int>();
    cc->Outputs().Get("TENSORS", 0).Set<std::vector<Tensor>>();
    return orvanta::GlCalculatorHelper::UpdateContract(cc);
  }
  absl::Status Open(orvanta::CalculatorContext* cc) override {
    return helper_.Open(cc);
  }
  absl::Status Process(orvanta::CalculatorContext* cc) override {
    auto tensors = std::make_unique<std::vector<Tensor>>();
    // The reference stays valid because only this one tensor is placed in the vector.
    const Tensor& tensor = tensors->emplace_back(Tensor::ElementType::kFloat32,
                                                 Tensor::Shape{1, 2, 2, 1});
    // Tick parity decides which side holds the data, so each test can choose whether the requestor
    // starts from CPU data or from a GL buffer.
    if (cc->Inputs().Get("TICK", 0).Get<int>() % 2 == 0) {
      std::memcpy(tensor.GetCpuWriteView().buffer<float>(), kValues,
                  sizeof(kValues));
    } else {
      // GL calls run inside RunInGlContext, where a GL context is current.
      RETURN_IF_ERROR(helper_.RunInGlContext([&tensor]() -> absl::Status {
        auto view = tensor.GetOpenGlBufferWriteView();
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, view.name());
        // Writes all 16 bytes of kValues at offset 0, then unbinds so that no binding is left
        // behind.
        glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, sizeof(kValues), kValues);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
        return absl::OkStatus();
      }));
    }
    // The packet takes ownership of the released vector at the tick's timestamp.
    cc->Outputs()
        .Get("TENSORS", 0)
        .Add(tensors.release(), cc->InputTimestamp());
    return absl::OkStatus();
  }

 private:
  orvanta::GlCalculatorHelper helper_;
};
REGISTER_CALCULATOR(TestTensorSourceCalculator);

class TensorCalculatorsTest : public orvanta::GlGraphTest {
 protected:
  // The requestor's outputs for tensors made on the CPU (even ticks) or in
  // a GL buffer (odd ticks); with `shared`, its input is also a graph
  // output.
  absl::StatusOr<std::vector<Packet>> RequestView(const std::string& view,
                                                  const std::vector<int>& ticks,
                                                  bool shared = false) {
    PacketsByStream inputs;
    // Tick i is sent at timestamp i; the tick's value only sets parity.
    for (int i = 0; i < static_cast<int>(ticks.size()); ++i) {
      inputs["tick"].push_back(
          orvanta::MakePacket<int>(ticks[i]).At(Timestamp(i)));
    }
    // The graph text is split around `view`, so its value (for example "cpu {}", or empty) becomes
    // the body of the options extension.
    ASSIGN_OR_RETURN(PacketsByStream outputs,
                     RunGraph(
                         absl::StrCat(
                             R"pb(
                               input_stream: "tick"
                               node {
                                 calculator: "TestTensorSourceCalculator"
                                 input_stream: "TICK:tick"
                                 output_stream: "TENSORS:tensors"
                               }
                               node {
                                 calculator: "kavemi.nubrix.TensorViewRequestor"
                                 input_stream: "TENSORS:tensors"
                                 output_stream: "TENSORS:viewed"
                                 options {
                                   [kavemi.nubrix.TensorViewRequestorOptions
                                        .ext] {)pb",
                             view, R"pb(}
                                        }
                   })pb"),
                         inputs,
                         shared ? std::vector<std::string>{"viewed", "tensors"}
                                : std::vector<std::string>{"viewed"}));
    // Only the requestor's output is returned; with `shared`, "tensors" is collected too, so the
    // input packet has another holder.
    return outputs["viewed"];
  }

  // The sizes measured for each vector of tensor shapes.
  absl::StatusOr<std::vector<std::pair<int, int>>> MeasureSizes(
      const std::vector<std::vector<Tensor::Shape>>& vectors) {
    PacketsByStream inputs;
    for (int i = 0; i < static_cast<int>(vectors.size()); ++i) {
      // Each inner vector becomes one packet of float tensors, sent at timestamp i.
      auto tensors = std::make_unique<std::vector<Tensor>>();
      for (const Tensor::Shape& shape : vectors[i]) {
        tensors->emplace_back(Tensor::ElementType::kFloat32, shape);
      }
      inputs["tensors"].push_back(
          orvanta::Adopt(tensors.release()).At(Timestamp(i)));
    }
    ASSIGN_OR_RETURN(
        PacketsByStream outputs,
        RunGraph(R"pb(
                   input_stream: "tensors"
                   node {
                     calculator: "kavemi.nubrix.TensorSizeCalculator"
                     input_stream: "TENSORS:tensors"
                     output_stream: "OUTPUT_SIZE:size"
                   }
                 )pb",
                 inputs, {"size"}));
    std::vector<std::pair<int, int>> sizes;
    for (const Packet& packet : outputs["size"]) {
      sizes.push_back(packet.Get<std::pair<int, int>>());
    }
    return sizes;
  }
};

// Width and height come from the first tensor. Rank 4 {1, 144, 256, 2} gives (256, 144), rank 3
// {144, 256, 2} gives the same, and {4, 3, 2} gives (3, 4), with the second tensor {9, 9} ignored.
TEST_F(TensorCalculatorsTest, SizeIsWidthAndHeightOfTheFirstTensor) {
  const auto sizes =
      MeasureSizes({{{1, 144, 256, 2}}, {{144, 256, 2}}, {{4, 3, 2}, {9, 9}}});
  ASSERT_TRUE(sizes.ok()) << sizes.status();
  EXPECT_EQ(*sizes,
            (std::vector<std::pair<int, int>>{{256, 144}, {256, 144}, {3, 4}}));
}

// A rank-2 first tensor is refused with its rank in the message; an empty vector fails the
// non-empty check.
TEST_F(TensorCalculatorsTest, SizeRefusesOtherRanksAndEmptyVectors) {
  const auto two_dims = MeasureSizes({{{256, 2}}});
  EXPECT_THAT(two_dims.status().message(),
              HasSubstr("Tensor with dims size = 2 is not supported."));
  const auto empty = MeasureSizes({{}});
  EXPECT_THAT(empty.status().message(), HasSubstr("!tensors.empty()"));
}

TEST_F(TensorCalculatorsTest, ViewsBringDataToTheRequestedSideOnly) {
  struct Case {
    const char* view;
    int tick;  // even: CPU data, odd: GL buffer data
    int valid;
  };
  // The requested side always ends up valid, and data already on the other side stays valid. A
  // view of data already on the requested side adds nothing: a CPU view of CPU data stays
  // CPU-only, and a GPU view of a GL buffer stays GPU-only.
  for (const Case& c : std::vector<Case>{
           {"cpu {}", 0, Tensor::kCpuValid},
           {"cpu {}", 1, Tensor::kCpuValid | Tensor::kGlBufferValid},
           {"gpu {}", 0, Tensor::kCpuValid | Tensor::kGlBufferValid},
           {"gpu {}", 1, Tensor::kGlBufferValid},
       }) {
    SCOPED_TRACE(absl::StrCat(c.view, " ", c.tick));
    const auto viewed = RequestView(c.view, {c.tick});
    ASSERT_TRUE(viewed.ok()) << viewed.status();
    ASSERT_EQ(viewed->size(), 1u);
    const auto& tensors = (*viewed)[0].Get<std::vector<Tensor>>();
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors[0].valid(), c.valid);
    // Values are checked only where the CPU side is valid, which includes GL-written data brought
    // over by a CPU view.
    if (c.valid & Tensor::kCpuValid) {
      const float* values = tensors[0].GetCpuReadView().buffer<float>();
      EXPECT_EQ(std::vector<float>(values, values + 4),
                std::vector<float>(std::begin(kValues), std::end(kValues)));
    }
  }
}

TEST_F(TensorCalculatorsTest, ViewRefusesSharedTensorsAndMissingViews) {
  // When the input is also a graph output, the packet has another holder, and the requestor fails
  // with FailedPrecondition.
  const auto shared = RequestView("gpu {}", {0}, /*shared=*/true);
  EXPECT_EQ(shared.status().code(), absl::StatusCode::kFailedPrecondition)
      << shared.status();
  // Options with no view set are refused with this message.
  const auto no_view = RequestView("", {0});
  EXPECT_THAT(no_view.status().message(),
              HasSubstr("Requested view is not supported."));
}

// The builder helpers add one node each, with the view type written into the options. SetName
// names each output stream, and the size node reads the CPU view's output.
TEST(TensorCalculatorBuildersTest, AddTheCalculatorsWithTheirOptions) {
  namespace builder = ::orvanta::api2::builder;
  builder::Graph graph;
  auto in = graph.In("TENSORS").SetName("in").Cast<std::vector<Tensor>>();
  RequestTensorView(in, TensorViewType::kGpu, graph).SetName("gpu");
  GetTensorSize(
      RequestTensorView(in, TensorViewType::kCpu, graph).SetName("cpu"), graph)
      .SetName("size");
  // Nodes appear in the order the helpers were called, and the whole config must match exactly.
  EXPECT_THAT(graph.GetConfig(), EqualsProto(orvanta::ParseGraph(R"pb(
                input_stream: "TENSORS:in"
                node {
                  calculator: "kavemi.nubrix.TensorViewRequestor"
                  input_stream: "TENSORS:in"
                  output_stream: "TENSORS:gpu"
                  options {
                    [kavemi.nubrix.TensorViewRequestorOptions.ext] { gpu {} }
                  }
                }
                node {
                  calculator: "kavemi.nubrix.TensorViewRequestor"
                  input_stream: "TENSORS:in"
                  output_stream: "TENSORS:cpu"
                  options {
                    [kavemi.nubrix.TensorViewRequestorOptions.ext] { cpu {} }
                  }
                }
                node {
                  calculator: "kavemi.nubrix.TensorSizeCalculator"
                  input_stream: "TENSORS:cpu"
                  output_stream: "OUTPUT_SIZE:size"
                }
              )pb")));
}

}  // namespace
}  // namespace kavemi::nubrix
