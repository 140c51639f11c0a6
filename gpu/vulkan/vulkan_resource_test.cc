/*
 * Exercises buffers, images, memory-type choice, debug names, command pools, the recycling handle
 * pool and timeline-semaphore submissions against the device that CreateVulkanContextForTest
 * opens. The fixture opens a fresh context for each test. Its helpers build buffers from the
 * memory requirements for a usage, make timeline semaphores that start at 0, and submit a
 * VulkanSubmitInfo through the context's queue 0. Most tests compare whole status messages, so
 * changing an error text in the library breaks them. Tests that submit work wait on a timeline
 * value before they read results or let semaphores be destroyed.
 */
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gpu/vulkan/recycling_vulkan_handle_pool.h"
#include "gpu/vulkan/vulkan_buffer.h"
#include "gpu/vulkan/vulkan_command_pool.h"
#include "gpu/vulkan/vulkan_context_for_test.h"
#include "gpu/vulkan/vulkan_debug_name.h"
#include "gpu/vulkan/vulkan_image.h"
#include "gpu/vulkan/vulkan_memory.h"
#include "gpu/vulkan/vulkan_semaphore.h"
#include "gpu/vulkan/vulkan_status.h"
#include "gpu/vulkan/vulkan_submit_info.h"
#include "gtest/gtest.h"

namespace orvanta {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Both the copy test and the recycling test use these flags. eResetCommandBuffer lets each command
// buffer be reset on its own, which a pool needs before it can hand a buffer out again.
constexpr vk::CommandPoolCreateFlags kPoolFlags =
    vk::CommandPoolCreateFlagBits::eTransient |
    vk::CommandPoolCreateFlagBits::eResetCommandBuffer;

class VulkanResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = CreateVulkanContextForTest();
    // A fatal failure in SetUp stops gtest from running the test body, so no test runs with a null
    // context.
    ASSERT_NE(context_, nullptr);
  }

  // A buffer in the memory that `usage` prefers, as the buffer pools make it.
  std::unique_ptr<VulkanBuffer> MakeBuffer(VulkanMemoryUsage usage,
                                           uint64_t size,
                                           vk::BufferUsageFlags usage_flags) {
    const vk::BufferCreateInfo info({}, size, usage_flags);
    absl::StatusOr<VulkanMemoryRequirements> requirements =
        FindVulkanMemoryRequirementsForBuffer(
            *context_, info, GetVulkanMemoryPropertyFlagsForUsage(usage));
    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // that return void. The helper returns null instead, and each caller's ASSERT_NE ends the
    // test.
    EXPECT_TRUE(requirements.ok()) << requirements.status();
    if (!requirements.ok()) return nullptr;
    absl::StatusOr<std::unique_ptr<VulkanBuffer>> buffer = VulkanBuffer::Create(
        *context_, requirements->memory_property_flags, info);
    EXPECT_TRUE(buffer.ok()) << buffer.status();
    return buffer.ok() ? *std::move(buffer) : nullptr;
  }

  vk::UniqueSemaphore MakeTimelineSemaphore() {
    // The semaphore starts at 0, so a wait for value 1 or more blocks until the host or a queue
    // signals it.
    const vk::SemaphoreTypeCreateInfo type(vk::SemaphoreType::eTimeline, 0);
    auto semaphore = context_->GetDevice().createSemaphoreUnique(
        vk::SemaphoreCreateInfo({}, &type), nullptr, context_->GetDispatch());
    // A failed creation is recorded here, and a null handle is still returned. Any later use of
    // that handle then fails.
    EXPECT_EQ(semaphore.result, vk::Result::eSuccess);
    return std::move(semaphore.value);
  }

  absl::Status Submit(const VulkanSubmitInfo& submit) {
    return context_->WithQueue(0, [&](vk::Queue queue) {
      return submit.Submit(*context_, queue);
    });
  }

  std::unique_ptr<VulkanContext> context_;
};

