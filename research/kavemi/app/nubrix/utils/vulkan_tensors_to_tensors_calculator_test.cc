/*
 * Tests the read-back node and its helpers on a test Vulkan graph. They cover the plan layout and
 * copied values, packets with no data, and the validation errors from both PlanReadBack and the
 * running graph. They also cover the queue-family hand-over that the declared dependencies lead
 * to. A last test runs VulkanImagePropertiesCalculator on a created image and on a null one.
 */
#include "research/kavemi/app/nubrix/utils/vulkan_tensors_to_tensors_calculator.h"

#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "calculators/tensor/image_to_tensor_test_util.h"
#include "framework/formats/tensor.h"
#include "gmock/gmock.h"
#include "gpu/vulkan/vulkan_dependency_synchronization.h"
#include "gtest/gtest.h"
#include "research/kavemi/app/nubrix/utils/vulkan_graph_for_test.h"

namespace kavemi::nubrix {
namespace {

using ::orvanta::MakePacket;
using ::orvanta::Packet;
using ::orvanta::Tensor;
using ::orvanta::TensorValues;
using ::orvanta::Timestamp;
using ::orvanta::VulkanBuffer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using BHWC = ::tflite::gpu::BHWC;

// One read-back node fed by the graph input "vulkan_tensors"; ReadBack collects its output stream
// "tensors".
constexpr char kReadBackGraph[] = R"pb(
  input_stream: "vulkan_tensors"
  node {
    calculator: "VulkanTensorsToTensorsCalculator"
    input_stream: "VULKAN_TENSORS:vulkan_tensors"
    output_stream: "TENSORS:tensors"
  }
)pb";

// Example: Iota(4, 100) gives 100, 101, 102, 103.
std::vector<float> Iota(int count, float first) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

class VulkanTensorsToTensorsTest : public VulkanGraphTest {
 protected:
  // A tensor of `shape` whose buffer of `size` bytes starts with `values`.
  VulkanTensor MakeTensor(BHWC shape, const std::vector<float>& values,
                          uint64_t size) {
    // If the upload fails, the test is marked failed but still gets a tensor with a null buffer,
    // so the caller can carry on.
    absl::StatusOr<std::shared_ptr<VulkanBuffer>> buffer =
        UploadFloats(values, size);
    EXPECT_TRUE(buffer.ok()) << buffer.status();
    return VulkanTensor{buffer.ok() ? *buffer : nullptr, shape};
  }

  // Sends the tensors as one packet at timestamp 5 and returns the packets gathered on "tensors".
  absl::StatusOr<PacketsByStream> ReadBack(std::vector<VulkanTensor> tensors) {
    return RunGraph(kReadBackGraph,
                    {{"vulkan_tensors",
                      {MakePacket<std::vector<VulkanTensor>>(std::move(tensors))
                           .At(Timestamp(5))}}},
                    {"tensors"});
  }
};

TEST_F(VulkanTensorsToTensorsTest, ReadsBackShapesAndOrderThroughOneBuffer) {
  // The first buffer is larger than its shape needs: only 12 floats count.
  const std::vector<VulkanTensor> tensors = {
      MakeTensor(BHWC(1, 2, 2, 3), Iota(16, 0), 64),
      MakeTensor(BHWC(1, 1, 1, 4), Iota(4, 100), 16)};
  // 1x2x2x3 is 12 floats or 48 bytes at offset 0; 1x1x1x4 is 16 bytes at offset 48; 48 + 16 gives
  // 64.
  absl::StatusOr<ReadBackPlan> plan = PlanReadBack(tensors);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_THAT(plan->offsets, ElementsAre(0, 48));
  EXPECT_THAT(plan->sizes, ElementsAre(48, 16));
  EXPECT_EQ(plan->total_bytes, 64u);

  // The same tensors now go through the running graph, so plan and copy are checked together.
  absl::StatusOr<PacketsByStream> out = ReadBack(tensors);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["tensors"].size(), 1u);
  EXPECT_EQ((*out)["tensors"][0].Timestamp(), Timestamp(5));
  const auto& outputs = (*out)["tensors"][0].Get<std::vector<Tensor>>();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].shape().dims, (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(outputs[1].shape().dims, (std::vector<int>{1, 1, 1, 4}));
  for (const Tensor& output : outputs) {
    EXPECT_EQ(output.element_type(), Tensor::ElementType::kFloat32);
    EXPECT_FALSE(output.shape().is_dynamic);
  }
  // Only the first 12 of the 16 uploaded floats reach the first output; the second output starts
  // at 100 with no gap.
  EXPECT_THAT(TensorValues<float>(outputs[0]), ElementsAreArray(Iota(12, 0)));
  EXPECT_THAT(TensorValues<float>(outputs[1]), ElementsAreArray(Iota(4, 100)));
}

