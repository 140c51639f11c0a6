/*
 * Builds one queue submission from command buffers, binary semaphores and timeline states, and
 * waits on timeline semaphores from the host. Callers add command buffers and semaphores in any
 * order and set a strictly rising signal value. Submit then puts binary entries ahead of timeline
 * entries in parallel semaphore and value arrays, chained through a TimelineSemaphoreSubmitInfo.
 * Both wait functions share one helper that differs only in the any-versus-all flag and reports a
 * timeout as false.
 */
#include "gpu/vulkan/vulkan_submit_info.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "absl/debugging/leak_check.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "gpu/vulkan/vulkan_status.h"

namespace orvanta {
namespace {

absl::StatusOr<bool> WaitSemaphores(
    const VulkanContext& context,
    absl::Span<const VulkanTimelineSemaphoreState> states,
    absl::Duration timeout, vk::SemaphoreWaitFlags flags) {
  // Vulkan needs at least one semaphore; nothing to wait for is reached.
  if (states.empty()) return true;
  // Room for 16 keeps small waits off the heap. The two arrays stay index-aligned, so entry i
  // waits for value i.
  absl::InlinedVector<vk::Semaphore, 16> semaphores;
  absl::InlinedVector<uint64_t, 16> values;
  for (const VulkanTimelineSemaphoreState& state : states) {
    semaphores.push_back(state.semaphore);
    values.push_back(state.value);
  }
  // Whole nanoseconds; infinite is the largest count, negative a poll.
  const int64_t nanoseconds =
      timeout == absl::InfiniteDuration()
          ? std::numeric_limits<int64_t>::max()
          : std::max<int64_t>(0, absl::ToInt64Nanoseconds(timeout));
  const vk::Result result = context.GetDevice().waitSemaphoresKHR(
      vk::SemaphoreWaitInfo(flags, semaphores, values),
      static_cast<uint64_t>(nanoseconds), context.GetDispatch());
  // A timeout is a plain false, so callers can poll with a zero duration. Any other result becomes
  // an error with StatusFromVulkan's code but no source location.
  switch (result) {
    case vk::Result::eSuccess:
      return true;
    case vk::Result::eTimeout:
      return false;
    default:
      return absl::Status(
          StatusFromVulkan(result).code(),
          absl::StrCat("Fatal error waiting for semaphores: ",
                       vk::to_string(result)));
  }
}

}  // namespace

absl::StatusOr<bool> VulkanWaitAnySemaphore(
    const VulkanContext& context,
    absl::Span<const VulkanTimelineSemaphoreState> states,
    absl::Duration timeout) {
  // With eAny the device returns once one state is reached; the all-variant passes no flags, which
  // means every state must be reached.
  return WaitSemaphores(context, states, timeout, vk::SemaphoreWaitFlagBits::eAny);
}

absl::StatusOr<bool> VulkanWaitAllSemaphores(
    const VulkanContext& context,
    absl::Span<const VulkanTimelineSemaphoreState> states,
    absl::Duration timeout) {
  return WaitSemaphores(context, states, timeout, {});
}

VulkanSubmitInfo::VulkanSubmitInfo(
    absl::Span<const VulkanTimelineSemaphoreState> timeline_waits)
    : timeline_waits_(timeline_waits.begin(), timeline_waits.end()) {}

void VulkanSubmitInfo::AddCommandBuffer(vk::CommandBuffer command_buffer) {
  command_buffers_.push_back(command_buffer);
}

absl::Status VulkanSubmitInfo::UpdateTimelineSemaphoreSignalState(
    const VulkanTimelineSemaphoreState& state) {
  // The first update may set any semaphore and value. Later ones must keep the semaphore and raise
  // the value: after 5, an update to 5 fails and one to 6 replaces it.
  if (signal_.semaphore) {
    if (state.semaphore != signal_.semaphore) {
      return absl::InvalidArgumentError(
          "Signal semaphore state updated with different semaphore.");
    }
    if (state.value <= signal_.value) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "Signal semaphore state updated with nonincreasing value: "
          "current=%d, new=%d",
          signal_.value, state.value));
    }
  }
  signal_ = state;
  return absl::OkStatus();
}

void VulkanSubmitInfo::AddBinarySemaphoreWaits(
    absl::Span<const vk::Semaphore> semaphores) {
  binary_waits_.insert(binary_waits_.end(), semaphores.begin(),
                       semaphores.end());
}

void VulkanSubmitInfo::AddBinarySemaphoreSignals(
    absl::Span<const vk::Semaphore> semaphores) {
  binary_signals_.insert(binary_signals_.end(), semaphores.begin(),
                         semaphores.end());
}

bool VulkanSubmitInfo::HasBinarySemaphoreOperations() const {
  return !binary_waits_.empty() || !binary_signals_.empty();
}

absl::Status VulkanSubmitInfo::Submit(const VulkanContext& context,
                                      vk::Queue queue,
                                      absl::SourceLocation location) const {
  // A null signal semaphore means no update was ever accepted; this is checked before any array is
  // built.
  if (!signal_.semaphore) {
    return absl::FailedPreconditionError(
        "A signal semaphore state must set before submitting");
  }
  // Binary semaphores take the value 0, which Vulkan ignores for them.
  absl::InlinedVector<vk::Semaphore, 8> wait_semaphores;
  absl::InlinedVector<uint64_t, 8> wait_values;
  absl::InlinedVector<vk::PipelineStageFlags, 8> wait_stages;
  // Binary waits come first and timeline waits after, with wait_values filled in the same order so
  // each index pairs a semaphore with its value.
  for (vk::Semaphore semaphore : binary_waits_) {
    wait_semaphores.push_back(semaphore);
    wait_values.push_back(0);
  }
  for (const VulkanTimelineSemaphoreState& wait : timeline_waits_) {
    wait_semaphores.push_back(wait.semaphore);
    wait_values.push_back(wait.value);
  }
  // All commands wait: top-of-pipe as a wait's destination would name no
  // stage at all, and the batch could run before the semaphores are reached.
  wait_stages.resize(wait_semaphores.size(),
                     vk::PipelineStageFlagBits::eAllCommands);
  absl::InlinedVector<vk::Semaphore, 8> signal_semaphores;
  absl::InlinedVector<uint64_t, 8> signal_values;
  // Signals follow the same order: binary semaphores with 0 first, the one timeline state last, so
  // the signal list is never empty.
  for (vk::Semaphore semaphore : binary_signals_) {
    signal_semaphores.push_back(semaphore);
    signal_values.push_back(0);
  }
  signal_semaphores.push_back(signal_.semaphore);
  signal_values.push_back(signal_.value);

  // Both value arrays match their semaphore arrays in length, as the chained timeline info
  // requires; the submit uses no fence.
  const vk::TimelineSemaphoreSubmitInfo timeline(wait_values, signal_values);
  const vk::SubmitInfo submit(wait_semaphores, wait_stages, command_buffers_,
                              signal_semaphores, &timeline);
  absl::LeakCheckDisabler disabler;
  return StatusFromVulkan(queue.submit(submit, nullptr, context.GetDispatch()),
                          location);
}

}  // namespace orvanta