// A 256-byte pattern is copied by the GPU from a buffer the host can write into a buffer the host
// can read. The copy is held back by a timeline semaphore so the test can check that the GPU waits
// for the host before it runs.
TEST_F(VulkanResourceTest, GpuToCpuBufferRoundTripsThroughSubmittedCopy) {
  constexpr uint64_t kSize = 256;
  std::unique_ptr<VulkanBuffer> source =
      MakeBuffer(VulkanMemoryUsage::kCpuToGpu, kSize,
                 vk::BufferUsageFlagBits::eTransferSrc);
  std::unique_ptr<VulkanBuffer> target =
      MakeBuffer(VulkanMemoryUsage::kGpuToCpu, kSize,
                 vk::BufferUsageFlagBits::eTransferDst);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  // Reading back at the end maps the target buffer, which only works when its memory is
  // host-visible.
  EXPECT_TRUE(target->memory_flags() & vk::MemoryPropertyFlagBits::eHostVisible);
  std::vector<uint8_t> bytes(kSize);
  // The bytes run 7, 8, ... and the uint8_t values wrap: bytes[248] is 255 and bytes[249] is 0.
  // Because of the wrap, a copy with a wrong offset or length cannot match by chance.
  std::iota(bytes.begin(), bytes.end(), 7);
  ASSERT_OK(source->WithWriteMappedBuffer<uint8_t>(
      [&](absl::Span<uint8_t> span) {
        ASSERT_EQ(span.size(), kSize);
        std::copy(bytes.begin(), bytes.end(), span.begin());
      }));

  VulkanMultiCommandPool pool(*context_, kPoolFlags);
  absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> command_buffer =
      pool.GetCommandBuffer(0);
  ASSERT_OK(command_buffer.status());
  const vk::DispatchLoaderDynamic& dispatch = context_->GetDispatch();
  const vk::CommandBuffer commands = command_buffer->get();
  ASSERT_EQ(commands.begin(vk::CommandBufferBeginInfo(), dispatch),
            vk::Result::eSuccess);
  // One region covers the whole buffer, from offset 0 to offset 0 for 256 bytes.
  commands.copyBuffer(source->buffer(), target->buffer(),
                      vk::BufferCopy(0, 0, kSize), dispatch);
  ASSERT_EQ(commands.end(dispatch), vk::Result::eSuccess);

  // The copy waits for the host to reach 1 and then signals 2.
  vk::UniqueSemaphore semaphore = MakeTimelineSemaphore();
  const VulkanTimelineSemaphoreState host_point{*semaphore, 1};
  const VulkanTimelineSemaphoreState done{*semaphore, 2};
  VulkanSubmitInfo submit({host_point});
  submit.AddCommandBuffer(commands);
  ASSERT_OK(submit.UpdateTimelineSemaphoreSignalState(done));
  // Only timeline states were added, so the submission carries no binary waits or signals.
  EXPECT_FALSE(submit.HasBinarySemaphoreOperations());
  ASSERT_OK(Submit(submit));

  // A zero timeout only polls. The host has not yet signalled 1, so the copy cannot have run and
  // value 2 is not reached. The wait reports false, not an error.
  EXPECT_EQ(VulkanWaitAllSemaphores(*context_, {done}, absl::ZeroDuration()),
            absl::StatusOr<bool>(false));
  // The host moves the counter to 1, which releases the waiting submission.
  ASSERT_EQ(context_->GetDevice().signalSemaphoreKHR(
                vk::SemaphoreSignalInfo(*semaphore, 1), dispatch),
            vk::Result::eSuccess);
  EXPECT_EQ(VulkanWaitAnySemaphore(*context_, {done}, absl::Seconds(30)),
            absl::StatusOr<bool>(true));
  // A timeline state counts as reached once the counter is at or above its value. With the counter
  // at 2, both 1 and 2 pass even without waiting.
  EXPECT_EQ(VulkanWaitAllSemaphores(*context_, {host_point, done},
                                    absl::ZeroDuration()),
            absl::StatusOr<bool>(true));
  std::vector<uint8_t> read;
  ASSERT_OK(target->WithReadMappedBuffer<uint8_t>(
      [&](absl::Span<const uint8_t> span) {
        read.assign(span.begin(), span.end());
      }));
  EXPECT_EQ(read, bytes);
}

// A 10-byte buffer seen as floats holds 10 / 4 = 2 whole elements. The last 2 bytes are dropped,
// while the same buffer seen as bytes still holds all 10.
TEST_F(VulkanResourceTest, MappedSpansCountWholeElements) {
  std::unique_ptr<VulkanBuffer> buffer = MakeBuffer(
      VulkanMemoryUsage::kGpuToCpu, 10, vk::BufferUsageFlagBits::eTransferDst);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->size(), 10u);
  absl::StatusOr<absl::Span<const float>> floats =
      buffer->GetMappedSpan<const float>();
  ASSERT_OK(floats.status());
  EXPECT_EQ(floats->size(), 2u);
  absl::StatusOr<absl::Span<uint8_t>> bytes = buffer->GetMappedSpan<uint8_t>();
  ASSERT_OK(bytes.status());
  EXPECT_EQ(bytes->size(), 10u);
}

