/*
 * Exercises PelkarModel on a real Vulkan device through the framework's service, using a two-node
 * test model that doubles its input and adds a per-channel constant. The model is built, replayed,
 * stored, checked and restored, and each path is compared with values computed on the CPU. The
 * fixture enables the back end in a builder, builds the context and service, and parses the test
 * model. Run sets the input, submits the recorded command buffer as a compute task and waits
 * before it reads the output. Other tests check what enabling adds to a builder, that bytes which
 * are no stored context are refused, and that the device outlives a model.
 */
#include "sorvane/pelkar/orvanta/pelkar_model.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "compat/tflite/builtin_op_resolver.h"
#include "compat/tflite/model.h"
#include "gpu/vulkan/vulkan_context.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_service.h"
#include "gpu/vulkan/vulkan_task.h"
#include "gtest/gtest.h"
#include "sorvane/common/model_builder_test_util.h"
#include "sorvane/pelkar/gpu_info.h"

namespace sorvane {
namespace pelkar {
namespace {

using ::sorvane::testing::TestModel;

// y = x * 2 + c over a 1x5x7x3 input: two nodes with a constant.
std::string SmallModelBytes() {
  TestModel m;
  const int x = m.Input({1, 5, 7, 3});
  // A one-element constant, broadcast over all 105 input elements.
  const int two = m.Const<float>({1}, {2.0f});
  // One value per channel of the innermost axis, so element i gets c[i % 3]; the CPU expectation
  // in the replay test uses the same rule.
  const int c = m.Const<float>({3}, {0.5f, -1.0f, 3.0f});
  const int doubled = m.Tensor({1, 5, 7, 3});
  const int y = m.Output({1, 5, 7, 3});
  m.Op(tflite::BuiltinOperator_MUL, {x, two}, {doubled});
  m.Op(tflite::BuiltinOperator_ADD, {doubled, c}, {y});
  return m.Serialize();
}

// Values cycle through 17 steps of 0.25 starting at -2.0: i=0 gives -2.0, i=16 gives 2.0 and i=17
// wraps back to -2.0. Doubling these and adding 0.5, -1.0 or 3.0 stays exactly representable in
// float, which lets the replay test compare the GPU output with EXPECT_EQ.
TensorFloat32 SmallInput() {
  TensorFloat32 input;
  input.shape = BHWC(1, 5, 7, 3);
  for (int i = 0; i < 5 * 7 * 3; ++i) input.data.push_back(0.25f * (i % 17) - 2.0f);
  return input;
}

class PelkarModelTest : public ::testing::Test {
 protected:
  // The context and service are fixture members, so they outlive every model a test makes. The
  // tests rely on this because a model only borrows the device, queue and pipeline cache.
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
    bytes_ = SmallModelBytes();
    tflite_ = tflite::FlatBufferModel::BuildFromBuffer(bytes_.data(),
                                                      bytes_.size());
    ASSERT_NE(tflite_, nullptr);
  }

