// The data-movement kernels on the kernel road: the oracle's "movement"
// family on each road, a chain of concatenations, and the makers'
// refusals.

#include "sorvane/testing/kernel_road_movement.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "sorvane/common/model.h"
#include "sorvane/common/operations.h"
#include "sorvane/common/task/bound_for_test.h"
#include "sorvane/testing/kernel_road.h"
#include "sorvane/testing/kernel_road_test_util.h"
#include "sorvane/testing/oracle/oracle.h"

namespace sorvane::testing {
namespace {

namespace oracle = ::orvanta::engine_oracle;

TEST(KernelRoadMovementTest, MovementRowsOnEveryRoad) {
  // Each road in MovementRoads runs the whole "movement" family. No row may fail or be refused,
  // and more than 100 rows must pass.
  for (const KernelRoadOptions& options : MovementRoads()) {
    SCOPED_TRACE(options.name);
    KernelRoad road(options);
    const FamilyTally tally = RunFamily(road, "movement");
    EXPECT_TRUE(tally.failures.empty()) << tally.Summary();
    // The refusal messages are joined one per line so each can be read on its own.
    EXPECT_EQ(tally.refused, 0) << absl::StrJoin(tally.refusals, "\n");
    EXPECT_GT(tally.passed, 100);
  }
}

TEST(KernelRoadMovementTest, TwelveInputsAsAChainOfConcatenations) {
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("movement");
  ASSERT_TRUE(cases.ok()) << cases.status();
  const oracle::Case* twelve = nullptr;
  for (const oracle::Case& c : *cases) {
    // The row is found by its exact name. If names were duplicated, the last match would be used.
    if (c.name == "CONCATENATION 12 inputs of 3 channels") twelve = &c;
  }
  ASSERT_NE(twelve, nullptr);
  // With a limit of 5 the twelve inputs need 3 kernels: 5 inputs, then the intermediate and 5
  // more, then the intermediate and 2. With a limit of 12 one kernel writes the output directly.
  for (int limit : {5, 12}) {
    SCOPED_TRACE(limit);
    KernelRoadOptions options;
    options.makers["concat"] = ConcatMaker(limit);
    KernelRoad road(options);
    const oracle::RowResult r =
        oracle::CheckModel(road, twelve->name, twelve->model, twelve->inputs);
    EXPECT_TRUE(r.passed) << r.ToString();
    // ceil(12 / L) kernels.
    EXPECT_EQ(road.last_timings().size(), limit == 5 ? 3u : 1u);
  }
}

TEST(KernelRoadMovementTest, ConcatSourceLimitByStorageAndVendor) {
  GpuInfo gpu;
  gpu.gpu_api = GpuApi::kVulkan;
  gpu.vulkan_info.max_per_stage_descriptor_sampled_images = 16;
  // Storage buffers are limited to 10, below 11, so buffer tensors get 2. Texel buffers are
  // limited to 64, so image buffers get 64 - 8 = 56. The expected 8 for textures is 16 - 8,
  // matching the sampled-image count.
  gpu.vulkan_info.max_per_stage_descriptor_storage_buffers = 10;
  gpu.vulkan_info.max_per_stage_descriptor_uniform_texel_buffers = 64;
  const auto tensor = [](TensorStorageType storage) {
    return TensorDescriptor(DataType::FLOAT32, storage, Layout::BHWC);
  };
  EXPECT_EQ(ConcatSourceLimit(gpu, tensor(TensorStorageType::TEXTURE_2D)), 8);
  EXPECT_EQ(ConcatSourceLimit(gpu, tensor(TensorStorageType::BUFFER)), 2);
  EXPECT_EQ(ConcatSourceLimit(gpu, tensor(TensorStorageType::IMAGE_BUFFER)),
            56);
  // The push constants hold the sizes of so many tensors.
  gpu.vulkan_info.max_push_constants_size = 128;
  const TensorDescriptor image_buffer = tensor(TensorStorageType::IMAGE_BUFFER);
  const int ints =
      static_cast<int>(image_buffer.GetGPUResources(gpu).ints.size());
  // 128 bytes is 32 ints. Dividing by the ints per tensor and subtracting 2 comes out under 56, so
  // this bound is the one that wins.
  EXPECT_EQ(ConcatSourceLimit(gpu, image_buffer), 32 / ints - 2);
  // Setting the push-constant size back to 0 turns the push rule off. Mali then caps the image
  // buffer's 56 to 8.
  gpu.vulkan_info.max_push_constants_size = 0;
  gpu.vendor = GpuVendor::kMali;
  EXPECT_EQ(ConcatSourceLimit(gpu, image_buffer), 8);
}

// A request for `node` with buffer tensors of the given shapes.
KernelRequest MovementRequest(const GpuInfo* gpu, const Node* node,
                              const std::vector<BHWC>& inputs,
                              const std::vector<BHWC>& outputs) {
  // Every tensor is a float32 BHWC buffer shaped as given. The precision and anything not set here
  // keep their defaults.
  KernelRequest request;
  request.gpu_info = gpu;
  request.node = node;
  const auto desc = [](const BHWC& shape) {
    TensorDescriptor d(DataType::FLOAT32, TensorStorageType::BUFFER,
                       Layout::BHWC);
    d.SetBHWCShape(shape);
    return d;
  };
  for (const BHWC& s : inputs) {
    request.input_shapes.push_back(s);
    request.definition.src_tensors.push_back(desc(s));
  }
  for (const BHWC& s : outputs) {
    request.output_shapes.push_back(s);
    request.definition.dst_tensors.push_back(desc(s));
  }
  return request;
}

TEST(KernelRoadMovementTest, MakersRefuseOtherAxes) {
  std::map<std::string, KernelMaker> makers;
  AddMovementMakers(&makers);
  GpuInfo gpu;
  gpu.gpu_api = GpuApi::kVulkan;
  const BHWC shape(1, 2, 3, 4);
  Node gather;
  gather.operation.type = "gather";
  // HEIGHT is refused for gather, and DEPTH for concat below. Both are refused before any factory
  // runs.
  gather.operation.attributes = GatherAttributes{Axis::HEIGHT};
  Node concat;
  concat.operation.type = "concat";
  concat.operation.attributes = ConcatAttributes{Axis::DEPTH};
  struct Case {
    const Node* node;
    std::string message;
  };
  for (const Case& k :
       {Case{&gather, "No gather for this axis. Only Width axis supported."},
        Case{&concat, "No concat for this axis."}}) {
    // makers.at throws if a node type has no maker, so the loop also checks that both types are
    // registered.
    const absl::StatusOr<MadeKernel> made = makers.at(k.node->operation.type)(
        MovementRequest(&gpu, k.node, {shape, shape}, {shape}));
    EXPECT_EQ(made.status().code(), absl::StatusCode::kUnimplemented);
    EXPECT_EQ(made.status().message(), k.message);
  }
}

TEST(KernelRoadMovementTest, SplitOnMaliIsASlicePerOutput) {
  std::map<std::string, KernelMaker> makers;
  AddMovementMakers(&makers);
  GpuInfo mali;
  mali.gpu_api = GpuApi::kVulkan;
  mali.vendor = GpuVendor::kMali;
  Node split;
  split.operation.type = "split";
  split.operation.attributes = SplitAttributes{Axis::WIDTH};
  // A width of 16 is split into 4, 4 and 8, so the slices must start at 0, 4 and 8.
  const BHWC in(1, 2, 16, 5);
  const std::vector<BHWC> parts = {BHWC(1, 2, 4, 5), BHWC(1, 2, 4, 5),
                                   BHWC(1, 2, 8, 5)};
  absl::StatusOr<MadeKernel> made =
      makers.at("split")(MovementRequest(&mali, &split, {in}, parts));
  ASSERT_TRUE(made.ok()) << made.status();
  ASSERT_EQ(made->steps.size(), 3u);
  BoundShapeForTest source(in);
  const int starts[] = {0, 4, 8};
  for (int j = 0; j < 3; ++j) {
    KernelStep& step = made->steps[j];
    EXPECT_EQ(step.sources, std::vector<int>{0});
    EXPECT_EQ(step.destinations, std::vector<int>{j});
    BoundShapeForTest destination(parts[j]);
    // The bound source and destination shapes give BindArguments the sizes it needs to fill in the
    // integer arguments read back below.
    step.operation->SetSrc(&source);
    step.operation->SetDst(&destination);
    BoundIntsForTest binder;
    ASSERT_TRUE(step.operation->BindArguments(&binder).ok());
    EXPECT_EQ(binder.ints["offset_x"], starts[j]) << j;
    EXPECT_EQ(binder.ints["stride_x"], 1);
  }
  // Elsewhere one kernel writes all three.
  GpuInfo other = mali;
  // Any vendor other than Mali takes the CreateSplit path: one step with destinations 0, 1 and 2.
  other.vendor = GpuVendor::kUnknown;
  made = makers.at("split")(MovementRequest(&other, &split, {in}, parts));
  ASSERT_TRUE(made.ok()) << made.status();
  ASSERT_EQ(made->steps.size(), 1u);
  EXPECT_EQ(made->steps[0].destinations, (std::vector<int>{0, 1, 2}));
}

TEST(KernelRoadMovementTest, RowsToRefuseAreStillRefused) {
  // Exclusive and reverse sums, symmetric mirrors and int32 one-hot values
  // stay refused now that int32 inputs and these node types run.
  absl::StatusOr<std::vector<oracle::Case>> cases =
      oracle::CaseTable("must_refuse");
  ASSERT_TRUE(cases.ok()) << cases.status();
  // The road uses default options, so these rows meet the makers AddMovementMakers and the other
  // defaults register.
  KernelRoad road(KernelRoadOptions{});
  for (const oracle::Case& c : *cases) {
    const oracle::RowResult r = oracle::CheckCase(road, c);
    EXPECT_TRUE(r.passed) << r.ToString();
  }
}

}  // namespace
}  // namespace sorvane::testing