// GPU-only memory is not mapped. The span getter and both With*MappedBuffer calls return the same
// FailedPrecondition error, and neither callback runs.
TEST_F(VulkanResourceTest, GpuOnlyBufferIsNotMapped) {
  std::unique_ptr<VulkanBuffer> buffer = MakeBuffer(
      VulkanMemoryUsage::kGpuOnly, 64, vk::BufferUsageFlagBits::eStorageBuffer);
  ASSERT_NE(buffer, nullptr);
  const absl::Status unmapped =
      absl::FailedPreconditionError("Attempt to access unmapped memory");
  EXPECT_EQ(buffer->GetMappedSpan<uint8_t>().status(), unmapped);
  bool called = false;
  EXPECT_EQ(buffer->WithReadMappedBuffer<uint8_t>(
                [&](absl::Span<const uint8_t>) { called = true; }),
            unmapped);
  EXPECT_EQ(buffer->WithWriteMappedBuffer<uint8_t>(
                [&](absl::Span<uint8_t>) { called = true; }),
            unmapped);
  EXPECT_FALSE(called);
}

TEST_F(VulkanResourceTest, MemoryChoiceFailsWithoutAllowedType) {
  // These are the lengths of the memory-property preference lists for each usage: three for
  // CPU-to-GPU, two for GPU-to-CPU and one for GPU-only.
  EXPECT_EQ(GetVulkanMemoryPropertyFlagsForUsage(VulkanMemoryUsage::kCpuToGpu)
                .size(),
            3u);
  EXPECT_EQ(GetVulkanMemoryPropertyFlagsForUsage(VulkanMemoryUsage::kGpuToCpu)
                .size(),
            2u);
  EXPECT_EQ(GetVulkanMemoryPropertyFlagsForUsage(VulkanMemoryUsage::kGpuOnly)
                .size(),
            1u);
  const absl::Status none =
      absl::NotFoundError("Vulkan: No matching memory type");
  // A type-bits mask of 0 allows no memory type at all, so even a common property set finds
  // nothing.
  EXPECT_EQ(FindVulkanMemoryTypeIndex(*context_, 0,
                                      vk::MemoryPropertyFlagBits::eDeviceLocal)
                .status(),
            none);
  // No memory type has every property at once.
  EXPECT_EQ(FindVulkanMemoryRequirementsForBuffer(
                *context_,
                vk::BufferCreateInfo({}, 16, vk::BufferUsageFlagBits::eTransferSrc),
                {vk::MemoryPropertyFlags(vk::MemoryPropertyFlagBits::eProtected) |
                 vk::MemoryPropertyFlagBits::eHostVisible})
                .status(),
            none);
}

// The image has one mip level, one array layer, one sample and optimal tiling. It can be sampled
// and used as a copy source and destination.
vk::ImageCreateInfo ImageInfo(vk::ImageType type, vk::Extent3D extent) {
  return vk::ImageCreateInfo(
      {}, type, vk::Format::eR8G8B8A8Unorm, extent, 1, 1,
      vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal,
      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferSrc |
          vk::ImageUsageFlagBits::eTransferDst);
}

// Each case breaks one extent rule, and the exact message shows which check rejected it: zero
// width on a 2D image, zero depth on a 3D image, depth 2 on a 2D image, and height 2 on a 1D
// image.
TEST_F(VulkanResourceTest, ImageExtentIsCheckedFirst) {
  struct Case {
    vk::ImageType type;
    vk::Extent3D extent;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {vk::ImageType::e2D, {0, 4, 1},
            "Image extent must be at least 1 in each dimension."},
           {vk::ImageType::e3D, {4, 4, 0},
            "Image extent must be at least 1 in each dimension."},
           {vk::ImageType::e2D, {4, 4, 2}, "2D images must have depth of 1."},
           {vk::ImageType::e1D, {4, 2, 1},
            "1D images must have a depth and height of 1."},
       }) {
    // The expected message is attached to any failure, so a failing case can be told apart inside
    // the loop.
    SCOPED_TRACE(c.error);
    EXPECT_EQ(VulkanImage::Create(*context_,
                                  vk::MemoryPropertyFlagBits::eDeviceLocal,
                                  ImageInfo(c.type, c.extent),
                                  /*exportable=*/false)
                  .status(),
              absl::InvalidArgumentError(c.error));
  }
}

