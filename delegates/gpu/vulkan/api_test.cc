// The delegate's entry: shader names, the order of its steps, and whole
// graphs becoming ready contexts on the machine's device or refused naming
// their operation.

#include "delegates/gpu/vulkan/api.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "compat/tflite/gpu/model.h"
#include "delegates/gpu/vulkan/environment_for_test.h"
#include "delegates/gpu/vulkan/gpu_info.h"
#include "delegates/gpu/vulkan/testing/graph_buffer.h"
#include "delegates/gpu/vulkan/testing/recording_environment.h"
#include "gtest/gtest.h"
#include "sorvane/common/operations.h"

namespace tflite {
namespace gpu {
namespace vulkan {
namespace api_test {
namespace {

using ::sorvane::BHWC;
using ::sorvane::ElementwiseAttributes;
using ::sorvane::HW;
using ::sorvane::Pooling2DAttributes;
using ::sorvane::PoolingType;
using ::sorvane::ReLUAttributes;

// A float32 value of `shape` whose tensor ref equals its id, so the tests can pass value ids where
// tflite_graph_io expects tensor indices.
Value* NewValue(GraphFloat32& graph, const BHWC& shape) {
  Value* value = graph.NewValue();
  value->tensor.shape = shape;
  value->tensor.type = DataType::FLOAT32;
  value->tensor.ref = static_cast<int64_t>(value->id);
  return value;
}

// Appends a node with one input and one output and returns the new output; it uses EXPECT rather
// than ASSERT because ASSERT cannot return from a function that yields a value.
Value* AddNode(GraphFloat32& graph, const std::string& type, std::any attr,
               Value* input, const BHWC& shape) {
  Node* node = graph.NewNode();
  node->operation.type = type;
  node->operation.attributes = std::move(attr);
  EXPECT_TRUE(graph.AddConsumer(node->id, input->id).ok());
  Value* output = NewValue(graph, shape);
  EXPECT_TRUE(graph.SetProducer(node->id, output->id).ok());
  return output;
}

// Nodes are numbered in creation order: add 0, mul 1, relu 2, convolution_2d 3.
TEST(ShaderNameTest, NodeTypesJoinedUnknownForAbsentIds) {
  GraphFloat32 graph;
  Value* v = NewValue(graph, BHWC(1, 2, 2, 4));
  for (const char* type : {"add", "mul", "relu", "convolution_2d"}) {
    v = AddNode(graph, type, std::any(), v, BHWC(1, 2, 2, 4));
  }
  // No node 7 exists, so its place reads unknown.
  EXPECT_EQ(ShaderName(graph, {3, 7}), "convolution_2d+unknown");
  EXPECT_EQ(ShaderName(graph, {1}), "mul");
  EXPECT_EQ(ShaderName(graph, {0, 1, 2}), "add+mul+relu");
}

// No physical device: describing the device fails first.
class NoDeviceEnvironment : public ExecutionEnvironment {
 public:
  // Every handle is null; only the SPIR-V cache config and the dispatch table are real members,
  // returned by reference.
  vk::Instance instance() const override { return {}; }
  vk::Device device() const override { return {}; }
  vk::PhysicalDevice physical_device() const override { return {}; }
  uint32_t queue_family_index() const override { return 0; }
  absl::Status SubmitToComputeQueue(vk::CommandBuffer) override {
    return absl::InternalError("no queue");
  }
  absl::Status DrainComputeQueue() const override {
    return absl::InternalError("no queue");
  }
  absl::Span<const std::string> instance_extensions() const override {
    return {};
  }
  absl::Span<const std::string> device_extensions() const override {
    return {};
  }
  vk::PipelineCache pipeline_cache() const override { return {}; }
  const SpirvCacheConfig& spirv_cache_config() const override {
    return config_;
  }
  const vk::DispatchLoaderDynamic& dispatch() const override {
    return dispatch_;
  }

