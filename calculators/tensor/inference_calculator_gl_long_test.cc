// A whole segmentation model through "InferenceCalculatorGl" beside
// "InferenceCalculatorCpu".

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "calculators/tensor/inference_graph_for_test.h"
#include "calculators/tensor/oracle_bound_for_test.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_resources_for_test.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/oracle.h"

namespace orvanta {
namespace {

namespace oracle = ::orvanta::engine_oracle;
using test_models::InferenceGraph;
using test_models::Values;

// Each graph below takes the base's GPU resources as resources_.
class InferenceCalculatorGlLongTest : public GpuResourcesTestBase {};

TEST_F(InferenceCalculatorGlLongTest, DeeplabMatchesTheCpuCalculator) {
  const std::string path =
      testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite");
  const std::string model = testdata::ReadFileOrEmpty(path);
  // An empty read stops the test and prints the model path that could not be read.
  ASSERT_FALSE(model.empty()) << path;
  // Seeded values in [-1, 1]; a photograph would start OpenCV's worker
  // threads, which outlive the test's GL threads check.
  auto image = oracle::RandomInputs(model, 7);
  ASSERT_TRUE(image.ok()) << image.status();
  // The model has one input, so the oracle gives exactly one tensor.
  ASSERT_EQ(image->size(), 1u);
  const oracle::TensorData& input = (*image)[0];

  // Index 0 holds the CPU calculator's outputs and index 1 the GL calculator's, one float vector
  // per output tensor.
  std::vector<std::vector<float>> results[2];
  const char* calculators[2] = {"InferenceCalculatorCpu",
                                "InferenceCalculatorGl"};
  // Both roads get the same input bytes, so their outputs differ only by the calculator that ran
  // them.
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(calculators[road]);
    InferenceGraph graph;
    // Only the GL road adds a GPU delegate, and it sets allow_precision_loss false so that its
    // results can be held to the float32 bound. Both roads use one CPU thread.
    ASSERT_TRUE(
        graph
            .Initialize(
                absl::StrCat(
                    "input_stream: \"in\" output_stream: \"out\" node { "
                    "calculator: \"",
                    calculators[road],
                    "\" input_stream: \"TENSORS:in\" "
                    "output_stream: \"TENSORS:out\" options { "
                    "[kavemi.InferenceCalculatorOptions.ext] { model_path: \"",
                    path, "\" cpu_num_thread: 1 ",
                    road == 1 ? "delegate { gpu { allow_precision_loss: false "
                                "} }"
                              : "",
                    " } } }"),
                {}, {}, resources_)
            .ok());
    auto tensors = std::make_unique<std::vector<Tensor>>();
    tensors->emplace_back(Tensor::ElementType::kFloat32,
                          Tensor::Shape(input.shape));
    // The tensor built from the oracle's shape must take exactly the oracle's bytes before they
    // are copied in.
    ASSERT_EQ(tensors->back().bytes(), input.bytes.size());
    {
      // The write view is scoped so that it is released before the tensor is sent into the graph.
      auto view = tensors->back().GetCpuWriteView();
      std::memcpy(view.buffer<char>(), input.bytes.data(), input.bytes.size());
    }
    ASSERT_TRUE(
        graph.Add("in", Adopt(tensors.release()).At(Timestamp(1))).ok());
    ASSERT_TRUE(graph.Finish().ok());
    ASSERT_EQ(graph.received("out").size(), 1u);
    for (const Tensor& t :
         graph.received("out")[0].Get<std::vector<Tensor>>()) {
      // Every output tensor of this model is expected as [1, 257, 257, 21].
      EXPECT_EQ(t.shape().dims, (std::vector<int>{1, 257, 257, 21}));
      results[road].push_back(Values(t));
    }
  }
  // The GL results are compared with the CPU results, which serve as the reference, within the
  // oracle's bound for this model.
  test_models::ExpectWithinOracleBound(model, results[1], results[0]);
}

}  // namespace
}  // namespace orvanta