TEST_F(VulkanResourceTest, ImageReuseForgetsLayoutAndState) {
  absl::StatusOr<std::unique_ptr<VulkanImage>> image = VulkanImage::Create(
      *context_, vk::MemoryPropertyFlagBits::eDeviceLocal,
      ImageInfo(vk::ImageType::e2D, {8, 4, 1}), /*exportable=*/false);
  ASSERT_OK(image.status());
  VulkanImage& i = **image;
  EXPECT_TRUE(i.image());
  EXPECT_TRUE(i.view());
  EXPECT_EQ(i.format(), vk::Format::eR8G8B8A8Unorm);
  EXPECT_EQ(i.extent(), vk::Extent3D(8, 4, 1));
  // An RGBA8 texel is 4 bytes, so 8x4 texels need at least 128 bytes. The driver may allocate more
  // for alignment or tiling.
  EXPECT_GE(i.memory_size(), 8u * 4 * 4);
  EXPECT_EQ(i.layout(), vk::ImageLayout::eUndefined);
  // The layout and resource state are marked as after a transfer write on family 0, so the test
  // can show that Reuse clears every part of it.
  i.set_layout(vk::ImageLayout::eGeneral);
  i.resource_state().last_access = VulkanResourceState::LastAccess::kLastWrite;
  i.resource_state().queue_family_index = 0;
  i.resource_state().SetLatestWriteAccess(
      {vk::PipelineStageFlagBits::eTransfer, vk::AccessFlagBits::eTransferWrite});
  // After Reuse the layout is back to eUndefined and the resource state matches a fresh
  // VulkanResourceState. The next task therefore sees no earlier write to wait for.
  i.Reuse();
  EXPECT_EQ(i.layout(), vk::ImageLayout::eUndefined);
  EXPECT_EQ(i.resource_state().last_access,
            VulkanResourceState::LastAccess::kUnused);
  EXPECT_FALSE(i.resource_state().queue_family_index.has_value());
  // Empty pipeline-stage flags convert to false, so this checks that latest_write was cleared.
  EXPECT_FALSE(i.resource_state().latest_write.pipeline_stages);
}

// Counts what the debug-utils messenger reports.
class CountingMessageHandler : public VulkanDebugMessageHandler {
 public:
  // Only warnings and errors reach OnMessage.
  vk::DebugUtilsMessageSeverityFlagsEXT GetMessageSeverity() override {
    return vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning |
           vk::DebugUtilsMessageSeverityFlagBitsEXT::eError;
  }
  vk::DebugUtilsMessageTypeFlagsEXT GetMessageType() override {
    return vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral |
           vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation;
  }
  void OnMessage(vk::DebugUtilsMessageSeverityFlagBitsEXT,
                 vk::DebugUtilsMessageTypeFlagsEXT,
                 const vk::DebugUtilsMessengerCallbackDataEXT&) override {
    ++messages;
  }
  void OnMessengerCreationFailed(absl::string_view result) override {
    // Messenger creation failures are collected here. The test checks only this list and not the
    // message count.
    creation_failures.emplace_back(result);
  }

  int messages = 0;
  std::vector<std::string> creation_failures;
};