 private:
  SpirvCacheConfig config_;
  vk::DispatchLoaderDynamic dispatch_;
};

// A whole-plane average pooling, which the model transforms make a mean.
void GlobalPooling(GraphFloat32& graph) {
  Pooling2DAttributes pool;
  pool.type = PoolingType::AVERAGE;
  pool.kernel = HW(4, 4);
  pool.strides = HW(1, 1);
  pool.padding.prepended = HW(0, 0);
  pool.padding.appended = HW(0, 0);
  AddNode(graph, "pooling_2d", pool, NewValue(graph, BHWC(1, 4, 4, 4)),
          BHWC(1, 1, 1, 4));
}

// The first graph shows that the transforms would turn pooling_2d into mean, so an unchanged type
// on the second graph proves none ran.
TEST(CreateInferenceContextTest, FailedDeviceDescriptionRunsNoTransform) {
  GraphFloat32 transformed;
  GlobalPooling(transformed);
  ASSERT_TRUE(ApplyModelTransforms(transformed).ok());
  ASSERT_EQ(transformed.nodes()[0]->operation.type, "mean");

  GraphFloat32 graph;
  GlobalPooling(graph);
  NoDeviceEnvironment environment;
  std::unique_ptr<InferenceContext> context;
  // {0, 1} are the input and output value ids that GlobalPooling creates.
  const absl::Status status = CreateInferenceContext(
      CompilationOptions(), RuntimeOptions(), graph, {0, 1}, {0, 1},
      environment, &context, nullptr);
  // The error from describing a null physical device comes back unchanged.
  EXPECT_EQ(status, absl::InternalError("physical_device_ not initialized"));
  EXPECT_EQ(graph.nodes()[0]->operation.type, "pooling_2d");
  EXPECT_EQ(context, nullptr);
}

class CreateInferenceContextDeviceTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body when no device environment could be made.
  void SetUp() override {
    device_.Create();
    ASSERT_NE(device_.environment, nullptr);
  }

