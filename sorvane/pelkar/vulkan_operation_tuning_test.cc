/*
 * Tests Vulkan kernel tuning and the tensors it runs on, using a runner fixture that supplies a
 * device environment, a GPU description and a dispatcher. A table-driven test checks which
 * candidate PickFastestCandidate picks from raw timestamp ticks. A single-op run checks a
 * local-memory sum reduction. The fixture builds a negation kernel over two 8x16x8 textures, swaps
 * the queue-submit entry point for a counting one during tuning, and compares a tuned kernel with
 * one rebuilt from its stored SPIR-V and work-group size.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "sorvane/common/task/gpu_operation.h"
#include "sorvane/pelkar/runner_test_fixture.h"
#include "sorvane/pelkar/unique_handle.h"
#include "sorvane/pelkar/vulkan_operation.h"

namespace sorvane {
namespace pelkar {
namespace {

// Candidate i is expected to span timestamps i and i+1, so n+1 stamps give n times; in the first
// case the gaps are 10, 5 and 25, so index 1 wins.
TEST(PickFastestCandidateTest, MeasuredWinnerOrCandidateZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A case holds the tick stamps, the tick period, how many timestamp bits are valid, and the
  // expected winning index.
  struct Case {
    std::vector<uint64_t> timestamps;
    float period;
    uint32_t valid_bits;
    int expected;
  };
  const Case cases[] = {
      {{0, 10, 15, 40}, 1.0f, 64, 1},
      // Equal times: the earlier wins.
      {{0, 10, 20, 25}, 1.0f, 64, 2},
      {{0, 10, 20}, 1.0f, 64, 0},
      // Nothing measurable: candidate 0.
      {{0, 10, 5, 40}, nan, 64, 0},
      {{0, 10, 5, 40}, inf, 64, 0},
      {{0, 10, 5, 40}, 0.0f, 64, 0},
      {{0, 10, 5, 40}, 1.0f, 0, 0},
      // Only the low 8 bits count: 0x1FF - 0x100 is 0xFF, 0x205 - 0x1FF is 6.
      {{0x100, 0x1FF, 0x205}, 1.0f, 8, 1},
      {{5}, 1.0f, 64, 0},
  };
  // A NaN, infinite or zero period, zero valid bits, or a single stamp (no gap at all) each leave
  // nothing to compare, and the table expects candidate 0.
  for (const Case& c : cases) {
    EXPECT_EQ(PickFastestCandidate(c.timestamps, c.period, c.valid_bits),
              c.expected);
  }
}

TEST(VulkanOperationLocalMemoryTest, ReductionThroughLocalMemory) {
  absl::StatusOr<std::unique_ptr<SingleOpRunner>> runner =
      SingleOpRunner::Create();
  ASSERT_TRUE(runner.ok()) << runner.status();
  TensorDescriptor src(DataType::FLOAT32, TensorStorageType::BUFFER,
                       Layout::HWC);
  src.SetBHWCShape(BHWC(1, 1, 37, 1));
  TensorDescriptor dst(DataType::FLOAT32, TensorStorageType::BUFFER,
                       Layout::HWC);
  dst.SetBHWCShape(BHWC(1, 1, 1, 1));
  // The values run -1, 0, 1, 2, 3 and repeat; 35 of them make seven cycles summing 5 each, plus -1
  // and 0, for 34. Every partial sum is a small integer, so the float sum is exact and exact
  // equality holds.
  std::vector<float> values(37);
  float expected = 0.0f;
  for (int i = 0; i < 37; ++i) {
    values[i] = static_cast<float>(i % 5) - 1.0f;
    expected += values[i];
  }
  absl::StatusOr<std::vector<std::vector<float>>> out =
      (*runner)->Run(testing::LocalSumReduction(src, dst), {{src, values}}, {dst});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ((*out)[0][0], expected);
}

// Counts submissions while forwarding them.
int submissions = 0;
// Holds the entry point that TuneCountingSubmissions swaps out, so CountingSubmit can forward each
// call to it.
PFN_vkQueueSubmit real_submit = nullptr;
VkResult VKAPI_CALL CountingSubmit(VkQueue queue, uint32_t count,
                                   const VkSubmitInfo* infos, VkFence fence) {
  ++submissions;
  return real_submit(queue, count, infos, fence);
}

class TuningTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    descriptor_ = TensorDescriptor(DataType::FLOAT32,
                                   TensorStorageType::TEXTURE_2D, Layout::HWC);
    // The source is filled with i % 13 - 6, so every element lies in -6..6.
    descriptor_.SetBHWCShape(BHWC(1, 8, 16, 8));
    TensorDescriptor filled = descriptor_;
    std::vector<float> values(8 * 16 * 8);
    for (size_t i = 0; i < values.size(); ++i) values[i] = i % 13 - 6.0f;
    ASSERT_TRUE(filled.UploadData(values).ok());
    ASSERT_TRUE(src_.CreateFromDescriptor(filled, env_).ok());
    ASSERT_TRUE(CreateTensor(descriptor_, env_, &dst_).ok());
  }

  // An assembled negation kernel.
  std::unique_ptr<GPUOperation> Negate() {
    OperationDef def;
    def.src_tensors.push_back(descriptor_);
    def.dst_tensors.push_back(descriptor_);
    ElementwiseDescriptor desc;
    desc.code = "out_value = -in_value;";
    auto op = std::make_unique<GPUOperation>(
        CreateGpuOperation(def, std::move(desc)));
    EXPECT_TRUE(op->AssembleCode(gpu()).ok());
    return op;
  }

  // The negation bound to the two tensors, ready to tune.
  std::unique_ptr<VulkanOperation> Prepare() {
    // The steps run in order: arguments set up, both tensors bound, parameters updated, bindings
    // pushed to the device, then SPIR-V compiled, leaving the kernel ready for Tune.
    auto vop = std::make_unique<VulkanOperation>(Negate());
    EXPECT_TRUE(vop->InitArgs(env_).ok());
    EXPECT_TRUE(vop->SetSrcTensor(&src_, 0).ok());
    EXPECT_TRUE(vop->SetDstTensor(&dst_, 0).ok());
    EXPECT_TRUE(vop->UpdateParams().ok());
    EXPECT_TRUE(
        vop->mutable_arguments().UpdateBindingsOnGPU(env_->device.device).ok());
    EXPECT_TRUE(vop->CompileToSpirV(gpu()).ok());
    return vop;
  }

  // Candidates the operation offers for `type`.
  size_t Candidates(VulkanOperation* vop, TuningType type) {
    KernelInfo info;
    // Candidates are asked for under the device's largest total work-group size, the same limit
    // used in the exhaustive test.
    info.max_work_group_size = gpu().GetMaxWorkGroupTotalSize();
    std::vector<GPUOperation::DispatchInfo> dispatches;
    vop->operation().GetPossibleDispatches(type, gpu(), info, &dispatches);
    return dispatches.size();
  }

  // Tunes while counting submissions.
  int TuneCountingSubmissions(VulkanOperation* vop, TuningType type) {
    submissions = 0;
    // vkQueueSubmit is assignable here, so Tune's submissions reach CountingSubmit; the saved
    // pointer is restored before the status is checked, even when tuning fails.
    real_submit = vkQueueSubmit;
    vkQueueSubmit = CountingSubmit;
    const absl::Status status = vop->Tune(gpu(), type, env_);
    vkQueueSubmit = real_submit;
    EXPECT_TRUE(status.ok()) << status;
    return submissions;
  }

  TensorDescriptor descriptor_;
  VulkanSpatialTensor src_;
  VulkanSpatialTensor dst_;
};

TEST_F(TuningTest, OneCandidateSubmitsNothing) {
  std::unique_ptr<VulkanOperation> vop = Prepare();
  ASSERT_EQ(Candidates(vop.get(), TuningType::kFast), 1u);
  // With one candidate there is nothing to time, so Tune is expected to submit no work.
  EXPECT_EQ(TuneCountingSubmissions(vop.get(), TuningType::kFast), 0);
}

TEST_F(TuningTest, ExhaustiveTuningTimesAllCandidatesInOneSubmission) {
  std::unique_ptr<VulkanOperation> vop = Prepare();
  KernelInfo info;
  info.max_work_group_size = gpu().GetMaxWorkGroupTotalSize();
  std::vector<GPUOperation::DispatchInfo> dispatches;
  vop->operation().GetPossibleDispatches(TuningType::kExhaustive, gpu(), info,
                                         &dispatches);
  ASSERT_GT(dispatches.size(), 1u);
  const absl::Time start = absl::Now();
  // All candidates are expected to be timed in a single submission; the printed wall time is only
  // informational.
  EXPECT_EQ(TuneCountingSubmissions(vop.get(), TuningType::kExhaustive), 1);
  std::printf("[ tuning ] %zu candidates in %.1f ms\n", dispatches.size(),
              absl::ToDoubleMilliseconds(absl::Now() - start));
  const Vec3<int> chosen = vop->operation().work_group_size_;
  bool offered = false;
  // The work-group size Tune leaves on the operation must be one of the sizes it was offered.
  for (const auto& dispatch : dispatches) {
    offered |= dispatch.work_group_size == chosen;
  }
  EXPECT_TRUE(offered);
  ASSERT_TRUE(
      vop->CompilePipeline(env_->device.device, env_->device.pipeline_cache)
          .ok());
}

TEST_F(TuningTest, RestoredOperationMatchesTheBuiltOne) {
  std::unique_ptr<VulkanOperation> built = Prepare();
  ASSERT_TRUE(built->Tune(gpu(), TuningType::kFast, env_).ok());
  ASSERT_TRUE(
      built->CompilePipeline(env_->device.device, env_->device.pipeline_cache)
          .ok());
  // A second kernel object as a restore road gets it: arguments without
  // text, the stored program and work-group size.
  VulkanOperation restored(Negate());
  // The restored kernel gets no source text; it gets arguments, the built kernel's SPIR-V and
  // work-group size, and then binds its own output tensor.
  ASSERT_TRUE(restored.InitArgsDeserialized(env_, nullptr).ok());
  restored.set_spirv(built->spirv());
  ASSERT_TRUE(restored.SetWorkGroupSize(built->operation().work_group_size_).ok());
  VulkanSpatialTensor other;
  ASSERT_TRUE(CreateTensor(descriptor_, env_, &other).ok());
  ASSERT_TRUE(restored.SetSrcTensor(&src_, 0).ok());
  ASSERT_TRUE(restored.SetDstTensor(&other, 0).ok());
  ASSERT_TRUE(restored.RestoreDeserialized(env_).ok());
  // Push constants, descriptor-set count and work-group count must match the built kernel's before
  // both are dispatched.
  EXPECT_EQ(restored.arguments().push_constants(),
            built->arguments().push_constants());
  EXPECT_EQ(restored.arguments().layout().descriptor_sets().size(),
            built->arguments().layout().descriptor_sets().size());
  EXPECT_EQ(restored.operation().work_groups_count_,
            built->operation().work_groups_count_);
  ASSERT_NE(restored.pipeline(), VK_NULL_HANDLE);
  ASSERT_TRUE(runner_->Dispatch(built.get()).ok());
  ASSERT_TRUE(runner_->Dispatch(&restored).ok());
  TensorDescriptor from_built;
  TensorDescriptor from_restored;
  ASSERT_TRUE(
      dst_.ToDescriptor(env_->device.physical_device, &from_built).ok());
  ASSERT_TRUE(
      other.ToDescriptor(env_->device.physical_device, &from_restored).ok());
  // Both outputs must be byte-identical; element 14 is 14 % 13 - 6 = -5 in the source, so its
  // negation is 5.
  EXPECT_EQ(from_built.GetData(), from_restored.GetData());
  std::vector<float> negated(8 * 16 * 8);
  ASSERT_TRUE(from_restored.DownloadData(absl::MakeSpan(negated)).ok());
  EXPECT_EQ(negated[14], -(14 % 13 - 6.0f));
}

}  // namespace
}  // namespace pelkar
}  // namespace sorvane