TEST_F(VulkanTensorsToTensorsTest, EmptyInputsNeedNoGpuWork) {
  // With no tensors the total is zero, yet one packet with an empty vector is still sent.
  absl::StatusOr<PacketsByStream> none = ReadBack({});
  ASSERT_TRUE(none.ok()) << none.status();
  ASSERT_EQ((*none)["tensors"].size(), 1u);
  EXPECT_TRUE((*none)["tensors"][0].Get<std::vector<Tensor>>().empty());

  // A tensor without elements reads back as one, and stays readable.
  absl::StatusOr<PacketsByStream> empty =
      ReadBack({MakeTensor(BHWC(1, 0, 2, 3), {}, 4)});
  // Height 0 means zero elements and zero bytes, so the 4-byte buffer is never copied and no
  // staging buffer is made.
  ASSERT_TRUE(empty.ok()) << empty.status();
  const auto& outputs = (*empty)["tensors"][0].Get<std::vector<Tensor>>();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].shape().dims, (std::vector<int>{1, 0, 2, 3}));
  // An empty tensor has zero bytes even though its dims are kept.
  EXPECT_EQ(outputs[0].bytes(), 0u);
  // Reading a tensor nobody wrote would be fatal.
  outputs[0].GetCpuReadView();
}

TEST_F(VulkanTensorsToTensorsTest, RefusesTensorsItCannotCopy) {
  // The good tensor comes first, so every expected message names tensor 1.
  const VulkanTensor fine = MakeTensor(BHWC(1, 1, 1, 4), Iota(4, 0), 16);
  struct Case {
    std::string name;
    VulkanTensor bad;
    std::string message;
  };
  // small buffer: 12 floats need 48 bytes, but only 32 were uploaded. The last two cases reuse the
  // good buffer, so only the shape is wrong.
  for (const Case& c : std::vector<Case>{
           {"small buffer", MakeTensor(BHWC(1, 2, 2, 3), Iota(8, 0), 32),
            "Vulkan tensor 1 needs 48 bytes but its buffer holds 32"},
           {"no buffer", VulkanTensor{nullptr, BHWC(1, 1, 1, 1)},
            "Vulkan tensor 1 has no buffer"},
           {"negative extent", VulkanTensor{fine.buffer, BHWC(1, -1, 2, 3)},
            "Vulkan tensor 1 has a negative extent"},
           {"too many elements",
            VulkanTensor{fine.buffer, BHWC(4096, 4096, 4096, 3)},
            "Vulkan tensor 1 has too many elements"},
       }) {
    SCOPED_TRACE(c.name);
    const std::vector<VulkanTensor> tensors = {fine, c.bad};
    // Each case is checked twice: on the helper directly and through the graph, which must report
    // the same message as INVALID_ARGUMENT.
    EXPECT_THAT(PlanReadBack(tensors).status().message(), HasSubstr(c.message));
    absl::StatusOr<PacketsByStream> out = ReadBack(tensors);
    EXPECT_EQ(out.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
  }
}

// Lavapipe has one queue family; the hand-over between families is shown on
// synthetic ones, with the task runner's barrier logic.
TEST_F(VulkanTensorsToTensorsTest, BuffersWrittenOnAnotherFamilyAreHandedOver) {
  constexpr auto kGraphics = vk::QueueFlagBits::eGraphics;
  constexpr auto kCompute = vk::QueueFlagBits::eCompute;
  constexpr auto kTransfer = vk::QueueFlagBits::eTransfer;
  struct Case {
    std::string name;
    std::vector<vk::QueueFamilyProperties> families;
    uint32_t writer;
    uint32_t reader;
  };
  // A dedicated transfer reader, an async-compute writer handing to family 0, and a single family
  // where no hand-over can happen.
  for (const Case& c : std::vector<Case>{
           {"dedicated transfer family",
            {{kGraphics | kCompute | kTransfer, 1}, {kTransfer, 1}},
            0,
            1},
           {"async compute writer",
            {{kGraphics | kCompute | kTransfer, 1}, {kCompute | kTransfer, 1}},
            1,
            0},
           {"one family", {{kGraphics | kCompute | kTransfer, 1}}, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Queue support is built from the synthetic family list, not from the device.
    const std::vector<orvanta::QueueSupport> supports =
        orvanta::QueueSupport::CreateQueueSupports(c.families);
    const std::vector<VulkanTensor> tensors = {
        MakeTensor(BHWC(1, 2, 2, 3), {}, 48),
        MakeTensor(BHWC(1, 1, 1, 4), {}, 16)};
    absl::StatusOr<std::shared_ptr<VulkanBuffer>> staging =
        UploadFloats({}, 64);
    ASSERT_TRUE(staging.ok()) << staging.status();
    for (const VulkanTensor& tensor : tensors) {
      // Written by the compute shader of a task on the writer's family.
      tensor.buffer->resource_state() = {};
      // Each tensor's state is reset and then marked as written by a compute shader on the
      // writer's family, so the read must wait for it.
      orvanta::DependencySynchronization(c.writer, supports)
          .AddBufferDependency(tensor.buffer->resource_state(),
                               tensor.buffer->buffer(),
                               orvanta::VulkanTask::AccessType::kWrite,
                               vk::PipelineStageFlagBits::eComputeShader,
                               vk::AccessFlagBits::eShaderWrite);
    }
    (*staging)->resource_state() = {};

    absl::StatusOr<ReadBackPlan> plan = PlanReadBack(tensors);
    ASSERT_TRUE(plan.ok()) << plan.status();
    // The task has a null command buffer because only its declared dependencies are inspected.
    orvanta::VulkanTask task(vk::CommandBuffer(), c.reader);
    DeclareReadBackDependencies(task, tensors, *plan, *staging);
    orvanta::DependencySynchronization sync(c.reader, supports);
    // Computes the barriers the task runner would place before this task on the reader's family.
    sync.AddTaskDependencies(task);

    std::vector<vk::Buffer> acquired;
    // In the one-family case both indices are 0, so these checks also hold there.
    for (const vk::BufferMemoryBarrier& barrier : sync.buffer_barriers()) {
      EXPECT_EQ(barrier.srcQueueFamilyIndex, c.writer);
      EXPECT_EQ(barrier.dstQueueFamilyIndex, c.reader);
      acquired.push_back(barrier.buffer);
    }
    // Every tensor buffer is waited for; the fresh staging buffer is not.
    EXPECT_THAT(acquired, ElementsAre(tensors[0].buffer->buffer(),
                                      tensors[1].buffer->buffer()));
    // Only the writer's family can release buffers, and only when it differs from the reader's.
    for (uint32_t family = 0; family < c.families.size(); ++family) {
      const auto& released = sync.transfers()[family].buffer_barriers;
      if (family != c.writer || c.writer == c.reader) {
        EXPECT_TRUE(released.empty()) << family;
        continue;
      }
      // The writer's family releases both buffers to the reader's.
      ASSERT_EQ(released.size(), 2u);
      for (const vk::BufferMemoryBarrier& barrier : released) {
        EXPECT_EQ(barrier.srcQueueFamilyIndex, c.writer);
        EXPECT_EQ(barrier.dstQueueFamilyIndex, c.reader);
        EXPECT_EQ(barrier.srcAccessMask,
                  vk::AccessFlags(vk::AccessFlagBits::eShaderWrite));
      }
    }
  }
}

// The properties node outputs the image size as a pair with width first, so 640x480 gives (640,
// 480).
TEST_F(VulkanTensorsToTensorsTest, ImagePropertiesGiveWidthThenHeight) {
  absl::StatusOr<std::shared_ptr<orvanta::VulkanImage>> image =
      service_->CreateImage(vk::MemoryPropertyFlagBits::eDeviceLocal,
                            vk::ImageUsageFlagBits::eSampled, 640, 480,
                            vk::Format::eR8G8B8A8Unorm);
  ASSERT_TRUE(image.ok()) << image.status();
  const std::string graph = R"pb(
    input_stream: "image"
    node {
      calculator: "VulkanImagePropertiesCalculator"
      input_stream: "VULKAN_IMAGE:image"
      output_stream: "SIZE:size"
    }
  )pb";
  absl::StatusOr<PacketsByStream> out =
      RunGraph(graph,
               {{"image",
                 {MakePacket<std::shared_ptr<orvanta::VulkanImage>>(*image).At(
                     Timestamp(7))}}},
               {"size"});
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ((*out)["size"].size(), 1u);
  EXPECT_EQ((*out)["size"][0].Timestamp(), Timestamp(7));
  EXPECT_EQ(((*out)["size"][0].Get<std::pair<int, int>>()),
            std::make_pair(640, 480));

  // A packet holding a null image makes the graph fail with a message that names the port.
  absl::StatusOr<PacketsByStream> null_image =
      RunGraph(graph,
               {{"image",
                 {MakePacket<std::shared_ptr<orvanta::VulkanImage>>(nullptr).At(
                     Timestamp(7))}}},
               {"size"});
  EXPECT_THAT(null_image.status().message(),
              HasSubstr("VULKAN_IMAGE packet holds no image"));
}

}  // namespace
}  // namespace kavemi::nubrix
