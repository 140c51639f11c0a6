// A whole model through "InferenceCalculatorGlAdvanced" on llvmpipe against
// the CPU kernels: minutes, so `long`.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calculators/tensor/inference_gl_graph_for_test.h"
#include "calculators/tensor/test_models_for_test.h"
#include "framework/formats/tensor.h"
#include "gpu/gpu_resources_for_test.h"
#include "gtest/gtest.h"
#include "testing/data_dir.h"
#include "sorvane/testing/oracle/images.h"
#include "sorvane/testing/oracle/oracle.h"
#include "util/task/status_macros.h"

namespace orvanta {
namespace {

namespace oracle = ::orvanta::engine_oracle;

// The node as an oracle road: float inputs in, float outputs back.
class GlAdvancedRoad : public oracle::Road {
 public:
  explicit GlAdvancedRoad(std::shared_ptr<GpuResources> resources)
      : resources_(std::move(resources)) {}

  std::string name() const override {
    return "inference_calculator_gl_advanced";
  }
  oracle::Precision precision() const override {
    return oracle::Precision::kF32;
  }
  absl::StatusOr<oracle::Tensors> Run(absl::string_view model,
                                      const oracle::Tensors& inputs) override {
    // The node loads its model from a path, so the oracle's model bytes are written to a file
    // first.
    const std::string path =
        test_models::WriteModel("gl_advanced_long.tflite", std::string(model));
    std::vector<Tensor> tensors;
    // Each oracle input becomes a float32 tensor of its shape, filled by a raw byte copy. The copy
    // takes input.bytes.size() bytes, so those bytes must not exceed the tensor's size.
    for (const oracle::TensorData& input : inputs) {
      tensors.emplace_back(Tensor::ElementType::kFloat32,
                           Tensor::Shape(input.shape));
      auto view = tensors.back().GetCpuWriteView();
      std::memcpy(view.buffer<char>(), input.bytes.data(), input.bytes.size());
    }
    // All inputs travel in one packet, so exactly one output packet is expected back.
    std::vector<std::vector<Tensor>> packets;
    packets.push_back(std::move(tensors));
    std::vector<std::vector<test_models::Output>> outputs;
    RETURN_IF_ERROR(test_models::RunInferenceNode(
        resources_, "InferenceCalculatorGlAdvanced",
        test_models::InferenceNodeOptions(
            path, "api: OPENGL allow_precision_loss: false"),
        std::move(packets), &outputs));
    if (outputs.size() != 1) return absl::InternalError("no output packet");
    oracle::Tensors result;
    for (const test_models::Output& output : outputs[0]) {
      oracle::TensorData& data = result.emplace_back();
      data.shape = output.shape;
      // Each output's floats are handed back as raw bytes, four per value: 256 values give 1024
      // bytes.
      data.bytes.assign(reinterpret_cast<const char*>(output.values.data()),
                        output.values.size() * sizeof(float));
    }
    return result;
  }

 private:
  std::shared_ptr<GpuResources> resources_;
};

// The reference's CPU worker threads outlive the run, so the GL tests'
// thread count check does not apply.
TEST(GlAdvancedLongTest, DeeplabMatchesTheCpu) {
  HostContextForTest host;
  ASSERT_TRUE(host.ok());
  absl::StatusOr<std::shared_ptr<GpuResources>> resources =
      GpuResources::Create(host.context());
  ASSERT_TRUE(resources.ok()) << resources.status();
  const std::string model = testdata::ReadFileOrEmpty(
      testdata::DataPath("models/deeplabv3_257_mv_gpu.tflite"));
  ASSERT_FALSE(model.empty());
  absl::StatusOr<oracle::Tensors> inputs = oracle::ImageInputs(
      model, testdata::DataPath("images/grace_hopper.bmp"), 127.5f, 127.5f);
  ASSERT_TRUE(inputs.ok()) << inputs.status();
  GlAdvancedRoad road(*resources);
  // Only r.passed decides the test; the status and metrics are attached so that a failure shows
  // why.
  const oracle::WholeModelResult r =
      oracle::CheckWholeModel(road, model, *inputs);
  EXPECT_TRUE(r.passed) << r.status << " " << r.metrics;
  // The metrics are printed on every run, so passing runs show them as well.
  std::printf("deeplab through InferenceCalculatorGlAdvanced: %s\n",
              r.metrics.c_str());
}

}  // namespace
}  // namespace orvanta
