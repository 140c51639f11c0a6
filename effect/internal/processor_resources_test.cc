/*
 * Tests the two resource factories. MakeOperationQueue is tested by watching which thread runs a
 * scheduled task, and only kAsynchronous should run it off the caller's thread. CreateGpuResources
 * is tested for three outcomes: no context gives empty resources, each call with a context gives
 * distinct resources, and an unusable context gives an internal error.
 */
#include "effect/internal/processor_resources.h"

#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gpu/host_context_for_test.h"
#include "gtest/gtest.h"

namespace ombrix::effect {
namespace {

// A synchronous queue runs the task before Schedule returns; a threaded one
// runs it on its worker.
bool RunsInline(shared::OperationQueue& queue) {
  const std::thread::id caller = std::this_thread::get_id();
  // A default-constructed id matches no running thread, so the comparison below is false unless
  // the task really ran.
  std::thread::id runner;
  absl::Notification ran;
  queue.Schedule([&] {
    runner = std::this_thread::get_id();
    ran.Notify();
  });
  // A worker must not write into this frame after it returns.
  ran.WaitForNotification();
  // The comparison is only made after the wait, so runner has been written by whichever thread ran
  // the task.
  return runner == caller;
}

TEST(MakeOperationQueueTest, OnlyAsynchronousModeGetsAThread) {
  auto asynchronous = MakeOperationQueue("q", kAsynchronous);
  ASSERT_TRUE(asynchronous.ok()) << asynchronous.status();
  EXPECT_FALSE(RunsInline(**asynchronous));
  asynchronous->reset();  // drains before the captured locals go away
  // The values 1, 2 and -1 all differ from kAsynchronous, so each of them must give a queue that
  // runs tasks on the caller's thread.
  for (int mode : {1, 2, -1}) {
    SCOPED_TRACE(mode);
    auto queue = MakeOperationQueue("q", static_cast<ProcessingMode>(mode));
    ASSERT_TRUE(queue.ok()) << queue.status();
    EXPECT_TRUE(RunsInline(**queue));
  }
}

TEST(CreateGpuResourcesTest, NoContextGivesNoResources) {
  auto resources = internal::CreateGpuResources(ExternalGraphComponents{});
  ASSERT_TRUE(resources.ok()) << resources.status();
  EXPECT_EQ(*resources, nullptr);
}

TEST(CreateGpuResourcesTest, EachCallSharesTheHostContextWithNewResources) {
  orvanta::HostContextForTest host;
  ASSERT_TRUE(host.ok());
  ExternalGraphComponents components;
  components.gl_context = host.context();
  auto first = internal::CreateGpuResources(components);
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_NE(*first, nullptr);
  auto second = internal::CreateGpuResources(components);
  ASSERT_TRUE(second.ok()) << second.status();
  // The two shared_ptrs are compared by address, so two calls with the same components must give
  // separate objects.
  EXPECT_NE(*second, *first);
}

TEST(CreateGpuResourcesTest, AContextThatCannotBeSharedFails) {
  orvanta::HostContextForTest host;  // initialises the display
  ASSERT_TRUE(host.ok());
  // The gl_context field is set to the address of an int, which GPU resource creation rejects.
  int not_a_context = 0;
  ExternalGraphComponents components;
  components.gl_context = &not_a_context;
  auto resources = internal::CreateGpuResources(components);
  // The expected message is the RET_CHECK_OK text followed by the note that CreateGpuResources
  // streams after it.
  EXPECT_EQ(resources.status().code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(resources.status().message()),
              testing::AllOf(
                  testing::HasSubstr("status_or_resources returned "),
                  testing::EndsWith(
                      " Failed to create GPU resources from gl context")));
}

}  // namespace
}  // namespace ombrix::effect