  // Submits the recorded buffer as the calculator does and reads the output.
  std::vector<float> Run(PelkarModel& model, const TensorFloat32& input) {
    VulkanInferenceContext& context = model.inference_context();
    EXPECT_OK(context.SetInputTensor(context.input_ids()[0], input));
    orvanta::VulkanTask task(
        model.command_buffer(),
        context_->GetQueueFamilyIndex(orvanta::VulkanTaskType::kCompute));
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

TEST_F(PelkarModelTest, EnableAsksForTheBackEndsExtensionsAndFeatures) {
  // A fresh builder, separate from the fixture's. The fixture's context is used only to ask which
  // extensions its physical device recommends, so the expected list assumes that this is the
  // device the back end inspects.
  orvanta::VulkanContextBuilder builder;
  const size_t instance_before = builder.instance_extensions.size();
  const size_t device_before = builder.device_extensions.size();
  ASSERT_OK(PelkarModel::EnablePelkarSupportInBuilder(&builder));
  // Appended after the builder's own requests, each optional.
  ASSERT_EQ(builder.instance_extensions.size(), instance_before + 1);
  EXPECT_EQ(builder.instance_extensions.back().name,
            "VK_KHR_get_physical_device_properties2");
  EXPECT_FALSE(builder.instance_extensions.back().required);
  const std::vector<std::string> expected = GetRecommendedDeviceExtensions(
      static_cast<VkPhysicalDevice>(context_->GetPhysicalDevice()));
  std::vector<std::string> names;
  for (size_t i = device_before; i < builder.device_extensions.size(); ++i) {
    EXPECT_FALSE(builder.device_extensions[i].required);
    names.push_back(builder.device_extensions[i].name);
  }
  EXPECT_EQ(names, expected);
  // Each feature bit must follow whether its extension was among those appended: 16-bit storage
  // drives both storage access bits, and float16_int8 drives shaderFloat16.
  const bool storage16 =
      std::count(names.begin(), names.end(), "VK_KHR_16bit_storage") > 0;
  const bool float16 = std::count(names.begin(), names.end(),
                                  "VK_KHR_shader_float16_int8") > 0;
  EXPECT_EQ(builder.features.storage_16bit.storageBuffer16BitAccess,
            storage16 ? VK_TRUE : VK_FALSE);
  EXPECT_EQ(builder.features.storage_16bit.uniformAndStorageBuffer16BitAccess,
            storage16 ? VK_TRUE : VK_FALSE);
  EXPECT_EQ(builder.features.shader_float16_int8.shaderFloat16,
            float16 ? VK_TRUE : VK_FALSE);
  // Nothing else of the builder changes.
  EXPECT_FALSE(builder.features.storage_16bit.storagePushConstant16);
  EXPECT_FALSE(builder.features.shader_float16_int8.shaderInt8);
}

TEST_F(PelkarModelTest, WithoutSixteenBitStorageTheCallersFieldsStay) {
  // Limits the device's recommended extensions to float16 only, so the 16-bit storage features are
  // not requested.
  SetPelkarDeviceExtensionsForTesting([](VkPhysicalDevice) {
    return std::vector<std::string>{"VK_KHR_shader_float16_int8"};
  });
  orvanta::VulkanContextBuilder builder;
  const size_t device_before = builder.device_extensions.size();
  // Set by the caller before enabling. The test checks that enabling leaves this bit set even
  // though it does not request storage features itself.
  builder.features.storage_16bit.uniformAndStorageBuffer16BitAccess = VK_TRUE;
  const absl::Status status = PelkarModel::EnablePelkarSupportInBuilder(&builder);
  // Reset before any assertion, so a failing ASSERT cannot return early and leave the override in
  // place for later tests.
  SetPelkarDeviceExtensionsForTesting(nullptr);
  ASSERT_OK(status);
  EXPECT_FALSE(builder.features.storage_16bit.storageBuffer16BitAccess);
  EXPECT_TRUE(builder.features.storage_16bit.uniformAndStorageBuffer16BitAccess);
  EXPECT_TRUE(builder.features.shader_float16_int8.shaderFloat16);
  ASSERT_EQ(builder.device_extensions.size(), device_before + 1);
  EXPECT_EQ(builder.device_extensions.back().name, "VK_KHR_shader_float16_int8");
}

// Built, replayed twice, stored and restored: every road gives the CPU's
// values, and the restored model has no graph.
TEST_F(PelkarModelTest, BuiltAndRestoredModelsReplayTheRecording) {
  const TensorFloat32 input = SmallInput();
  std::vector<float> expected;
  const float c[3] = {0.5f, -1.0f, 3.0f};
  for (size_t i = 0; i < input.data.size(); ++i) {
    expected.push_back(input.data[i] * 2.0f + c[i % 3]);
  }

  absl::StatusOr<PelkarModel> built = PelkarModel::Create(
      *service_, *tflite_, resolver_, CalculationsPrecision::F32);
  ASSERT_OK(built.status());
  EXPECT_FALSE(built->graph().nodes().empty());
  // The first run is checked against the CPU values and the second against the first, which shows
  // that resubmitting the one recording repeats the result.
  const std::vector<float> first = Run(*built, input);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(Run(*built, input), first);

  // A separate empty model, because InitializeInferenceContext is the path that writes the stored
  // bytes. CheckSerializedModel must accept those bytes before Create restores them.
  PelkarModel for_storing(*service_);
  std::vector<uint8_t> stored;
  ASSERT_OK(for_storing.InitializeInferenceContext(
      *tflite_, resolver_, CalculationsPrecision::F32, &stored));
  ASSERT_OK(PelkarModel::CheckSerializedModel(*service_, stored));
  absl::StatusOr<PelkarModel> restored = PelkarModel::Create(*service_, stored);
  ASSERT_OK(restored.status());
  stored.clear();  // the model keeps no reference to the bytes
  EXPECT_TRUE(restored->graph().nodes().empty());
  // Moved, it still runs: the context's borrowed objects did not move.
  PelkarModel moved = *std::move(restored);
  EXPECT_EQ(Run(moved, input), expected);
}

// Three inputs are tried: no bytes at all, a TFLite flatbuffer, and 11 arbitrary bytes. Each must
// give the same InvalidArgument from both Create and CheckSerializedModel.
TEST_F(PelkarModelTest, BytesThatAreNoStoredModelAreRefusedFirst) {
  const std::string tflite_bytes = SmallModelBytes();
  const std::vector<uint8_t> eleven(11, 0x5a);
  const struct {
    const char* name;
    absl::Span<const uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"tflite", absl::MakeConstSpan(
                     reinterpret_cast<const uint8_t*>(tflite_bytes.data()),
                     tflite_bytes.size())},
      {"eleven bytes", eleven},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<PelkarModel> model =
        PelkarModel::Create(*service_, c.bytes);
    EXPECT_EQ(model.status(),
              absl::InvalidArgumentError("Invalid model flatbuffer."));
    EXPECT_EQ(PelkarModel::CheckSerializedModel(*service_, c.bytes),
              absl::InvalidArgumentError("Invalid model flatbuffer."));
  }
}

TEST_F(PelkarModelTest, TheFrameworksDeviceOutlivesAModel) {
  {
    absl::StatusOr<PelkarModel> model = PelkarModel::Create(
        *service_, *tflite_, resolver_, CalculationsPrecision::F32);
    ASSERT_OK(model.status());
    Run(*model, SmallInput());
  }
  // The device, its queue and the runner still work: a second model runs.
  absl::StatusOr<PelkarModel> again = PelkarModel::Create(
      *service_, *tflite_, resolver_, CalculationsPrecision::F32);
  ASSERT_OK(again.status());
  // 5 * 7 * 3 = 105 floats, one output value per input element.
  EXPECT_EQ(Run(*again, SmallInput()).size(), 5u * 7u * 3u);
  EXPECT_EQ(context_->GetDevice().waitIdle(context_->GetDispatch()),
            vk::Result::eSuccess);
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