  EnvironmentForTest device_;
};

TEST_F(CreateInferenceContextDeviceTest, GraphBecomesAReadyContext) {
  // Run once without statistics, so null is passed, and once with a vector to fill.
  for (const bool with_statistics : {false, true}) {
    SCOPED_TRACE(with_statistics ? "statistics" : "no statistics");
    // (x + 1.5) clipped at 0, then an average of the whole plane.
    GraphFloat32 graph;
    ElementwiseAttributes add;
    add.param = 1.5f;
    Value* in = NewValue(graph, BHWC(1, 4, 4, 4));
    Value* sum = AddNode(graph, "add", add, in, BHWC(1, 4, 4, 4));
    Value* relu = AddNode(graph, "relu", ReLUAttributes(), sum,
                          BHWC(1, 4, 4, 4));
    Pooling2DAttributes pool;
    pool.type = PoolingType::AVERAGE;
    pool.kernel = HW(4, 4);
    pool.strides = HW(1, 1);
    pool.padding.prepended = HW(0, 0);
    pool.padding.appended = HW(0, 0);
    // A 4x4 kernel at stride 1 without padding over a 4x4 plane leaves one output pixel per
    // channel.
    Value* out = AddNode(graph, "pooling_2d", pool, relu, BHWC(1, 1, 1, 4));

    std::unique_ptr<InferenceContext> context;
    std::vector<MemoryUsageStatistics> statistics;
    // Parameters as push constants, as the delegate's caller asks: plain
    // uniforms are not Vulkan GLSL.
    CompilationOptions options;
    options.push_constant_parameters = true;
    options.fuse_operations = true;
    // The input and output ids go into both sets: they are looked up in the context afterwards and
    // kept as float32 buffers.
    const absl::Status created = CreateInferenceContext(
        options, RuntimeOptions(), graph,
        {static_cast<int>(in->id), static_cast<int>(out->id)},
        {static_cast<int>(in->id), static_cast<int>(out->id)},
        *device_.environment, &context,
        with_statistics ? &statistics : nullptr);
    ASSERT_TRUE(created.ok()) << created;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(statistics.size(), with_statistics ? 4u : 0u);

    // 64 floats fill 1x4x4x4; with channels innermost, i % 4 is the channel, so channel c holds c
    // - 2 at every pixel.
    std::vector<float> input(64);
    for (size_t i = 0; i < input.size(); ++i) {
      input[i] = static_cast<float>(i % 4) - 2.0f;
    }
    const ObjectManager* objects = context->graph_object_manager();
    ASSERT_NE(objects->FindBuffer(in->id), nullptr);
    ASSERT_NE(objects->FindBuffer(out->id), nullptr);
    ASSERT_TRUE(WriteGraphBuffer(*device_.environment,
                                 *objects->FindBuffer(in->id),
                                 DataType::FLOAT32, input)
                    .ok());
    // Prepare, then Execute, then WaitIdle before reading, so the device has finished writing the
    // output.
    ASSERT_TRUE(context->Prepare().ok());
    ASSERT_TRUE(context->Execute().ok());
    ASSERT_TRUE(context->WaitIdle().ok());
    std::vector<float> result;
    // Reads 4 floats, one per channel of the single output pixel.
    ASSERT_TRUE(ReadGraphBuffer(*device_.environment,
                                *objects->FindBuffer(out->id),
                                DataType::FLOAT32, 4, &result)
                    .ok());
    // Channels hold -2, -1, 0, 1 everywhere: max(x + 1.5, 0).
    const std::vector<float> expected = {0.0f, 0.5f, 1.5f, 2.5f};
    // Each channel is constant over the plane, so averaging its 16 equal values returns that value
    // up to rounding.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(result[c], expected[c], 1e-5f);
  }
}

// A pooling node without its attributes makes the model transforms fail
// after the builder is made: their status comes back unchanged, and the
// unbuilt builder goes without touching the device.
TEST_F(CreateInferenceContextDeviceTest, FailedTransformsLeaveNothingBuilt) {
  GraphFloat32 graph;
  // The pooling node gets std::any() where the transforms need Pooling2DAttributes.
  AddNode(graph, "pooling_2d", std::any(), NewValue(graph, BHWC(1, 4, 4, 4)),
          BHWC(1, 1, 1, 4));
  VulkanCallLog log;
  std::unique_ptr<InferenceContext> context;
  {
    // The recording wrapper logs each Vulkan call made through it; its scope ends before the log
    // is checked.
    RecordingEnvironment recording(*device_.environment, &log);
    EXPECT_EQ(
        CreateInferenceContext(CompilationOptions(), RuntimeOptions(), graph,
                               {0, 1}, {0, 1}, recording, &context, nullptr),
        absl::InvalidArgumentError("Failed to apply transforms to model."));
  }
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(log.lines.empty()) << absl::StrJoin(log.lines, "\n");
}

TEST_F(CreateInferenceContextDeviceTest, RefusalNamesTheOperation) {
  GraphFloat32 graph;
  Value* in = NewValue(graph, BHWC(1, 4, 4, 4));
  // transpose has no entry in the node-shader registry, so compilation refuses it.
  Value* out = AddNode(graph, "transpose", std::any(), in, BHWC(1, 4, 4, 4));
  std::unique_ptr<InferenceContext> context;
  const absl::Status status = CreateInferenceContext(
      CompilationOptions(), RuntimeOptions(), graph,
      {static_cast<int>(in->id), static_cast<int>(out->id)},
      {static_cast<int>(in->id), static_cast<int>(out->id)},
      *device_.environment, &context, nullptr);
  EXPECT_FALSE(status.ok());
  // Only this substring of the refusal is checked; the rest of the message is not pinned here.
  EXPECT_NE(status.message().find("No shader implementation for transpose"),
            absl::string_view::npos)
      << status;
  EXPECT_EQ(context, nullptr);
}

}  // namespace
}  // namespace api_test
}  // namespace vulkan
}  // namespace gpu
}  // namespace tflite
