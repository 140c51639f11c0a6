// The adapted person segmenter as an engine model on the graph's device:
// built at F32 and F16, stored and restored, replayed.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gtest/gtest.h"
#include "sorvane/pelkar/orvanta/pelkar_model.h"

namespace sorvane {
namespace pelkar {
namespace {

// Reads the whole file as bytes. A path that cannot be opened yields an empty string, which
// SetUp's check turns into a failure before any parse is attempted.
std::string ReadFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class PelkarModelLongTest : public ::testing::Test {
 protected:
  // Enables the back end in the builder before Build, then creates the service that every model
  // here borrows. Both live in the fixture, so they outlive the models a test makes.
  void SetUp() override {
    orvanta::VulkanContextBuilder builder;
    ASSERT_OK(PelkarModel::EnablePelkarSupportInBuilder(&builder));
    absl::StatusOr<std::unique_ptr<orvanta::VulkanContext>> context =
        builder.Build();
    ASSERT_OK(context.status());
    context_ = *std::move(context);
    absl::StatusOr<std::unique_ptr<orvanta::VulkanService>> service =
        orvanta::VulkanService::Create(*context_);
    ASSERT_OK(service.status());
    service_ = *std::move(service);
    bytes_ = ReadFile(ORV_PERSON_SEGMENTER_MODEL);
    ASSERT_FALSE(bytes_.empty());
    tflite_ = tflite::FlatBufferModel::BuildFromBuffer(bytes_.data(),
                                                      bytes_.size());
    ASSERT_NE(tflite_, nullptr);
  }

  // Fills the first input with a fixed pattern, so repeated runs see identical values. Element i
  // gets ((i * 13) mod 251) / 250; for example, i = 20 gives 260 mod 251 = 9, which is 0.036. The
  // method then submits the recorded buffer, waits, and reads the first output.
  std::vector<float> Run(PelkarModel& model) {
    VulkanInferenceContext& context = model.inference_context();
    TensorFloat32 input;
    // Reading the input id through GetOutputTensor gives a tensor already sized to the input, and
    // the loop then overwrites its values.
    EXPECT_OK(context.GetOutputTensor(context.input_ids()[0], &input));
    for (size_t i = 0; i < input.data.size(); ++i) {
      input.data[i] = static_cast<float>((i * 13) % 251) / 250.0f;
    }
    EXPECT_OK(context.SetInputTensor(context.input_ids()[0], input));
    orvanta::VulkanTask task(
        model.command_buffer(),
        context_->GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute));
    // Waiting here means the model is never used or destroyed while its buffer is still pending.
    EXPECT_OK(service_->GetTaskRunner().SubmitTaskAndWait(std::move(task)));
    TensorFloat32 output;
    EXPECT_OK(context.GetOutputTensor(context.output_ids()[0], &output));
    return output.data;
  }

  std::unique_ptr<orvanta::VulkanContext> context_;
  std::unique_ptr<orvanta::VulkanService> service_;
  std::string bytes_;
  std::unique_ptr<tflite::FlatBufferModel> tflite_;
  tflite::ops::builtin::BuiltinOpResolver resolver_;
};

TEST_F(PelkarModelLongTest, SegmenterBuildsAndReplaysAtBothPrecisions) {
  // Each precision builds its own model. Two equal runs show that the single recording can be
  // resubmitted and gives the same output each time.
  for (const CalculationsPrecision precision :
       {CalculationsPrecision::F32, CalculationsPrecision::F16}) {
    SCOPED_TRACE(static_cast<int>(precision));
    absl::StatusOr<PelkarModel> model =
        PelkarModel::Create(*service_, *tflite_, resolver_, precision);
    ASSERT_OK(model.status());
    const std::vector<float> first = Run(*model);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(Run(*model), first);
  }
}

TEST_F(PelkarModelLongTest, StoredSegmenterRestoresWithoutAGraph) {
  // Takes the two-step path instead of Create so that the stored bytes come out.
  // InitializeCommandBuffer must follow before this model can be submitted.
  PelkarModel built(*service_);
  std::vector<uint8_t> stored;
  ASSERT_OK(built.InitializeInferenceContext(
      *tflite_, resolver_, CalculationsPrecision::F32, &stored));
  ASSERT_OK(built.InitializeCommandBuffer());
  absl::StatusOr<PelkarModel> restored = PelkarModel::Create(*service_, stored);
  ASSERT_OK(restored.status());
  EXPECT_TRUE(restored->graph().nodes().empty());
  // The restored context, which has no graph, must replay to exactly the same floats as the model
  // it was stored from.
  EXPECT_EQ(Run(*restored), Run(built));
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