TEST_F(VulkanResourceTest, DebugNamesNeedDebugUtils) {
  std::unique_ptr<VulkanBuffer> buffer = MakeBuffer(
      VulkanMemoryUsage::kGpuOnly, 16, vk::BufferUsageFlagBits::eStorageBuffer);
  ASSERT_NE(buffer, nullptr);
  // The fixture's context is built without debug utils, so giving a name is expected to report
  // false.
  EXPECT_FALSE(VulkanSetDebugName(*context_, vk::ObjectType::eBuffer,
                                  VulkanHandleAsUint64(buffer->buffer()),
                                  absl::SourceLocation::current()));

  CountingMessageHandler handler;
  VulkanContextBuilder builder;
  // The extension is optional, so Build still succeeds on drivers that lack it. The test then
  // skips instead of failing.
  builder.AddInstanceExtension("VK_EXT_debug_utils", /*required=*/false);
  builder.debug_message_handler = &handler;
  absl::StatusOr<std::unique_ptr<VulkanContext>> debug_context =
      builder.Build();
  ASSERT_OK(debug_context.status());
  const auto& enabled = (*debug_context)->GetEnabledInstanceExtensions();
  if (std::find(enabled.begin(), enabled.end(), "VK_EXT_debug_utils") ==
      enabled.end()) {
    GTEST_SKIP() << "no VK_EXT_debug_utils";
  }
  // Empty memory-property flags put no demand on the memory type.
  absl::StatusOr<std::unique_ptr<VulkanBuffer>> named = VulkanBuffer::Create(
      **debug_context, {},
      vk::BufferCreateInfo({}, 16, vk::BufferUsageFlagBits::eStorageBuffer));
  ASSERT_OK(named.status());
  EXPECT_TRUE(VulkanSetDebugName(**debug_context, vk::ObjectType::eBuffer,
                                 VulkanHandleAsUint64((*named)->buffer()),
                                 absl::SourceLocation::current()));
  // The messenger was created without failure on the context that has debug utils.
  EXPECT_THAT(handler.creation_failures, ElementsAre());
}

TEST_F(VulkanResourceTest, CommandBuffersAreRecycledLastInFirstOut) {
  VulkanMultiCommandPool pool(*context_, kPoolFlags);
  const uint32_t families =
      context_->GetPhysicalDevice()
          .getQueueFamilyProperties(context_->GetDispatch())
          .size();
  // Family indices run from 0 to families - 1, so `families` is one past the end. With 3 families
  // the message reads "Invalid queue family index 3; number of families: 3".
  EXPECT_EQ(pool.GetCommandBuffer(families).status(),
            absl::OutOfRangeError(absl::StrCat("Invalid queue family index ",
                                               families,
                                               "; number of families: ",
                                               families)));
  absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> first =
      pool.GetCommandBuffer(0);
  absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> second =
      pool.GetCommandBuffer(0);
  ASSERT_OK(first.status());
  ASSERT_OK(second.status());
  const vk::CommandBuffer first_handle = first->get();
  const vk::CommandBuffer second_handle = second->get();
  EXPECT_NE(first_handle, second_handle);
  *second = UniqueVulkanHandle<vk::CommandBuffer>();  // returned first
  *first = UniqueVulkanHandle<vk::CommandBuffer>();   // returned last
  absl::StatusOr<UniqueVulkanHandle<vk::CommandBuffer>> again =
      pool.GetCommandBuffer(0);
  ASSERT_OK(again.status());
  // The buffer returned last comes out first, which matches a stack.
  EXPECT_EQ(again->get(), first_handle);
}

// The allocator fails on its first call, returns an empty batch on its second, and then returns
// batches {1, 2} and {3}. The pool's free callback records the handles it releases, and each call
// overwrites the earlier record.
TEST(RecyclingVulkanHandlePoolTest, AllocatesOnDemandAndFreesEverythingOnce) {
  std::vector<std::vector<int>> batches = {{}, {1, 2}, {3}};
  std::vector<int> freed;
  int allocations = 0;
  {
    RecyclingVulkanHandlePool<int> pool(
        [&]() -> absl::StatusOr<std::vector<int>> {
          if (allocations == 0) {
            ++allocations;
            return absl::InternalError("driver says no");
          }
          return batches[allocations++ - 1];
        },
        [&](std::vector<int> handles) { freed = handles; });
    // Call 1 fails and the allocator's Internal error is passed through. Call 2 gets an empty
    // batch, which the pool reports as ResourceExhausted.
    EXPECT_EQ(pool.GetHandle().status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(pool.GetHandle().status(),
              absl::ResourceExhaustedError("No handles available"));
    absl::StatusOr<UniqueVulkanHandle<int>> a = pool.GetHandle();
    absl::StatusOr<UniqueVulkanHandle<int>> b = pool.GetHandle();
    absl::StatusOr<UniqueVulkanHandle<int>> c = pool.GetHandle();
    ASSERT_OK(a.status());
    ASSERT_OK(b.status());
    ASSERT_OK(c.status());
    // The batch's last handle first, then the rest; then a new batch.
    EXPECT_EQ(a->get(), 2);
    EXPECT_EQ(b->get(), 1);
    EXPECT_EQ(c->get(), 3);
    EXPECT_EQ(allocations, 4);
    UniqueVulkanHandle<int> moved(std::move(*a));
    // A UniqueVulkanHandle that has been moved from holds 0.
    EXPECT_EQ(a->get(), 0);
  }
  // The handles are destroyed before the pool, so all three are back in the pool when it is
  // destroyed. Because `freed` is overwritten on each call, this shows that the last free call
  // held all three handles.
  EXPECT_THAT(freed, testing::UnorderedElementsAre(1, 2, 3));
}

TEST_F(VulkanResourceTest, SignalStateOnlyMovesForwardOnOneSemaphore) {
  vk::UniqueSemaphore semaphore = MakeTimelineSemaphore();
  vk::UniqueSemaphore other = MakeTimelineSemaphore();
  VulkanSubmitInfo submit;
  // A submission needs a signal state before it can be submitted, even when it holds no work.
  EXPECT_EQ(Submit(submit), absl::FailedPreconditionError(
                                "A signal semaphore state must set before "
                                "submitting"));
  ASSERT_OK(submit.UpdateTimelineSemaphoreSignalState({*semaphore, 1}));
  // Signal values must strictly increase on a submission. Updating 1 to 1 is rejected, and so is
  // any other semaphore, while 3 is accepted.
  EXPECT_EQ(submit.UpdateTimelineSemaphoreSignalState({*semaphore, 1}),
            absl::InvalidArgumentError("Signal semaphore state updated with "
                                       "nonincreasing value: current=1, new=1"));
  EXPECT_EQ(submit.UpdateTimelineSemaphoreSignalState({*other, 2}),
            absl::InvalidArgumentError(
                "Signal semaphore state updated with different semaphore."));
  ASSERT_OK(submit.UpdateTimelineSemaphoreSignalState({*semaphore, 3}));
  // An empty wait list adds no binary operation.
  submit.AddBinarySemaphoreWaits({});
  // Waiting for any of zero states succeeds at once.
  EXPECT_EQ(VulkanWaitAnySemaphore(*context_, {}, absl::ZeroDuration()),
            absl::StatusOr<bool>(true));
  EXPECT_FALSE(submit.HasBinarySemaphoreOperations());
  // A submission without command buffers still signals the newest value.
  ASSERT_OK(Submit(submit));
  EXPECT_EQ(VulkanWaitAllSemaphores(*context_, {{*semaphore, 3}},
                                    absl::Seconds(30)),
            absl::StatusOr<bool>(true));
  const vk::ResultValue<uint64_t> counter =
      context_->GetDevice().getSemaphoreCounterValueKHR(
          *semaphore, context_->GetDispatch());
  EXPECT_EQ(counter.result, vk::Result::eSuccess);
  // The counter lands exactly on the signalled value 3 and no further.
  EXPECT_EQ(counter.value, 3u);
}

// The first submission signals a binary semaphore and timeline value 1. The second waits on both
// and signals 2, so reaching 2 shows that the binary wait was met inside a submission that also
// uses timeline semaphores.
TEST_F(VulkanResourceTest, BinarySemaphoresJoinTheSubmission) {
  auto binary = context_->GetDevice().createSemaphoreUnique(
      vk::SemaphoreCreateInfo(), nullptr, context_->GetDispatch());
  ASSERT_EQ(binary.result, vk::Result::eSuccess);
  vk::UniqueSemaphore timeline = MakeTimelineSemaphore();
  VulkanSubmitInfo signal;
  signal.AddBinarySemaphoreSignals({*binary.value});
  EXPECT_TRUE(signal.HasBinarySemaphoreOperations());
  ASSERT_OK(signal.UpdateTimelineSemaphoreSignalState({*timeline, 1}));
  ASSERT_OK(Submit(signal));
  VulkanSubmitInfo wait({{*timeline, 1}});
  wait.AddBinarySemaphoreWaits({*binary.value});
  ASSERT_OK(wait.UpdateTimelineSemaphoreSignalState({*timeline, 2}));
  ASSERT_OK(Submit(wait));
  EXPECT_EQ(VulkanWaitAllSemaphores(*context_, {{*timeline, 2}},
                                    absl::Seconds(30)),
            absl::StatusOr<bool>(true));
  // The driver may still be retiring the batch after it signals: the binary
  // semaphore is destroyed only once the device is idle.
  EXPECT_EQ(context_->GetDevice().waitIdle(context_->GetDispatch()),
            vk::Result::eSuccess);
}

}  // namespace
}  // namespace orvanta
